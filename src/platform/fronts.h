// The two fronts (terminal, headless) and how a program picks one.
#pragma once

#include <memory>
#include <string>

#include "platform/console.h"

namespace kavro::platform {

struct FrontConfig {
    std::string front = "terminal";  // or "headless"
    std::string script;              // headless: key script file
    std::string dump;                // headless: dump written when the program ends
    std::string program = "kavro";   // named in the terminal-size message
};

// Reads the [console] table of a machine description; the other tables are
// left alone (pitlog needs no machine). Returns false with "file:line:
// problem" in `error` when the table is wrong; a missing file is no error.
bool read_console_config(const std::string& path, FrontConfig& config, std::string& error);

// The front a configuration asks for. The headless front reads its script
// when made; a script that does not open gives nullptr and `error`.
std::unique_ptr<Front> make_front(const FrontConfig& config, std::string& error);

}  // namespace kavro::platform
