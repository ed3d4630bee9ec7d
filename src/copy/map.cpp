// The disk map (80 x 40 cells on rows 6-45) and the continued series: the
// previous series file read in the new copy order, the map marked from it,
// and the walk that copies only what it left.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "copy/copy.h"
#include "platform/console.h"

namespace kavro {

namespace {

bool map_row(uint16_t y) { return y > 5 && y < 46; }

uint8_t& cell_state() { return scan_table[cur_x * 51 + cur_y]; }

int64_t cells_for(uint64_t sectors) {
    if (part <= 0) return 0;
    return static_cast<int64_t>((sectors + static_cast<uint64_t>(part) - 1) / static_cast<uint64_t>(part));
}

bool continued() { return new_session == 1; }

// A cell of a pre-drawn run, as its state says (continued series) or as
// still to do; `todo_attr` is the colour of state 1.
void run_cell(uint8_t todo_attr) {
    if (!map_row(cur_y)) return;
    gotoxy(cur_x, cur_y);
    if (!continued()) {
        textattr(todo_attr);
        putch(0xB0);
        cell_state() = 1;
        return;
    }
    switch (cell_state()) {
    case 1: textattr(todo_attr); putch(0xB0); break;
    case 2: textattr(0x1F); putch(0xB2); break;
    case 3: textattr(0x1C); putch(0xB2); break;
    default: break;
    }
}

bool records_end() {
    return series_records_stop(pitlog_header, pitlog_entry0);
}

uint8_t marks_ended = 0;  // the marking met the end of the records

}  // namespace

void map_geometry() {
    const uint64_t sectors = static_cast<uint64_t>(default_size) + 1;
    part = static_cast<int64_t>((sectors + 3199) / 3200);
    lx = cells_for(default_size);
}

void map_forward() {
    if (cur_x >= 80) {
        cur_x = 1;
        ++cur_y;
    } else {
        ++cur_x;
    }
}

void map_backward() {
    if (cur_x <= 1) {
        cur_x = 80;
        --cur_y;
    } else {
        --cur_x;
    }
}

void map_advance(bool forward) {
    if (forward) {
        map_forward();
        temp -= part;
    } else {
        map_backward();
        temp += part;
    }
}

void map_cell(uint8_t ch, uint8_t attr, uint8_t state) {
    if (!map_row(cur_y)) return;
    gotoxy(cur_x, cur_y);
    textattr(attr);
    putch(ch);
    cell_state() = state;
}

void print_noncopy_zone() {
    for (int64_t i = 0; i < lx; ++i) {
        run_cell(0x19);
        map_forward();
    }
}

void predraw_map() {
    const bool forward = reverse_bit == 0;
    const uint64_t low = forward ? begin_sector : end_sector;
    const uint64_t high = forward ? end_sector : begin_sector;
    cur_x = 1;
    cur_y = 6;
    if (forward && continued()) {
        curx_temp = cur_x;
        cury_temp = cur_y;
    }
    lx = cells_for(low);
    print_noncopy_zone();
    if (forward && !continued()) {
        curx_temp = cur_x;
        cury_temp = cur_y;
    }
    lx = cells_for(high - low);
    for (int64_t i = 0; i < lx; ++i) {
        run_cell(0x12);
        map_forward();
    }
    if (!forward && !continued()) {
        const uint16_t x = cur_x, y = cur_y;
        map_backward();
        curx_temp = cur_x;
        cury_temp = cur_y;
        cur_x = x;
        cur_y = y;
    }
    lx = cells_for(default_size - high);
    print_noncopy_zone();
    cur_x = curx_temp;
    cur_y = cury_temp;
}

namespace {

// What stays of a run of sectors once its whole cells are drawn: less than
// a cell, so that it fits `temp` whatever the disk's size.
int64_t leftover(int64_t t) { return part > 0 ? t % part : 0; }

// mrk_jmpd over `t` sectors (temp and a distance, which on a disk over
// 1 TiB need more than 32 bits).
void mark_jumped_run(int64_t t) {
    const bool forward = reverse_bit == 0;
    while (part > 0 && (forward ? t >= part : t + part <= 0)) {
        if (map_row(cur_y)) {
            if (error_ck != 0) {
                map_cell(0xB2, 0x1C, 3);
                error_ck = 0;
            } else {
                map_cell(0xB0, exit_bit == 1 ? 0x12 : 0x19, 1);
            }
        }
        if (forward) {
            map_forward();
            t -= part;
        } else {
            map_backward();
            t += part;
        }
        textattr(0x1A);
        if (exit_bit != 0) break;
    }
    temp = leftover(t);
}

}  // namespace

void mrk_jmpd() { mark_jumped_run(temp); }

// ---- the previous series --------------------------------------------------------

namespace {

// Zones the file itself does not hold, given as records at its ends. A
// 9-byte series continued on a disk past sector FFFFFFFFh was written when
// such a disk counted FFFFFFFFh sectors: it says nothing of the sectors
// from FFFFFFFFh on, which were never copied; and a file cut short by a
// record that breaks its order (a torn write) says nothing past the last
// record that stands. Each comes as a jumped zone where its sectors lie:
// one at the top of the disk after the last record going forward and
// before the first going in reverse, one at the bottom the other way round.
struct ExtraZone {
    uint8_t on = 0;
    uint64_t lo = 0, hi = 0;
};
ExtraZone extra_high, extra_low;
long records_limit = 0;   // offset past the last record that stands
uint8_t read_here = 0;    // 1: the next record is read where the file stands
char cut_note[160] = {};  // what the log is told of a cut file

bool give_extra(ExtraZone& z) {
    if (z.on == 0) return false;
    z.on = 0;
    if (z.lo > z.hi) return false;
    pitlog_entry0 = kRecordJumped;
    pitlog_entry1 = z.lo;
    pitlog_entry2 = z.hi;
    return true;
}

// A series made from a mapfile may list sector FFFFFFFFh itself: the zone
// above the file then begins after it, so that no sector is taken up twice.
void note_high(uint64_t hi) {
    if (extra_high.on != 0 && hi >= extra_high.lo && hi < UINT64_MAX) extra_high.lo = hi + 1;
}

void end_of_records() {
    pitlog_entry0 = -1;
    give_extra(reverse_bit == 0 ? extra_high : extra_low);
}

// The records that stand, and the zones the file leaves out.
bool trust_previous_series() {
    SeriesScan scan;
    if (!scan_series(pitlog0, scan)) return false;
    records_limit = scan.trusted_end;
    extra_high = extra_low = ExtraZone{};
    if (wide_disk() && scan.bytes == kRecordBytes) extra_high = ExtraZone{1, kLastNarrowSector, default_size};
    uint64_t lo = 0, hi = 0;
    if (series_cut_zone(scan, default_size, lo, hi)) {
        ExtraZone& z = series_header_reverse(scan.header) && scan.records != 0 ? extra_low : extra_high;
        if (z.on != 0 && z.lo < lo) lo = z.lo;
        z = ExtraZone{1, lo, hi};
        std::snprintf(cut_note, sizeof cut_note,
                      "%.19s: record at byte %ld is %s; %llu-%llu taken as not copied\n", pitlog_name2,
                      scan.bad_offset, scan.why, static_cast<unsigned long long>(lo),
                      static_cast<unsigned long long>(hi));
    } else if (scan.bad_offset >= 0) {
        std::snprintf(cut_note, sizeof cut_note, "%.19s: record at byte %ld is %s; the records before it stand\n",
                      pitlog_name2, scan.bad_offset, scan.why);
    }
    return true;
}

}  // namespace

void read_series_record() {
    if (pitlog0 == nullptr) {
        end_of_records();
        return;
    }
    const long record = static_cast<long>(series_record_bytes(pitlog_header));
    const bool step_back = direction == -2 && read_here == 0;
    read_here = 0;
    if (step_back && std::fseek(pitlog0, -2 * record, SEEK_CUR) != 0) {
        end_of_records();
        return;
    }
    // Past the records that stand: what follows is given as a zone.
    if (std::ftell(pitlog0) + record > records_limit) {
        end_of_records();
        return;
    }
    const int type = std::fgetc(pitlog0);
    if (type == EOF) {
        end_of_records();
        return;
    }
    dfgetc();
    if (std::feof(pitlog0) || std::ferror(pitlog0)) {
        end_of_records();  // a record cut short by a crash ends the records
        return;
    }
    pitlog_entry0 = static_cast<int16_t>(type);
    if (records_end()) {
        end_of_records();
        return;
    }
    normalise_record(pitlog_header, pitlog_entry0, pitlog_entry1, pitlog_entry2);
    if (reverse_bit == 0) note_high(std::max(pitlog_entry1, pitlog_entry2));
}

// Opens the previous series and reads its first record in the new copy
// order; false when it holds no records.
bool open_previous_series() {
    if (pitlog0 != nullptr) std::fclose(pitlog0);
    change = 0;
    direction = 1;
    pitlog_entry0 = -1;
    pitlog_header = kRecordForward;
    extra_high = extra_low = ExtraZone{};
    read_here = 0;
    cut_note[0] = '\0';
    pitlog0 = dos_fopen(pitlog_name2, "rb");
    if (pitlog0 == nullptr) return false;
    if (!trust_previous_series()) return false;
    const uint8_t header = series_file_header(pitlog0);
    const long record = static_cast<long>(series_record_bytes(header));
    if (record == 0) return false;
    pitlog_header = header;
    if (series_header_reverse(header)) change = 1;
    const bool forward = reverse_bit == 0;
    const bool agree = !series_header_reverse(header) == forward;
    if (agree) {
        direction = 1;
        if (std::fseek(pitlog0, record, SEEK_SET) != 0) return false;
    } else {
        direction = -2;
        if (std::fseek(pitlog0, records_limit - record, SEEK_SET) != 0) return false;
    }
    if (!forward && extra_high.on != 0 && std::ftell(pitlog0) + record <= records_limit) {
        // In reverse the zone above comes first: the record read next is the highest.
        const long here = std::ftell(pitlog0);
        const int type = std::fgetc(pitlog0);
        uint64_t a = 0, b = 0;
        if (type != EOF && !series_records_stop(header, type) && read_record_numbers(pitlog0, header, a, b)) {
            normalise_record(header, static_cast<int16_t>(type), a, b);
            note_high(std::max(a, b));
        }
        if (here < 0 || std::fseek(pitlog0, here, SEEK_SET) != 0) return false;
    }
    if (give_extra(forward ? extra_low : extra_high)) {
        read_here = 1;  // the file's first record in this order comes next
        return true;
    }
    const int8_t keep = direction;
    direction = 1;  // the first record is read where the file position stands
    read_series_record();
    direction = keep;
    return !records_end();
}

void Continue_Series_Mark(uint64_t s, uint64_t n) {
    const bool forward = reverse_bit == 0;
    if (marks_ended == 0) {
        while (!records_end() && (forward ? s > pitlog_entry2 : s + n < pitlog_entry1))
            read_series_record();
        if (records_end()) marks_ended = 1;
    }
    uint8_t state = 2;
    if (marks_ended == 0 && (forward ? s + n >= pitlog_entry1 : s <= pitlog_entry2))
        state = pitlog_entry0 == kRecordJumped ? 1 : 3;
    if (cur_y > 5 && cur_y < 50) cell_state() = state;
    if (forward) map_forward(); else map_backward();
    textattr(0x1A);
}

bool mark_from_previous_series() {
    const bool forward = reverse_bit == 0;
    cur_x = 1;
    cur_y = 6;
    if (!forward) {
        for (int64_t i = 0; i < lx; ++i) map_forward();
        map_backward();
        curx_temp = cur_x;
        cury_temp = cur_y;
    }
    if (open_previous_series() && part > 0) {
        marks_ended = 0;
        const uint64_t p = static_cast<uint64_t>(part);
        if (forward) {
            for (uint64_t k = 0;; ++k) {
                Continue_Series_Mark(static_cast<uint64_t>(k * p), p);
                if ((k + 1) * p > default_size) break;
            }
        } else {
            for (int64_t k = lx - 1; k >= 0; --k)
                Continue_Series_Mark(static_cast<uint64_t>(static_cast<uint64_t>(k) * p), p);
        }
    }
    // Read again from the first record for the walk.
    return open_previous_series();
}

// ---- the continued-series walk -------------------------------------------------

namespace {

uint64_t walk_B, walk_E;

void zone_copy(uint64_t a, uint64_t b) {
    if (exit_bit != 1) {
        copy(a, b, reverse_bit);
    } else {
        // After a stop: not copied, as the rest of the zone it cut short.
        dfputc(kRecordJumped, a, b);
        current_jumps += (a <= b ? b - a : a - b) + 1;
    }
}

void zone_record(uint64_t a, uint64_t b) { dfputc(kRecordJumped, a, b); }

// `d` is signed: it falls going in reverse.
void advance(int64_t d, uint64_t p) {
    // Wraps like the sector numbers when a damaged series names sectors far
    // past any disk, instead of overflowing.
    const int64_t t = static_cast<int64_t>(static_cast<uint64_t>(temp) + static_cast<uint64_t>(d));
    sector = p;
    if (exit_bit != 1)
        mark_jumped_run(t);
    else
        temp = leftover(t);
}

int64_t span(uint64_t to, uint64_t from) { return static_cast<int64_t>(to - from); }

// Every part of a zone inside the new range is copied, its ends included:
// a one-sector zone on the range's first or last sector (a refused write)
// is taken up like any other.
void split_forward(uint64_t e1, uint64_t e2) {
    const uint64_t B = walk_B, E = walk_E;
    if (e2 < B) {
        advance(span(e2, e1), e2 + 1);
        zone_record(e1, e2);
    } else if (e1 < B && B <= e2 && e2 <= E) {
        advance(span(B, e1) - 1, B);
        zone_record(e1, B - 1);
        zone_copy(B, e2);
    } else if (e1 < B && E < e2) {
        advance(span(B, e1) - 1, B);
        zone_record(e1, B - 1);
        zone_copy(B, E);
        advance(span(e2, E) - 1, e2 + 1);
        zone_record(E + 1, e2);
    } else if (B <= e1 && e1 <= E && E < e2) {
        zone_copy(e1, E);
        advance(span(e2, E) - 1, e2 + 1);
        zone_record(E + 1, e2);
    } else if (E < e1) {
        advance(span(e2, e1), e2 + 1);
        zone_record(e1, e2);
    } else if (B <= e1 && e1 <= e2 && e2 <= E) {
        zone_copy(e1, e2);
    } else {
        zone_record(e1, e2);  // an inverted zone is kept as it stands
    }
}

void split_reverse(uint64_t e1, uint64_t e2) {
    const uint64_t B = walk_B, E = walk_E;
    if (e1 > B) {
        advance(span(e1, e2), e1 - 1);
        zone_record(e2, e1);
    } else if (E <= e1 && e1 <= B && B < e2) {
        advance(span(B, e2) + 1, B);
        zone_record(e2, B + 1);
        zone_copy(B, e1);
    } else if (e1 < E && E <= B && B < e2) {
        advance(span(B, e2) + 1, B);
        zone_record(e2, B + 1);
        zone_copy(B, E);
        advance(span(e1, E) + 1, e1 - 1);
        zone_record(E - 1, e1);
    } else if (e1 < E && E <= e2 && e2 <= B) {
        zone_copy(e2, E);
        advance(span(e1, E) + 1, e1 - 1);
        zone_record(E - 1, e1);
    } else if (e2 < E) {
        advance(span(e1, e2), e1 - 1);
        zone_record(e2, e1);
    } else if (E <= e1 && e1 <= e2 && e2 <= B) {
        zone_copy(e2, e1);
    } else {
        zone_record(e2, e1);
    }
}

// The cells of `t` sectors (temp and the distance to the next record), as
// copied; what is left of a cell goes back to temp.
void draw_copied_cells(bool forward, int64_t t) {
    while (part > 0 && (forward ? t >= part : t <= -part)) {
        const bool last = forward ? t - part < part : t + 2 * static_cast<int64_t>(part) > 0;
        if (last && error_ck == 1) error_ck = 2;
        if (map_row(cur_y)) {
            if (error_ck == 2) {
                map_cell(0xB2, 0x1C, 3);
                error_ck = 0;
            } else {
                map_cell(0xB2, 0x1F, 2);
            }
        }
        if (forward) {
            map_forward();
            t -= part;
        } else {
            map_backward();
            t += part;
        }
        textattr(0x1A);
    }
    temp = leftover(t);
}

// A record of the previous series that lies past the disk's last sector (a
// series of a larger disk) names nothing that can be copied: it is said in
// the log and not carried into the new series. A zone that only reaches
// past it loses that part; so does a damaged record whose first sector lies
// past the disk. False when nothing of the record is left.
bool keep_inside_disk(int16_t type, uint64_t& e1, uint64_t& e2) {
    if (e1 <= default_size && e2 <= default_size) return true;
    const uint64_t from = e1 > default_size ? e1 : default_size + 1;
    if (type == kRecordJumped) log_printf("%lu-", static_cast<unsigned long>(from));
    log_printf("%lu ", static_cast<unsigned long>(e2));
    log_printf(" Past the disk's last sector: not carried over\n");
    if (e1 > default_size) return false;
    e2 = default_size;
    return true;
}

}  // namespace

void continued_walk() {
    const bool forward = reverse_bit == 0;
    if (cut_note[0] != '\0') log_printf("%s", cut_note);
    walk_B = begin_sector;
    walk_E = end_sector;
    sector = forward ? 0 : default_size;
    while (!records_end()) {
        const int16_t type = pitlog_entry0;
        uint64_t e1 = pitlog_entry1, e2 = pitlog_entry2;
        if (!keep_inside_disk(type, e1, e2)) {
            read_series_record();
            continue;
        }
        // Where the walk stands in the range, for the percentage a stop shows;
        // a zone it copies moves it on by itself.
        if (exit_bit == 0) {
            const uint64_t at = forward ? e1 : e2;
            current_sector = forward ? (at < walk_B ? walk_B : at > walk_E ? walk_E : at)
                                     : (at > walk_B ? walk_B : at < walk_E ? walk_E : at);
        }
        if (type != kRecordJumped) {
            const uint64_t s = e1;
            const uint64_t p = static_cast<uint64_t>(part);
            if (forward)
                error_ck = s - p > sector ? 1 : 2;
            else
                error_ck = s + p >= sector ? 2 : 1;
            // A defect outside the new range is not read: its destination
            // place may lie outside what the operator gave this series.
            const uint64_t low = forward ? walk_B : walk_E, high = forward ? walk_E : walk_B;
            if (pitlog_ignore_bit == 1 || exit_bit == 1 || s < low || s > high) {
                ++current_errors;
                dfputc(type, s, s);
            } else {
                NonDMACopy(s, 2);  // writes its own record if it fails again
                // Stopped before it knew: the defect stays listed.
                if (sector_stopped != 0) {
                    ++current_errors;
                    dfputc(type, s, s);
                }
            }
        }
        const int64_t t = static_cast<int64_t>(temp) + span(forward ? e1 : e2, sector);
        sector = forward ? e1 : e2;
        if (exit_bit != 1)
            draw_copied_cells(forward, t);
        else
            temp = leftover(t);
        if (type == kRecordJumped) {
            if (forward) split_forward(e1, e2); else split_reverse(e1, e2);
        }
        read_series_record();
        if (exit_bit == 1) {
            gotoxy(2, 5);
            textattr(0x1F);
            cprintf("Saving defect list map...                                ");
        }
    }
    // Every record met without a stop: the whole range is done.
    if (exit_bit == 0) current_sector = walk_E;
}

}  // namespace kavro
