// The checker itself, on small hand-made copies: it must catch a lost or
// misplaced sector, a defect claimed for a good sector and a series file
// the continuation would misread, and pass a sound copy.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "common/run_program.h"
#include "scenario/checker.h"

namespace kavro_test {
namespace {

// Builds a small source image, a destination made right or wrong on purpose, a series file and a
// defect list, then compares the checker's verdict with one worked out by hand. The fixture's
// SetUp creates the source and fills `in` with the paths and the disk's bounds; its tests then
// write the destination and the series before calling check_copy. Files and settings persist
// between calls within a test, so a test can rewrite the series or change one setting and judge
// the same destination again. The last test needs no images and feeds list text straight to the
// parser.
constexpr uint32_t kSectors = 3000;
constexpr uint32_t kSeed = 11;

class CheckerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir("checker");
        src = dir + "/src.img";
        dst = dir + "/dst.img";
        series = dir + "/series.000";
        list = dir + "/src.defects";
        ASSERT_TRUE(make_source_image(src, kSectors, kSeed));
        in.source_image = src;
        in.destination_image = dst;
        in.series_file = series;
        in.defect_list = list;
        // Sector bounds are inclusive, so a disk of 3000 sectors ends at 2999.
        in.settings.disk_last = kSectors - 1;
        in.settings.range_last = kSectors - 1;
    }
    // gtest runs this after a failed assertion too, so the images do not pile up.
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    // The destination as a perfect copy, then with `skip` sectors left blank.
    void copy_all_but(std::initializer_list<std::pair<uint32_t, uint32_t>> skip, uint32_t shl = 0) {
        // Starting from zeros is what makes a skipped sector show up later as "zeros" in the
        // mismatch notes.
        ASSERT_TRUE(make_filled_image(dst, kSectors, 0));
        // Opening for both in and out keeps the image just made; out alone would truncate it.
        std::fstream f(dst, std::ios::in | std::ios::out | std::ios::binary);
        unsigned char s[512];
        // Source sectors below the shift have no place on the destination, and lba - shl would
        // wrap around for them. With shl 1000, source sector 1000 lands at 0 and 2999 at 1999, and
        // the last thousand destination sectors stay blank.
        for (uint32_t lba = shl; lba < kSectors; ++lba) {
            bool skipped = false;
            // The spans are in source numbering, with both ends included.
            for (const auto& z : skip) skipped |= lba >= z.first && lba <= z.second;
            if (skipped) continue;
            source_sector(kSeed, lba, s);
            f.seekp(std::streamoff(lba - shl) * 512);
            f.write(reinterpret_cast<char*>(s), 512);
        }
    }
    // Spoils one destination sector. Call it after copy_all_but, which makes the image anew.
    void write_sector(uint32_t lba, unsigned char fill) {
        std::fstream f(dst, std::ios::in | std::ios::out | std::ios::binary);
        std::string s(512, static_cast<char>(fill));
        f.seekp(std::streamoff(lba) * 512);
        f.write(s.data(), 512);
    }
    // A header of F0h starts a forward series and FFh a reverse one; both header numbers must be
    // zero.
    void series_of(uint8_t header, const std::string& records) {
        write_file(series, series_record(header, 0, 0) + records);
    }

    std::string dir, src, dst, series, list;
    // gtest builds a new fixture for each test, so settings changed in one do not reach the next.
    CheckInput in;
};

// 0x12C-0x12D is 300-301, so seven sectors are unreadable: 100, 300, 301 and 2000-2003. Three are
// listed as defects and the other four as part of a jumped zone.
TEST_F(CheckerTest, SoundCopyWithDefectsAndJumpedZonesPasses) {
    write_file(list, "# scratches\n100 unc\n0x12C-0x12D idnf\n2000-2003 amnf\n");
    copy_all_but({{100, 100}, {300, 301}, {1500, 1599}, {2000, 2003}});
    series_of(0xF0, series_record(0x40, 100, 0) + series_record(0x10, 300, 0) + series_record(0x10, 301, 301) +
                        series_record(0xC0, 1500, 1599) + series_record(0xC0, 2000, 2003));
    const CheckResult r = check_copy(in);
    EXPECT_TRUE(r.ok()) << r.summary();
    EXPECT_EQ(r.listed_defects, 3u);
    // 100 sectors in 1500-1599 plus 4 in 2000-2003.
    EXPECT_EQ(r.listed_jumped, 104u);
    EXPECT_EQ(r.copied, kSectors - 107);
    // The zone 1500-1599 was readable and is not on the destination yet.
    EXPECT_EQ(r.readable, kSectors - 7);
    EXPECT_EQ(r.readable_copied, kSectors - 107);
    // Being sound and being complete are separate verdicts: the copy passes because the series
    // admits what is missing, though 100 readable sectors still have to be fetched.
    EXPECT_FALSE(r.all_readable_copied());
    ASSERT_FALSE(r.first_readable_lost.empty());
    EXPECT_EQ(r.first_readable_lost[0], 1500u);
}

