// Range copy: blocks while a block remains, single sectors at the end, the
// progress figures, map cells, and the jump with its backward re-read.
#include <cstdint>

#include "copy/copy.h"
#include "platform/console.h"

namespace kavro {

bool reverse_walk_at_end(uint64_t s) {
    // The session's last sector ends a backward walk, except inside the
    // re-read of a forward session, whose landing may be that sector while
    // the zone below it still waits.
    return (s == end_sector && reread_bit != 3) || s == 0;
}

void rest_rearm(uint64_t from) {
    if (rest_armed == 0 || new_session != 2) return;
    if (rest_reverse ? from < rest_end : from > rest_end) return;
    nast = 0;
    dfputc(kRecordJumped, from, rest_end);
    nast = 1;
}

void put_record(int16_t type, uint64_t first, uint64_t second, bool more, uint64_t from) {
    if (new_session == 0) return;
    const bool rest = more && rest_armed != 0 && new_session == 2 &&
                      !(rest_reverse ? from < rest_end : from > rest_end);
    if (rest)
        dfputc_rest(type, first, second, from, rest_end);
    else
        dfputc(type, first, second);
}

void refused_in_zone(uint64_t s, uint8_t rb) {
    const bool down = rb == 1;  // the re-read of a forward series
    if (refused_count > 0) {
        RefusedRun& last = refused_runs[refused_count - 1];
        if (down ? s + 1 == last.lo : s == last.hi + 1) {
            (down ? last.lo : last.hi) = s;
            return;
        }
        if (refused_count == kRefusedRuns) {
            // No room: the run grows over the copied sectors between, which
            // a later series then copies again.
            (down ? last.lo : last.hi) = s;
            return;
        }
    }
    refused_runs[refused_count++] = RefusedRun{s, s};
}

bool zone_rest_from(uint8_t rb, uint64_t& from) {
    if (refused_count > 0) {
        const RefusedRun& next = refused_runs[refused_count - 1];
        from = rb == 1 ? next.lo : next.hi;
        return true;
    }
    from = rest_after_zone;
    return rest_after_valid != 0;
}

void flush_refused_in_zone(uint8_t rb) {
    // Met going against the series' order: the last one met comes first.
    while (refused_count > 0) {
        const RefusedRun r = refused_runs[--refused_count];
        uint64_t from = 0;
        const bool more = zone_rest_from(rb, from);
        if (rb == 1)
            put_record(kRecordJumped, r.lo, r.hi, more, from);
        else
            put_record(kRecordJumped, r.hi, r.lo, more, from);
    }
}

namespace {

// A range of one sector has no measure: 0 until the session ends it at 100.
uint32_t percent_of(uint64_t cur, bool forward) {
    const uint64_t span = forward ? end_sector - begin_sector : begin_sector - end_sector;
    if (span == 0) return 0;
    const uint64_t done = forward ? cur - begin_sector : begin_sector - cur;
    return static_cast<uint32_t>(static_cast<double>(done) / static_cast<double>(span) * 100.0);
}

void progress(uint64_t cur, bool forward) {
    precent = percent_of(cur, forward);
    const uint32_t now = GetTime();
    remain_time = now;
    const uint32_t dt = hundredths_since(now, remain_last_time);
    if (dt < 100) return;
    const uint64_t moved = forward ? cur - last_sector : last_sector - cur;
    if (wide_disk()) {
        // A walk that passed a zone of billions of sectors since the last
        // figure: 64-bit arithmetic, the figure held to 32 bits.
        const uint64_t v = ((moved * 60u) >> 11) * 110u / dt;
        actual_speed = v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
    } else {
        // The speed's arithmetic stays 32-bit as it always was.
        const uint32_t dsec = static_cast<uint32_t>(moved);
        actual_speed = ((dsec * 60u) >> 11) * 110u / dt;
    }
    remain_last_time = now;
    last_sector = cur;
    if (precent != old_precent && precent != 0) {
        const uint32_t elapsed = hundredths_since(now, initial_time);
        remain_time = elapsed * (100u - precent) / precent;
        remain_old_time = remain_time;
        old_precent = precent;
        rest_rearm(cur);
    } else {
        remain_time = remain_old_time;
    }
    gotoxy(2, 1);
    print_progress_row(remain_time / 100, actual_speed);
}

bool cell_complete(bool forward) { return forward ? temp >= part : temp <= -part; }

void map_step(bool forward) {
    if (part <= 0) return;
    const bool partly = forward ? (temp > 0 && temp <= part) : (temp >= -part && temp < 0);
    if (reread_bit == 2 && error_count != 0 && partly) {
        map_cell(0xB2, 0x1C, 3);
        return;
    }
    while (cell_complete(forward)) {
        if (error_count != 0 && reread_bit == 0) {
            map_cell(0xB2, 0x1C, 3);
            const uint64_t p = static_cast<uint64_t>(part);
            error_count = error_count > p ? error_count - p : 0;
        } else {
            map_cell(0xB2, 0x1F, 2);
        }
        map_advance(forward);
        if (reread_bit != 2 && cur_y > 5 && cur_y < 46) {
            gotoxy(cur_x, cur_y);
            textattr(0xAF);
            cprintf("%c", forward ? 0x10 : 0x11);
        }
        textattr(0x1A);
    }
}

// Draws the cells a jump of `n` sectors passes over, as jumped (red where
// defects wait to be shown); `temp` keeps what is left of the last cell.
void draw_jumped_cells(uint64_t n, bool forward) {
    temp += forward ? static_cast<int64_t>(n) : -static_cast<int64_t>(n);
    while (part > 0 && (forward ? temp >= part : temp <= -part)) {
        print_on = 1;
        if (error_count == 0) {
            map_cell(0xB2, 0x19, 1);
        } else {
            map_cell(0xB2, 0x1C, 3);
            error_count = 0;
        }
        map_advance(forward);
        if (exit_bit != 0) break;
    }
    if (part > 0) temp %= part;
}

// ---- the jump that adapts ---------------------------------------------------
// An isolated defect makes no jump. A second one close behind it starts one
// of a block; it doubles at every landing sector that fails as well (the bad
// area goes on past it), and halves with every good block. Going forward it
// learns bad bands of a regular spacing (a dead head's, in the order its
// heads come) and gives up the next one as a jumped zone before reading
// into it: its data wait for the continuation, after every good head's.

constexpr uint64_t kBandLeast = 64;     // a narrower bad area is no band
constexpr uint64_t kAutoNear = 16;      // a defect this close behind the last one starts the jump
constexpr uint64_t kAutoMost = 1u << 21;
constexpr int kBandsKept = 8;
constexpr int kLagMost = 3;             // bands of up to three heads in turn
constexpr uint32_t kCheckGapMost = 64;  // bands jumped unchecked between two checked, at most

struct Band {
    uint64_t lo, hi;
};

struct AutoJump {
    uint64_t first, most;  // the starting jump and the largest
    uint64_t size;         // the next jump
    uint8_t area;          // 1 while the jumps of one bad area go on
    uint64_t area_lo, area_hi;
    Band bands[kBandsKept];  // the last bands met or jumped, in walk order
    uint8_t bands_n;
    uint8_t predicted;     // 1: the next band is expected at [pred_lo, pred_hi]
    uint64_t pred_lo, pred_hi;
    uint8_t skipped;       // 1: the last band was jumped as predicted and ends at skipped_hi
    uint64_t skipped_hi;
    uint32_t check_in;     // bands to jump as predicted before the next is checked
    uint32_t check_gap;    // the next check_in after a check that found the band
    uint8_t probe;         // the next re-read reads its landing sector alone first
    uint8_t defect_seen;   // 1: the walk met a defect at last_defect
    uint64_t last_defect;
    uint64_t cluster_lo;   // the first defect of the one that asked for the jump
};

AutoJump aj;

void auto_reset(uint64_t span) {
    aj = AutoJump{};
    aj.first = block_size;
    aj.size = aj.first;
    aj.most = span / 64 > kAutoMost ? kAutoMost : span / 64;
    if (aj.most < aj.first) aj.most = aj.first;
}

void auto_grow() { aj.size = aj.size * 2 > aj.most ? aj.most : aj.size * 2; }

void auto_good_block() {
    if (aj.size > aj.first) aj.size = aj.size / 2 < aj.first ? aj.first : aj.size / 2;
}

void keep_band(Band b) {
    if (aj.bands_n == kBandsKept) {
        for (int i = 1; i < kBandsKept; ++i) aj.bands[i - 1] = aj.bands[i];
        --aj.bands_n;
    }
    aj.bands[aj.bands_n++] = b;
}

// The band after the last ones kept, when they repeat: for a lag L (the
// bands of L heads in turn), the last L + 2 bands keep one spacing between
// band k and band k - L. The next band is band k + 1 - L moved by it.
void predict(uint64_t from) {
    aj.predicted = 0;
    const int n = aj.bands_n;
    for (int lag = 1; lag <= kLagMost; ++lag) {
        if (n < lag + 2) break;
        const Band* b = aj.bands;
        const uint64_t period = b[n - 1].lo - b[n - 1 - lag].lo;
        if (period == 0 || b[n - 2].lo - b[n - 2 - lag].lo != period) continue;
        const Band& model = b[n - lag];
        uint64_t width = model.hi - model.lo;
        if (n - 2 * lag >= 0) {
            const Band& before = b[n - 2 * lag];
            if (before.hi - before.lo < width) width = before.hi - before.lo;
        }
        const uint64_t lo = model.lo + period;
        // A head's bands leave room for another head's between them; bad
        // areas of about their own width apart are one failing area cut up
        // by the jumps.
        if (period < 2 * (width + 1) || lo <= from || lo + width < lo) return;
        aj.predicted = 1;
        aj.pred_lo = lo;
        aj.pred_hi = lo + width;
        return;
    }
}

}  // namespace

bool auto_jump_wanted(uint64_t s, uint8_t rb) {
    const bool forward = rb == 0;
    const bool near = aj.defect_seen != 0 && (forward ? s >= aj.last_defect && s - aj.last_defect <= kAutoNear
                                                      : s <= aj.last_defect && aj.last_defect - s <= kAutoNear);
    aj.cluster_lo = near ? aj.last_defect : s;
    aj.defect_seen = 1;
    aj.last_defect = s;
    return near;
}

namespace {

// A defect at `d` starts a bad area (the jump is about to begin).
void auto_area_begins(uint64_t d, bool forward) {
    aj.area = 1;
    aj.area_lo = aj.cluster_lo;
    aj.area_hi = d;
    if (aj.skipped && forward && aj.cluster_lo == aj.skipped_hi + 1) {
        // The band jumped as predicted goes on: it is one band, wider.
        aj.area_lo = aj.bands[aj.bands_n - 1].lo;
        --aj.bands_n;
    }
    aj.skipped = 0;
    // A defect before the band expected: the layout is not the one learnt.
    aj.predicted = 0;
}

void auto_area_ends(uint64_t resume, bool forward) {
    aj.area = 0;
    if (!forward) return;
    if (aj.area_hi - aj.area_lo + 1 >= kBandLeast) keep_band(Band{aj.area_lo, aj.area_hi});
    aj.check_in = 0;
    aj.check_gap = 1;
    predict(resume);
}

// Skips ahead after a defect by `j` and reads the skipped zone back from its
// far end, `landing`. Returns false when the walk is complete.
bool jump_once(uint64_t& cur, uint64_t size0, uint8_t rb, uint64_t j, uint64_t& landing) {
    const bool forward = rb == 0;
    if (forward ? cur > size0 : cur < size0) {
        // The defect was the walk's last sector: nothing lies ahead.
        reread_bit = 0;
        return false;
    }
    save_sector = cur;
    jump = j;
    uint64_t moved = 0;
    if (forward) {
        if (cur + j < size0 && cur + j >= cur) {
            cur += j;
            moved = j;
        } else {
            moved = size0 - cur;
            cur = size0;
        }
    } else {
        if (cur - size0 > j) {
            cur -= j;
            moved = j;
        } else {
            moved = cur - size0;
            cur = size0;
        }
    }
    landing = cur;
    draw_jumped_cells(moved, forward);
    save_temp = temp;
    temp = 0;
    save_error_count = error_count;
    if (print_on == 1) {
        save_x = cur_x;
        save_y = cur_y;
        if (forward) map_backward(); else map_forward();
    }
    // Where the rest record starts once the zone is settled.
    const uint8_t outer_valid = rest_after_valid;
    const uint64_t outer_after = rest_after_zone;
    rest_after_valid = cur != rest_end ? 1 : 0;
    rest_after_zone = forward ? cur + 1 : cur - 1;
    refused_count = 0;
    reread_bit = 3;  // the inner walk never jumps, so the save_* state survives it
    copy(cur, save_sector, forward ? 1 : 0);
    flush_refused_in_zone(forward ? 1 : 0);
    rest_after_valid = outer_valid;
    rest_after_zone = outer_after;

    temp = save_temp;
    bool more = true;
    if (forward) {
        ++cur;
        ++temp;
    } else if (cur == size0) {
        more = false;  // the landing sector was the walk's last one
    } else {
        if (cur != 0) --cur;
        --temp;
    }
    error_count = save_error_count;
    if (print_on == 1) {
        cur_x = save_x;
        cur_y = save_y;
        print_on = 0;
    }
    reread_bit = 0;
    // The zone is settled either way: the rest of the walk starts here.
    if (more && exit_bit == 0) rest_rearm(cur);
    return more;
}

// The jump after a defect (the one set, or the one that adapts). Returns
// false when the walk is complete.
bool jump_and_reread(uint64_t& cur, uint64_t size0, uint8_t rb) {
    const bool forward = rb == 0;
    uint64_t landing = 0;
    if (jump_auto == 0) return jump_once(cur, size0, rb, jump1, landing);
    if (forward ? cur <= size0 : cur >= size0) auto_area_begins(forward ? cur - 1 : cur + 1, forward);
    for (;;) {
        zone_defect_met = 0;
        aj.probe = 1;
        const bool more = jump_once(cur, size0, rb, aj.size, landing);
        aj.probe = 0;
        if (zone_defect_met != 0 && (forward ? zone_defect > aj.area_hi : zone_defect < aj.area_hi))
            aj.area_hi = zone_defect;
        const bool landed_bad = zone_defect_met != 0 && zone_defect == landing;
        if (!landed_bad || !more || exit_bit != 0 || (forward ? cur > size0 : cur < size0)) {
            if (aj.area != 0) auto_area_ends(cur, forward);
            return more;
        }
        // The landing sector failed too: the bad area goes on past it, so
        // the next jump leaves from the sector after it, further.
        auto_grow();
        jumped_sector = cur;
    }
}

// Gives up the band predicted from `cur` on (its first sector, or the one
// after it when that was read to check it) as a jumped zone without reading
// it. Returns false when it reached the walk's end.
bool skip_predicted(uint64_t& cur, uint64_t size0) {
    const uint64_t hi = aj.pred_hi < size0 ? aj.pred_hi : size0;
    log_printf("%llu-", static_cast<unsigned long long>(cur));
    log_printf("%llu ", static_cast<unsigned long long>(hi));
    log_printf(" Sectors jumped                                     \n");
    put_record(kRecordJumped, cur, hi, hi != rest_end, hi + 1);
    current_jumps += hi - cur + 1;
    draw_jumped_cells(hi - cur + 1, true);
    print_on = 0;
    keep_band(Band{aj.pred_lo, hi});
    if (aj.check_in > 0) --aj.check_in;
    aj.skipped = 1;
    aj.skipped_hi = hi;
    if (hi == size0) {
        cur = size0 + 1;
        return false;
    }
    cur = hi + 1;
    predict(cur);
    return true;
}

}  // namespace

void copy(uint64_t current_sector0, uint64_t size0, uint8_t rb) {
    uint64_t cur = current_sector0;
    const bool forward = rb == 0;
    const uint8_t entry_reread = reread_bit;
    const bool outer = entry_reread == 0;
    if (outer && new_session == 2) {
        // The rest record runs to the disk's end: what lies beyond the range
        // is not copied either, until the session lists it for itself.
        rest_armed = 1;
        rest_reverse = forward ? 0 : 1;
        rest_end = forward ? default_size : 0;
        rest_after_valid = 0;
        rest_rearm(cur);
    }
    range_done = 0;
    bool complete = false;  // the range's last sector is settled, stop or not
    if (outer && jump_auto != 0) auto_reset(forward ? size0 - cur : cur - size0);
    // The adaptive jump's re-read reads its landing sector alone first: in a
    // bad area that is one failing read, not a block's and a sector's.
    bool single_first = entry_reread == 3 && aj.probe != 0;

    for (;;) {
        if (exit_bit != 0) break;
        if (forward ? cur > size0 : cur < size0) break;
        if (reread_bit == 0) progress(cur, forward);
        const uint64_t remaining = forward ? size0 - cur : cur - size0;
        bool single = single_first || remaining < block_size;
        single_first = false;
        if (outer && forward && jump_auto != 0 && aj.predicted != 0) {
            if (cur == aj.pred_lo && aj.check_in == 0) {
                // The band's first sector alone: a prediction that meets good
                // data is dropped at once, with the bands it came from. Each
                // check that finds the band doubles the bands jumped unread
                // before the next.
                const uint32_t errors = current_errors;
                if (read_command == 2 && PCI_REG0 != 0) set_features(base0, device0, 0x03, 0x08);
                NonDMACopy(cur, rb);
                if (exit_bit == 1) break;
                reread_bit = 0;  // the band's extent is known: no jump
                ++temp;
                const bool bad = current_errors != errors;
                if (cur == UINT64_MAX) break;
                ++cur;
                if (!bad) {
                    aj.predicted = 0;
                    aj.bands_n = 0;
                } else {
                    aj.check_in = aj.check_gap + 1;  // this band's own skip counts one
                    aj.check_gap = aj.check_gap * 2 > kCheckGapMost ? kCheckGapMost : aj.check_gap * 2;
                    if (cur <= size0 && !skip_predicted(cur, size0)) break;
                }
                map_step(forward);
                continue;
            }
            if (cur == aj.pred_lo) {
                if (!skip_predicted(cur, size0)) break;
                continue;
            }
            if (cur > aj.pred_lo) aj.predicted = 0;
            // Up to the band sector by sector, so that no read touches it.
            else if (aj.pred_lo - cur < block_size) single = true;
        }
        if (!single) {
            // Read while this block is written, if the next one is a whole
            // block; not while a band is expected, which no read may touch.
            const uint64_t bs = block_size;
            const bool band_ahead = outer && jump_auto != 0 && aj.predicted != 0;
            next_block = remaining - bs >= bs && !band_ahead ? (forward ? cur + bs : cur - 2 * bs + 1) : kNoNextBlock;
            cur = DMACopy(cur, rb);
            if (range_done != 0) {
                range_done = 0;
                complete = true;
                break;
            }
            if (outer && jump_auto != 0 && error == 0 && reread_bit == 0) auto_good_block();
        } else {
            if (read_command == 2 && PCI_REG0 != 0) set_features(base0, device0, 0x03, 0x08);
            NonDMACopy(cur, rb);
            // A sector settled before a stop came is passed, as without one.
            if (exit_bit != 1 || sector_stopped == 0) {
                if (forward) {
                    if (cur == UINT64_MAX) break;
                    ++cur;
                    ++temp;
                } else {
                    --temp;
                    if (reverse_walk_at_end(cur)) {
                        complete = true;
                        break;
                    }
                    --cur;
                }
            }
        }
        map_step(forward);
        if (reread_bit == 2) {
            // Inside a re-read this is an Esc that came after the zone was
            // closed: the re-read is over, there is nothing to jump.
            if (!outer) break;
            if (!jump_and_reread(cur, size0, rb)) break;
        }
    }

    // End of the walk: a block read ahead and not taken is dropped, and the
    // progress line shows where the walk stands.
    drop_next_block();
    progress_catch_up();
    if ((temp != 0 && exit_bit == 0) || error_count != 0) {
        if (error_count != 0) {
            map_cell(0xB2, 0x1C, 3);
            error_count = 0;
        } else {
            map_cell(0xB2, 0x1F, 2);
        }
    }
    if (outer && reread_bit == 2) reread_bit = 0;  // a jump that had nothing left to skip
    if (exit_bit == 1 && !complete) {
        const bool passed = forward ? cur > size0 : cur < size0;
        const uint64_t rest = forward ? size0 - cur : cur - size0;
        if (!passed && reread_bit == 0) {
            log_printf("%llu-", static_cast<unsigned long long>(cur));
            log_printf("%llu ", static_cast<unsigned long long>(size0));
            log_printf(" Sectors jumped                                     \n");
            put_record(kRecordJumped, cur, size0, size0 != rest_end, forward ? size0 + 1 : size0 - 1);
            current_jumps += rest + 1;  // both ends of the zone
        } else if (!passed && reread_bit == 3) {
            log_printf("%llu-", static_cast<unsigned long long>(size0));
            log_printf("%llu ", static_cast<unsigned long long>(cur));
            log_printf(" Sectors jumped                                     \n");
            uint64_t from = 0;
            const bool more = zone_rest_from(rb, from);
            put_record(kRecordJumped, size0, cur, more, from);
            current_jumps += rest + 1;
        }
        // reread_bit 2 here: the re-read had already closed and counted its
        // zone when the stop came.
    }
    if (exit_bit == 2) exit_bit = 0;
    if (forward && cur > size0) cur = size0;
    current_sector = cur;
    sector = cur + 1;
    if (outer) rest_armed = 0;
}

}  // namespace kavro
