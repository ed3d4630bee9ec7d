// The front a program runs with.
#include "platform/fronts.h"

#include "platform/internal.h"

namespace kavro::platform {

// Matches the configured name exactly, case included; only the headless maker is handed `error`,
// and an unknown name fills it and returns null.
std::unique_ptr<Front> make_front(const FrontConfig& config, std::string& error) {
    if (config.front == "headless") return make_headless_front(config, error);
    if (config.front == "terminal") return make_terminal_front(config);
    error = "unknown front \"" + config.front + "\"";
    return nullptr;
}

}  // namespace kavro::platform
