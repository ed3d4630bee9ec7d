// Whole copy sessions (clone) on the small machine: new series, continued
// series with the zone split, the disk map and the log file.
#include <algorithm>
#include <cstring>

#include "copy/engine_fixture.h"
#include "platform/console.h"
#include "platform/hardware.h"
#include "sim/sim.h"
#include "sim/sim_internal.h"

namespace kavro_test {
namespace {

using namespace kavro;

class Session : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        std::strcpy(hdd1_sn, "UNITSRC1");
        std::strcpy(hdd1_name, "UNIT SOURCE");
        std::strcpy(hdd2_name, "UNIT DEST");
    }
    // Settings as the options editor leaves them: time-outs in seconds.
    void run_session(uint32_t first, uint32_t last, bool reverse, uint8_t mode) {
        CopyOneWaitTime = 10;
        CopyBlockWaitTime = 2;
        ReadyWaitTime = 60;
        current_sector = first;
        size = last;
        reverse_bit = reverse ? 1 : 0;
        new_session = mode;
        ext1 = 1;
        keyboard().push(kKeyEnter);  // "Press any key to back to main window"
        settle_dst = false;
        clone();
    }
    void previous_series(std::vector<SeriesRecord> recs, bool reverse) {
        std::vector<uint8_t> b;
        recs.insert(recs.begin(), SeriesRecord{uint8_t(reverse ? 0xFF : 0xF0), 0, 0});
        for (const SeriesRecord& r : recs) {
            b.push_back(r.type);
            for (uint32_t v : {r.first, r.second})
                for (int k = 3; k >= 0; --k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
        }
        write_file("series/UNITPREV.000", b);
        std::strcpy(pitlog_name, "UNITPREV.000");
        chk_series = 1;
    }
    // Which of [a, b] reached the destination: 'c' copied, '.' blank.
    std::string state(uint32_t a, uint32_t b) {
        std::string out;
        char last = 0;
        for (uint32_t s = a; s <= b; ++s) {
            const char c = copied(s) ? 'c' : blank(s) ? '.' : '?';
            if (c != last) out += c;
            last = c;
        }
        return out;
    }
};

TEST_F(Session, NewSeriesRecordsTheLeadingZoneAndWritesTheLog) {
    make_machine({});
    std::strcpy(log_file, "copy.log");
    run_session(1000, 19999, false, 2);
    EXPECT_TRUE(copied(1000));
    EXPECT_TRUE(copied(19999));
    EXPECT_TRUE(blank(999));
    const auto r = records("series/UNITSRC1.000");
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(r[0], (SeriesRecord{0xF0, 0, 0}));
    EXPECT_EQ(r[1], (SeriesRecord{0xC0, 0, 999}));
    EXPECT_EQ(r.size(), 2u);  // no trailing zone, and no rest left over
    EXPECT_EQ(read_text("startup.cfg").substr(0, 17), "1\r\nUNITSRC1.000\r\n");

    const std::string log = read_text("copy.log");
    EXPECT_EQ(log.substr(0, 15), "Percent: 100%\r\n");
    EXPECT_NE(log.find("Time when starts: "), std::string::npos);
    EXPECT_NE(log.find(" Source disk                   \r\n"), std::string::npos);
    EXPECT_NE(log.find(" Model:     UNIT SOURCE\r\n"), std::string::npos);
    EXPECT_NE(log.find(" Starting sector: 1000\r\n Ending sector (19999): 19999\r\n"), std::string::npos);
    // Settings and drives are back to their defaults.
    EXPECT_EQ(base0, 0);
    EXPECT_EQ(retries, 1u);
    EXPECT_EQ(CopyOneWaitTime, 10u);
    EXPECT_EQ(std::string(log_file), "none");
    EXPECT_EQ(exit_bit, 0);
}

struct Ended {
    int status;
};

TEST_F(Session, SwitchOffCountdownEndsTheMachineAfterTheSummary) {
    make_machine({});
    std::strcpy(log_file, "copy.log");
    after_turn_off_bit = 1;
    current_port = 0x3F8;
    set_exit_hook([](int status) { throw Ended{status}; });
    CopyOneWaitTime = 10;
    CopyBlockWaitTime = 2;
    ReadyWaitTime = 60;
    current_sector = 0;
    size = 999;
    new_session = 0;
    settle_dst = false;
    const uint64_t before = machine_us();
    int status = -1;
    try {
        clone();
    } catch (const Ended& e) {
        status = e.status;
    }
    set_exit_hook(nullptr);
    EXPECT_EQ(status, 0);
    EXPECT_GE(machine_us() - before, 11000000u);  // ten seconds counted, one more waited
    const std::string log = read_text("copy.log");
    EXPECT_EQ(log.substr(0, 15), "Percent: 100%\r\n");
    EXPECT_EQ(log.substr(log.size() - 25), "\r\nComputer was turned off");
    EXPECT_TRUE(copied(999));
    after_turn_off_bit = 0;
}

TEST_F(Session, KeyWaitingAtTheCountdownKeepsTheMachineOn) {
    make_machine({});
    after_turn_off_bit = 1;
    current_port = 0x3F8;
    run_session(0, 999, false, 0);  // the key is already waiting
    EXPECT_TRUE(keyboard().buffer.empty());
    EXPECT_TRUE(copied(999));
}

TEST_F(Session, RangeAcrossThe28BitLimitUses48BitCommands) {
    src_content = "synthetic:5";
    make_machine({.sectors = 0x10000200u, .defects = "0x10000005 unc\n"});
    run_session(0x0FFFFF00u, 0x100000FFu, false, 2);
    uint8_t want[512];
    for (uint32_t s : {0x0FFFFF00u, 0x0FFFFFFFu, 0x10000000u, 0x10000004u, 0x100000FFu}) {
        kavro::sim::synthetic_sector(5, s, want);
        EXPECT_EQ(std::memcmp(dst_sector(s).data(), want, 512), 0) << std::hex << s;
    }
    EXPECT_TRUE(blank(0x10000005u));
    EXPECT_TRUE(blank(0x10000100u));
    const auto r = records("series/UNITSRC1.000");
    ASSERT_GE(r.size(), 4u);
    EXPECT_EQ(r[1], (SeriesRecord{0xC0, 0, 0x0FFFFEFFu}));
    EXPECT_EQ(r[2], (SeriesRecord{0x40, 0x10000005u, 0}));
    EXPECT_EQ(r.back(), (SeriesRecord{0xC0, 0x10000100u, 0x100001FFu}));
}

TEST_F(Session, ReverseNewSeriesEndsWithTheTrailingZone) {
    make_machine({});
    run_session(1000, 19999, true, 2);
    EXPECT_TRUE(copied(1000));
    EXPECT_TRUE(copied(19999));
    EXPECT_TRUE(blank(999));
    const auto r = records("series/UNITSRC1.000");
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(r.front(), (SeriesRecord{0xFF, 0, 0}));
    EXPECT_EQ(r.back(), (SeriesRecord{0xC0, 999, 0}));
    EXPECT_EQ(r.size(), 2u);
}

TEST_F(Session, OneSectorRangeEndsAtOneHundredPercent) {
    make_machine({});
    run_session(500, 500, false, 0);
    EXPECT_TRUE(copied(500));
    EXPECT_TRUE(blank(501));
    EXPECT_EQ(read_text("startup.cfg").substr(0, 17), "0\r\nNOTHING_.000\r\n");  // a first session makes it
}

// A copy without a series file forgets no series: startup.cfg still names
// the current one, byte for byte.
TEST_F(Session, CopyWithoutASeriesFileKeepsTheCurrentSeries) {
    make_machine({});
    const std::string before = "1\r\nUNITPREV.003\r\nidentify_ready_seconds 5\r\n"
                               "engine_ready_seconds 30\r\nread_SMART 0\r\n";
    write_file("startup.cfg", std::vector<uint8_t>(before.begin(), before.end()));
    run_session(0, 999, false, 0);
    EXPECT_TRUE(copied(999));
    EXPECT_EQ(read_text("startup.cfg"), before);
}

TEST_F(Session, ContinuedSeriesSplitsZonesAtTheNewRange) {
    struct Case {
        const char* name;
        SeriesRecord zone;       // as the previous series wrote it
        bool prev_reverse;
        uint32_t first, last;    // the new range (lower, upper)
        bool reverse;
        std::vector<SeriesRecord> written;  // after the header
        uint32_t copy_from, copy_to;        // what reached the destination
    } cases[] = {
        {"start inside the zone", {0xC0, 5000, 5999}, false, 5500, 10000, false,
         {{0xC0, 5000, 5499}}, 5500, 5999},
        {"end inside the zone", {0xC0, 5000, 5999}, false, 0, 5500, false,
         {{0xC0, 5501, 5999}}, 5000, 5500},
        {"one sector left over", {0xC0, 5000, 5999}, false, 0, 5998, false,
         {{0xC0, 5999, 5999}}, 5000, 5998},
        // The range's first and last sectors are copied like the rest of it.
        {"zone ends on the start", {0xC0, 4000, 5500}, false, 5500, 10000, false,
         {{0xC0, 4000, 5499}}, 5500, 5500},
        {"one-sector zone on the first sector", {0xC0, 5500, 5500}, false, 5500, 10000, false,
         {}, 5500, 5500},
        {"one-sector zone on the last sector", {0xC0, 10000, 10000}, false, 5500, 10000, false,
         {}, 10000, 10000},
        {"one-sector zone on the first sector in reverse", {0xC0, 10000, 10000}, false, 5500, 10000,
         true, {}, 10000, 10000},
        {"one-sector zone on the last sector in reverse", {0xC0, 5500, 5500}, false, 5500, 10000,
         true, {}, 5500, 5500},
        {"reverse zone beginning on the start", {0xC0, 12000, 10000}, true, 5500, 10000, true,
         {{0xC0, 12000, 10001}}, 10000, 10000},
        {"reverse series read for a forward one", {0xC0, 5999, 5000}, true, 5500, 10000, false,
         {{0xC0, 5000, 5499}}, 5500, 5999},
        {"forward series read for a reverse one", {0xC0, 5000, 5999}, false, 5500, 10000, true,
         {{0xC0, 5499, 5000}}, 5500, 5999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        make_machine({});
        previous_series({c.zone}, c.prev_reverse);
        run_session(c.first, c.last, c.reverse, 1);
        auto r = records("series/UNITPREV.001");
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(r.front().type, c.reverse ? 0xFF : 0xF0);
        r.erase(r.begin());
        EXPECT_EQ(r, c.written);
        if (c.copy_from <= c.copy_to) {
            EXPECT_EQ(state(4000, 10001),
                      std::string(c.copy_from > 4000 ? ".c." : "c."));
            EXPECT_TRUE(copied(c.copy_from));
            EXPECT_TRUE(copied(c.copy_to));
            EXPECT_TRUE(blank(c.copy_from - 1));
            EXPECT_TRUE(blank(c.copy_to + 1));
        } else {
            EXPECT_EQ(state(0, 19999), ".");
        }
        EXPECT_EQ(read_text("startup.cfg").substr(0, 17), "1\r\nUNITPREV.001\r\n");
    }
}

TEST_F(Session, ContinuedSeriesBecomesCurrentOnlyOnceItIsWhole) {
    make_machine({});
    previous_series({{0xC0, 8000, 8099}}, false);
    write_startup_cfg(1, "UNITPREV.000", IDWaitTime, PowerWaitTime, ReadSMART_bit);
    crash_at_lba = 8050;
    bool crashed = false;
    try {
        run_session(0, 19999, false, 1);
    } catch (const Crash&) {
        crashed = true;
    }
    ASSERT_TRUE(crashed);
    EXPECT_EQ(read_text("startup.cfg").substr(0, 17), "1\r\nUNITPREV.000\r\n");
    already_copy = 0;
    keyboard().buffer.clear();
}

TEST_F(Session, ContinuedSeriesMapShowsTheGivenUpPartAsJumped) {
    make_machine({});
    previous_series({{0xC0, 5000, 5999}}, false);
    run_session(5500, 10000, false, 1);
    ASSERT_EQ(part, 0);  // reset after the session; the geometry was 7 sectors a cell
    auto cell = [](uint32_t s) {
        const uint32_t k = s / 7;
        return std::pair<int, int>{int(k % 80 + 1), int(k / 80 + 6)};
    };
    const auto [jx, jy] = cell(5250);
    EXPECT_EQ(scan_table[jx * 51 + jy], 1);
    const auto [cx, cy] = cell(5700);
    EXPECT_EQ(scan_table[cx * 51 + cy], 2);
    const auto [ox, oy] = cell(100);
    EXPECT_EQ(scan_table[ox * 51 + oy], 2);  // copied by the last series
}

TEST_F(Session, ContinuedSeriesReadsRecordedDefectsAgainWhenAsked) {
    make_machine({.defects = "7000 unc\n"});
    previous_series({{0x40, 500, 0}, {0x40, 6000, 0}, {0x40, 7000, 0}}, false);
    pitlog_ignore_bit = 0;
    run_session(1000, 19999, false, 1);
    EXPECT_TRUE(copied(6000));  // readable now
    EXPECT_TRUE(blank(7000));
    EXPECT_TRUE(blank(500));    // outside the range: carried over unread
    auto r = records("series/UNITPREV.001");
    r.erase(r.begin());
    const std::vector<SeriesRecord> want = {{0x40, 500, 500}, {0x40, 7000, 0}};
    EXPECT_EQ(r, want);
}

TEST_F(Session, EscWhileReadingDefectsAgainCarriesTheRestOver) {
    make_machine({});
    previous_series({{0x40, 6000, 0}, {0x40, 7000, 0}, {0xC0, 7500, 7599}, {0x40, 8000, 0}}, false);
    pitlog_ignore_bit = 0;
    esc_at_lba = 7000;
    run_session(0, 19999, false, 1);
    EXPECT_TRUE(copied(6000));
    EXPECT_TRUE(blank(7000));
    EXPECT_TRUE(blank(7500));
    EXPECT_TRUE(blank(8000));
    auto r = records("series/UNITPREV.001");
    r.erase(r.begin());
    const std::vector<SeriesRecord> want = {
        {0x40, 7000, 7000}, {0xC0, 7500, 7599}, {0x40, 8000, 8000}};
    EXPECT_EQ(r, want);
}

TEST_F(Session, ContinuedSeriesCarriesDefectsOverUnread) {
    make_machine({});
    previous_series({{0x40, 6000, 0}, {0xC0, 8000, 8099}}, false);
    run_session(0, 19999, false, 1);
    EXPECT_TRUE(blank(6000));
    EXPECT_EQ(state(7990, 8110), ".c.");
    auto r = records("series/UNITPREV.001");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1], (SeriesRecord{0x40, 6000, 6000}));
}

