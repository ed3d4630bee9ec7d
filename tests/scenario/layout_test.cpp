// The failing-head layouts: the defect list (as the checker reads it) and
// the ddrescue map name the same bad sectors, the map covers the disk, the
// bands narrow from the outer zone to the inner one.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "scenario/checker.h"
#include "scenario/layout.h"

namespace kavro_test {
namespace {

TEST(HeadLayout, DefectListAndDdrescueMapNameTheSameDisk) {
    struct Case {
        const char* what;
        HeadLayout l;
    };
    auto make = [](uint64_t sectors, int heads, uint64_t outer, uint64_t inner, int zones, std::vector<int> dead,
                   int weak) {
        HeadLayout l;
        l.sectors = sectors;
        l.heads = heads;
        l.outer_band = outer;
        l.inner_band = inner;
        l.zones = zones;
        l.dead_heads = std::move(dead);
        l.weak_head = weak;
        l.weak_slow_ms = weak >= 0 ? 20 : 0;
        return l;
    };
    const Case cases[] = {
        {"two heads, one dead", make(40000, 2, 1000, 1000, 1, {0}, -1)},
        {"eight heads, two dead next to each other", make(65536, 8, 512, 512, 1, {3, 4}, -1)},
        {"zoned, a dead and a weak head", make(100003, 4, 2048, 512, 4, {1}, 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HeadLayout& l = c.l;
        // The defect list: unc spans are the bad sectors, slow ones only
        // on the weak head, none overlapping.
        const DefectList list = parse_defect_list(l.defect_list());
        ASSERT_TRUE(list.error.empty()) << list.error;
        std::vector<char> bad(l.sectors, 0), listed(l.sectors, 0);
        for (const DefectSpan& d : list.spans) {
            ASSERT_LE(d.last, l.sectors - 1);
            for (uint64_t s = d.first; s <= d.last; ++s) {
                EXPECT_EQ(listed[s], 0) << "sector " << s << " on two lines";
                listed[s] = 1;
                if (d.kind == DefectKind::unc) bad[s] = 1;
                else EXPECT_EQ(d.kind, DefectKind::slow);
            }
        }
        uint64_t n = 0;
        for (char b : bad) n += b;
        EXPECT_EQ(n, l.bad_sectors());
        // The map: areas one after the other from 0 to the disk's end, `-`
        // exactly where the defect list fails.
        std::istringstream map(l.ddrescue_map());
        std::string line;
        bool status = true;
        uint64_t pos = 0;
        while (std::getline(map, line)) {
            if (line.empty() || line[0] == '#') continue;
            if (status) {
                status = false;
                continue;
            }
            unsigned long long at = 0, size = 0;
            char st = 0;
            ASSERT_EQ(std::sscanf(line.c_str(), "%llx %llx %c", &at, &size, &st), 3) << line;
            ASSERT_EQ(at, pos * 512) << line;
            ASSERT_EQ(size % 512, 0u) << line;
            for (uint64_t s = pos; s < pos + size / 512; ++s) ASSERT_EQ(bad[s] != 0, st == '-') << "sector " << s;
            pos += size / 512;
        }
        EXPECT_EQ(pos, l.sectors);
        // Bands narrow zone by zone; heads take turns within each, from the
        // first at every zone's start.
        std::vector<uint64_t> widths;
        int last_head = -1;
        int zone = 0;
        l.for_each_band([&](uint64_t lo, uint64_t hi, int head) {
            const bool zone_start = lo == l.sectors * uint64_t(zone) / uint64_t(l.zones);
            if (zone_start) {
                ++zone;
                widths.push_back(hi - lo + 1);
                EXPECT_EQ(head, 0) << lo;
            } else {
                EXPECT_EQ(head, (last_head + 1) % l.heads) << lo;
            }
            last_head = head;
        });
        EXPECT_EQ(zone, l.zones);
        for (size_t z = 1; z < widths.size(); ++z) EXPECT_LT(widths[z], widths[z - 1]) << z;
        EXPECT_EQ(widths.front(), l.outer_band);
        EXPECT_EQ(widths.back(), l.inner_band);
    }
}

}  // namespace
}  // namespace kavro_test
