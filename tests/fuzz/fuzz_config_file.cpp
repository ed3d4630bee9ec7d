// A configuration file of configs/ as the configuration menu loads it.
#include <cstring>

#include "config/config.h"
#include "platform/console.h"
#include "scratch.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kavro_fuzz::enter_scratch();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kavro::reset_copy_settings(1);  // as the configuration menu does
    kavro_fuzz::write_input("fuzz.cfg", data, size);
    kavro::load_config_file("fuzz.cfg");
    // The names it sets are fields the program opens files by.
    if (strnlen(kavro::log_file, sizeof kavro::log_file) == sizeof kavro::log_file) __builtin_trap();
    if (strnlen(kavro::ASCII_file, sizeof kavro::ASCII_file) == sizeof kavro::ASCII_file) __builtin_trap();
    if (std::strcmp(kavro::log_file, "none") != 0 && !kavro::safe_file_name(kavro::log_file)) __builtin_trap();
    if (kavro::retries == 0) __builtin_trap();
    return 0;
}
