// New series run from the main menu on a damaged source, judged by the
// checker: nothing readable lost, nothing good claimed bad, and a series
// file that describes the whole disk.
#include <gtest/gtest.h>

#include <sstream>

#include "scenario/copy_scenario.h"

namespace kavro_test {
namespace {

constexpr const char* kScattered =
    "# scattered surface damage\n"
    "1000 unc\n"
    "5000-5002 idnf\n"
    "12345 amnf\n"
    "15000 weak p=0.3\n"
    "17000-17001 unc\n";

// Runs one series and checks it; a continuation with the same settings then
// must bring every readable sector over.
CheckResult series_then_check(CopyMachine& m, const EditorChoices& c) {
    EXPECT_EQ(m.new_series(c), 1) << m.screen_text();
    EXPECT_FALSE(m.current_series().empty()) << "startup.cfg names no series";
    return m.check(m.settings(c));
}

// A healthy disk copied whole in one series: the series file must not list
// as not copied what was copied, not even the last stretch after the final
// progress update (a copy this small never makes one).
TEST(CopyNewSeries, HealthyDiskListsNothingAsNotCopied) {
    for (bool reverse : {false, true}) {
        SCOPED_TRACE(reverse ? "reverse" : "forward");
        CopyMachine m;
        m.tag = "copy-healthy";
        ASSERT_TRUE(m.prepare());
        EditorChoices c;
        c.reverse = reverse;
        const CheckResult r = series_then_check(m, c);
        EXPECT_TRUE(r.ok()) << r.summary();
        EXPECT_TRUE(r.all_readable_copied()) << r.summary();
        EXPECT_TRUE(read_series(m.current_series()).records.empty()) << r.summary();
        m.clean_up();
    }
}

TEST(CopyNewSeries, ForwardAndReverseWithScatteredDefects) {
    for (bool reverse : {false, true}) {
        SCOPED_TRACE(reverse ? "reverse" : "forward");
        CopyMachine m;
        m.tag = reverse ? "copy-rev" : "copy-fwd";
        m.defects = kScattered;
        ASSERT_TRUE(m.prepare());
        EditorChoices c;
        c.reverse = reverse;
        c.log_file = "copy.log";
        const CheckResult r = series_then_check(m, c);
        EXPECT_TRUE(r.ok()) << r.summary();
        // Every hard defect is found and listed, and everything else copied.
        EXPECT_GE(r.listed_defects, 7u) << r.summary();
        EXPECT_TRUE(r.all_readable_copied()) << r.summary();
        const SeriesFile sf = read_series(m.current_series());
        EXPECT_EQ(sf.reverse, reverse);
        // The log names each listed defect, and its summary the end reached.
        const std::string log = read_file(m.dir + "/copy.log");
        EXPECT_EQ(log.rfind("Percent: 100%", 0), 0u) << log.substr(0, 200);
        for (const SeriesRecord& rec : sf.records) {
            const char* name = rec.type == 0x40 ? " UNC " : rec.type == 0x10 ? " IDNF " : rec.type == 0x01 ? " AMNF " : nullptr;
            if (name) {
                EXPECT_NE(log.find(std::to_string(rec.lo) + name), std::string::npos) << rec.lo << name;
            }
        }
        const Dump d = m.session_screen();
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.text(76, 4, 5), reverse ? "REVRS" : "     ");
        EXPECT_EQ(d.text(2, 1, 14), "Percent: 100% ");
        m.clean_up();
    }
}

TEST(CopyNewSeries, BlocksByPioWithScatteredDefects) {
    CopyMachine m;
    m.tag = "copy-pio";
    m.defects = kScattered;
    ASSERT_TRUE(m.prepare());
    EditorChoices c;
    c.pio_blocks = true;
    c.jump = 300;
    const CheckResult r = series_then_check(m, c);
    EXPECT_TRUE(r.ok()) << r.summary();
    EXPECT_GE(r.listed_defects, 5u) << r.summary();
    EXPECT_EQ(m.session_screen().text(78, 1, 3), "PIO");
    EXPECT_EQ(m.continue_series(c), 1) << m.screen_text();
    const CheckResult after = m.check(m.settings(c));
    EXPECT_TRUE(after.ok()) << after.summary();
    EXPECT_TRUE(after.all_readable_copied()) << after.summary();
    m.clean_up();
}

TEST(CopyNewSeries, SlowSectorsWithinAndBeyondTheSectorTimeOut) {
    // 3 s outlasts the 2 s block time-out but not the sector time-out; 15 s
    // outlasts both. Reads after a timed-out one meet a drive still busy.
    for (uint32_t timeout_s : {10u, 5u}) {
        SCOPED_TRACE("sector time-out " + std::to_string(timeout_s) + " s");
        CopyMachine m;
        m.tag = "copy-slow";
        m.sectors = 12000;
        m.defects = "2000-2003 slow ms=3000\n7000 slow ms=15000\n9000 unc\n";
        ASSERT_TRUE(m.prepare());
        EditorChoices c;
        c.sector_timeout_s = timeout_s;
        const CheckResult r = series_then_check(m, c);
        EXPECT_TRUE(r.ok()) << r.summary();
        EXPECT_EQ(m.continue_series(c), 1) << m.screen_text();
        const CheckResult after = m.check(m.settings(c));
        EXPECT_TRUE(after.ok()) << after.summary();
        m.clean_up();
    }
}

TEST(CopyNewSeries, DataWithErrorUnderEachReadMethod) {
    // Three passes; only raw reads (method 2) can rebuild the sector clean.
    for (int method = 0; method < 4; ++method) {
        SCOPED_TRACE("read_command " + std::to_string(method));
        CopyMachine m;
        m.tag = "copy-dataerr";
        m.sectors = 8000;
        m.defects = "3000 dataerr bits=3\n3001 unc\n6000-6001 dataerr bits=1\n";
        ASSERT_TRUE(m.prepare());
        EditorChoices c;
        c.read_command = method;
        c.retries = 3;
        const CheckResult r = series_then_check(m, c);
        EXPECT_TRUE(r.ok()) << r.summary();
        const SeriesFile sf = read_series(m.current_series());
        int listed_3000 = 0;
        for (const SeriesRecord& rec : sf.records) listed_3000 += rec.type != 0xC0 && rec.lo == 3000;
        EXPECT_EQ(listed_3000, method == 2 ? 0 : 1);
        m.clean_up();
    }
}

TEST(CopyNewSeries, JumpOverDefectsLeavesOnlyTheBadCoreForLater) {
    for (bool reverse : {false, true}) {
        SCOPED_TRACE(reverse ? "reverse" : "forward");
        CopyMachine m;
        m.tag = "copy-jump";
        m.defects = "4000 unc\n4100-4105 unc\n4500 idnf\n9000 unc\n";
        ASSERT_TRUE(m.prepare());
        EditorChoices c;
        c.jump = 1000;
        c.reverse = reverse;
        const CheckResult first = series_then_check(m, c);
        EXPECT_TRUE(first.ok()) << first.summary();
        // The defects inside a jumped zone were skipped, not claimed.
        const SeriesFile sf = read_series(m.current_series());
        bool zone_over_4100 = false;
        for (const SeriesRecord& rec : sf.records)
            zone_over_4100 |= rec.type == 0xC0 && rec.lo <= 4100 && rec.hi >= 4105;
        EXPECT_TRUE(zone_over_4100) << first.summary();
        EXPECT_FALSE(first.all_readable_copied());

        // Two continuations with jumps close in on the damage from both sides.
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(m.continue_series(c), 1) << m.screen_text();
            const CheckResult r = m.check(m.settings(c));
            EXPECT_TRUE(r.ok()) << r.summary();
            if (round == 1) {
                EXPECT_TRUE(r.all_readable_copied()) << r.summary();
            }
        }
        m.clean_up();
    }
}

