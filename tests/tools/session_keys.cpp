// session_keys: prints the key script of one copy session from kavro's main
// menu (the first disk as source, the second as destination, a new series,
// the default settings), as the scenarios type it, for scripts that drive
// kavro (the QEMU benchmarks) to use instead of keys counted by hand.
// usage: session_keys [--continued] [--no-series-file] [--bios]
// (--bios: both disks are BIOS disks)
#include <cstdio>
#include <cstring>

#include "scenario/copy_scenario.h"

int main(int argc, char** argv) {
    bool continued = false;
    kavro_test::EditorChoices c;
    kavro_test::CopyMachine m;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--continued") == 0) {
            continued = true;
        } else if (std::strcmp(argv[i], "--no-series-file") == 0) {
            c.series_file = false;
        } else if (std::strcmp(argv[i], "--bios") == 0) {
            m.src_kind = m.dst_kind = kavro_test::DiskKind::bios;
        } else {
            std::fprintf(stderr, "usage: session_keys [--continued] [--no-series-file] [--bios]\n");
            return 2;
        }
    }
    for (const std::string& k : m.session_keys(continued, c)) std::printf("%s\n", k.c_str());
    return 0;
}
