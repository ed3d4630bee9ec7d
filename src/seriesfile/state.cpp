/*
 * Defines the variables that series writing and reading share, set so that no rest record is
 * pending and no current series exists.
 */
#include "seriesfile/seriesfile.h"

namespace kavro {

char pitlog_name[20] = {};
uint8_t new_session = 1;
uint8_t chk_series = 0;
uint32_t position = 0;
uint8_t saver = 1;
uint8_t nast = 1;
uint8_t series_wide = 0;
uint64_t series_disk_end = 0;
uint8_t series_reverse = 0;
uint8_t series_rest_known = 0;
int series_error = 0;

FILE* pitlog0 = nullptr;
uint8_t pitlog_header = 0;
int16_t pitlog_entry0 = 0;
uint64_t pitlog_entry1 = 0, pitlog_entry2 = 0;

}  // namespace kavro
