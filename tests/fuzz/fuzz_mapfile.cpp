// A ddrescue mapfile as pitlog --from-mapfile reads it. What it makes is
// written as a series file, and sent out as a mapfile again it must come
// back as the same sectors.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "scratch.h"
#include "seriesfile/mapfile.h"
#include "seriesfile/seriesfile.h"

namespace {

using kavro::SeriesEntry;

// One entry per defect sector, zones as they are.
std::vector<SeriesEntry> flat(const std::vector<SeriesEntry>& v) {
    std::vector<SeriesEntry> out;
    for (const SeriesEntry& e : v) {
        if (e.type == 0xC0) {
            out.push_back(e);
            continue;
        }
        for (uint64_t s = e.lo; s <= e.hi; ++s) out.push_back({e.type, s, s});
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    kavro::Mapfile map;
    std::string problem;
    if (!kavro::parse_mapfile(text, map, problem)) return 0;
    std::vector<SeriesEntry> records;
    if (!kavro::mapfile_to_series(map, 0, records, problem)) return 0;
    uint64_t defects = 0;
    for (const SeriesEntry& e : records) {
        if (e.lo > e.hi) __builtin_trap();
        if (e.type != 0xC0) defects += uint64_t(e.hi) - e.lo + 1;
    }
    if (defects > 100000) return 0;  // the round trip below is per sector

    char* bytes = nullptr;
    size_t length = 0;
    FILE* f = open_memstream(&bytes, &length);
    if (!kavro::write_series_records(f, records, map.reverse, 0)) __builtin_trap();
    std::fclose(f);
    std::free(bytes);
    size_t runs = 0;
    uint64_t last = 0;
    for (const SeriesEntry& e : records) {
        runs += e.type != 0xC0;
        last = std::max(last, e.hi);
    }
    const uint64_t record = last > kavro::kLastNarrowSector ? 17 : 9;  // 17-byte records past FFFFFFFFh
    if (length != record * (1 + defects + (records.size() - runs))) __builtin_trap();

    if (records.empty()) return 0;  // nothing to end the map on: it would have no areas
    const std::string again = kavro::series_to_mapfile(records, map.reverse, 0, "series/FUZZ", "fuzz");
    kavro::Mapfile back;
    if (!kavro::parse_mapfile(again, back, problem)) __builtin_trap();
    std::vector<SeriesEntry> records_back;
    if (!kavro::mapfile_to_series(back, 0, records_back, problem)) __builtin_trap();
    if (flat(records) != flat(records_back) || back.reverse != map.reverse) __builtin_trap();
    return 0;
}
