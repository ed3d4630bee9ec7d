// The copy engine: block dispatch, sector recovery, range copy with jumps,
// the copy session, series continuation and the disk map, the progress line.
// Also the state the live status line (the tick handler) shares with it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "config/config.h"

namespace kavro {

// ---- shared with the tick handler ---------------------------------------------

extern uint8_t already_copy;      // the handler acts only while it is 1
extern uint8_t reread_bit;        // 0 normal, 2 jump requested, 3 re-reading a zone
extern uint8_t status_cur[8];     // last drawn status indicators (index 0 = bit 7)
extern uint8_t error_cur[8];      // the same for the error register
extern uint16_t curx_cur, cury_cur;

// ---- copy state -------------------------------------------------------------------

extern uint16_t block_size;       // 256, or 127 when a BIOS disk takes part
extern int64_t temp;              // sectors advanced within the current map cell
extern uint64_t begin_sector, end_sector;  // the range in copy order
extern uint64_t current_jumps;
extern uint64_t jumped_sector;
extern uint32_t error_block;
extern uint8_t error_ck;
extern uint32_t precent, old_precent;
extern uint32_t initial_time, remain_time, remain_last_time, remain_old_time, remain_time_temp;
extern uint64_t last_sector;
extern uint32_t actual_speed;
extern int64_t part, lx;
extern uint16_t cur_x, cur_y, curx_temp, cury_temp;
extern uint8_t scan_table[4131];  // cell state at column * 51 + row
extern uint64_t jump;            // the jump under way
extern uint64_t save_sector;
extern int64_t save_temp;
extern uint32_t save_error_count;
extern uint16_t save_x, save_y;
extern uint8_t print_on;
extern uint64_t sector;           // the position the walk or the map reached (+1)
extern FILE* file_log;
extern char pitlog_name2[20];
extern uint8_t change;            // 1: the previous series ran in reverse
extern int8_t direction;          // 1 read forward, -2 read backward
extern platform::DosTime save_t, t;

void cprint_info(uint64_t sector);
void show_defect(uint8_t index);
void NonDMACopy(uint64_t sector, uint8_t rb);
void Block_Copy_Select(uint64_t sector);
uint64_t DMACopy(uint64_t sector, uint8_t rb);
void copy(uint64_t current_sector0, uint64_t size0, uint8_t rb);
void clone();
void Continue_Series_Mark(uint64_t sector, uint64_t block_size0);
void print_noncopy_zone();
void mrk_jmpd();

// ---- shared between the engine's own files ------------------------------------

// 1 once a backward pass has copied the session's last sector: the range
// copy ends there as at the natural end of its range.
extern uint8_t range_done;
// 1 when the last NonDMACopy was stopped by the operator during its
// attempts or its write: the sector is not recorded and not known written.
extern uint8_t sector_stopped;
// While a new series' walk runs, a rest record names what it has not yet
// copied; each record that takes the rest record's place puts a new one back.
extern uint8_t rest_armed;
extern uint8_t rest_reverse;      // 1: the walk runs downward
extern uint64_t rest_end;         // the disk's end in the walk's direction
extern uint64_t rest_after_zone;  // first sector after the zone being re-read
extern uint8_t rest_after_valid;  // 0: the zone reaches the disk's end

// With the jump that adapts: whether the walk's defect at `sector` asks for a
// jump (a defect close behind the one before it; an isolated one does not).
bool auto_jump_wanted(uint64_t sector, uint8_t rb);
// The sector at which the last zone re-read met its defect (zone_defect_met 1).
extern uint64_t zone_defect;
extern uint8_t zone_defect_met;

// Refused writes of the zone being re-read, in the order met (runs of
// neighbouring sectors, lo <= hi); a full table widens its last run.
struct RefusedRun {
    uint64_t lo, hi;
};
constexpr uint8_t kRefusedRuns = 32;
extern RefusedRun refused_runs[kRefusedRuns];
extern uint8_t refused_count;

// A disk whose last sector is above FFFFFFFFh (its screens differ where
// its longer numbers would not fit).
inline bool wide_disk() { return default_size > 0xFFFFFFFFull; }

// Writes the rest record (from, rest_end) unless nothing is left.
void rest_rearm(uint64_t from);
// Writes a record; while a new series' walk runs, the rest record (from,
// rest_end) follows it and reaches the file first. `more` false: nothing
// lies beyond the record, the record alone takes the rest record's place.
void put_record(int16_t type, uint64_t first, uint64_t second, bool more, uint64_t from);
// Refused writes met by a backward re-read wait until its zone is settled,
// so that they reach the series file in its order. `rb` is the re-read's
// direction.
void refused_in_zone(uint64_t sector, uint8_t rb);
void flush_refused_in_zone(uint8_t rb);
// Where the rest of the walk starts after a record written inside the
// re-read (the first refused write still waiting, else the sector after the
// zone); false when nothing of the walk is left.
bool zone_rest_from(uint8_t rb, uint64_t& from);
// The backward walk's end test (also the end of a backward block pass).
bool reverse_walk_at_end(uint64_t s);
// The series record type for a sector that failed with `value`.
int16_t defect_record_type(int16_t value);

// Hundredths of a second from `then` to `now` across midnight.
uint32_t hundredths_since(uint32_t now, uint32_t then);
// Shows a remaining time in seconds as "%luh %lum %lus " or "n/a ".
void print_remaining(uint32_t seconds);
// Row 1 from the cursor: `precent`, the remaining time (0: "n/a "), the
// speed (0: "n/a ").
void print_progress_row(uint32_t remaining_seconds, uint32_t speed);
bool log_open();
// Writes to the log; a line (a format ending in "\n") reaches the file at
// once. The first refusal is kept in log_error and ends the log's lines.
void log_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
extern int log_error;

// Files the host did not take: "Cannot write NAME: reason" on the copy
// screen in 4Fh, rows 2, 4 and 46 in turn; a file said again keeps its row.
void show_file_fault(const char* name, int err);
// Any such line, in the next free row (the last one is reused); `key`
// names the file, so that it keeps its row.
void show_fault_text(const char* text, const char* key = nullptr);
// Says once what the series file or the log did not take since the session
// began; a new series' file that missed a record stops being named in
// startup.cfg. Drawn from the progress line, so a fault shows at once.
void check_file_faults();
void reset_file_faults();

// Makes every sector written to the destination so far durable: FLUSH
// CACHE (EXT with 48-bit commands) on an ATA destination, the machine's
// sync for a BIOS disk; nothing when nothing was written since the last.
// False once one failed: the screen and the log say so, the copy stops
// (exit_bit 1), and nothing more may be claimed this session.
bool make_destination_durable();
extern uint8_t durable_failed;

// The map: `part` and `lx` from `default_size`; cursor moves; one cell at
// the cursor (rows 6-45 only) with its state.
void map_geometry();
void map_forward();
// One cell on in the walk's direction, `temp` moved back towards 0 by `part`.
void map_advance(bool forward);
void map_backward();
void map_cell(uint8_t ch, uint8_t attr, uint8_t state);
void predraw_map();
// The previous series: one record in the new copy order into pitlog_entry0-2
// (-1 at the end); the map marked from it and the file read again from the
// first record. False when it holds no records.
void read_series_record();
bool open_previous_series();
bool mark_from_previous_series();
void continued_walk();

}  // namespace kavro
