// Series files (the defect table of one series), their record routines,
// and startup.cfg, the file that names the current series. Shared by kavro
// (writing and reading) and pitlog (reading).
#pragma once

#include <cstdint>
#include <cstdio>

namespace kavro {

constexpr uint8_t kRecordForward = 0xF0;  // header of a forward series
constexpr uint8_t kRecordReverse = 0xFF;  // header of a reverse series
// Headers of the series of a disk whose last sector is above FFFFFFFFh:
// its records are 17 bytes, the numbers 8 bytes each.
constexpr uint8_t kRecordForwardWide = 0xF8;
constexpr uint8_t kRecordReverseWide = 0xF9;
constexpr uint32_t kRecordBytes = 9;
constexpr uint32_t kWideRecordBytes = 17;
constexpr uint64_t kLastNarrowSector = 0xFFFFFFFFull;
constexpr uint8_t kRecordJumped = 0xC0;   // jumped zone
constexpr uint8_t kRecordNotReady = 0xFD; // source drive did not become ready
// A defect whose error register reads C0h, F0h or FFh is stored as FEh, so
// that no reader takes it for a jumped zone or a header.
constexpr uint8_t kRecordDefectERR = 0xFE;

// ---- writing side ---------------------------------------------------------

extern char pitlog_name[20];   // during a session "series/" + name
extern uint8_t new_session;    // 0 no series file, 1 continued, 2 new series
extern uint8_t chk_series;     // 1: a current series exists
extern uint32_t position;      // offset of the pending rest record, or the end
extern uint8_t saver;          // 0 while a rest record is pending at `position`
extern uint8_t nast;           // 0 while the record being written is a rest record
extern uint8_t series_wide;    // 1: the file being written has 17-byte records
// The last sector of the disk in the file's direction (the disk's last
// sector going forward, 0 in reverse), where every rest record ends.
extern uint64_t series_disk_end;
extern uint8_t series_reverse;   // 1: the file being written is a reverse series
// 1 once the file was created with its first rest record: a continued
// series then keeps a rest record too (0: its records are appended alone).
extern uint8_t series_rest_known;
// errno of the first write the series file being written did not take (its
// creation included); 0 while it holds every record given to dfputc.
extern int series_error;

void dfputc(int16_t type, uint64_t first, uint64_t second);
// A record followed by a new pending rest record (rest_first, rest_second),
// in a new series; elsewhere the record alone. The rest record reaches the
// file before the record takes the old rest record's place, so that a stop
// between any two writes leaves every sector not yet copied listed.
void dfputc_rest(int16_t type, uint64_t first, uint64_t second, uint64_t rest_first,
                 uint64_t rest_second);
// Called after each write a series file takes, with its path; null in the
// program. A test stops the program there to see what a crash would leave.
extern void (*series_write_hook)(const char* path);
// Asked before every write that lets a new series' file claim more sectors
// copied (a record or a rest record over the pending rest record); null in
// pitlog. False: the destination could not make them durable, and the file
// is left as it stands for the rest of the session (series_held 1).
extern bool (*series_durable)();
extern uint8_t series_held;
// The type byte dfputc writes: F0h and FFh become FEh, and in a 17-byte
// file F8h and F9h as well (a C0h cannot be told from a zone here; the
// recovery copy maps it before the call).
uint8_t record_type_byte(int16_t type, bool wide = false);

// ---- reading side (the continued series) ----------------------------------

extern FILE* pitlog0;
extern uint8_t pitlog_header;  // header of pitlog0, which says its record size
extern int16_t pitlog_entry0;  // type last read, -1 at end of file
extern uint64_t pitlog_entry1, pitlog_entry2;

void dfgetc();  // a record cut short sets pitlog_entry0 to -1

// 9 for a series with header F0h or FFh, 17 for F8h or F9h, 0 for a byte
// that is no header.
uint32_t series_record_bytes(uint8_t header);
bool series_header_reverse(uint8_t header);
// The header of a series in `reverse` order whose disk's last sector is
// `last_sector`: the 17-byte format only above FFFFFFFFh.
uint8_t series_header(bool reverse, uint64_t last_sector);
// True when a type byte read from a series with `header` ends its records
// (the end of the file, -1, or a header type).
bool series_records_stop(uint8_t header, int type);
// The numbers after a type byte, most significant byte first (4 bytes each
// in a 9-byte series, 8 in a 17-byte one); false when the file ends first.
bool read_record_numbers(FILE* f, uint8_t header, uint64_t& first, uint64_t& second);
// The header of a series file (its first byte), or 0 when it is none.
// Leaves the file position where it was.
uint8_t series_file_header(FILE* f);
// True when the file can be listed: a whole header record (F0h, FFh, F8h
// or F9h) first. A last record cut short (a crash while it was written) is
// not read. Leaves the file position where it was.
bool series_file_valid(FILE* f);
// Offset of the end of the last whole record (-1 when the file cannot be
// measured). Leaves the file position where it was.
long series_records_end(FILE* f);

// ---- what a reader may trust ----------------------------------------------------

// A record that breaks the order every writer keeps (a power cut tore it,
// or dropped the write before it) ends what the file says: the records
// before it stand, and everything past the last of them, to the disk's end
// in the file's direction, counts as not copied.
struct SeriesScan {
    uint8_t header = 0;    // 0: not a series file
    uint32_t bytes = 0;    // record size, 9 or 17
    long trusted_end = -1; // offset just past the last record that stands
    uint64_t records = 0;  // records that stand
    long bad_offset = -1;  // offset of the record that broke the order, or -1
    const char* why = "";  // what it broke
    // Where the untrusted part starts (the first sector after the last
    // record that stands, in the file's direction); `after_none`: the
    // records stand to the disk's end (reverse: sector 0), nothing follows.
    uint64_t after = 0;
    bool after_none = false;
};
// Reads the whole file once. False when it is no series file (no whole
// header record first). Leaves the file position where it was.
bool scan_series(FILE* f, SeriesScan& out);
// The zone (lo <= hi) that a cut file adds, up to `disk_last` (the disk's
// last sector); false when the file was not cut or nothing is left.
bool series_cut_zone(const SeriesScan& scan, uint64_t disk_last, uint64_t& lo, uint64_t& hi);

// ---- helpers shared by both programs ---------------------------------------

// Maps a record as read to the numbers a reader uses: in a reverse series
// (header FFh) the two numbers are exchanged; every record but a jumped
// zone then gives its sector twice. Zones come out (lower, higher).
void normalise_record(uint8_t header, int16_t type, uint64_t& first, uint64_t& second);

// Name of a new series from the source's serial number: 8 characters
// ("_" for codes below 30h or above 7Fh, padded with "_"), then ".000".
void series_name_from_serial(const char* serial, char name[13]);
// The continued series' name: the 3-digit number plus one (999 -> 000).
void series_next_name(char name[13]);
// Creates "series/" + name with its header record (truncating) and sets
// series_wide from the header; false, with series_error set, when the file
// did not take it.
bool create_series_file(const char* path, uint8_t header);
// The same, with a rest record (C0h from `disk_start` to the disk's end in
// the header's direction) in the same write: a series file holds more than
// its header from its first moment, so that no reader takes it for one that
// found nothing to copy. The rest record is pending (saver 0, position).
bool create_series_file(const char* path, uint8_t header, uint64_t disk_start, uint64_t disk_end);

// A bare file name that stays inside its directory: no "/" or "\\", not
// "." or "..", not empty.
bool safe_file_name(const char* name);

// ---- startup.cfg -------------------------------------------------------------

struct StartupSettings {
    int chk_series = 0;
    char pitlog_name[20] = {};
    uint32_t id_wait = 200;        // hundredths
    uint32_t power_wait = 1000;    // hundredths
    uint8_t read_smart = 1;
};

// Reads startup.cfg over `settings` (the values it holds are the defaults):
// a line that is missing or does not match keeps its value and those of the
// later lines. A series name that would reach outside `series` counts as no
// current series. Returns false when the file does not open.
bool read_startup_cfg(StartupSettings& settings);
// Rewrites startup.cfg (five lines, CR LF) as a whole; returns false, with
// errno set and the old file left as it was, when it cannot.
bool write_startup_cfg(int flag, const char* name, uint32_t id_wait, uint32_t power_wait,
                       uint8_t read_smart);

}  // namespace kavro
