// Whole sessions whose files the host does not take (a full disk, a
// read-only folder, a failing disk): the copy screen says so at once, and
// startup.cfg never names a series file that misses a record. And the log,
// which reaches the disk line by line.
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "copy/engine_fixture.h"
#include "platform/console.h"
#include "platform/hardware.h"
#include "sim/sim.h"

namespace kavro_test {
namespace {

using namespace kavro;

// Answers the session's last key wait with Enter, keeping what the copy
// screen showed at that moment.
class LastScreen final : public platform::Front {
public:
    void pump() override {}
    void wait_key() override {
        rows.clear();
        for (int r = 1; r <= kRows; ++r) rows.push_back(screen().row_text(r));
        keyboard().push(kKeyEnter);
    }
    std::vector<std::string> rows;
};

class HostFiles : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        std::strcpy(hdd1_sn, "UNITSRC1");
        std::strcpy(hdd1_name, "UNIT SOURCE");
        std::strcpy(hdd2_name, "UNIT DEST");
        install_front(&front);
    }
    void TearDown() override {
        clear_file_fault();
        install_front(nullptr);
        ext1 = 1;
        EngineTest::TearDown();
    }
    void run_session(uint8_t mode, uint64_t last = 19999) {
        CopyOneWaitTime = 10;
        CopyBlockWaitTime = 2;
        ReadyWaitTime = 60;
        current_sector = 0;
        size = last;
        reverse_bit = 0;
        new_session = mode;
        settle_dst = false;
        front.rows.clear();
        clone();
    }
    // The fault messages of the copy screen as the session ended it.
    std::string said() const {
        if (front.rows.size() < 4) return "(no screen)";
        return front.rows[1] + "|" + front.rows[3].substr(0, 74);
    }
    std::string startup() const { return read_text("startup.cfg").substr(0, 17); }
    LastScreen front;
};

constexpr const char* kFull = "Cannot write series/UNITSRC1.000: No space left on device";

TEST_F(HostFiles, NewSeriesFileThatMissesARecordIsNoLongerNamed) {
    make_machine({.defects = "3000 unc\n9000 unc\n"});
    FileFault fault;
    fault.name = "series/UNITSRC1.000";
    fault.writes_ok = 1;  // the header
    set_file_fault(fault);
    run_session(2);
    EXPECT_NE(said().find(kFull), std::string::npos) << said();
    EXPECT_EQ(startup(), "0\r\nNOTHING_.000\r\n");
    EXPECT_TRUE(copied(19999));  // the copy itself goes on
}

// Said while the copy still runs, and startup.cfg already names nothing:
// a machine that stops right after leaves no false claim behind.
TEST_F(HostFiles, RefusedSeriesRecordIsSaidWhileTheCopyRuns) {
    make_machine({.defects = "3000 unc\n"});
    FileFault fault;
    fault.name = "series/UNITSRC1.000";
    fault.writes_ok = 1;
    set_file_fault(fault);
    crash_at_lba = 6144;  // a block's first sector, well after the defect
    bool crashed = false;
    try {
        run_session(2);
    } catch (const Crash&) {
        crashed = true;
    }
    ASSERT_TRUE(crashed);
    EXPECT_NE(screen().row_text(2).find(kFull), std::string::npos) << screen().row_text(2);
    EXPECT_EQ(startup(), "0\r\nNOTHING_.000\r\n");
    already_copy = 0;
}

TEST_F(HostFiles, SeriesFileThatCannotBeCreatedIsNeverNamed) {
    make_machine({});
    write_startup_cfg(1, "UNITSRC1.000", 200, 1000, 1);  // an earlier series of this disk
    FileFault fault;
    fault.name = "series/";
    fault.at_open = true;
    fault.error = EROFS;
    set_file_fault(fault);
    run_session(2);
    EXPECT_NE(said().find("Cannot write series/UNITSRC1.000: Read-only file system"), std::string::npos)
        << said();
    EXPECT_EQ(startup(), "0\r\nNOTHING_.000\r\n");
    EXPECT_TRUE(copied(19999));
}

