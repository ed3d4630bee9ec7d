// kavro on this host: the machine described by machine.toml in the current
// directory (or the demo machine), shown through the front it names.
// `kavro --scan` prints a machine.toml for this host's disks instead;
// `kavro --direct` (or base = "host") drives this PC's own controllers.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "direct/direct_setup.h"
#include "host/scan.h"
#include "platform/console.h"
#include "platform/fronts.h"
#include "platform/hardware.h"
#include "platform/machine_file.h"
#include "shell/shell.h"
#include "sim/sim.h"

namespace {

// The real PC (kavro --direct, or base = "host"): its controllers, memory
// and ports, held until the program ends.
std::unique_ptr<kavro::direct::DirectSession> open_host(kavro::platform::MachineFile& file, std::string& error) {
    kavro::direct::DirectConfig config;
    if (!file.error.empty() || !kavro::direct::read_direct_config(file, config)) {
        error = file.error;
        return nullptr;
    }
    auto session = kavro::direct::open_direct(config, kavro::direct::DirectHost{}, error);
    if (session)
        for (const std::string& line : session->notes) std::fprintf(stderr, "%s\n", line.c_str());
    return session;
}

const char kUsage[] =
    "Usage: kavro [--scan | --direct]\n"
    "       kavro --help | --version\n"
    "\n"
    "Without options kavro runs on the machine machine.toml in the current folder\n"
    "describes (without one, the built-in demo machine), in an 80x50 terminal.\n"
    "Its series files go to series/, its configurations to configs/, the current\n"
    "series is named in startup.cfg, all in the current folder.\n"
    "\n"
    "  --scan      print a machine.toml for this host's disks, and end\n"
    "  --direct    drive this PC's own disk controllers (as root on Linux),\n"
    "              as base = \"host\" in machine.toml does\n"
    "  --help      show this text\n"
    "  --version   show kavro's version\n"
    "\n"
    "Exit status: 1 an ordinary end, 0 the machine switched itself off, 2 a bad\n"
    "machine description, key script or command line, or no terminal, 3 a\n"
    "headless key script ran out.\n";

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    using namespace kavro;
    const std::string option = argc > 1 ? argv[1] : "";
    if (argc > 2) {
        std::fprintf(stderr, "kavro: one option at a time, not %s %s\nTry 'kavro --help'.\n", argv[1], argv[2]);
        return 2;
    }
    if (option == "--scan") {
        const std::string text = host::scan_machine_toml(host::scan_disks(host::HostPaths{}, host::identify_probe));
        std::fputs(text.c_str(), stdout);
        return 0;
    }
    if (option == "--help" || option == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (option == "--version") {
        std::printf("kavro %s\n", KAVRO_VERSION);
        return 0;
    }
    if (argc == 2 && option != "--direct") {
        std::fprintf(stderr, "kavro: %s %s\nTry 'kavro --help'.\n",
                     !option.empty() && option[0] == '-' ? "unknown option" : "unexpected argument", option.c_str());
        return 2;
    }
    const bool asked_direct = option == "--direct";
    // A file-size limit makes a write that passes it fail (EFBIG), which the
    // image's drive reports as a write fault, instead of ending the program.
    std::signal(SIGXFSZ, SIG_IGN);
    std::error_code ec;
    const fs::path here = fs::current_path(ec);
    platform::set_drive_root(here.string());

    // A FIFO or device in their place would hold kavro before its screen,
    // where Ctrl+C cannot reach it.
    for (const char* name : {"machine.toml", "startup.cfg"})
        if (platform::dos_not_regular(name)) {
            std::fprintf(stderr, "%s is not a regular file: remove it or put a file there\n", name);
            return 2;
        }
    platform::MachineFile file;
    file.open("machine.toml");
    const bool direct = asked_direct || file.base() == "host";
    sim::LoadResult built;
    std::unique_ptr<direct::DirectSession> session;
    if (direct) {
        session = open_host(file, built.error);
        if (session && !platform::read_console_config(file, built.console)) built.error = file.error;
    } else {
        built = fs::exists("machine.toml", ec) ? sim::load_machine_file("machine.toml") : sim::demo_machine();
    }
    if (!built.error.empty()) {
        std::fprintf(stderr, "%s\n", built.error.c_str());
        return 2;
    }
    platform::install_machine(session ? static_cast<platform::Machine*>(session->machine.get())
                                      : built.machine.get());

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