// A crash while the previous series wrote its last record leaves it cut
// short: only that record is lost, the zones before it are still copied.
TEST_F(Session, PreviousSeriesCutShortKeepsItsWholeRecords) {
    for (bool reverse : {false, true}) {
        SCOPED_TRACE(reverse ? "read backward" : "read forward");
        TearDown();
        SetUp();
        make_machine({});
        previous_series({{0xC0, 0, 7999}, {0x40, 8000, 0}, {0xC0, 8001, 19999}}, false);
        {
            std::vector<uint8_t> b;
            for (const auto& r : records("series/UNITPREV.000")) {
                b.push_back(r.type);
                for (uint32_t v : {r.first, r.second})
                    for (int k = 3; k >= 0; --k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
            }
            for (uint8_t c : {0x10, 0x00, 0x00, 0x4E}) b.push_back(c);  // a defect record cut short
            write_file("series/UNITPREV.000", b);
        }
        run_session(0, 19999, reverse, 1);
        EXPECT_TRUE(copied(0));
        EXPECT_TRUE(copied(7999));
        EXPECT_TRUE(blank(8000));
        EXPECT_TRUE(copied(8001));
        EXPECT_TRUE(copied(19999));
        auto r = records("series/UNITPREV.001");
        ASSERT_FALSE(r.empty());
        r.erase(r.begin());
        EXPECT_EQ(r, (std::vector<SeriesRecord>{{0x40, 8000, 8000}}));
    }
}

// A previous series of a larger disk: what lies past this disk's last sector
// is said in the log and left out of the new series, which otherwise would
// carry it on for ever.
TEST_F(Session, RecordsPastTheDisksEndAreDroppedAndSaidInTheLog) {
    for (bool reverse : {false, true}) {
        SCOPED_TRACE(reverse ? "reverse" : "forward");
        TearDown();
        SetUp();
        make_machine({});
        // The last zone is damaged: it runs backwards from past the disk,
        // which ends what the file says.
        previous_series({{0xC0, 5000, 5099}, {0x40, 19995, 0}, {0xC0, 19996, 30000}, {0x40, 35000, 0},
                         {0xC0, 40000, 7000}},
                        false);
        std::strcpy(log_file, "copy.log");
        run_session(0, 19999, reverse, 1);
        EXPECT_EQ(state(4990, 5110), ".c.");
        EXPECT_EQ(state(19990, 19999), ".c");  // the zone's part on the disk is copied
        EXPECT_TRUE(copied(19996));
        auto r = records("series/UNITPREV.001");
        ASSERT_FALSE(r.empty());
        r.erase(r.begin());
        EXPECT_EQ(r, (std::vector<SeriesRecord>{{0x40, 19995, 19995}}));
        const std::string log = read_text("copy.log");
        EXPECT_NE(log.find("20000-30000  Past the disk's last sector: not carried over\r\n"), std::string::npos)
            << log;
        EXPECT_NE(log.find("\n35000  Past the disk's last sector: not carried over\r\n"), std::string::npos)
            << log;
        EXPECT_NE(log.find("series/UNITPREV.000: record at byte 45 is a zone whose ends are exchanged; the records "
                           "before it stand\r\n"),
                  std::string::npos)
            << log;
    }
}

// A previous series whose record a power cut tore (the zone's ends
// exchanged, a type 00h): its continuation copies everything past the last
// record that stands, instead of carrying the damage over uncopied for ever.
TEST_F(Session, AContinuationCopiesWhatFollowsATornRecord) {
    struct Case {
        const char* name;
        std::vector<SeriesRecord> previous;
        bool previous_reverse, reverse;
        const char* copied;  // state of 2990-3010
        const char* log;
    } cases[] = {
        {"an exchanged zone, forward", {{0x40, 3000, 0}, {0xC0, 14620, 0}}, false, false, ".c",
         "series/UNITPREV.000: record at byte 18 is a zone whose ends are exchanged; 3001-19999 taken as not "
         "copied\r\n"},
        {"type 00h, forward series read in reverse", {{0x40, 3000, 0}, {0x00, 0, 0}}, false, true, ".c",
         "series/UNITPREV.000: record at byte 18 is type 00h; 3001-19999 taken as not copied\r\n"},
        {"type 00h in a reverse series", {{0x40, 3000, 0}, {0x00, 5, 0}}, true, false, "c.",
         "series/UNITPREV.000: record at byte 18 is type 00h; 0-2999 taken as not copied\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        make_machine({});
        previous_series(c.previous, c.previous_reverse);
        std::strcpy(log_file, "copy.log");
        run_session(0, 19999, c.reverse, 1);
        EXPECT_EQ(state(2990, 3010), c.copied);
        EXPECT_EQ(state(c.previous_reverse ? 0 : 3001, c.previous_reverse ? 2999 : 19999), "c");
        const std::string log = read_text("copy.log");
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
}

// On a disk of more than 2^31 sectors the walk brings the map to a record
// far from the last one: the distance does not fit 32 signed bits.
TEST_F(Session, ContinuedWalkOnADiskOverOneTebibyteMovesTheMapToItsRecords) {
    src_content = "synthetic:3";
    constexpr uint32_t kSectors = 0xF0000000u, kDefect = 0xE0000000u;
    constexpr uint32_t kZoneFirst = 0xE8000000u, kZoneLast = 0xE9FFFFFFu;
    make_machine({.sectors = kSectors, .defects = ""});
    previous_series({{0x40, kDefect, 0}, {0xC0, kZoneFirst, kZoneLast}}, false);
    // The zone lies past the new range: the walk draws its cells as jumped.
    run_session(0, kZoneFirst - 1, false, 1);
    const uint32_t cell_sectors = (kSectors + 3199) / 3200;
    const uint32_t cell = kZoneLast / cell_sectors;  // every cell before it drawn
    EXPECT_EQ(cur_x, cell % 80 + 1);
    EXPECT_EQ(cur_y, cell / 80 + 6);
    auto r = records("series/UNITPREV.001");
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1], (SeriesRecord{0x40, kDefect, kDefect}));
    EXPECT_EQ(r[2], (SeriesRecord{0xC0, kZoneFirst, kZoneLast}));
}

TEST_F(Session, PreviousSeriesWithoutRecordsMakesANewSeries) {
    make_machine({});
    previous_series({}, false);
    run_session(0, 19999, false, 1);
    EXPECT_TRUE(copied(0));
    EXPECT_TRUE(copied(19999));
    auto r = records("series/UNITPREV.001");
    ASSERT_GE(r.size(), 1u);
    EXPECT_EQ(r[0].type, 0xF0);
}

// The machine stopped dead after any one write the series file takes: the
// file as it then stands lists every sector that is not on the destination.
struct StopAfterWrite {
    int at = 0;     // the write to stop after, counted from 1
    int seen = 0;
};
StopAfterWrite stop_after;
void count_series_write(const char*) {
    if (++stop_after.seen == stop_after.at) throw Crash{};
}

TEST_F(Session, StoppedAfterAnyWriteOfTheSeriesFileLeavesNothingUnlisted) {
    struct Case {
        const char* name;
        uint32_t first, last;
        bool reverse;
        // The destination holds its writes in a write cache, lost at the
        // stop as at a power cut: only what a flush wrote out is there.
        bool cached = false;
    } cases[] = {
        {"forward over the middle of the disk", 500, 2999, false},
        {"reverse over the middle of the disk", 500, 3500, true},
        {"forward to the disk's end", 300, 3999, false},
        {"forward, the write cache lost", 500, 2999, false, true},
        {"reverse, the write cache lost", 500, 3500, true, true},
        {"forward to the disk's end, the write cache lost", 300, 3999, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool finished = false;
        for (int at = 1; at < 400 && !finished; ++at) {
            SCOPED_TRACE(at);
            TearDown();
            SetUp();
            // Write faults inside the zones the re-reads take back, and outside.
            dst_defects = "950 wfail\n960 wfail\n1150 wfail\n1190 wfail\n2500 wfail\n";
            if (c.cached) dst_extra = "write_cache = true\ncache_sectors = 100000\n";
            make_machine({.sectors = 4000, .defects = "1000 unc\n1100 unc\n2000 unc\n"});
            jump1 = 200;
            stop_after = StopAfterWrite{at, 0};
            series_write_hook = count_series_write;
            bool stopped = false;
            try {
                run_session(c.first, c.last, c.reverse, 2);
            } catch (const Crash&) {
                stopped = true;
            }
            series_write_hook = nullptr;
            already_copy = 0;
            keyboard().buffer.clear();
            finished = !stopped;
            // Finished or not: the end of a session claims what it copied.
            if (c.cached) kavro::sim::power_cut(*sim_machine);

            // What the destination holds at this moment, once a write in
            // flight has landed.
            machine->wait_us(200000);
            machine->in8(0x177);
            settle_dst = false;
            const auto r = records("series/UNITSRC1.000");
            ASSERT_FALSE(r.empty());
            // A header alone claims nothing: a continuation of it copies
            // the whole range as a new series.
            if (r.size() == 1) continue;
            uint32_t first_lost = 0;
            EXPECT_EQ(false_claims("series/UNITSRC1.000", 4000, first_lost), 0u)
                << "first unlisted sector not copied: " << first_lost;
            if (finished) {
                // The whole file keeps the series' order.
                for (size_t i = 2; i < r.size(); ++i) {
                    const uint32_t prev = r[i - 1].type == 0xC0 ? r[i - 1].second : r[i - 1].first;
                    if (c.reverse) {
                        EXPECT_LE(r[i].first, prev) << r[i];
                    } else {
                        EXPECT_GE(r[i].first, prev) << r[i];
                    }
                }
            }
            if (HasFailure()) return;
        }
        EXPECT_TRUE(finished) << "the session took more writes than tried";
    }
}

// A continuation over a destination whose write cache a power cut empties,
// cut after any write of its file and at its end: the series startup.cfg
// names (the previous one until the continuation is whole) claims nothing
// the destination lacks.
TEST_F(Session, ContinuationCutAnywhereLeavesTheNamedSeriesTrue) {
    bool finished = false;
    // Every one of the first writes, then a sample of the hundred or so
    // after them, then the whole continuation.
    for (int at = 1; at < 400 && !finished; at += at < 8 ? 1 : 13) {
        SCOPED_TRACE(at);
        TearDown();
        SetUp();
        dst_extra = "write_cache = true\ncache_sectors = 100000\n";
        make_machine({.sectors = 4000, .defects = "1000 unc\n1100 unc\n3000 unc\n"});
        jump1 = 200;
        run_session(0, 2499, false, 2);  // the first series leaves the rest as a zone
        ASSERT_EQ(records("series/UNITSRC1.000").back(), (SeriesRecord{0xC0, 2500, 3999}));
        base0 = 0x1F0;  // the session deselected both disks
        device0 = 0xE0;
        base1 = 0x170;
        device1 = 0xE0;
        jump1 = 200;
        std::strcpy(pitlog_name, "UNITSRC1.000");
        chk_series = 1;
        stop_after = StopAfterWrite{at, 0};
        series_write_hook = count_series_write;
        bool stopped = false;
        try {
            run_session(0, 3999, false, 1);
        } catch (const Crash&) {
            stopped = true;
        }
        series_write_hook = nullptr;
        already_copy = 0;
        keyboard().buffer.clear();
        finished = !stopped;
        kavro::sim::power_cut(*sim_machine);
        const std::string named = read_text("startup.cfg").substr(3, 12);
        EXPECT_EQ(named, finished ? "UNITSRC1.001" : "UNITSRC1.000");
        uint32_t first_lost = 0;
        EXPECT_EQ(false_claims("series/" + named, 4000, first_lost), 0u) << named << " " << first_lost;
        if (HasFailure()) return;
    }
    EXPECT_TRUE(finished) << "the continuation took more writes than tried";
}

TEST(MapGeometry, CellSizeFromTheDiskSize) {
    default_size = 3199999;
    map_geometry();
    EXPECT_EQ(part, 1000);
    default_size = 3200000;
    map_geometry();
    EXPECT_EQ(part, 1001);
    part = 0;
}

TEST(MapGeometry, PreDrawnRangeLeavesTheCellsBeforeItNotCopied) {
    textattr(0x1F);
    clrscr();
    default_size = 3199999;
    map_geometry();
    new_session = 0;
    reverse_bit = 0;
    begin_sector = 1000000;
    end_sector = 3199999;
    predraw_map();
    EXPECT_EQ(cur_x, 41);  // cell 1000: row 6 + 12, column 41
    EXPECT_EQ(cur_y, 18);
    int before = 0;
    for (int k = 0; k < 1000; ++k) {
        const Cell& c = screen().cells[5 + k / 80][k % 80];
        before += c.ch == 0xB0 && c.attr == 0x19;
    }
    EXPECT_EQ(before, 1000);
    EXPECT_EQ(screen().cells[17][40].attr, 0x12);

    // In reverse the copy starts on the range's last cell; the cells after
    // the range are not copied.
    clrscr();
    reverse_bit = 1;
    begin_sector = 1999999;
    end_sector = 0;
    predraw_map();
    EXPECT_EQ(cur_x, 80);  // cell 1999
    EXPECT_EQ(cur_y, 30);
    EXPECT_EQ(screen().cells[29][79].attr, 0x12);
    EXPECT_EQ(screen().cells[30][0].attr, 0x19);
    EXPECT_EQ(scan_table[80 * 51 + 45], 1);
    reverse_bit = 0;
    part = 0;
    std::memset(scan_table, 0, sizeof scan_table);
}

}  // namespace
}  // namespace kavro_test

