// The destination's write overlapping the source's next read: the same walk
// as the serial copy, whatever a block meets.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "copy/engine_fixture.h"

namespace kavro_test {
namespace {

using namespace kavro;

struct Walk {
    std::vector<SeriesRecord> records;
    std::vector<char> dst;
    uint8_t exit = 0;
    uint64_t at = 0, jumps = 0, errors = 0;
    std::vector<SourceCommand> reads;
    uint32_t false_claims = 0, first_false = 0;
};

constexpr uint32_t kNone = 0xFFFFFFFF;

// Reads that met a sector of the defect list.
size_t failing(const std::vector<SourceCommand>& reads, std::vector<uint32_t> bad) {
    size_t n = 0;
    for (const SourceCommand& r : reads)
        for (uint32_t b : bad)
            if (b >= r.lba && b < r.lba + r.count) {
                ++n;
                break;
            }
    return n;
}

class Overlap : public EngineTest {
protected:
    struct Case {
        const char* name;
        const char* src_defects;
        const char* dst_defects;
        uint32_t from, to;  // the range in copy order
        int32_t jump;
        uint32_t esc_at_dst;  // Esc as the destination is asked for this sector
    };

    Walk walk(const Case& c, uint8_t overlap) {
        TearDown();
        SetUp();
        dst_defects = c.dst_defects;
        make_machine({.defects = c.src_defects});
        const bool reverse = c.from > c.to;
        new_series_file(c.from, c.to, reverse);
        jump1 = c.jump;
        esc_at_dst_lba = c.esc_at_dst;
        overlap_copy = overlap;
        copy(c.from, c.to, reverse ? 1 : 0);
        Walk w;
        w.records = records();
        // The pending rest record to the disk's end is redrawn by time, and
        // the overlap's walk is quicker.
        const uint32_t disk_end = reverse ? 0 : opts.sectors - 1;
        if (!w.records.empty() && w.records.back().type == 0xC0 && w.records.back().second == disk_end) {
            w.records.pop_back();
        }
        // A backward walk's series speaks only of the sectors up to its start.
        w.false_claims = false_claims("series/TEST.000", reverse ? c.from + 1 : opts.sectors, w.first_false);
        w.exit = exit_bit;
        w.at = current_sector;
        w.jumps = current_jumps;
        w.errors = current_errors;
        w.reads = source_commands;
        dst_sector(0);  // lets the last write land
        std::ifstream f(dir + "/dst.img", std::ios::binary);
        w.dst.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        return w;
    }