TEST_F(CheckerTest, UnlistedSectorsThatDifferAreMismatches) {
    copy_all_but({{700, 703}});
    write_sector(2500, 0x5A);
    series_of(0xF0, series_record(0xC0, 700, 701));  // 702 and 703 lost silently
    const CheckResult r = check_copy(in);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.mismatched, 3u);
    EXPECT_EQ(r.first_mismatched, (std::vector<uint64_t>{702, 703, 2500}));
    // The notes run parallel to first_mismatched: 702 and 703 were left blank, 2500 was
    // overwritten with 5Ah.
    EXPECT_EQ(r.mismatch_notes, (std::vector<std::string>{"zeros", "zeros", "other data"}));
}

TEST_F(CheckerTest, ShiftedDestinationIsComparedAtTheShiftedPlace) {
    in.settings.sector_shl = 1000;
    in.settings.range_first = 1000;
    copy_all_but({}, 1000);
    // Sectors 0-999 are not on a destination shifted by 1000, so the series has to list them.
    series_of(0xF0, series_record(0xC0, 0, 999));
    const CheckResult sound = check_copy(in);
    EXPECT_TRUE(sound.ok()) << sound.summary();
    // Only the range asked for counts towards what was to be recovered.
    EXPECT_EQ(sound.readable, kSectors - 1000);
    EXPECT_TRUE(sound.all_readable_copied());

    // The same destination judged without the shift: everything is misplaced.
    in.settings.sector_shl = 0;
    const CheckResult r = check_copy(in);
    // Places 1000-1999 hold source sectors 2000-2999 and places 2000-2999 are blank, which makes
    // 2000 mismatches. Sectors 0-999 are still excused by the series.
    EXPECT_EQ(r.mismatched, kSectors - 1000);
    ASSERT_FALSE(r.mismatch_notes.empty());
    EXPECT_EQ(r.mismatch_notes[0], "sector 2000");  // sector 1000's place holds 2000
    // And sectors below the shift cannot have been copied at all.
    in.settings.sector_shl = 1000;
    series_of(0xF0, series_record(0xC0, 0, 989));
    // Ten sectors, 990-999, are now unaccounted for, but the list stops after the first eight.
    // They are reported although range_first is 1000: the series must answer for the whole disk.
    EXPECT_EQ(check_copy(in).first_mismatched, (std::vector<uint64_t>{990, 991, 992, 993, 994, 995, 996, 997}));
}

