// session_keys: prints the key script of one copy session from kavro's main
// menu (the first disk as source, the second as destination, a new series,
// the default settings), as the scenarios type it, for scripts that drive
// kavro (the QEMU benchmarks) to use instead of keys counted by hand.
// usage: session_keys [--continued] [--no-series-file]
#include <cstdio>
#include <cstring>

#include "scenario/copy_scenario.h"

int main(int argc, char** argv) {
    bool continued = false;
    kavro_test::EditorChoices c;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--continued") == 0) {
            continued = true;
        } else if (std::strcmp(argv[i], "--no-series-file") == 0) {
            c.series_file = false;
        } else {
            std::fprintf(stderr, "usage: session_keys [--continued] [--no-series-file]\n");
            return 2;
        }
    }
    for (const std::string& k : kavro_test::CopyMachine{}.session_keys(continued, c)) std::printf("%s\n", k.c_str());
    return 0;
}