TEST(CopyNewSeries, PartOfTheDiskShiftedToTheDestinationStart) {
    for (bool reverse : {false, true}) {
        SCOPED_TRACE(reverse ? "reverse" : "forward");
        CopyMachine m;
        m.tag = "copy-shift";
        m.defects = "2500 unc\n14000 amnf\n";
        ASSERT_TRUE(m.prepare());
        EditorChoices c;
        c.first = 2000;
        c.last = 15000;
        c.shift = true;
        c.reverse = reverse;
        const CheckResult r = series_then_check(m, c);
        EXPECT_TRUE(r.ok()) << r.summary();
        // The range stops short of the disk's ends, so no rest record lingers:
        // every readable sector of the range is on the destination.
        EXPECT_TRUE(r.all_readable_copied()) << r.summary();
        // Outside the range nothing is claimed: 0-1999 and 15001-19999 are jumped.
        const SeriesFile sf = read_series(m.current_series());
        int outside = 0;
        for (const SeriesRecord& rec : sf.records)
            outside += rec.type == 0xC0 && ((rec.lo == 0 && rec.hi == 1999) || (rec.lo == 15001 && rec.hi == 19999));
        EXPECT_EQ(outside, 2) << r.summary();
        m.clean_up();
    }
}

// A sector the destination fails to write is not on it; the series must not
// claim it copied, or no later series will try it again.
TEST(CopyNewSeries, DestinationWriteFaultIsNotClaimedCopied) {
    CopyMachine m;
    m.tag = "copy-wfail";
    m.src_extra = "mb_per_s = 2\n";  // progress, and so the rest record, moves on
    m.dst_defects = "5000 wfail\n12000-12001 wfail\n";
    ASSERT_TRUE(m.prepare());
    EditorChoices c;
    const CheckResult r = series_then_check(m, c);
    EXPECT_TRUE(r.ok()) << r.summary();
    m.clean_up();
}