// The disk is full for startup.cfg too: it cannot stop naming the file, so
// the file is emptied and claims nothing copied.
TEST_F(HostFiles, SeriesFileIsEmptiedWhenStartupCfgCannotForgetIt) {
    make_machine({.defects = "3000 unc\n"});
    FileFault fault;
    fault.writes_ok = 2;  // the series header, then startup.cfg
    set_file_fault(fault);
    run_session(2);
    EXPECT_NE(said().find(kFull), std::string::npos) << said();
    EXPECT_NE(said().find("Cannot write startup.cfg: No space left on device"), std::string::npos) << said();
    EXPECT_EQ(startup(), "1\r\nUNITSRC1.000\r\n");
    EXPECT_EQ(read_text("series/UNITSRC1.000"), "");
}

// startup.cfg refused first, then the series file, then startup.cfg again
// as the session stops naming the file: each file keeps its own line.
TEST_F(HostFiles, EachRefusedFileKeepsItsLine) {
    make_machine({.defects = "3000 unc\n"});
    FileFault fault;
    fault.writes_ok = 1;  // the series header only
    set_file_fault(fault);
    run_session(2);
    EXPECT_NE(said().find("Cannot write startup.cfg: No space left on device"), std::string::npos) << said();
    EXPECT_NE(said().find(kFull), std::string::npos) << said();
}

TEST_F(HostFiles, ContinuationThatMissesARecordLeavesThePreviousSeriesCurrent) {
    make_machine({.defects = "8050 unc\n"});
    std::vector<uint8_t> prev = {0xF0, 0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0x1F, 0x40, 0, 0, 0x1F, 0xA3};
    write_file("series/UNITPREV.000", prev);  // zone 8000-8099
    write_startup_cfg(1, "UNITPREV.000", 200, 1000, 1);
    std::strcpy(pitlog_name, "UNITPREV.000");
    chk_series = 1;
    FileFault fault;
    fault.name = "UNITPREV.001";
    fault.writes_ok = 1;
    set_file_fault(fault);
    run_session(1);
    EXPECT_NE(said().find("Cannot write series/UNITPREV.001: No space left on device"), std::string::npos)
        << said();
    EXPECT_EQ(startup(), "1\r\nUNITPREV.000\r\n");
    EXPECT_TRUE(copied(8000));
}

