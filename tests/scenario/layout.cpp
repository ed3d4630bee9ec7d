/*
 * Walks a simulated disk band by band and derives from that one walk its bad sectors, their count,
 * a defect list and a ddrescue map. The outputs agree because each goes through for_each_band and
 * asks weak_fails, whose answer depends on the seed and the sector number alone. The layout is
 * recomputed on each call and nothing is stored, so changing a field between two calls gives
 * descriptions of two different disks.
 */
#include "scenario/layout.h"

#include <algorithm>
#include <cstdio>

namespace kavro_test {

namespace {

uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    return x ^ (x >> 33);
}

void append_line(std::string& out, const char* format, unsigned long long a, unsigned long long b) {
    char line[80];
    std::snprintf(line, sizeof line, format, a, b);
    out += line;
}

}  // namespace

void HeadLayout::for_each_band(const std::function<void(uint64_t, uint64_t, int)>& band) const {
    const int n = zones < 1 ? 1 : zones;
    for (int z = 0; z < n; ++z) {
        // Multiplying before dividing makes each zone start where the last one ended: 100003
        // sectors in 4 zones split at 25000, 50001 and 75002.
        const uint64_t from = sectors * static_cast<uint64_t>(z) / static_cast<uint64_t>(n);
        const uint64_t to = sectors * static_cast<uint64_t>(z + 1) / static_cast<uint64_t>(n);
        uint64_t width = outer_band;
        // Linear steps: 2048 down to 512 over 4 zones gives 2048, 1536, 1024, 512. The subtraction
        // is unsigned, so inner_band must not exceed outer_band.
        if (n > 1)
            width = outer_band - (outer_band - inner_band) * static_cast<uint64_t>(z) / static_cast<uint64_t>(n - 1);
        // The minimum of 8 also keeps the band loop advancing.
        width = std::max<uint64_t>(8, width / 8 * 8);
        int head = 0;
        for (uint64_t lo = from; lo < to; lo += width) {
            band(lo, std::min(lo + width, to) - 1, head);
            head = (head + 1) % heads;
        }
    }
}

bool HeadLayout::weak_fails(uint64_t lba) const {
    // The shift leaves 53 bits, and dividing by 2^53 gives a value from 0 up to but not including
    // 1, so share 0 fails no sector and share 1 fails all.
    return double(mix(seed ^ mix(lba)) >> 11) / 9007199254740992.0 < weak_share;
}

bool HeadLayout::dead(int head) const {
    return std::find(dead_heads.begin(), dead_heads.end(), head) != dead_heads.end();
}

void HeadLayout::for_each_bad_run(const std::function<void(uint64_t, uint64_t)>& run) const {
    bool open = false;
    uint64_t a = 0, b = 0;
    auto add = [&](uint64_t lo, uint64_t hi) {
        // Touching runs merge: dead heads 3 and 4 with 512-sector bands give 1536-2559, not two
        // runs.
        if (open && lo == b + 1) {
            b = hi;
            return;
        }
        if (open) run(a, b);
        open = true;
        a = lo;
        b = hi;
    };
    for_each_band([&](uint64_t lo, uint64_t hi, int head) {
        if (dead(head)) {
            add(lo, hi);
        } else if (head == weak_head) {
            for (uint64_t s = lo; s <= hi; ++s)
                if (weak_fails(s)) add(s, s);
        }
    });
    // The last run has no successor to push it out.
    if (open) run(a, b);
}

uint64_t HeadLayout::bad_sectors() const {
    uint64_t n = 0;
    for_each_bad_run([&n](uint64_t lo, uint64_t hi) { n += hi - lo + 1; });
    return n;
}

std::string HeadLayout::defect_list() const {
    std::string out = "# " + std::to_string(heads) + " heads, bands of " + std::to_string(outer_band) + " to " +
                      std::to_string(inner_band) + " sectors in " + std::to_string(zones) + " zones\n";
    auto put = [&out](uint64_t lo, uint64_t hi, const char* kind) {
        char line[96];
        if (hi == lo)
            std::snprintf(line, sizeof line, "%llu %s\n", static_cast<unsigned long long>(lo), kind);
        else
            std::snprintf(line, sizeof line, "%llu-%llu %s\n", static_cast<unsigned long long>(lo),
                          static_cast<unsigned long long>(hi), kind);
        out += line;
    };
    char slow[32];
    std::snprintf(slow, sizeof slow, "slow ms=%u", weak_slow_ms);
    for_each_band([&](uint64_t lo, uint64_t hi, int head) {
        if (dead(head)) {
            put(lo, hi, "unc");
            return;
        }
        if (head != weak_head) return;
        // Runs of failing and of slow sectors, so that no two lines overlap.
        uint64_t from = lo;
        bool failing = weak_fails(lo);
        // Going one past hi closes the final run; the s <= hi tests keep that extra sector out of
        // the list.
        for (uint64_t s = lo + 1; s <= hi + 1; ++s) {
            const bool f = s <= hi && weak_fails(s);
            if (s <= hi && f == failing) continue;
            if (failing)
                put(from, s - 1, "unc");
            else if (weak_slow_ms != 0)
                put(from, s - 1, slow);
            from = s;
            failing = f;
        }
    });
    return out;
}

std::string HeadLayout::ddrescue_map() const {
    std::string out = "# the same disk as a ddrescue test-mode map\n0x00000000     +               1\n";
    uint64_t pos = 0;
    for_each_bad_run([&](uint64_t lo, uint64_t hi) {
        // pos is the first sector not yet mapped, so the good gap before each bad run is written
        // first.
        if (lo > pos) append_line(out, "0x%012llX  0x%012llX  +\n", pos * 512, (lo - pos) * 512);
        append_line(out, "0x%012llX  0x%012llX  -\n", lo * 512, (hi - lo + 1) * 512);
        pos = hi + 1;
    });
    if (pos < sectors) append_line(out, "0x%012llX  0x%012llX  +\n", pos * 512, (sectors - pos) * 512);
    return out;
}

}  // namespace kavro_test