    // Each case walked serially and with the overlap: the same records, the
    // same destination, the same stop, the same failing reads.
    void same_as_serial(std::initializer_list<Case> cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const Walk serial = walk(c, 0);
            const Walk both = walk(c, 1);
            EXPECT_EQ(both.records, serial.records);
            EXPECT_TRUE(both.dst == serial.dst) << "the destinations differ";
            EXPECT_EQ(both.exit, serial.exit);
            EXPECT_EQ(serial.exit, c.esc_at_dst != kNone ? 1 : 0);
            EXPECT_EQ(both.at, serial.at);
            EXPECT_EQ(both.jumps, serial.jumps);
            EXPECT_EQ(both.errors, serial.errors);
            // Wherever the rest record stands, it claims nothing not copied.
            EXPECT_EQ(serial.false_claims, 0u) << "first at " << serial.first_false;
            EXPECT_EQ(both.false_claims, 0u) << "first at " << both.first_false;
            // Nothing outside the range is read, ahead or not.
            const uint32_t lo = std::min(c.from, c.to), hi = std::max(c.from, c.to);
            for (const SourceCommand& r : both.reads) {
                EXPECT_GE(r.lba, lo) << r.lba;
                EXPECT_LE(r.lba + r.count - 1, hi) << r.lba << "+" << r.count;
            }
            std::vector<uint32_t> bad;
            std::istringstream list(c.src_defects);
            uint32_t s = 0;
            for (std::string kind; list >> s >> kind;) bad.push_back(s);
            // Not one failing read more or less than the serial copy's: an Esc
            // that came before the write began reads nothing ahead.
            EXPECT_EQ(failing(both.reads, bad), failing(serial.reads, bad));
            if (c.esc_at_dst == kNone && std::string(c.dst_defects).empty()) {
                // The same reads, block for block, only sent earlier.
                auto key = [](const SourceCommand& r) { return std::make_tuple(r.lba, r.count, r.op); };
                auto sorted = [&](std::vector<SourceCommand> v) {
                    std::sort(v.begin(), v.end(), [&](auto& a, auto& b) { return key(a) < key(b); });
                    std::vector<std::tuple<uint32_t, uint32_t, uint8_t>> k;
                    for (auto& r : v) k.push_back(key(r));
                    return k;
                };
                EXPECT_EQ(sorted(both.reads), sorted(serial.reads));
            }
        }
    }
};

TEST_F(Overlap, FailingReadsAndWritesBesideEachOther) {
    same_as_serial({
        {"failing read beside a good write", "3000 unc\n", "", 0, 9999, 0, kNone},
        {"failing read, jump and re-read", "3000 unc\n3400 unc\n", "", 0, 9999, 1000, kNone},
        {"failing write beside a good read", "", "3000 wfail\n", 0, 9999, 0, kNone},
        {"failing write beside a failing read", "3300 unc\n", "3000 wfail\n", 0, 9999, 0, kNone},
    });
}

TEST_F(Overlap, EscDuringEither) {
    same_as_serial({
        {"Esc during a write beside a good read", "", "", 0, 9999, 0, 2560},
        {"Esc during a write beside a failing read", "3000 unc\n", "", 0, 9999, 0, 2560},
        {"Esc during a failing write beside a good read", "", "2900 wfail\n", 0, 9999, 0, 2816},
    });
}

TEST_F(Overlap, TheRangesLastBlock) {
    same_as_serial({
        {"range ends on a block's end", "", "", 0, 5119, 0, kNone},
        {"range ends with a short tail", "5000 unc\n", "", 0, 5100, 0, kNone},
        {"defect in the range's last block", "5100 unc\n", "", 0, 5119, 0, kNone},
    });
}

TEST_F(Overlap, Reverse) {
    same_as_serial({
        {"reverse, failing read", "3000 unc\n", "", 9999, 0, 0, kNone},
        {"reverse, jump and re-read", "3000 unc\n2600 unc\n", "", 9999, 0, 1000, kNone},
        {"reverse, failing write", "", "3000 wfail\n", 9999, 0, 0, kNone},
        {"reverse, Esc", "2000 unc\n", "", 9999, 0, 0, 2064},
        {"reverse down to sector 0 in blocks", "", "", 5119, 0, 0, kNone},
    });
}

// The read ahead really runs while the write does: an Esc that comes as the
// source is asked for block 512 comes, with the overlap, during block 256's
// write, and the walk stops there as the serial one stops on a block whose
// transfer an Esc cut into.
TEST_F(Overlap, TheNextReadIsSentWhileTheWriteRuns) {
    for (uint8_t overlap : {0, 1}) {
        SCOPED_TRACE(int(overlap));
        TearDown();
        SetUp();
        make_machine({});
        new_series_file(0, 2047, false);
        overlap_copy = overlap;
        esc_at_lba = 512;
        copy(0, 2047, 0);
        EXPECT_EQ(current_sector, overlap ? 256u : 512u);
        EXPECT_EQ(records()[1], (SeriesRecord{0xC0, overlap ? 256u : 512u, 2047}));
        EXPECT_TRUE(copied(511));
        // The serial copy still wrote the block the Esc came in (unclaimed);
        // the block read ahead is never written.
        EXPECT_EQ(blank(512), overlap == 1);
    }
}

}  // namespace
}  // namespace kavro_test
