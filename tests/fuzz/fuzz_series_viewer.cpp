// A series file as pitlog reads it: two pages of the table, the saved text
// table and the mapfile written from it, which must read back as a mapfile.
#include <cstring>
#include <string>

#include "platform/console.h"
#include "scratch.h"
#include "seriesfile/mapfile.h"
#include "viewer/viewer.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kavro_fuzz::enter_scratch();
    kavro::platform::install_front(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kavro_fuzz::write_input("series/FUZZ.000", data, size);
    std::memset(pitlog::pitlog_name, 0, sizeof pitlog::pitlog_name);
    std::strcpy(pitlog::pitlog_name, "FUZZ.000");
    pitlog::map_sectors = 0;
    if (pitlog::open_series() == nullptr) {
        for (int32_t pos : {1, 44}) {
            pitlog::pos = pos;
            pitlog::selec = 0;
            pitlog::read_tab();
        }
        std::strcpy(pitlog::save_file, "FUZZ.txt");
        pitlog::save_tab();
        if (pitlog::write_mapfile("FUZZ.map") == nullptr) {
            kavro::Mapfile map;
            std::string problem;
            if (!kavro::parse_mapfile(kavro_fuzz::read_back("FUZZ.map"), map, problem)) __builtin_trap();
        }
    }
    if (pitlog::file) std::fclose(pitlog::file);
    pitlog::file = nullptr;
    return 0;
}