// Each case lists one sector as a defect and asks two things: may that sector fail at all under
// these settings, and if so, with this type? The slow sectors take 3 s and 12 s, either side of
// the default time-out.
TEST_F(CheckerTest, DefectsMustBeUnreadableUnderTheSettingsUsed) {
    write_file(list,
               "10 weak p=0.3\n20 dataerr bits=3\n1000 slow ms=3000\n40 slow ms=12000\n50 hang\n"
               "60 err=41\n70 abrt\n80 wfail\n");
    struct Case {
        const char* what;
        int read_command;
        bool bios;
        uint32_t sector;
        // The record's type byte. Drive errors keep their error register bits, so err=41, read as
        // hex, matches 0x41 (UNC with AMNF).
        uint8_t type;
        // No case sets both: the type is wrong only where a failure was possible in the first
        // place.
        bool unjustified, wrong_type;
    } cases[] = {
        {"a weak sector may fail", 0, false, 10, 0x40, false, false},
        {"data with error, plain reads", 0, false, 20, 0x40, false, false},
        {"data with error, raw reads rebuild it", 2, false, 20, 0x40, true, false},
        {"data with error through the BIOS", 2, true, 20, 0x80, false, false},
        {"slow but within the time-out", 0, false, 1000, 0xFD, true, false},
        {"slower than the time-out", 0, false, 40, 0xFD, false, false},
        {"a hang reports not ready", 0, false, 50, 0xFD, false, false},
        {"a hang recorded as UNC", 0, false, 50, 0x40, false, true},
        {"a sector next to a hang may find the drive busy", 0, false, 51, 0xFD, false, false},
        {"but not with a drive error", 0, false, 51, 0x40, true, false},
        {"two error bits", 0, false, 60, 0x41, false, false},
        {"abort", 0, false, 70, 0x04, false, false},
        {"abort through the BIOS is untranslated", 0, true, 70, 0xFF, false, false},
        {"abort stored apart from a header", 0, true, 70, 0xFE, false, false},
        {"a write fault is the destination's", 0, false, 80, 0x10, true, false},
        {"a good sector", 0, false, 1234, 0x40, true, false},
    };
    // With a perfect destination, the one record under test decides the outcome.
    copy_all_but({});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        in.settings.read_command = c.read_command;
        in.settings.bios_source = c.bios;
        series_of(0xF0, series_record(c.type, c.sector, 0));
        const CheckResult r = check_copy(in);
        EXPECT_EQ(r.unjustified, c.unjustified ? 1u : 0u) << r.summary();
        EXPECT_EQ(r.wrong_type, c.wrong_type ? 1u : 0u) << r.summary();
    }
    // A drive that answers every failed read with one error register (the
    // disks QEMU emulates: 04h); a hung read ended by a power cycle too.
    in.settings.read_command = 0;
    in.settings.bios_source = false;
    in.settings.failed_read_error = 0x04;
    const struct {
        const char* what;
        uint32_t sector;
        uint8_t type;
        bool wrong_type;
    } uniform[] = {
        {"an error value of its own", 60, 0x04, false},
        {"not the value the list names", 60, 0x41, true},
        {"data with error", 20, 0x04, false},
        {"a hang reports not ready", 50, 0xFD, false},
        {"a hang the power cycle ended", 50, 0x04, false},
        {"a hang is no UNC", 50, 0x40, true},
    };
    // These sectors can all fail, so nothing is unjustified and just the type is judged. Sector 60
    // must now carry 04h, and the 41h from the list becomes wrong.
    for (const auto& c : uniform) {
        SCOPED_TRACE(c.what);
        series_of(0xF0, series_record(c.type, c.sector, 0));
        const CheckResult r = check_copy(in);
        EXPECT_EQ(r.unjustified, 0u) << r.summary();
        EXPECT_EQ(r.wrong_type, c.wrong_type ? 1u : 0u) << r.summary();
    }
    // -1 lies outside the register's values and stands for no fixed answer.
    in.settings.failed_read_error = -1;
    // A sector the destination refused to take may be listed, whatever its type.
    write_file(dir + "/dst.defects", "80 wfail\n");
    // The same record for sector 80 was unjustified above, when wfail stood in the source's list
    // alone.
    in.destination_defect_list = dir + "/dst.defects";
    series_of(0xF0, series_record(0x10, 80, 0));
    EXPECT_EQ(check_copy(in).unjustified, 0u) << check_copy(in).summary();
}

// Sector 2900 is good and far from the hang at 50. With a relay its record has no excuse; without
// one the hang may take down every later read, so the same record is accepted.
TEST_F(CheckerTest, AHungDriveWithoutRelayMayFailEverywhere) {
    write_file(list, "50 hang\n");
    copy_all_but({{2900, 2900}});
    series_of(0xF0, series_record(0xFD, 2900, 0));
    in.settings.relay = true;
    EXPECT_EQ(check_copy(in).unjustified, 1u);
    in.settings.relay = false;
    const CheckResult r = check_copy(in);
    EXPECT_TRUE(r.ok()) << r.summary();
    EXPECT_EQ(r.readable, 0u);  // nothing is sure to be readable any more
}

