#include "copy/copy.h"

namespace kavro {

uint8_t already_copy = 0;
uint8_t reread_bit = 0;
uint8_t status_cur[8] = {};
uint8_t error_cur[8] = {};
uint16_t curx_cur = 0, cury_cur = 0;

uint16_t block_size = 256;
int64_t temp = 0;
uint64_t begin_sector = 0, end_sector = 0;
uint64_t current_jumps = 0;
uint64_t jumped_sector = 0;
uint32_t error_block = 0;
uint8_t error_ck = 0;
uint32_t precent = 0, old_precent = 0;
uint32_t initial_time = 0, remain_time = 0, remain_last_time = 0, remain_old_time = 0,
         remain_time_temp = 0;
uint64_t last_sector = 0;
uint32_t actual_speed = 0;
int64_t part = 0, lx = 0;
uint16_t cur_x = 1, cur_y = 6, curx_temp = 1, cury_temp = 6;
uint8_t scan_table[4131] = {};
uint64_t jump = 0;
uint64_t save_sector = 0;
int64_t save_temp = 0;
uint32_t save_error_count = 0;
uint16_t save_x = 0, save_y = 0;
uint8_t print_on = 0;
uint64_t sector = 0;
// Null while no log is open: write_summary() tests this before it closes the file, then clears it.
FILE* file_log = nullptr;
char pitlog_name2[20] = {};
uint8_t change = 0;
int8_t direction = 1;
platform::DosTime save_t, t;

uint8_t range_done = 0;
uint8_t sector_stopped = 0;
uint8_t rest_armed = 0;
uint8_t rest_reverse = 0;
uint64_t rest_end = 0;
uint64_t rest_after_zone = 0;
uint8_t rest_after_valid = 0;
uint64_t zone_defect = 0;
uint8_t zone_defect_met = 0;
RefusedRun refused_runs[kRefusedRuns] = {};
uint8_t refused_count = 0;

}  // namespace kavro
