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

// Skips ahead after a defect and reads the skipped zone back from its far
// end. Returns false when the walk is complete.
bool jump_and_reread(uint64_t& cur, uint64_t size0, uint8_t rb) {
    const bool forward = rb == 0;
    if (forward ? cur > size0 : cur < size0) {
        // The defect was the walk's last sector: nothing lies ahead.
        reread_bit = 0;
        return false;
    }
    save_sector = cur;
    jump = jump1;
    const uint64_t j = jump > 0 ? static_cast<uint64_t>(jump) : 0;
    // The jump's sectors counted in 64 bits: temp plus a jump near 2^31
    // passes its 32-bit range before the cells passed over are drawn.
    int64_t t = temp;
    if (forward) {
        if (static_cast<uint64_t>(cur) + j < size0) {
            cur += j;
            t += static_cast<int64_t>(j);
        } else {
            t += static_cast<int64_t>(size0 - cur);
            cur = size0;
        }
    } else {
        if (cur - size0 > j) {
            cur -= j;
            t -= static_cast<int64_t>(j);
        } else {
            t -= static_cast<int64_t>(cur - size0);
            cur = size0;
        }
    }
    while (part > 0 && (forward ? t >= part : t <= -part)) {
        print_on = 1;
        if (error_count == 0) {
            map_cell(0xB2, 0x19, 1);
        } else {
            map_cell(0xB2, 0x1C, 3);
            error_count = 0;
        }
        if (forward) {
            map_forward();
            t -= part;
        } else {
            map_backward();
            t += part;
        }
        if (exit_bit != 0) break;
    }
    temp = part > 0 ? t % part : t;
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

    for (;;) {
        if (exit_bit != 0) break;
        if (forward ? cur > size0 : cur < size0) break;
        if (reread_bit == 0) progress(cur, forward);
        const uint64_t remaining = forward ? size0 - cur : cur - size0;
        if (remaining >= block_size) {
            // Read while this block is written, if the next one is a whole block.
            const uint64_t bs = block_size;
            next_block = remaining - bs >= bs ? (forward ? cur + bs : cur - 2 * bs + 1) : kNoNextBlock;
            cur = DMACopy(cur, rb);
            if (range_done != 0) {
                range_done = 0;
                complete = true;
                break;
            }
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
