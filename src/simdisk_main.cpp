// simdisk DRIVE FILE: writes what a drive of the simulated machine in the
// current folder (machine.toml, or the demo machine) holds to an image file,
// so that a copy can be compared with its source (cmp, a checker).
#include <cstdio>
#include <filesystem>
#include <string>

#include "sim/sim.h"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    if (argc != 3) {
        std::fprintf(stderr,
                     "usage: simdisk DRIVE FILE\n"
                     "writes drive DRIVE of this folder's machine (machine.toml, or the demo\n"
                     "machine: src, dst) without its defects to the image FILE\n");
        return 2;
    }
    std::error_code ec;
    kavro::sim::LoadResult built = fs::exists("machine.toml", ec) ? kavro::sim::load_machine_file("machine.toml")
                                                                 : kavro::sim::demo_machine();
    if (!built.error.empty()) {
        std::fprintf(stderr, "%s\n", built.error.c_str());
        return 2;
    }
    std::string error;
    if (!kavro::sim::write_drive_image(*built.machine, argv[1], argv[2], error)) {
        std::fprintf(stderr, "simdisk: %s\n", error.c_str());
        return 2;
    }
    return 0;
}
