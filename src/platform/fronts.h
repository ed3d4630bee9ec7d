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
    // read_console_config gives both names with the directory of its file.
    std::string program = "kavro";   // named in the terminal-size message
};

// Reads the [console] table of a machine description; the other tables are
// left alone (pitlog needs no machine). Returns false with "file:line:
// problem" in `error` when the table is wrong; a missing file is no error.
bool read_console_config(const std::string& path, FrontConfig& config, std::string& error);
// pitlog's front: the [viewer] table (same keys) when the file has one, so
// that a folder set up for a headless kavro can still be viewed; else
// [console], as kavro reads it.
bool read_viewer_config(const std::string& path, FrontConfig& config, std::string& error);
// The same of a file already read; the problem goes to file.error.
struct MachineFile;
bool read_console_config(MachineFile& file, FrontConfig& config);
bool read_viewer_config(MachineFile& file, FrontConfig& config);

// The front a configuration asks for. The terminal front needs standard
// input and output on a terminal (else nullptr and `error`, one line naming
// config.program). The headless front reads its script
// when made; a script that does not open, or a wrong line in it, gives
// nullptr and `error` ("file:line: problem").
//
// Headless key scripts, one step a line (blank lines and lines starting
// with # are skipped):
//   Esc Enter Tab Space Backspace Up Down Left Right PgUp PgDn F1 ... F6
//   Ctrl+S, or one plain character (y, N, 5, ...)   one key
//   type "text"      each character one key (\" and \\ inside the quotes)
//   wait "text"      until the text (UTF-8, CP437 glyphs) stands on a row;
//                    after 600 s of machine time: exit status 3
//   sleep N          N hundredths of machine time
//   dump FILE        a screen dump, FILE beside the script
// A key is typed once the program has taken the one before it; the step
// after a key starts once that key is taken. When the program waits for a
// key and the script is over, it ends with status 3. Every end writes the
// dump named by `dump`.
//
// A dump is the 50 rows as UTF-8 text, a line "--", then 50 rows of 160
// uppercase hex digits, the attribute byte of each cell.
std::unique_ptr<Front> make_front(const FrontConfig& config, std::string& error);

}  // namespace kavro::platform
