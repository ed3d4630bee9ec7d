// pitlog: the defect table viewer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "seriesfile/mapfile.h"
#include "seriesfile/seriesfile.h"

namespace pitlog {

constexpr int kPageRows = 43;     // records shown on a page
constexpr int kPageEntries = 44;  // the last one only tells whether more follow

extern int16_t chk_series;        // line 1 of startup.cfg
extern char pitlog_name[20];      // line 2: the bare name of the series file
extern char pitlog_temp[25];      // "series/" + pitlog_name
extern FILE* file;                // the series file, open for the whole run
extern int16_t change;            // 1: a reverse series (header FFh or F9h)
extern uint8_t header;            // the series' header, which gives its record size
extern int16_t direction;         // 1 forward from the start, -2 backward from the end
extern int32_t pos;               // first record on the page, counted from 1
extern int16_t selec;             // highlighted row, 0-42
extern int16_t type[kPageEntries];
extern uint64_t fsec[kPageEntries], ssec[kPageEntries];
extern int16_t pitlog_entry0;
extern uint64_t pitlog_entry1, pitlog_entry2;
extern char save_file[20];
extern int16_t oldmode;

extern uint64_t map_sectors;      // disk size for the mapfile (--sectors), 0 unknown
// What of the open series stands: the records before one that breaks the
// file's order, and the zone that then takes what follows.
extern kavro::SeriesScan scan;

// Runs the viewer on series/`name`, or on the current series when `name`
// is null; returns only through kavro::platform::terminate.
int main_program(const char* name = nullptr);

// Opens series/`pitlog_name` into `file` and sets `change` and `direction`;
// returns null, or why the file cannot be listed.
const char* open_series();
// Every record of the open series, normalised, in listing order; records
// of type 0 are left out as in the saved table.
void collect_records(std::vector<kavro::SeriesEntry>& out);
// Writes the open series as a ddrescue mapfile named `out_name` (in the
// current folder); returns null, or why nothing was written.
const char* write_mapfile(const char* out_name);
// kavro's own files, which pitlog never writes over: startup.cfg,
// machine.toml, configurations, series files.
bool kavro_file(const char* name);
// An output name pitlog may write in the current folder: a bare name, and
// none of kavro's own files.
bool writable_output(const char* name);

// ---- the command line -----------------------------------------------------

struct Arguments {
    bool help = false;
    bool version = false;
    const char* name = nullptr;          // NAME: series/NAME instead of the current series
    const char* mapfile = nullptr;       // --mapfile OUT.map
    const char* from_mapfile = nullptr;  // --from-mapfile IN.map
    const char* new_name = nullptr;      // its NEWNAME
    uint64_t sectors = 0;                // --sectors N
};
// False with `problem` set when the arguments make no command.
bool parse_arguments(int argc, const char* const* argv, Arguments& args, std::string& problem);
const char* usage_text();
// The command-line commands; each returns the exit status and leaves what
// went wrong in `message`.
int export_mapfile(const Arguments& args, std::string& message);
int import_mapfile(const Arguments& args, std::string& message);

void mode_C4350();
void read_tab();
void print(int i, int bit);
// Writes the whole table to save_file; false, with errno set and nothing
// left behind, when the file did not take it.
bool save_tab();
void dfgetc();  // a record cut short sets pitlog_entry0 to -1

// The label of a defect type, or nullptr for a type without one.
const char* defect_label(int16_t t);
// The text of one record as the saved table writes it.
void record_text(int16_t t, uint64_t first, uint64_t second, char* out, size_t n);
// The same text as a row shows it: one longer than the frame holds (a zone
// of a disk above 2^32 sectors) gives up blanks of its label, so that its
// numbers show whole inside the frame.
void row_text(int16_t t, uint64_t first, uint64_t second, char* out, size_t n);
constexpr size_t kRowWidth = 73;  // columns 4-76, inside the frame

}  // namespace pitlog