// A destination that takes no sector at all: the copy walks to the end (or
// is stopped on the way), but its last screen must say that none of it was
// copied, as the series does.
TEST(CopyNewSeries, DestinationRefusingEveryWriteShowsTheSectorsNotCopied) {
    struct Pairing {
        DiskKind src, dst;
        const char* name;
        bool stopped;
    };
    for (const Pairing& p : {Pairing{DiskKind::ata, DiskKind::ata, "ATA to ATA", false},
                             Pairing{DiskKind::bios, DiskKind::ata, "BIOS to ATA", false},
                             Pairing{DiskKind::ata, DiskKind::bios, "ATA to BIOS", false},
                             Pairing{DiskKind::bios, DiskKind::bios, "BIOS to BIOS", false},
                             Pairing{DiskKind::ata, DiskKind::ata, "ATA to ATA, stopped", true}}) {
        SCOPED_TRACE(p.name);
        CopyMachine m;
        m.tag = "copy-refused";
        m.sectors = 3000;
        m.src_kind = p.src;
        m.dst_kind = p.dst;
        m.dst_defects = "0-2999 wfail\n";
        ASSERT_TRUE(m.prepare());
        EditorChoices c;
        if (p.stopped) c.during_copy = {"wait \"Destination drive\"", "Esc"};
        const CheckResult r = series_then_check(m, c);
        EXPECT_TRUE(r.ok()) << r.summary();
        const SeriesFile sf = read_series(m.current_series());
        uint64_t listed = 0;
        for (const SeriesRecord& rec : sf.records)
            if (rec.type == 0xC0) listed += uint64_t(rec.hi) - rec.lo + 1;
        EXPECT_EQ(listed, 3000u);
        const Dump d = m.session_screen();
        ASSERT_TRUE(d.ok);
        EXPECT_NE(d.rows[2].find("; Errors: 0, Jumped: 3000 "), std::string::npos) << d.rows[2];
        if (p.stopped) {
            EXPECT_EQ(d.rows[0].find("Percent: 100%"), std::string::npos) << "not stopped: " << d.rows[0];
            // Continued in reverse and stopped again in the large zone: the
            // zones below it, never come to, count too.
            EditorChoices back = c;
            back.reverse = true;
            ASSERT_EQ(m.continue_series(back), 1) << m.screen_text();
            const Dump again = m.session_screen();
            ASSERT_TRUE(again.ok);
            EXPECT_EQ(again.rows[0].find("Percent: 100%"), std::string::npos) << "not stopped: " << again.rows[0];
            EXPECT_NE(again.rows[2].find("; Errors: 0, Jumped: 3000 "), std::string::npos) << again.rows[2];
        }
        m.clean_up();
    }
}

