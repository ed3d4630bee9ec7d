// kavro on this host: the machine described by machine.toml in the current
// directory (or the demo machine), shown through the front it names.
// `kavro --scan` prints a machine.toml for this host's disks instead.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "host/scan.h"

#include "platform/console.h"
#include "platform/fronts.h"
#include "platform/hardware.h"
#include "shell/shell.h"
#include "sim/sim.h"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    using namespace kavro;
    if (argc > 1) {
        if (argc == 2 && std::strcmp(argv[1], "--scan") == 0) {
            const std::string text =
                host::scan_machine_toml(host::scan_disks(host::HostPaths{}, host::identify_probe));
            std::fputs(text.c_str(), stdout);
            return 0;
        }
        std::fprintf(stderr, "usage: kavro            (the machine in ./machine.toml, or the demo)\n"
                             "       kavro --scan     (print a machine.toml for this host's disks)\n");
        return 2;
    }
    // A file-size limit makes a write that passes it fail (EFBIG), which the
    // image's drive reports as a write fault, instead of ending the program.
    std::signal(SIGXFSZ, SIG_IGN);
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
