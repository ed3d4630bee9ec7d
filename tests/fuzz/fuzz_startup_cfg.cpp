// startup.cfg as both programs read it; what is read is written back and
// must read back the same.
#include <cstring>

#include "scratch.h"
#include "seriesfile/seriesfile.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kavro_fuzz::enter_scratch();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kavro_fuzz::write_input("startup.cfg", data, size);
    kavro::StartupSettings first;
    if (!kavro::read_startup_cfg(first)) return 0;
    // strnlen returns the full size only when the field holds no terminating zero; later string
    // calls would then run past its end.
    if (strnlen(first.pitlog_name, sizeof first.pitlog_name) == sizeof first.pitlog_name) __builtin_trap();
    // The name is held to the file name rules only when chk_series is set.
    if (first.chk_series != 0 && !kavro::safe_file_name(first.pitlog_name)) __builtin_trap();
    if (!kavro::write_startup_cfg(first.chk_series, first.pitlog_name, first.id_wait, first.power_wait,
                                  first.read_smart))
        return 0;
    kavro::StartupSettings again;
    kavro::read_startup_cfg(again);
    // Two differences are expected: waits are stored in whole hundreds (1234 comes back as 1200),
    // and an empty name comes back as "NOTHING_.000".
    const bool same = again.chk_series == first.chk_series &&
                      std::strcmp(again.pitlog_name, first.pitlog_name[0] ? first.pitlog_name : "NOTHING_.000") == 0 &&
                      again.id_wait == first.id_wait / 100 * 100 && again.power_wait == first.power_wait / 100 * 100 &&
                      again.read_smart == first.read_smart;
    if (!same) __builtin_trap();
    return 0;
}
