// Simulated disk layouts of a failing head: the surface in bands taking
// turns over the heads, as the same disk in the sim's defect-list format and
// as a GNU ddrescue test-mode map (`ddrescue -H`), so both tools meet it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kavro_test {

struct HeadLayout {
    uint64_t sectors = 2097152;
    int heads = 4;                 // 2-8
    // Serpentine: within a zone each head reads one band, then the next head
    // the next band, head after head, over and over (each band swept the
    // other way round on the platter, which the sector numbers do not show).
    // The band width falls in steps from the outer zone to the inner one.
    uint64_t outer_band = 2048;    // sectors per band in the first (outer) zone
    uint64_t inner_band = 2048;    // in the last (inner) zone
    int zones = 1;                 // zones of equal share of the disk
    std::vector<int> dead_heads = {1};  // every sector of their bands fails (unc)
    int weak_head = -1;            // -1: none
    double weak_share = 0.2;       // of the weak head's sectors, the share that fails
    uint32_t weak_slow_ms = 0;     // its other sectors read this slowly (0: at speed)
    uint64_t seed = 1;

    // Calls `band(first, last, head)` for every band in ascending order.
    void for_each_band(const std::function<void(uint64_t, uint64_t, int)>& band) const;
    bool dead(int head) const;
    // Whether a sector of the weak head's bands is one of its failing share.
    bool weak_fails(uint64_t lba) const;
    // The bad sectors in ascending runs.
    void for_each_bad_run(const std::function<void(uint64_t, uint64_t)>& run) const;
    uint64_t bad_sectors() const;

    // The defect list (ranges, so that a terabyte stays a few megabytes).
    std::string defect_list() const;
    // The ddrescue map of the same disk: `-` bad, `+` good.
    std::string ddrescue_map() const;
};

}  // namespace kavro_test