namespace kavro_test {
namespace {

// Every state a series file took, one after each write.
std::vector<std::string> file_states;
void keep_series_state(const char* path) {
    std::string bytes;
    if (std::FILE* f = dos_fopen(path, "rb")) {
        char buf[4096];
        size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
        std::fclose(f);
    }
    file_states.push_back(bytes);
}

// What the readers take from a series file's bytes: sectors listed as not
// copied, and sectors listed as defects.
struct Listing {
    std::vector<bool> listed, defect;
};
Listing listing(const std::string& bytes, uint32_t sectors) {
    Listing out{std::vector<bool>(sectors, false), std::vector<bool>(sectors, false)};
    {
        std::FILE* f = dos_fopen("series/TORN.000", "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    std::FILE* f = dos_fopen("series/TORN.000", "rb");
    SeriesScan scan;
    // A file that is no series (nothing, or a header cut short), or one with
    // only its header, claims nothing: a continuation takes it as no series.
    if (!scan_series(f, scan) || (scan.records == 0 && scan.bad_offset < 0)) {
        if (f) std::fclose(f);
        out.listed.assign(sectors, true);
        return out;
    }
    auto mark = [&](uint64_t lo, uint64_t hi, bool defect) {
        for (uint64_t s = lo; s <= hi && s < sectors; ++s) (defect ? out.defect : out.listed)[s] = true;
    };
    {
        std::fseek(f, static_cast<long>(scan.bytes), SEEK_SET);
        for (uint64_t i = 0; i < scan.records; ++i) {
            const int type = std::fgetc(f);
            uint64_t a = 0, b = 0;
            read_record_numbers(f, scan.header, a, b);
            normalise_record(scan.header, static_cast<int16_t>(type), a, b);
            mark(a, b, type != kRecordJumped);
        }
        std::fclose(f);
    }
    uint64_t lo = 0, hi = 0;
    if (series_cut_zone(scan, sectors - 1, lo, hi)) mark(lo, hi, false);
    return out;
}

}  // namespace

// A power cut may keep one disk sector of a write and lose the other: new
// bytes before a 512-byte boundary and old after it, or the other way round
// (an append's lost part reads as zeros). No such state of the file may
// claim a sector copied that neither the state before the write nor the one
// after it claimed, nor list a defect neither listed.
TEST_F(Session, ARecordTornAcrossADiskSectorClaimsNothingMore) {
    struct Case {
        const char* name;
        uint32_t first, last;
        bool reverse;
        uint8_t mode;
    } cases[] = {
        {"new series forward", 0, 3999, false, 2},
        {"new series reverse over part of the disk", 200, 3800, true, 2},
        {"continued series forward", 0, 3999, false, 1},
        {"continued series reverse", 0, 3999, true, 1},
    };
    constexpr uint32_t kSectors = 4000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // Enough defects that records run across 512-byte sectors at every
        // place inside a record.
        std::string defects;
        for (uint32_t s = 90; s < 3900; s += 11) defects += std::to_string(s) + " unc\n";
        make_machine({.sectors = kSectors, .defects = defects});
        jump1 = 8;
        if (c.mode == 1) {
            // Zones to copy, and defects carried over as they stand.
            std::vector<SeriesRecord> prev;
            for (uint32_t s = 50; s + 60 < kSectors; s += 45) {
                prev.push_back({0xC0, s, s + 20});
                prev.push_back({0x40, s + 30, 0});
            }
            if (c.reverse) {
                for (SeriesRecord& z : prev)
                    if (z.type == 0xC0) std::swap(z.first, z.second);
                std::reverse(prev.begin(), prev.end());
            }
            previous_series(prev, c.reverse);
        }
        file_states.assign(1, std::string());
        series_write_hook = keep_series_state;
        run_session(c.first, c.last, c.reverse, c.mode);
        series_write_hook = nullptr;
        size_t largest = 0;
        for (const std::string& st : file_states) largest = std::max(largest, st.size());
        ASSERT_GT(largest, 600u) << "too few records to cross a disk sector";

        int torn = 0;
        for (size_t w = 1; w < file_states.size(); ++w) {
            const std::string& before = file_states[w - 1];
            const std::string& after = file_states[w];
            if (after.size() < before.size()) continue;  // a truncation: whole or not at all
            size_t lo = 0, hi = after.size();
            while (lo < before.size() && before[lo] == after[lo]) ++lo;
            while (hi > lo && hi <= before.size() && before[hi - 1] == after[hi - 1]) --hi;
            const Listing a = listing(before, kSectors), b = listing(after, kSectors);
            for (size_t cut = (lo / 512 + 1) * 512; cut < hi; cut += 512) {
                std::string old = before;
                if (old.size() < after.size()) old.resize(after.size(), '\0');
                const std::string states[] = {after.substr(0, cut) + old.substr(cut, before.size() > cut
                                                                                         ? before.size() - cut
                                                                                         : 0),
                                              old.substr(0, cut) + after.substr(cut)};
                for (const std::string& s : states) {
                    ++torn;
                    const Listing t = listing(s, kSectors);
                    for (uint32_t x = 0; x < kSectors; ++x) {
                        ASSERT_FALSE(!t.listed[x] && !t.defect[x] && (a.listed[x] || a.defect[x]) &&
                                     (b.listed[x] || b.defect[x]))
                            << "write " << w << " torn at byte " << cut << " claims sector " << x;
                        ASSERT_FALSE(t.defect[x] && !a.defect[x] && !b.defect[x])
                            << "write " << w << " torn at byte " << cut << " lists a defect at " << x;
                    }
                }
            }
        }
        EXPECT_GT(torn, 0) << "no write crossed a disk sector";
    }
}

// A continuation stopped after any write of its file leaves a file that,
// read alone (pitlog NAME, --mapfile), claims nothing the walk had not
// copied: its pending rest record covers the rest of the disk.
TEST_F(Session, AContinuationStoppedAnywhereClaimsNothingItDidNotWalk) {
    constexpr uint32_t kSectors = 4000;
    for (bool reverse : {false, true}) {
        SCOPED_TRACE(reverse ? "reverse" : "forward");
        // The continuation stopped after its write `at` (-1: never);
        // returns the writes it made.
        auto run = [&](int at) -> int {
            TearDown();
            SetUp();
            make_machine({.sectors = kSectors, .defects = "500 unc\n2500 unc\n2600-2602 unc\n3500 idnf\n"});
            jump1 = 100;
            // An earlier series copied the lower half but sector 500.
            {
                std::FILE* dst = std::fopen((dir + "/dst.img").c_str(), "r+b");
                if (dst == nullptr) return -1;
                uint8_t b[512];
                for (uint32_t x = 0; x < 2000; ++x) {
                    if (x == 500) continue;
                    pattern(x, b);
                    std::fseek(dst, static_cast<long>(x) * 512, SEEK_SET);
                    std::fwrite(b, 1, sizeof b, dst);
                }
                std::fclose(dst);
            }
            previous_series({{0x40, 500, 0}, {0xC0, 2000, kSectors - 1}}, false);
            pitlog_ignore_bit = 0;
            stop_after = StopAfterWrite{at, 0};
            series_write_hook = count_series_write;
            try {
                run_session(0, kSectors - 1, reverse, 1);
            } catch (const Crash&) {
            }
            series_write_hook = nullptr;
            already_copy = 0;
            keyboard().buffer.clear();
            return stop_after.seen;
        };
        const int writes = run(-1);
        ASSERT_GT(writes, 4);
        for (int at = 1; at < writes; ++at) {
            SCOPED_TRACE(at);
            run(at);
            machine->wait_us(200000);
            machine->in8(0x177);
            settle_dst = false;
            const Listing l = listing(read_text("series/UNITPREV.001"), kSectors);
            uint32_t claimed = 0, first = 0;
            for (uint32_t x = 0; x < kSectors; ++x) {
                if (l.listed[x] || l.defect[x] || copied(x)) continue;
                if (claimed++ == 0) first = x;
            }
            EXPECT_EQ(claimed, 0u) << "first sector claimed and not copied: " << first;
            if (HasFailure()) return;
        }
    }
}

}  // namespace kavro_test
