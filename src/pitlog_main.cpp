// pitlog on this host: the front comes from the [viewer] table of
// machine.toml in the current directory, or from its [console] table.
#include <cstdio>
#include <filesystem>

#include "platform/console.h"
#include "platform/fronts.h"
#include "platform/hardware.h"
#include "viewer/viewer.h"

int main() {
    namespace fs = std::filesystem;
    using namespace kavro;
    std::error_code ec;
    platform::set_drive_root(fs::current_path(ec).string());

    platform::FrontConfig config;
    config.program = "pitlog";
    std::string error;
    if (!platform::read_viewer_config("machine.toml", config, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    std::unique_ptr<platform::Front> front = platform::make_front(config, error);
    if (!front) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    platform::install_front(front.get());
    front->start();
    // Whatever way the viewer comes back, it leaves through the exit path.
    platform::terminate(pitlog::main_program());
}
