// The front a program runs with.
#include "platform/fronts.h"

#include <unistd.h>

#include "platform/internal.h"

namespace kavro::platform {

std::unique_ptr<Front> make_front(const FrontConfig& config, std::string& error) {
    if (config.front == "headless") return make_headless_front(config, error);
    if (config.front == "terminal") {
        // Curses on something else would wait for keys that never come.
        const char* missing = !isatty(STDIN_FILENO)    ? "standard input"
                              : !isatty(STDOUT_FILENO) ? "standard output"
                                                       : nullptr;
        if (missing) {
            error = config.program + ": " + missing +
                    " is not a terminal (run it in one, or give machine.toml a headless front)";
            return nullptr;
        }
        return make_terminal_front(config);
    }
    error = "unknown front \"" + config.front + "\"";
    return nullptr;
}

}  // namespace kavro::platform
