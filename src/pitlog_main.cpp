// pitlog on this host: the command line, then the viewer, whose front comes
// from the [viewer] table of machine.toml in the current directory, or from
// its [console] table.
#include <cstdio>
#include <filesystem>

#include "platform/console.h"
#include "platform/fronts.h"
#include "platform/hardware.h"
#include "viewer/viewer.h"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    using namespace kavro;
    std::error_code ec;
    platform::set_drive_root(fs::current_path(ec).string());

    pitlog::Arguments args;
    std::string problem;
    if (!pitlog::parse_arguments(argc, argv, args, problem)) {
        std::fprintf(stderr, "pitlog: %s\nTry 'pitlog --help'.\n", problem.c_str());
        return 2;
    }
    if (args.help) {
        std::fputs(pitlog::usage_text(), stdout);
        return 0;
    }
    if (args.version) {
        std::printf("pitlog %s\n", KAVRO_VERSION);
        return 0;
    }
    for (const char* name : {"machine.toml", "startup.cfg"})
        if (platform::dos_not_regular(name)) {
            std::fprintf(stderr, "%s is not a regular file: remove it or put a file there\n", name);
            return 2;
        }
    // The mapfile commands run without a screen.
    if (args.mapfile || args.from_mapfile) {
        const int status = args.mapfile ? pitlog::export_mapfile(args, problem) : pitlog::import_mapfile(args, problem);
        if (status != 0) std::fprintf(stderr, "%s\n", problem.c_str());
        return status;
    }
    pitlog::map_sectors = args.sectors;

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
    platform::terminate(pitlog::main_program(args.name));
}
