/*
 * Holds the viewer's shared state; open_series() must set file, scan, header and direction before
 * read_tab() can load a page.
 */
#include "seriesfile/seriesfile.h"
#include "viewer/viewer.h"

namespace pitlog {

int16_t chk_series = 0;
char pitlog_name[20] = {};
char pitlog_temp[25] = {};
FILE* file = nullptr;
int16_t change = 0;
uint8_t header = kavro::kRecordForward;
int16_t direction = 1;
int32_t pos = 1;
int16_t selec = 0;
int16_t type[kPageEntries] = {};
uint64_t fsec[kPageEntries] = {}, ssec[kPageEntries] = {};
// Wider than a byte, so -1 for a cut-short record stays distinct from type FFh.
int16_t pitlog_entry0 = 0;
uint64_t pitlog_entry1 = 0, pitlog_entry2 = 0;
char save_file[20] = {};
int16_t oldmode = 0;
kavro::SeriesScan scan;

}  // namespace pitlog
