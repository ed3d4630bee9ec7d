// kavro on this host: the machine described by machine.toml in the current
// directory (or the demo machine), shown through the front it names.
#include <cstdio>
#include <filesystem>

#include "platform/console.h"
#include "platform/fronts.h"
#include "platform/hardware.h"
#include "shell/shell.h"
#include "sim/sim.h"

int main() {
    namespace fs = std::filesystem;
    using namespace kavro;
    std::error_code ec;
    const fs::path here = fs::current_path(ec);
    platform::set_drive_root(here.string());

    sim::LoadResult built = fs::exists("machine.toml", ec) ? sim::load_machine_file("machine.toml")
                                                           : sim::demo_machine();
    if (!built.error.empty()) {
        std::fprintf(stderr, "%s\n", built.error.c_str());
        return 2;
    }
    platform::install_machine(built.machine.get());

    built.console.program = "kavro";
    std::string error;
    std::unique_ptr<platform::Front> front = platform::make_front(built.console, error);
    if (!front) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    platform::install_front(front.get());
    front->start();
    // Whatever way the program comes back, it leaves through the exit path.
    platform::terminate(main_program());
}
