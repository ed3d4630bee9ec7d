// Series that stop early (Esc, a hung source) and the continued series that
// finish them: at the end of each chain every readable sector is on the
// destination, and every series file on the way describes the whole disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "scenario/copy_scenario.h"

namespace kavro_test {
namespace {

void expect_sound(const CopyMachine& m, const CopySettings& s, const char* step, bool all_copied = false) {
    SCOPED_TRACE(step);
    const CheckResult r = m.check(s);
    EXPECT_TRUE(r.ok()) << r.summary() << m.screen_text();
    if (all_copied) {
        EXPECT_TRUE(r.all_readable_copied()) << r.summary();
    }
}

TEST(CopyChain, ForwardThenReverseWithAndWithoutReadingDefectsAgain) {
    for (bool read_again : {false, true}) {
        SCOPED_TRACE(read_again ? "defects read again" : "defects carried over");
        CopyMachine m;
        m.tag = "copy-chain";
        m.defects = "3000 unc\n3200-3210 unc\n3400 weak p=0.5\n8000-8002 idnf\n8300 amnf\n16000 weak p=0.5\n";
        ASSERT_TRUE(m.prepare());
        EditorChoices first;
        first.jump = 600;
        ASSERT_EQ(m.new_series(first), 1) << m.screen_text();
        expect_sound(m, m.settings(first), "first series");
        const std::string first_file = m.current_series();

        EditorChoices back = first;
        back.reverse = true;
        back.read_defects_again = read_again;
        ASSERT_EQ(m.continue_series(back), 1) << m.screen_text();
        EXPECT_NE(m.current_series(), first_file) << "a continued series writes the next file";
        EXPECT_TRUE(read_series(m.current_series()).reverse);
        expect_sound(m, m.settings(back), "reverse continuation");

        EditorChoices again = first;
        again.read_defects_again = read_again;
        ASSERT_EQ(m.continue_series(again), 1) << m.screen_text();
        expect_sound(m, m.settings(again), "forward continuation", true);
        m.clean_up();
    }
}

TEST(CopyChain, EscInTheMiddleThenContinue) {
    for (bool reverse : {false, true}) {
        SCOPED_TRACE(reverse ? "reverse" : "forward");
        CopyMachine m;
        m.tag = "copy-esc";
        m.src_extra = "mb_per_s = 2\n";  // 10 MB take 5 s of machine time
        m.defects = "2000 unc\n15000 idnf\n";
        ASSERT_TRUE(m.prepare());
        EditorChoices c;
        c.reverse = reverse;
        c.during_copy = {"sleep 200", "Esc"};
        ASSERT_EQ(m.new_series(c), 1) << m.screen_text();
        const CheckResult stopped = m.check(m.settings(c));
        EXPECT_TRUE(stopped.ok()) << stopped.summary();
        // Stopped part-way: a good share copied, the rest recorded as jumped.
        EXPECT_GT(stopped.copied, 1000u) << stopped.summary();
        EXPECT_GT(stopped.listed_jumped, 1000u) << stopped.summary();

        EditorChoices rest;
        rest.reverse = !reverse;
        ASSERT_EQ(m.continue_series(rest), 1) << m.screen_text();
        expect_sound(m, m.settings(rest), "continued", true);
        m.clean_up();
    }
}

TEST(CopyChain, ContinuationsOverPartsOfTheDisk) {
    CopyMachine m;
    m.tag = "copy-parts";
    m.src_extra = "mb_per_s = 2\n";
    m.defects = "3000 unc\n9000-9002 idnf\n16000 amnf\n";
    ASSERT_TRUE(m.prepare());
    EditorChoices stop;
    stop.during_copy = {"sleep 50", "Esc"};
    ASSERT_EQ(m.new_series(stop), 1) << m.screen_text();
    expect_sound(m, m.settings(stop), "stopped early");

    // The middle first, then the upper part in reverse, then whatever is left.
    EditorChoices middle;
    middle.first = 5000;
    middle.last = 12000;
    ASSERT_EQ(m.continue_series(middle), 1) << m.screen_text();
    expect_sound(m, m.settings(middle), "middle");
    EditorChoices upper;
    upper.first = 11000;
    upper.reverse = true;
    ASSERT_EQ(m.continue_series(upper), 1) << m.screen_text();
    expect_sound(m, m.settings(upper), "upper part in reverse", true);
    EditorChoices all;
    ASSERT_EQ(m.continue_series(all), 1) << m.screen_text();
    expect_sound(m, m.settings(all), "the rest", true);
    m.clean_up();
}

TEST(CopyChain, EscDuringTheReReadOfAJumpedZoneThenContinue) {
    CopyMachine m;
    m.tag = "copy-esc-reread";
    m.src_extra = "mb_per_s = 1\nfail_ms = 500\n";
    m.defects = "1000 unc\n";
    ASSERT_TRUE(m.prepare());
    EditorChoices c;
    // The defect is met after about half a second; the jump lands at 15001 and
    // the zone is read back from there, which takes several seconds.
    c.jump = 14000;
    c.during_copy = {"sleep 400", "Esc"};
    ASSERT_EQ(m.new_series(c), 1) << m.screen_text();
    const CheckResult stopped = m.check(m.settings(c));
    EXPECT_TRUE(stopped.ok()) << stopped.summary();
    EXPECT_FALSE(stopped.all_readable_copied());

    EditorChoices rest;
    rest.jump = 14000;
    ASSERT_EQ(m.continue_series(rest), 1) << m.screen_text();
    expect_sound(m, m.settings(rest), "first continuation");
    ASSERT_EQ(m.continue_series(rest), 1) << m.screen_text();
    expect_sound(m, m.settings(rest), "second continuation", true);
    m.clean_up();
}

// Writes the destination refused, listed as not copied; once the destination
// takes them again a continuation over the same range brings them over, the
// range's first and last sectors included. Between two BIOS disks too, where
// a refused write must not be taken for a source defect. A jump over the
// first defect re-reads a zone holding a refused write (4300 forward, 3700 in
// reverse) and meets the next defect below it: the refused write's record
// must still keep the series' order.
TEST(CopyChain, RefusedWritesAreCopiedByTheNextSeries) {
    struct Case {
        const char* name;
        DiskKind kind;
        bool reverse;
        int64_t first, last;
    } cases[] = {
        {"ATA disks, the whole disk", DiskKind::ata, false, -1, -1},
        {"BIOS disks, the whole disk", DiskKind::bios, false, -1, -1},
        {"BIOS disks, part of the disk in reverse", DiskKind::bios, true, 1000, 8999},
        {"ATA disks, part of the disk", DiskKind::ata, false, 1000, 8999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CopyMachine m;
        m.tag = "copy-refused-chain";
        m.sectors = 10000;
        m.src_kind = m.dst_kind = c.kind;
        m.defects = "3900 unc\n4000 unc\n4100 unc\n";
        const uint32_t lo = c.first >= 0 ? uint32_t(c.first) : 0;
        const uint32_t hi = c.last >= 0 ? uint32_t(c.last) : 9999;
        m.dst_defects = std::to_string(lo) + " wfail\n3000 wfail\n3700 wfail\n4300 wfail\n" +
                        std::to_string(hi) + " wfail\n";
        ASSERT_TRUE(m.prepare());
        EditorChoices e;
        e.first = c.first;
        e.last = c.last;
        e.reverse = c.reverse;
        e.jump = 500;
        ASSERT_EQ(m.new_series(e), 1) << m.screen_text();
        expect_sound(m, m.settings(e), "refused writes");
        const SeriesFile sf = read_series(m.current_series());
        int refused = 0;
        for (const SeriesRecord& rec : sf.records) {
            const bool at_fault = rec.lo == lo || rec.lo == 3000 || rec.lo == 3700 || rec.lo == 4300 ||
                                  rec.lo == hi;
            if (!at_fault) continue;
            EXPECT_EQ(rec.type, 0xC0) << "sector " << rec.lo << " listed as a source defect";
            EXPECT_EQ(rec.lo, rec.hi);
            ++refused;
        }
        EXPECT_EQ(refused, 5);

        write_file(m.dst_defect_file(), "");
        EditorChoices again = e;
        again.reverse = false;
        ASSERT_EQ(m.continue_series(again), 1) << m.screen_text();
        expect_sound(m, m.settings(again), "continued", true);
        m.clean_up();
    }
}

// A recorded defect that now reads well, read again by a continuation: an Esc
// while its write waits on the destination must leave it listed, as an Esc
// during its reads does.
TEST(CopyChain, EscWhileARecordedDefectIsWrittenKeepsItListed) {
    CopyMachine m;
    m.tag = "copy-esc-write";
    m.sectors = 10000;
    m.defects = "6000 unc\n8000 unc\n";
    ASSERT_TRUE(m.prepare());
    EditorChoices first;
    ASSERT_EQ(m.new_series(first), 1) << m.screen_text();
    expect_sound(m, m.settings(first), "first series");

    // The sector has come good; the destination takes eight seconds before
    // it asks for its data, and the Esc comes three seconds into that.
    write_file(m.defect_file(), "6000 weak p=0.99\n8000 unc\n");
    write_file(m.dst_defect_file(), "6000 wslow ms=8000\n");
    EditorChoices again;
    again.read_defects_again = true;
    again.during_copy = {"sleep 300", "Esc"};
    ASSERT_EQ(m.continue_series(again), 1) << m.screen_text();
    expect_sound(m, m.settings(again), "stopped during the write");
    bool listed = false;
    for (const SeriesRecord& rec : read_series(m.current_series()).records) listed |= rec.lo == 6000;
    EXPECT_TRUE(listed) << "the sector whose write was cut short is no longer listed";

    write_file(m.dst_defect_file(), "");
    again.during_copy.clear();
    ASSERT_EQ(m.continue_series(again), 1) << m.screen_text();
    expect_sound(m, m.settings(again), "continued", true);
    for (const SeriesRecord& rec : read_series(m.current_series()).records) EXPECT_NE(rec.lo, 6000u);
    m.clean_up();
}

// An Esc inside a bad band: each bad sector is listed once, so the
// continuation that carries the listed ones over and reads the rest of the
// band counts every bad sector once.
TEST(CopyChain, EscInABadBandThenContinueCountsEachDefectOnce) {
    CopyMachine m;
    m.tag = "copy-esc-band";
    m.sectors = 6000;
    m.src_extra = "fail_ms = 100\n";
    m.defects = "2000-2099 unc\n";
    ASSERT_TRUE(m.prepare());
    EditorChoices stop;
    stop.during_copy = {"wait \"UNC\"", "sleep 300", "Esc"};
    ASSERT_EQ(m.new_series(stop), 1) << m.screen_text();
    expect_sound(m, m.settings(stop), "stopped in the band");
    std::set<uint64_t> seen;
    size_t defects = 0;
    for (const SeriesRecord& rec : read_series(m.current_series()).records) {
        if (rec.type != 0xC0) ++defects;
        for (uint64_t s = rec.lo; s <= rec.hi; ++s) EXPECT_TRUE(seen.insert(s).second) << "listed twice: " << s;
    }
    EXPECT_GT(defects, 0u) << "stopped before the band";
    EXPECT_LT(defects, 100u) << "stopped after the band";

    EditorChoices rest;
    ASSERT_EQ(m.continue_series(rest), 1) << m.screen_text();
    expect_sound(m, m.settings(rest), "continued", true);
    EXPECT_NE(m.session_screen().rows[2].find("; Errors: 100, "), std::string::npos) << m.session_screen().rows[2];
    m.clean_up();
}

// Drives whose serial numbers begin alike name their series alike. A file
// of the name a session is about to start (a new series' .000, or the next
// file of a continued one) is another drive's case, or this drive's earlier
// series: it is replaced only after Y; N goes back to the main menu and
// leaves it, and startup.cfg, as they were.
TEST(CopyChain, AnExistingSeriesFileIsReplacedOnlyWithTheOperatorsWord) {
    for (bool continued : {false, true}) {
        SCOPED_TRACE(continued ? "continued series" : "new series");
        CopyMachine m;
        m.tag = "copy-replace";
        m.sectors = 6000;
        m.defects = "3000 unc\n";
        ASSERT_TRUE(m.prepare());
        if (continued) {
            EditorChoices stop;
            stop.during_copy = {"wait \"UNC\"", "Esc"};
            ASSERT_EQ(m.new_series(stop), 1) << m.screen_text();
        }
        const std::string name = continued ? "CHKSRC01.001" : "CHKSRC01.000";
        const std::string other = series_record(0xF0, 0, 0) + series_record(0x40, 1234, 0);
        write_file(m.dir + "/series/" + name, other);
        const std::string startup = read_file(m.dir + "/startup.cfg");

        EditorChoices c;
        const std::vector<std::string> keys = m.session_keys(continued, c);
        const auto save = std::find(keys.begin(), keys.end(), "wait \"Save configuration Y/N: \"");
        ASSERT_NE(save, keys.end());
        const auto answered = save + 2;  // after its "n"
        const std::string asked = "wait \" Series " + name + " exists. Replace? Y/N \"";
        std::vector<std::string> no(keys.begin(), answered);
        for (const char* k : {asked.c_str(), "n", "wait \"Exit\"", "Esc"}) no.push_back(k);
        ASSERT_EQ(m.run(no).status, 1) << m.screen_text();
        EXPECT_EQ(read_file(m.dir + "/series/" + name), other);
        EXPECT_EQ(read_file(m.dir + "/startup.cfg"), startup);

        c.replace_series = true;
        ASSERT_EQ(m.run(m.session_keys(continued, c)).status, 1) << m.screen_text();
        EXPECT_EQ(m.current_series(), m.dir + "/series/" + name);
        expect_sound(m, m.settings(c), "replaced", true);
        m.clean_up();
    }
}

// A trial copy "By default" (no series file) between a series and its
// continuation: the series stays current and is continued.
TEST(CopyChain, CopyByDefaultKeepsTheCurrentSeries) {
    CopyMachine m;
    m.tag = "copy-by-default";
    m.sectors = 6000;
    m.defects = "3000 unc\n";
    ASSERT_TRUE(m.prepare());
    EditorChoices stop;
    stop.during_copy = {"wait \"UNC\"", "Esc"};
    ASSERT_EQ(m.new_series(stop), 1) << m.screen_text();
    const std::string series = m.current_series();
    ASSERT_FALSE(series.empty());

    EditorChoices trial;
    trial.series_file = false;
    std::vector<std::string> keys = m.session_keys(false, trial);
    const auto menu = std::find(keys.begin(), keys.end(), "wait \"Select configuration: \"");
    ASSERT_NE(menu, keys.end());
    ASSERT_EQ(*(menu + 1), "Down");
    keys.erase(menu + 1);  // Enter on "By default", which asks for no save
    const auto save = std::find(keys.begin(), keys.end(), "wait \"Save configuration Y/N: \"");
    ASSERT_NE(save, keys.end());
    keys.erase(save, save + 2);
    ASSERT_EQ(m.run(keys).status, 1) << m.screen_text();
    EXPECT_EQ(m.current_series(), series);

    EditorChoices rest;
    ASSERT_EQ(m.continue_series(rest), 1) << m.screen_text();
    expect_sound(m, m.settings(rest), "continued", true);
    EXPECT_NE(m.current_series(), series);
    m.clean_up();
}

// The end report of a continuation: 100 % when it went through every record,
// however early its last copied zone ended; after an Esc, the share of the
// range it had reached.
TEST(CopyChain, ContinuationReportsTheShareOfTheRangeItReached) {
    CopyMachine m;
    m.tag = "copy-cont-percent";
    m.defects = "2000 unc\n3000 unc\n3400 unc\n15000 unc\n";
    ASSERT_TRUE(m.prepare());
    EditorChoices first;
    first.jump = 500;  // 3001-3399 is given up between the defects at 3000 and 3400
    ASSERT_EQ(m.new_series(first), 1) << m.screen_text();

    // Its last zone to copy ends at 3399, far from the range's end.
    EditorChoices again;
    again.log_file = "copy.log";
    ASSERT_EQ(m.continue_series(again), 1) << m.screen_text();
    expect_sound(m, m.settings(again), "completed", true);
    EXPECT_EQ(m.session_screen().text(2, 1, 14), "Percent: 100% ") << m.session_screen().rows[0];
    EXPECT_EQ(read_file(m.dir + "/copy.log").substr(0, 15), "Percent: 100%\r\n");

    // Read again, each defect fails for two seconds: the Esc comes while the
    // one at 15000 is read, three quarters into the range.
    EditorChoices stop = again;
    stop.read_defects_again = true;
    stop.during_copy = {"sleep 700", "Esc"};
    ASSERT_EQ(m.continue_series(stop), 1) << m.screen_text();
    expect_sound(m, m.settings(stop), "stopped");
    EXPECT_EQ(m.session_screen().text(2, 1, 13), "Percent: 75% ") << m.session_screen().rows[0];
    EXPECT_EQ(read_file(m.dir + "/copy.log").substr(0, 14), "Percent: 75%\r\n");
    m.clean_up();
}

TEST(CopyChain, HangingSectorWithTheRelay) {
    CopyMachine m;
    m.tag = "copy-hang-relay";
    m.defects = "5000 hang\n8000 unc\n";
    ASSERT_TRUE(m.prepare());
    EditorChoices c;
    ASSERT_EQ(m.new_series(c), 1) << m.screen_text();
    expect_sound(m, m.settings(c), "first series");
    const SeriesFile sf = read_series(m.current_series());
    bool hang_listed = false;
    for (const SeriesRecord& rec : sf.records) hang_listed |= rec.type == 0xFD && rec.lo == 5000;
    EXPECT_TRUE(hang_listed);

    // Sectors that only met the hung drive are read again and come over.
    EditorChoices again;
    again.read_defects_again = true;
    ASSERT_EQ(m.continue_series(again), 1) << m.screen_text();
    expect_sound(m, m.settings(again), "continued", true);
    m.clean_up();
}

TEST(CopyChain, EscWhileTheSourceHangsThenContinue) {
    CopyMachine m;
    m.tag = "copy-hang-esc";
    m.defects = "5000 hang\n";
    ASSERT_TRUE(m.prepare());
    EditorChoices c;
    c.retries = 3;
    // The hang is met at once; 15 s later the recovery is still waiting on it.
    c.during_copy = {"sleep 1500", "Esc"};
    ASSERT_EQ(m.new_series(c), 1) << m.screen_text();
    expect_sound(m, m.settings(c), "stopped");
    // With three attempts, a sector that only met the hung drive is read
    // again after the power cycle.
    EditorChoices again;
    again.retries = 3;
    ASSERT_EQ(m.continue_series(again), 1) << m.screen_text();
    expect_sound(m, m.settings(again), "continued", true);
    m.clean_up();
}

TEST(CopyChain, HangingSectorWithoutTheRelay) {
    CopyMachine m;
    m.tag = "copy-hang";
    m.relay = false;
    m.defects = "10000 hang\n";
    ASSERT_TRUE(m.prepare());
    EditorChoices c;
    // Without the relay the drive stays hung; the jump gives up the rest at once.
    c.jump = 30000;
    ASSERT_EQ(m.new_series(c), 1) << m.screen_text();
    const CheckResult r = m.check(m.settings(c));
    EXPECT_TRUE(r.ok()) << r.summary() << m.screen_text();
    // Everything before the hang's block came over.
    EXPECT_GE(r.copied, 9000u) << r.summary();
    m.clean_up();
}

}  // namespace
}  // namespace kavro_test
