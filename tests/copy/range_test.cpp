// Block dispatch and the range copy with jumps.
#include <algorithm>
#include <cstring>

#include "copy/engine_fixture.h"
#include "platform/console.h"
#include "platform/hardware.h"

namespace kavro_test {
namespace {

using namespace kavro;

// Every sector of [first, last] copied except those in `skip`.
::testing::AssertionResult all_copied(const EngineTest& t, bool (EngineTest::*copied)(uint32_t) const,
                                      uint32_t first, uint32_t last,
                                      std::vector<std::pair<uint32_t, uint32_t>> skip = {}) {
    for (uint32_t s = first; s <= last; ++s) {
        bool skipped = false;
        for (auto [a, b] : skip) skipped |= s >= a && s <= b;
        // Equal flags are the failure, so the check works both ways: a sector outside the gaps
        // must hold the source's data, and a sector inside a gap must not.
        if ((t.*copied)(s) == skipped)
            return ::testing::AssertionFailure()
                   << "sector " << s << (skipped ? " was copied" : " was not copied");
    }
    return ::testing::AssertionSuccess();
}

class RangeCopy : public EngineTest {
protected:
    ::testing::AssertionResult copied_except(uint32_t first, uint32_t last,
                                             std::vector<std::pair<uint32_t, uint32_t>> skip = {}) {
        return all_copied(*this, &EngineTest::copied, first, last, std::move(skip));
    }
    // The records after the header, without the rest records a new series
    // keeps pending (the one at the end of the file).
    std::vector<SeriesRecord> body() {
        // The first record is the header, so a series file must exist before this is called:
        // erasing from an empty vector is undefined.
        auto r = records();
        r.erase(r.begin());
        return r;
    }
};

TEST_F(RangeCopy, ProgressShowsSpeedAndKeepsTheRestRecordCurrent) {
    // Set before make_machine, which builds the source from these keys.
    src_extra = "mb_per_s = 2\n";  // 10 MB: about 5 s of machine time
    make_machine({});
    new_series_file(0, 19999, false);
    copy(0, 19999, 0);
    EXPECT_TRUE(copied_except(0, 19999));
    // About 107 MB a minute get through (2 MB/s less the commands' time);
    // the figure is shown with the factor 110/100.
    const std::string row = screen().row_text(1);
    const size_t at = row.find("Speed: ");
    ASSERT_NE(at, std::string::npos) << row;
    const unsigned long speed = std::stoul(row.substr(at + 7));
    // 107 MB a minute times 1.1 is about 118. At 2 MB/s with no command time the figure would be
    // 120 times 1.1 = 132, so the upper bound also checks that the commands cost time.
    EXPECT_GE(speed, 112u) << row;
    EXPECT_LE(speed, 130u) << row;
    EXPECT_NE(row.find(" Mb/min"), std::string::npos);
    EXPECT_EQ(row.substr(1, 9), "Percent: ");
    // The pending rest record has followed the copy.
    const auto r = body();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, 0xC0);
    // The record is brought forward as the copy proceeds and may lag behind it, so only a start in
    // the disk's second half is required.
    EXPECT_GT(r[0].first, 10000u);
    EXPECT_EQ(r[0].second, 19999u);
}

TEST_F(RangeCopy, ShortTailIsCopiedSectorBySector) {
    make_machine({});
    // 300 sectors make one block of 256 and a tail of 44. A second block would run to 511, so a
    // blank sector 300 shows that the tail stops at the range's end.
    set_range(0, 299, false);
    copy(0, 299, 0);
    EXPECT_TRUE(copied_except(0, 299));
    EXPECT_TRUE(blank(300));
    EXPECT_EQ(current_sector, 299u);
    EXPECT_EQ(sector, 300u);
}

TEST_F(RangeCopy, ReverseWalkEndsOnTheRangesEndWithoutRecords) {
    // With low 0 the walk ends where an unsigned sector number would wrap if it were stepped down
    // once more; 100 gives an end with room below it.
    for (uint32_t low : {0u, 100u}) {
        SCOPED_TRACE(low);
        // The framework has already run SetUp for the first case and runs TearDown after the last,
        // so this pair gives each case a fresh machine and keeps the calls balanced.
        TearDown();
        SetUp();
        make_machine({});
        new_series_file(low + 599, low, true);
        copy(low + 599, low, 1);
        EXPECT_TRUE(copied_except(low, low + 599));
        // For low 0 there is no sector below, and low - 1 would wrap to FFFFFFFFh.
        if (low) {
            EXPECT_TRUE(blank(low - 1));
        }
        EXPECT_EQ(current_sector, low);
        EXPECT_EQ(exit_bit, 0);
        EXPECT_EQ(current_jumps, 0u);
        for (const SeriesRecord& r : body()) {
            // only the rest record a new series keeps pending: it runs to
            // the disk's end, which the walk never reached
            EXPECT_EQ(r.type, 0xC0);
            EXPECT_EQ(r.second, 0u);
        }
    }
}

TEST_F(RangeCopy, JumpReReadsTheSkippedZoneAndGivesUpOnlyTheBadCore) {
    make_machine({.defects = "1000 unc\n1100 unc\n"});
    new_series_file(0, 4999, false);
    // The jump starts after the defect, at 1001, and lands on 1201. The re-read comes back down
    // from there, saves 1200 to 1101 and stops at the defect 1100, which leaves 1001-1099 as the
    // zone given up.
    jump1 = 200;
    copy(0, 4999, 0);
    EXPECT_TRUE(copied_except(0, 4999, {{1000, 1100}}));
    auto r = body();
    ASSERT_GE(r.size(), 3u);
    EXPECT_EQ(r[0], (SeriesRecord{0x40, 1000, 0}));
    EXPECT_EQ(r[1], (SeriesRecord{0xC0, 1001, 1099}));
    EXPECT_EQ(r[2], (SeriesRecord{0x40, 1100, 0}));
    // 1001 to 1099 are 99 sectors; the defects at both ends count as errors, not as jumped.
    EXPECT_EQ(current_jumps, 99u);
    EXPECT_EQ(current_errors, 2u);
    EXPECT_EQ(current_sector, 4999u);
    EXPECT_EQ(reread_bit, 0);
}

TEST_F(RangeCopy, JumpWithAGoodZoneRecordsNothingJumped) {
    make_machine({.defects = "1000 unc\n"});
    new_series_file(0, 4999, false);
    jump1 = 200;
    copy(0, 4999, 0);
    EXPECT_TRUE(copied_except(0, 4999, {{1000, 1000}}));
    auto r = body();
    ASSERT_GE(r.size(), 1u);
    EXPECT_EQ(r[0], (SeriesRecord{0x40, 1000, 0}));
    for (size_t i = 1; i < r.size(); ++i) {
        EXPECT_EQ(r[i].type, 0xC0);  // only the pending rest, to the disk's end
        // 1201 is the landing sector (1001 + 200). A rest starting at or below it would still list
        // sectors that the re-read has brought back.
        EXPECT_GT(r[i].first, 1201u) << r[i];
        EXPECT_EQ(r[i].second, 19999u) << r[i];
    }
    EXPECT_EQ(current_jumps, 0u);
}

TEST_F(RangeCopy, JumpPastTheEndLandsOnTheLastSector) {
    make_machine({.defects = "4900 unc\n"});
    set_range(0, 4999, false);
    // 4901 + 500 = 5401 lies past the range, so the landing is held to 4999 and the re-read covers
    // the sectors between.
    jump1 = 500;
    copy(0, 4999, 0);
    EXPECT_TRUE(copied_except(0, 4999, {{4900, 4900}}));
    EXPECT_EQ(current_sector, 4999u);
    EXPECT_EQ(current_jumps, 0u);
}

TEST_F(RangeCopy, AJumpPast2To31IsMadeNotDropped) {
    make_machine({.defects = "1000 unc\n1100 unc\n"});
    new_series_file(0, 4999, false);
    jump1 = 3000000000u;  // lands on the walk's last sector
    copy(0, 4999, 0);
    EXPECT_TRUE(copied_except(0, 4999, {{1000, 1100}}));
    auto r = body();
    ASSERT_GE(r.size(), 3u);
    EXPECT_EQ(r[0], (SeriesRecord{0x40, 1000, 0}));
    EXPECT_EQ(r[1], (SeriesRecord{0xC0, 1001, 1099}));
    EXPECT_EQ(r[2], (SeriesRecord{0x40, 1100, 0}));
}

// The jump that adapts: nothing for an isolated defect; a block after a
// second one close behind it, doubled at every landing sector that fails
// too, back to a block after good blocks.
TEST_F(RangeCopy, AdaptiveJumpGrowsInABadAreaAndFallsBackAfterGoodBlocks) {
    struct Case {
        const char* what;
        const char* defects;
        std::vector<SeriesRecord> records;  // without the pending rest
    };
    // The largest jump is a 64th of the range: 3125 sectors on this disk.
    constexpr uint32_t kSectors = 200000;
    const Case cases[] = {
        {"an isolated defect is passed as without jumps", "1000 unc\n", {{0x40, 1000, 0}}},
        {"a second defect close behind starts the jump; the zone read back is whole", "1000 unc\n1005 unc\n",
         {{0x40, 1000, 0}, {0x40, 1005, 0}}},
        // Landings in the first area double the jump, the far edge is found
        // from beyond it; after good blocks the next area starts with a
        // block again.
        {"two bad areas", "1000-2999 unc\n15000-15599 unc\n",
         {{0x40, 1000, 0}, {0x40, 1001, 0}, {0xC0, 1002, 1257}, {0x40, 1258, 0}, {0xC0, 1259, 1770},
          {0x40, 1771, 0}, {0xC0, 1772, 2795}, {0x40, 2796, 0}, {0xC0, 2797, 2998}, {0x40, 2999, 0},
          {0x40, 15000, 0}, {0x40, 15001, 0}, {0xC0, 15002, 15257}, {0x40, 15258, 0}, {0xC0, 15259, 15598},
          {0x40, 15599, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        make_machine({.sectors = kSectors, .defects = c.defects});
        new_series_file(0, kSectors - 1, false);
        jump_auto = 1;
        copy(0, kSectors - 1, 0);
        auto r = body();
        if (!r.empty() && r.back().type == 0xC0 && r.back().second == kSectors - 1) r.pop_back();
        EXPECT_EQ(r, c.records);
        // Every sector the records do not name is on the destination.
        std::vector<std::pair<uint32_t, uint32_t>> listed;
        for (const SeriesRecord& rec : r) listed.emplace_back(rec.first, rec.type == 0xC0 ? rec.second : rec.first);
        EXPECT_TRUE(copied_except(0, kSectors - 1, listed));
        EXPECT_EQ(reread_bit, 0);
        EXPECT_EQ(exit_bit, 0);
    }
}

// Bands of one width at a regular spacing: after three met, the next ones
// are given up whole as jumped zones, unread, and every good sector copied;
// bands of two heads in turn are learnt as well.
TEST_F(RangeCopy, AdaptiveJumpLearnsTheBandsOfADeadHead) {
    constexpr uint32_t kBand = 512;
    struct Case {
        const char* what;
        uint32_t heads;
        std::vector<uint32_t> dead;
    };
    const Case cases[] = {
        {"one dead head of four", 4, {1}},
        {"two dead heads of five", 5, {1, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        std::string defects;
        std::vector<std::pair<uint32_t, uint32_t>> bands;
        for (uint32_t lo = 0; lo + kBand <= 40960; lo += kBand)
            if (std::find(c.dead.begin(), c.dead.end(), lo / kBand % c.heads) != c.dead.end()) {
                bands.emplace_back(lo, lo + kBand - 1);
                defects += std::to_string(lo) + "-" + std::to_string(lo + kBand - 1) + " unc\n";
            }
        make_machine({.sectors = 40960, .defects = defects});
        new_series_file(0, 40959, false);
        jump_auto = 1;
        copy(0, 40959, 0);
        EXPECT_TRUE(copied_except(0, 40959, bands));
        const auto r = body();
        // The bands met are read into; the others come as one zone each,
        // unread, but for a few, whose first sector alone is read to check
        // the prediction.
        size_t learnt = 0, unread = 0, checked = 0;
        for (const auto& [lo, hi] : bands) {
            std::vector<SeriesRecord> in;
            for (const SeriesRecord& rec : r)
                if (rec.first >= lo && rec.first <= hi) in.push_back(rec);
            if (in == std::vector<SeriesRecord>{{0xC0, lo, hi}})
                ++unread;
            else if (in == std::vector<SeriesRecord>{{0x40, lo, 0}, {0xC0, lo + 1, hi}})
                ++checked;
            else
                ++learnt;
        }
        EXPECT_LE(learnt, c.dead.size() * 3 + 1);
        EXPECT_EQ(unread + checked, bands.size() - learnt);
        // The first predicted, the third, the sixth, ...: the gap doubles.
        const size_t predicted = unread + checked;
        size_t expected = 0;
        for (size_t at = 1, gap = 1; at <= predicted; at += gap + 1, gap = std::min<size_t>(gap * 2, 64)) ++expected;
        EXPECT_EQ(checked, expected);
    }
}

// Backward, and stopped with Esc anywhere in a bad area's jumps: whatever is
// not on the destination is listed.
TEST_F(RangeCopy, AdaptiveJumpBackwardAndStoppedListsAllItDidNotCopy) {
    struct Case {
        const char* what;
        bool reverse;
        uint32_t esc_at;  // 0: no Esc
    };
    const Case cases[] = {
        {"backward", true, 0},
        {"Esc at the first landing sector", false, 1258},
        {"Esc at a later landing sector", false, 1771},
        {"Esc in the re-read from beyond the area", false, 4589},
        {"backward, Esc at a landing sector", true, 3999 - 258},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        make_machine({.sectors = 200000, .defects = "1000-3999 unc\n"});
        const uint32_t last = 199999;
        new_series_file(c.reverse ? last : 0, c.reverse ? 0 : last, c.reverse);
        jump_auto = 1;
        esc_at_lba = c.esc_at ? c.esc_at : UINT32_MAX;
        copy(c.reverse ? last : 0, c.reverse ? 0 : last, c.reverse ? 1 : 0);
        EXPECT_EQ(exit_bit, c.esc_at ? 1 : 0);
        std::vector<std::pair<uint32_t, uint32_t>> listed;
        for (const SeriesRecord& rec : body()) {
            const bool zone = rec.type == 0xC0;
            const uint32_t a = rec.first, b = zone ? rec.second : rec.first;
            listed.emplace_back(std::min(a, b), std::max(a, b));
        }
        for (uint32_t s = 0; s <= last; ++s) {
            if (copied(s)) continue;
            bool in = false;
            for (const auto& [a, b] : listed) in |= s >= a && s <= b;
            ASSERT_TRUE(in) << "sector " << s << " neither copied nor listed";
        }
        if (!c.esc_at) {
            EXPECT_TRUE(copied_except(0, last, {{1000, 3999}}));
        }
    }
}

// A prediction that meets good data (the band expected is not there, its
// first sector reads), or a band before the one expected, drops it: the walk
// reads on, and nothing good is given up for it.
TEST_F(RangeCopy, AdaptiveJumpDropsAPredictionThatMeetsGoodData) {
    struct Case {
        const char* what;
        std::vector<std::pair<uint32_t, uint32_t>> bands;
    };
    const Case cases[] = {
        {"the bands stop after three", {{2048, 2559}, {4096, 4607}, {6144, 6655}}},
        {"the fifth comes 700 early, none after it",
         {{2048, 2559}, {4096, 4607}, {6144, 6655}, {8192, 8703}, {9540, 10051}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        std::string defects;
        for (const auto& [lo, hi] : c.bands) defects += std::to_string(lo) + "-" + std::to_string(hi) + " unc\n";
        make_machine({.defects = defects});
        new_series_file(0, 19999, false);
        jump_auto = 1;
        copy(0, 19999, 0);
        EXPECT_TRUE(copied_except(0, 19999, c.bands));
    }
}

TEST_F(RangeCopy, ReverseJumpReReadsUpwards) {
    make_machine({.defects = "3000 unc\n2900 unc\n"});
    new_series_file(4999, 0, true);
    jump1 = 300;
    copy(4999, 0, 1);
    EXPECT_TRUE(copied_except(0, 4999, {{2900, 3000}}));
    auto r = body();
    ASSERT_GE(r.size(), 3u);
    EXPECT_EQ(r[0], (SeriesRecord{0x40, 3000, 0}));
    // A reverse session writes its zones from high to low, so first is greater than second here.
    EXPECT_EQ(r[1], (SeriesRecord{0xC0, 2999, 2901}));
    EXPECT_EQ(r[2], (SeriesRecord{0x40, 2900, 0}));
    EXPECT_EQ(current_jumps, 99u);
    EXPECT_EQ(current_sector, 0u);
}

TEST_F(RangeCopy, ReReadLandingOnTheSessionsLastSectorStillCoversTheZone) {
    // The zone below the landing point must be read back, not dropped.
    make_machine({.defects = "4950 unc\n"});
    new_series_file(0, 4999, false);
    jump1 = 100;
    copy(0, 4999, 0);
    EXPECT_TRUE(copied_except(0, 4999, {{4950, 4950}}));
}

TEST_F(RangeCopy, EscStopsTheWalkAndRecordsTheRest) {
    make_machine({});
    new_series_file(4488, 9999, false);
    std::strcpy(log_file, "unit.log");
    file_log = dos_fopen(log_file, "w");
    esc_at_lba = 5000;  // the block starting there
    copy(4488, 9999, 0);
    std::fclose(file_log);
    file_log = nullptr;
    EXPECT_EQ(exit_bit, 1);
    EXPECT_TRUE(copied_except(4488, 4999));
    auto r = body();
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(r[r.size() - 2], (SeriesRecord{0xC0, 5000, 9999}));
    // The disk past the range stays listed until the session's trailing zone.
    EXPECT_EQ(r.back(), (SeriesRecord{0xC0, 10000, 19999}));
    EXPECT_EQ(current_jumps, 5000u);  // 5000-9999, both ends
    EXPECT_EQ(read_text("unit.log"), "5000-9999  Sectors jumped                                     \r\n");
}

// An Esc in the sector-by-sector pass, right after a defect was listed: the
// zone not copied begins at the sector the stop cut short, so that the
// defect is listed once and counted once, in either direction.
TEST_F(RangeCopy, EscInTheSectorPassListsTheDefectOnce) {
    struct Case {
        bool reverse;
        uint32_t esc_at;
        SeriesRecord zone;
        uint64_t jumped;
    };
    for (const Case& c : {Case{false, 5011, {0xC0, 5011, 9999}, 4989}, Case{true, 5009, {0xC0, 5009, 0}, 5010}}) {
        SCOPED_TRACE(c.reverse ? "reverse" : "forward");
        TearDown();
        SetUp();
        make_machine({.defects = "5010 unc\n"});
        if (c.reverse)
            new_series_file(9999, 0, true);
        else
            new_series_file(0, 9999, false);
        esc_at_lba = c.esc_at;  // the single-sector read after the defect's
        if (c.reverse)
            copy(9999, 0, 1);
        else
            copy(0, 9999, 0);
        EXPECT_EQ(exit_bit, 1);
        auto r = body();
        if (!c.reverse) r.pop_back();  // the disk past the range, 10000-19999
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[0], (SeriesRecord{0x40, 5010, 0}));
        EXPECT_EQ(r[1], c.zone);
        EXPECT_EQ(current_errors, 1u);
        EXPECT_EQ(current_jumps, c.jumped);
    }
}

TEST_F(RangeCopy, EscRightAfterTheReReadClosedItsZone) {
    make_machine({.defects = "1000 unc\n1100 unc\n"});
    new_series_file(0, 4999, false);
    read_command = 2;  // the pass ends with a SET FEATURES: the Esc comes there
    retries = 2;
    jump1 = 600;
    esc_after_zone = true;
    copy(0, 4999, 0);
    EXPECT_FALSE(esc_after_zone) << "the Esc was not delivered";
    EXPECT_EQ(exit_bit, 1);
    auto r = body();
    ASSERT_GE(r.size(), 4u);
    EXPECT_EQ(r[0], (SeriesRecord{0x40, 1000, 0}));
    EXPECT_EQ(r[1], (SeriesRecord{0xC0, 1001, 1099}));
    EXPECT_EQ(r[2], (SeriesRecord{0x40, 1100, 0}));
    EXPECT_EQ(r[r.size() - 2], (SeriesRecord{0xC0, 1602, 4999}));
    EXPECT_EQ(r.back(), (SeriesRecord{0xC0, 5000, 19999}));
    for (const SeriesRecord& x : r) {
        if (x.type == 0xC0) {
            EXPECT_LE(x.first, x.second) << x;
        }
    }
    EXPECT_EQ(current_jumps, 99u + 3398u);  // 1001-1099 and 1602-4999
    EXPECT_TRUE(copied_except(1101, 1601));
}

TEST_F(RangeCopy, BlockSuccessAndStopInReverse) {
    make_machine({});
    set_range(1999, 0, true);
    temp = 0;
    EXPECT_EQ(DMACopy(1000, 1), 1000u - 256u);
    // temp moves with the walk, so a reverse block of 256 (1000 down to 745) lowers it by 256.
    EXPECT_EQ(temp, -256);
    EXPECT_TRUE(copied_except(745, 1000));

    // A stop during the transfer leaves position and map count as they were.
    exit_bit = 1;
    temp = -10;
    EXPECT_EQ(DMACopy(600, 1), 600u);
    EXPECT_EQ(temp, -10);
}

TEST_F(RangeCopy, FailedBlockShowsTheModeItFallsBackTo) {
    struct Case {
        int16_t method, pio_only;
        const char* at75;  // row 1 from column 75
    } cases[] = {
        {0, 0, "   DMA"},  // "PIO" while the pass runs, "DMA" after it
        {3, 0, "VERIFY"},
        {0, 1, "      "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method * 10 + c.pio_only);
        TearDown();
        SetUp();
        make_machine({.defects = "130 unc\n"});
        set_range(0, 19999, false);
        read_command = c.method;
        only_PIO_copy_bit = c.pio_only;
        // Known blanks first, so that a label found in these cells comes from DMACopy; the
        // PIO-only case expects them to stay blank.
        gotoxy(75, 1);
        cprintf("      ");
        EXPECT_EQ(DMACopy(0, 0), 256u);
        EXPECT_EQ(text_at(75, 1, 6), c.at75);
        EXPECT_TRUE(copied_except(0, 255, {{130, 130}}));
        EXPECT_EQ(current_errors, 1u);
    }
}

TEST_F(RangeCopy, RefusedBlockWriteFallsBackAndListsTheSector) {
    for (int16_t pio : {0, 1}) {
        SCOPED_TRACE(pio);
        TearDown();
        SetUp();
        dst_defects = "130 wfail\n";
        make_machine({});
        new_series_file(0, 19999, false);
        only_PIO_copy_bit = pio;
        EXPECT_EQ(DMACopy(0, 0), 256u);
        EXPECT_TRUE(copied_except(0, 255, {{130, 130}}));
        const auto r = body();
        // DMACopy runs here without copy(), so no rest record is pending and the refused sector's
        // own zone stands alone.
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0], (SeriesRecord{0xC0, 130, 130}));
    }
}

TEST_F(RangeCopy, DefectInABlockAsksForAJumpFromTheNextSector) {
    make_machine({.defects = "100 unc\n"});
    set_range(0, 19999, false);
    jump1 = 50;
    temp = 0;
    // With a jump size set, the block is left at its defect: the result is the sector after it,
    // not 256, and temp counts only the 101 sectors passed.
    EXPECT_EQ(DMACopy(0, 0), 101u);
    EXPECT_EQ(reread_bit, 2);
    EXPECT_EQ(temp, 101);
    EXPECT_TRUE(copied_except(0, 99));
    EXPECT_TRUE(blank(101));
}

// A machine that stops at any moment must leave a series file that lists
// every sector the copy had not yet come to.
TEST_F(RangeCopy, CrashAnywhereLeavesTheRestListed) {
    // The points fall on the first defect, inside its zone during the re-read, just past the
    // landing sector 1201, on the second defect, inside its zone, and in the short tail.
    for (uint32_t at : {1000u, 1150u, 1202u, 3000u, 3100u, 4996u}) {
        SCOPED_TRACE(at);
        TearDown();
        SetUp();
        make_machine({.defects = "1000 unc\n1100-1102 unc\n3000 unc\n"});
        new_series_file(0, 4999, false);
        jump1 = 200;
        crash_at_lba = at;
        bool crashed = false;
        try {
            copy(0, 4999, 0);
        } catch (const Crash&) {
            crashed = true;
        }
        // No sector of this disk has this number, so no later command stops the machine.
        crash_at_lba = 0xFFFFFFFF;
        EXPECT_TRUE(crashed);
        const auto r = records();
        for (uint32_t s = 0; s <= 4999; ++s) {
            if (copied(s)) continue;
            bool listed = false;
            for (size_t i = 1; i < r.size(); ++i) {
                // Only a C0h record has an end. A defect record's second field is 0, and taken as
                // an end it would make {40h, 1000, 0} cover 0-1000 and hide unlisted sectors.
                const uint32_t lo = std::min(r[i].first, r[i].type == 0xC0 ? r[i].second : r[i].first);
                const uint32_t hi = std::max(r[i].first, r[i].type == 0xC0 ? r[i].second : r[i].first);
                listed |= s >= lo && s <= hi;
            }
            ASSERT_TRUE(listed) << "sector " << s << " neither copied nor listed";
        }
        // The exception left copy() midway with this global still set; cleared here, it cannot
        // carry a pending rest into the next case.
        rest_armed = 0;
    }
}

}  // namespace
}  // namespace kavro_test