TEST_F(CheckerTest, ReverseSeriesZonesAreReadHigherFirst) {
    copy_all_but({{0, 99}, {1200, 1299}, {2500, 2500}});
    write_file(list, "2500 unc\n");
    // Records of a reverse series descend, and so do the two numbers of each zone.
    series_of(0xFF, series_record(0x40, 2500, 0) + series_record(0xC0, 1299, 1200) + series_record(0xC0, 99, 0));
    EXPECT_TRUE(check_copy(in).ok()) << check_copy(in).summary();

    const SeriesFile sf = read_series(series);
    ASSERT_EQ(sf.records.size(), 3u);
    EXPECT_TRUE(sf.reverse);
    // The reader puts a zone's ends back in ascending order: 1299, 1200 on disk becomes lo 1200,
    // hi 1299. A defect's second number is 0 on disk, yet its hi comes back equal to lo.
    EXPECT_EQ(sf.records[1].lo, 1200u);
    EXPECT_EQ(sf.records[1].hi, 1299u);
    EXPECT_EQ(sf.records[0].lo, 2500u);
    EXPECT_EQ(sf.records[0].hi, 2500u);

    // Written lower first, a reverse series' zone is meaningless to the reader.
    series_of(0xFF, series_record(0x40, 2500, 0) + series_record(0xC0, 1200, 1299) + series_record(0xC0, 99, 0));
    const CheckResult r = check_copy(in);
    EXPECT_FALSE(r.series_errors.empty());
    EXPECT_EQ(r.mismatched, 100u);  // 1200-1299 now count as copied, and are not
}

TEST_F(CheckerTest, DamagedSeriesFilesAreReported) {
    // The destination is perfect, so any complaint comes from the series file itself.
    copy_all_but({});
    struct Case {
        const char* what;
        // The whole file, header included, which is why series_of is not used here.
        std::string bytes;
        const char* message;
    } cases[] = {
        {"empty", "", "no header record"},
        {"bad header", series_record(0x40, 0, 0), "neither F0h nor FFh"},
        {"header numbers", series_record(0xF0, 0, 1), "header numbers"},
        {"torn record", series_record(0xF0, 0, 0) + series_record(0x40, 5, 0).substr(0, 4), "torn record"},
        {"header inside", series_record(0xF0, 0, 0) + series_record(0xFF, 0, 0) + series_record(0x40, 5, 0),
         "hides the records"},
        {"beyond the disk", series_record(0xF0, 0, 0) + series_record(0xC0, 2990, 3000), "beyond the disk"},
        {"out of order", series_record(0xF0, 0, 0) + series_record(0x40, 500, 0) + series_record(0x40, 400, 0),
         "out of the series' order"},
        {"defect with a zone's end", series_record(0xF0, 0, 0) + series_record(0x40, 500, 510),
         "carries a second number"},
    };
    // In the case beyond the disk, the zone ends at 3000, one past the last sector. The torn
    // record is cut to its first four bytes behind an intact header.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(series, c.bytes);
        const CheckResult r = check_copy(in);
        ASSERT_FALSE(r.series_errors.empty());
        EXPECT_NE(r.summary().find(c.message), std::string::npos) << r.summary();
    }
    // A missing series file fails the check instead of passing as a series with nothing listed.
    in.series_file = dir + "/missing.000";
    EXPECT_FALSE(check_copy(in).ok());
}

TEST(DefectListTest, ParsesTheSimFormat) {
    const DefectList d = parse_defect_list("# head\n\n0x10-0x1F unc\n5 weak p=0.25 # flaky\n7 err=C0\n9 slow ms=3000\n");
    // An empty error means success. Six lines give four spans, as the comment line and the blank
    // one add none.
    ASSERT_TRUE(d.error.empty()) << d.error;
    ASSERT_EQ(d.spans.size(), 4u);
    EXPECT_EQ(d.spans[0].first, 16u);
    EXPECT_EQ(d.spans[0].last, 31u);
    EXPECT_EQ(d.spans[1].kind, DefectKind::weak);
    EXPECT_DOUBLE_EQ(d.spans[1].p, 0.25);
    // The value of err= is hexadecimal without a prefix, unlike sector numbers, which need 0x.
    EXPECT_EQ(d.spans[2].err, 0xC0);
    EXPECT_EQ(d.spans[3].ms, 3000u);
    // An unknown kind, no kind, a range running backwards and a sector that is no number.
    for (const char* bad : {"12 fuzzy\n", "12\n", "20-10 unc\n", "x unc\n"})
        EXPECT_FALSE(parse_defect_list(bad).error.empty()) << bad;
}

}  // namespace
}  // namespace kavro_test
