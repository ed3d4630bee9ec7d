// A drive's defect list as the sim reads it, and the index its look-ups use.
#include <string>

#include "scratch.h"
#include "sim/sim_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    kavro::sim::DefectList list;
    std::string error;
    if (!kavro::sim::parse_defects(text, "src.defects", list, error)) {
        if (error.rfind("src.defects:", 0) != 0) __builtin_trap();  // every problem names its line
        return 0;
    }
    list.index();
    if (list.by_first.size() != list.items.size() || list.max_last.size() != list.items.size()) __builtin_trap();
    for (const kavro::sim::Defect& d : list.items)
        if (d.first > d.last) __builtin_trap();
    return 0;
}