TEST(CopyNewSeries, RangeAcrossThe28BitLimitUses48BitCommands) {
    // A disk past sector 0FFFFFFFh; only its last 5120 sectors are copied.
    constexpr uint32_t kSectors = 0x10000400, kFirst = 0x0FFFF000;
    CopyMachine m;
    m.tag = "copy-lba48";
    m.sectors = kSectors;
    m.image_from = kFirst;
    m.defects = "0x0FFFFFFE unc\n0x10000001 idnf\n";
    ASSERT_TRUE(m.prepare());
    EditorChoices c;
    c.first = kFirst;
    const CheckResult r = series_then_check(m, c);
    EXPECT_TRUE(r.ok()) << r.summary();
    EXPECT_EQ(r.listed_defects, 2u) << r.summary();
    EXPECT_EQ(r.readable, 5118u);
    EXPECT_TRUE(r.all_readable_copied()) << r.summary();
    EXPECT_EQ(m.session_screen().text(76, 5, 5), "LBA48");
    m.clean_up();
}

// A dead head in miniature: bands taking turns over four heads, every band of
// the second head unreadable. A jump of two bands skips each bad band after
// its first sector and reads the skipped good band back from the far end.
TEST(CopyNewSeries, DeadHeadBandsWithJumpsOfTwoBands) {
    constexpr uint32_t kBand = 1024, kSectors = 40 * kBand;
    auto bad = [](uint32_t s) { return s / kBand % 4 == 1; };
    CopyMachine m;
    m.tag = "copy-deadhead";
    m.sectors = kSectors;
    m.top_extra = "stats = \"stats.txt\"\n";
    for (uint32_t b = 1; b * kBand < kSectors; b += 4)
        m.defects += std::to_string(b * kBand) + "-" + std::to_string(b * kBand + kBand - 1) + " unc\n";
    ASSERT_TRUE(m.prepare());
    EditorChoices c;
    c.jump = 2 * kBand;
    const CheckResult r = series_then_check(m, c);
    EXPECT_TRUE(r.ok()) << r.summary();

    // Every readable sector in the first series; only bad-band sectors listed.
    EXPECT_TRUE(r.all_readable_copied()) << r.summary();
    for (const SeriesRecord& rec : read_series(m.current_series()).records) {
        EXPECT_TRUE(bad(rec.lo) && bad(rec.hi)) << int(rec.type) << " " << rec.lo << "-" << rec.hi;
    }

    // A handful of failing reads per bad band, not one per sector.
    std::istringstream stats(read_file(m.dir + "/stats.txt"));
    std::string name, word;
    unsigned long long commands = 0, failed = 0;
    stats >> name >> word >> commands >> word >> failed;
    EXPECT_EQ(name, "src");
    EXPECT_GT(failed, 0u);
    EXPECT_LE(failed, 10u * 5) << read_file(m.dir + "/stats.txt");

    EXPECT_EQ(m.continue_series(c), 1) << m.screen_text();
    const CheckResult after = m.check(m.settings(c));
    EXPECT_TRUE(after.ok()) << after.summary();
    EXPECT_TRUE(after.all_readable_copied()) << after.summary();
    m.clean_up();
}

TEST(CopyNewSeries, BiosSourceAndBiosDestination) {
    for (DiskKind src : {DiskKind::bios, DiskKind::ata}) {
        const bool bios_source = src == DiskKind::bios;
        SCOPED_TRACE(bios_source ? "BIOS source" : "BIOS destination");
        CopyMachine m;
        m.tag = bios_source ? "copy-bios-src" : "copy-bios-dst";
        m.sectors = 12000;
        m.src_kind = src;
        m.dst_kind = bios_source ? DiskKind::ata : DiskKind::bios;
        m.defects = "3000 unc\n7000 idnf\n9000-9001 amnf\n";
        ASSERT_TRUE(m.prepare());
        EditorChoices c;
        c.jump = 500;
        const CheckResult r = series_then_check(m, c);
        EXPECT_TRUE(r.ok()) << r.summary();
        EXPECT_GE(r.listed_defects, 4u) << r.summary();
        EXPECT_TRUE(r.all_readable_copied()) << r.summary();
        if (bios_source) {
            // No registers to show: the sixteen indicator cells stay grey.
            const Dump d = m.session_screen();
            ASSERT_TRUE(d.ok);
            for (int i = 0; i < 8; ++i) {
                EXPECT_EQ(d.attr(2 + 5 * i, 48), 0x78) << i;
                EXPECT_EQ(d.attr(43 + 5 * i, 48), 0x78) << i;
            }
        }
        m.clean_up();
    }
}

}  // namespace
}  // namespace kavro_test