TEST_F(HostFiles, LogStartupCfgAndConfigurationThatAreRefusedAreSaid) {
    struct Case {
        const char* name;
        const char* file;  // what the fault names
        bool at_open;
        int error;
        const char* text;
    };
    const Case cases[] = {
        {"log on a full disk", "copy.log", false, ENOSPC, "Cannot write copy.log: No space left on device"},
        {"log in a read-only folder", "copy.log", true, EROFS, "Cannot write copy.log: Read-only file system"},
        {"log on a failing disk", "copy.log", false, EIO, "Cannot write copy.log: Input/output error"},
        {"startup.cfg", "startup", true, EROFS, "Cannot write startup.cfg: Read-only file system"},
        {"configuration", "UNITCFG.cfg", true, EROFS,
         "Cannot write configs/UNITCFG.cfg: Read-only file system"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        std::filesystem::create_directory(dir + "/configs");
        make_machine({.defects = "3000 unc\n"});
        std::strcpy(log_file, "copy.log");
        std::strcpy(config_file, "UNITCFG.cfg");
        ext1 = 3;
        FileFault fault;
        fault.name = c.file;
        fault.at_open = c.at_open;
        fault.writes_ok = c.at_open ? ~0u : 0;
        fault.error = c.error;
        set_file_fault(fault);
        run_session(0);
        EXPECT_NE(said().find(c.text), std::string::npos) << said();
        EXPECT_TRUE(copied(19999));
    }
}

// A flush that fails ends the claims: the series file stays where the last
// good flush left it, the screen and the log say why, and the copy ends.
TEST_F(HostFiles, FailedFlushEndsTheClaims) {
    struct Case {
        const char* name;
        Disk dst;
        const char* defects;  // the destination's
        bool ext;             // 48-bit commands
        uint64_t syncs_ok;    // image syncs that go through before the rest fail (~0: all)
        const char* reason;
    } cases[] = {
        {"flush ends with ERR", Disk::ata, "5000 flushfail\n", false, ~0ull, "FLUSH CACHE: error 04h"},
        {"48-bit flush ends with ERR", Disk::ata, "5000 flushfail\n", true, ~0ull,
         "FLUSH CACHE EXT: error 04h"},
        {"flush hangs", Disk::ata, "5000 flushhang\n", false, ~0ull, "FLUSH CACHE: no answer"},
        {"the image's sync fails", Disk::ata, "", false, 1, "FLUSH CACHE: error 04h"},
        {"BIOS disk", Disk::bios, "5000 flushfail\n", false, ~0ull, "Input/output error"},
        {"BIOS disk's image sync fails", Disk::bios, "", false, 1, "Input/output error"},
    };
    for (uint8_t overlap : {0, 1}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + std::string(overlap ? ", overlapped" : ""));
            TearDown();
            SetUp();
            overlap_copy = overlap;
            dst_defects = c.defects;
            if (c.dst == Disk::ata) dst_extra = "write_cache = true\ncache_sectors = 100000\n";
            // The defect at 3000 is claimed after a good flush; the one at 9000
            // would claim what came after, and its flush fails.
            make_machine({.sectors = 20000, .defects = "3000 unc\n9000 unc\n", .src = Disk::ata, .dst = c.dst});
            std::strcpy(log_file, "copy.log");
            if (c.syncs_ok != ~0ull) kavro::sim::set_image_fault({"dst.img", true, true, c.syncs_ok, 0, EIO});
            lba48 = c.ext ? 1 : 0;
            run_session(2);
            kavro::sim::clear_image_fault();
            const std::string text = std::string(" Cannot make the destination's data durable: ") + c.reason + " ";
            EXPECT_NE(said().find(text), std::string::npos) << said();
            EXPECT_NE(read_text("copy.log").find(text), std::string::npos);
            // The copy ended there, and the series file, still current, claims
            // only what the last good flush made durable.
            EXPECT_FALSE(copied(19999));
            EXPECT_EQ(startup(), "1\r\nUNITSRC1.000\r\n");
            kavro::sim::power_cut(*sim_machine);
            settle_dst = false;
            const auto r = records("series/UNITSRC1.000");
            // With the overlap the failing read of the block holding 3000 runs
            // beside the write before it, and the rest record, drawn by time,
            // may come first and take the one image sync that goes through.
            if (overlap == 0 || c.syncs_ok == ~0ull) {
                ASSERT_EQ(r.size(), 3u);
                EXPECT_EQ(r[1], (SeriesRecord{0x40, 3000, 0}));
                EXPECT_EQ(r[2], (SeriesRecord{0xC0, 3001, 19999}));
            } else {
                ASSERT_GE(r.size(), 2u);
                EXPECT_EQ(r.back().type, 0xC0);
                EXPECT_LE(r.back().first, 3001u);
                EXPECT_EQ(r.back().second, 19999u);
            }
            uint32_t first = 0;
            EXPECT_EQ(false_claims("series/UNITSRC1.000", 20000, first), 0u) << first;
        }
    }
}

// A destination that refuses every write (one not named writable refuses
// FLUSH CACHE too) is asked for no flush: the copy goes to its end, every
// sector listed as not copied.
TEST_F(HostFiles, RefusedWritesAskForNoFlush) {
    dst_extra = "writable = false\n";
    make_machine({.sectors = 2000, .defects = "300 unc\n", .src = Disk::ata, .dst = Disk::ata});
    run_session(2, 1999);
    EXPECT_EQ(said().find("durable"), std::string::npos) << said();
    EXPECT_NE(front.rows[2].find("Errors: 1, Jumped: 1999"), std::string::npos) << front.rows[2];
}

// Each log line is in the file as soon as it is written: a machine that
// stops dead in the middle of the copy keeps the lines logged before.
TEST_F(HostFiles, LogLinesReachTheFileAsTheyAreWritten) {
    make_machine({.defects = "1000 unc\n2000 idnf\n"});
    std::strcpy(log_file, "copy.log");
    crash_at_lba = 6144;  // a block's first sector
    bool crashed = false;
    try {
        run_session(0);
    } catch (const Crash&) {
        crashed = true;
    }
    ASSERT_TRUE(crashed);
    const std::string log = read_text("copy.log");
    EXPECT_EQ(log.substr(0, 51), std::string(49, ' ') + "\r\n");  // the summary's place
    EXPECT_NE(log.find(" Starting sector: 0\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("1000 UNC Uncorrect data error"), std::string::npos) << log;
    EXPECT_NE(log.find("2000 IDNF Can't found sector with current address  \r\n"), std::string::npos) << log;
    already_copy = 0;
}

}  // namespace
}  // namespace kavro_test
