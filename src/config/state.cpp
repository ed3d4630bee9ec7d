/*
 * Defines the settings and menu state that the options editor, the configuration file code and the
 * block copy share as plain globals, with their start values.
 */
#include "config/config.h"

namespace kavro {

uint64_t current_sector = 0;
uint8_t reverse_bit = 0;
int16_t pitlog_ignore_bit = 1;
int16_t after_turn_off_bit = 0;
int16_t only_PIO_copy_bit = 0;
uint32_t jump1 = 0;
uint8_t jump_auto = 0;
int16_t real_SATA = 0;
char log_file[30] = "none";
char ASCII_file[30] = "none";
char config_file[20] = "none";

uint8_t ext1 = 0;
uint32_t error_count = 0;
uint32_t current_errors = 0;

namespace {
char cfg_file_names[126][13] = {};
}
const char* cfg_names[128] = {};
uint8_t CFG_ITEMS = 2;
int16_t menu_namec = 0, menuc_low = 0, menuc_high = 4, menuitemc = 0;

// Entries 2-127 point at their own 13-byte name fields, blank at start.
[[maybe_unused]] static const bool cfg_names_ready = [] {
    cfg_names[0] = "By default";
    cfg_names[1] = "New configuration";
    for (int i = 0; i < 126; ++i) cfg_names[i + 2] = cfg_file_names[i];
    return true;
}();
// Valid for entries 2 to 127 only: entry 2 is field 0 and entry 127 is field 125. Entries 0 and 1
// are fixed texts without a field to write to, and a name may take 12 characters plus its ending
// 0.
char* cfg_name_field(int entry) { return cfg_file_names[entry - 2]; }

const char* option_names[5] = {"Copying", " Commands of reading ", "Processing of defects",
                               "Time-outs", "Files"};
uint8_t option_select = 0;
uint8_t option0 = 0;
uint16_t key = 0;
int16_t modifiers = 0;

}  // namespace kavro
