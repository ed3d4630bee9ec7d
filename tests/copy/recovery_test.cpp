// The sector-by-sector recovery copy and the progress line.
#include <cstring>

#include "copy/engine_fixture.h"
#include "platform/console.h"
#include "platform/hardware.h"

namespace kavro_test {
namespace {

using namespace kavro;

using Recovery = EngineTest;

TEST_F(Recovery, ProgressLineShowsPositionEndErrorsAndJumps) {
    size = 1000;
    current_errors = 0;
    current_jumps = 0;
    cprint_info(0);
    EXPECT_EQ(text_at(2, 3, 54), "Current sector: 0 to 1000 ; Errors: 0, Jumped: 0      ");
    EXPECT_EQ(attr_at(2, 3), 0x1F);    // label
    EXPECT_EQ(attr_at(18, 3), 0x1A);   // the sector
    EXPECT_EQ(attr_at(23, 3), 0x1F);   // the range end, like the labels
    EXPECT_EQ(attr_at(38, 3), 0x1A);   // errors
    EXPECT_EQ(attr_at(50, 3), 0x1A);   // jumped
    EXPECT_EQ(screen().attr, 0x1A);
}

// After a block the line waits for the tick when only the sector moved
// (by as many digits), and leaves the cursor and colour as drawing it
// would; anything else on it is drawn at once.
TEST_F(Recovery, ProgressLineAfterABlockWaitsForTheTick) {
    auto line = [](const char* sector) {
        return std::string("Current sector: ") + sector + " to 123457 ; Errors: 0, Jumped: 0      ";
    };
    auto shown = [&](const char* sector) { return text_at(2, 3, static_cast<int>(line(sector).size())); };
    size = 123457;  // a range no line has shown yet: the first is drawn
    current_errors = 0;
    current_jumps = 0;
    cprint_info_paced(1000);
    EXPECT_EQ(shown("1000"), line("1000"));
    const int x = wherex(), y = wherey();
    gotoxy(1, 1);
    textattr(0x07);
    cprint_info_paced(1256);
    EXPECT_EQ(shown("1000"), line("1000"));
    EXPECT_EQ(wherex(), x);
    EXPECT_EQ(wherey(), y);
    EXPECT_EQ(screen().attr, 0x1A);
    gotoxy(10, 10);
    textattr(0x4F);
    progress_catch_up();
    EXPECT_EQ(shown("1256"), line("1256"));
    EXPECT_EQ(wherex(), 10);
    EXPECT_EQ(wherey(), 10);
    EXPECT_EQ(screen().attr, 0x4F);

    // A line drawn in full after a held one: the tick does not bring the
    // older one back.
    cprint_info_paced(1512);
    cprint_info(1600);
    progress_catch_up();
    EXPECT_EQ(shown("1600"), line("1600"));

    struct Case {
        const char* name;
        uint64_t sector;
        uint32_t errors;
        uint64_t jumps;
        const char* line;
    } cases[] = {
        {"an error", 2000, 1, 0, "Current sector: 2000 to 123457 ; Errors: 1, Jumped: 0      "},
        {"a jump", 2256, 1, 7, "Current sector: 2256 to 123457 ; Errors: 1, Jumped: 7      "},
        {"a digit more", 10000, 1, 7, "Current sector: 10000 to 123457 ; Errors: 1, Jumped: 7      "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        current_errors = c.errors;
        current_jumps = c.jumps;
        cprint_info_paced(c.sector);
        EXPECT_EQ(text_at(2, 3, static_cast<int>(std::strlen(c.line))), c.line);
    }
}

// A disk past sector FFFFFFFFh: the numbers in full, the line kept to
// row 3 (shorter labels once the usual ones leave no room), blanks to
// column 80 clearing what a longer line left.
TEST_F(Recovery, ProgressLineOfALargeDiskStaysOnItsRow) {
    struct Case {
        uint64_t sector, last;
        uint32_t errors;
        uint64_t jumped;
        std::string line;
    } cases[] = {
        {4294967296ull, 6442450943ull, 6, 0, "Current sector: 4294967296 to 6442450943 ; Errors: 6, Jumped: 0"},
        {4294967296ull, 6442450943ull, 123, 281474976710655ull,
         "Current sector: 4294967296 to 6442450943 ; Errors: 123, Jumped: 281474976710655"},
        {4294967296ull, 6442450943ull, 1234, 281474976710655ull,
         "Sector: 4294967296 to 6442450943 ; Err: 1234, Jmp: 281474976710655"},
        {281474976710000ull, 281474976710655ull, 4000000, 281474976710655ull,
         "Sector: 281474976710000 to 281474976710655 ; Err: 4000000, Jmp: 281474976710655"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        screen().cells[3 - 1][30 - 1].ch = 'x';  // what an earlier line left
        screen().cells[4 - 1][1 - 1].ch = 'y';
        size = default_size = c.last;
        current_errors = c.errors;
        current_jumps = c.jumped;
        cprint_info(c.sector);
        EXPECT_EQ(text_at(2, 3, 79), c.line + std::string(79 - c.line.size(), ' '));
        EXPECT_EQ(text_at(1, 4, 1), "y");  // nothing ran onto row 4
        EXPECT_EQ(attr_at(2, 3), 0x1F);
        EXPECT_EQ(attr_at(static_cast<int>(c.line.find(": ")) + 4, 3), 0x1A);  // the sector
        EXPECT_EQ(screen().attr, 0x1A);
    }
    default_size = 0;
}

TEST_F(Recovery, CleanSectorIsWrittenWithoutAttemptLineOrRecord) {
    make_machine({});
    new_series_file(0, 19999, false);
    NonDMACopy(1234, 0);
    EXPECT_TRUE(copied(1234));
    EXPECT_EQ(current_errors, 0u);
    EXPECT_EQ(records().size(), 1u);  // the header alone
    EXPECT_EQ(text_at(2, 5, 20), std::string(20, ' '));
    EXPECT_EQ(reread_bit, 0);
}

TEST_F(Recovery, UnreadableSectorIsCountedShownLoggedAndRecorded) {
    make_machine({.defects = "500 unc\n"});
    new_series_file(0, 19999, false);
    std::strcpy(log_file, "unit.log");
    file_log = dos_fopen(log_file, "w");
    retries = 2;
    jump1 = 0;
    NonDMACopy(500, 0);
    std::fclose(file_log);
    file_log = nullptr;

    EXPECT_TRUE(blank(500));
    EXPECT_EQ(current_errors, 1u);
    EXPECT_EQ(error_count, 1u);
    EXPECT_EQ(jumped_sector, 501u);
    EXPECT_EQ(reread_bit, 0);  // no jump size set
    const auto r = records();
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(r[1], (SeriesRecord{0x40, 500, 0}));
    EXPECT_EQ(text_at(2, 5, 50), "500 UNC Uncorrect data error                      ");
    EXPECT_EQ(attr_at(6, 5), 0x1C);
    EXPECT_EQ(attr_at(9, 5), 0x1F);
    EXPECT_EQ(status_cur[7], 1);
    EXPECT_EQ(error_cur[1], 1);  // UNC
    EXPECT_EQ(screen().cells[47][47].ch, 0xDB);
    EXPECT_EQ(screen().cells[47][47].attr, 0x0C);
    EXPECT_EQ(read_text("unit.log"), "500 UNC Uncorrect data error                      \r\n");
    EXPECT_EQ(text_at(2, 1, 8), "Percent:");
}

TEST_F(Recovery, ValueWithoutASingleCauseShowsAsErr) {
    // After a UNC, a two-bit value and then 00h: each shows the ERR text over
    // the last defect's, lights only the ERR cell and ends its log line.
    make_machine({.defects = "690 unc\n700 err=41\n710 err=00\n"});
    std::strcpy(log_file, "unit.log");
    file_log = dos_fopen(log_file, "w");
    NonDMACopy(690, 0);
    for (int i = 0; i < 8; ++i) error_cur[i] = 0;
    NonDMACopy(700, 0);
    EXPECT_EQ(status_cur[7], 1);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(error_cur[i], 0) << i;
    EXPECT_EQ(screen().cells[47][36].ch, 0xDB);
    EXPECT_EQ(text_at(2, 5, 50), "700 ERR Error command execute                     ");
    EXPECT_EQ(attr_at(6, 5), 0x1C);
    EXPECT_EQ(attr_at(9, 5), 0x1F);
    NonDMACopy(710, 0);
    EXPECT_EQ(text_at(2, 5, 50), "710 ERR Error command execute                     ");
    std::fclose(file_log);
    file_log = nullptr;
    EXPECT_EQ(read_text("unit.log"),
              "690 UNC Uncorrect data error                      \r\n"
              "700 ERR Error command execute                     \r\n"
              "710 ERR Error command execute                     \r\n");
}

TEST_F(Recovery, JumpRequestAndNoJumpForRecordedDefects) {
    make_machine({.defects = "800 unc\n"});
    jump1 = 200;
    NonDMACopy(800, 1);
    EXPECT_EQ(reread_bit, 2);
    EXPECT_EQ(jumped_sector, 799u);

    // rb 2 (a defect of the last series read again): no jump logic, no time.
    reread_bit = 0;
    jumped_sector = 12345;
    gotoxy(2, 1);
    cprintf("untouched");
    NonDMACopy(800, 2);
    EXPECT_EQ(reread_bit, 0);
    EXPECT_EQ(jumped_sector, 12345u);
    EXPECT_EQ(text_at(2, 1, 9), "untouched");
}

TEST_F(Recovery, ReReadMeetingADefectClosesTheZone) {
    make_machine({.defects = "1064 unc\n"});
    new_series_file(0, 19999, false);
    reread_bit = 3;
    jumped_sector = 1001;
    NonDMACopy(1064, 1);
    const auto r = records();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1], (SeriesRecord{0xC0, 1001, 1063}));
    EXPECT_EQ(r[2], (SeriesRecord{0x40, 1064, 0}));
    EXPECT_EQ(current_jumps, 63u);
    EXPECT_EQ(exit_bit, 2);
}

TEST_F(Recovery, DataWithErrorIsRebuiltFromThePasses) {
    // The sim damages other bits on every pass; a bit survives only when
    // every pass had it, so the rebuilt sector is the real one.
    struct Case {
        int16_t method;
        bool recorded;
    } cases[] = {{0, true}, {1, true}, {2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        TearDown();
        SetUp();
        make_machine({.defects = "3000 dataerr bits=3\n"});
        new_series_file(0, 19999, false);
        read_command = c.method;
        retries = 3;
        NonDMACopy(3000, 0);
        EXPECT_TRUE(copied(3000));
        EXPECT_EQ(current_errors, c.recorded ? 1u : 0u);
        EXPECT_EQ(records().size(), c.recorded ? 2u : 1u);
    }
}

TEST_F(Recovery, BufferFileReplacesAnUnreadableSector) {
    make_machine({.defects = "900 unc\n901 unc\n"});
    std::vector<uint8_t> fill(512);
    for (int i = 0; i < 512; ++i) fill[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 3 + 1);
    write_file("file.512", fill);
    std::strcpy(ASCII_file, "file.512");
    NonDMACopy(900, 0);
    EXPECT_EQ(dst_sector(900), fill);
    EXPECT_EQ(current_errors, 1u);

    // A file shorter than a sector is not used: the destination keeps its data.
    write_file("file.512", std::vector<uint8_t>(100, 0xAA));
    NonDMACopy(901, 0);
    EXPECT_TRUE(blank(901));
    EXPECT_EQ(current_errors, 2u);
}

TEST_F(Recovery, BiosSourceStatusesBecomeAtaTerms) {
    // BIOS status 04h (sector not found), 80h (time-out), 10h (uncorrectable).
    make_machine({.defects = "40 idnf\n41 hang\n42 unc\n", .src = Disk::bios});
    new_series_file(0, 19999, false);
    NonDMACopy(40, 0);
    EXPECT_EQ(text_at(2, 5, 8), "40 IDNF ");
    NonDMACopy(41, 0);
    EXPECT_EQ(text_at(2, 5, 26), "41  Source drive not ready");
    NonDMACopy(42, 0);
    EXPECT_EQ(text_at(2, 5, 8), "42 ICRC ");
    // The indicator row is a drive's registers: a BIOS source lights none of it.
    EXPECT_EQ(status_cur[7], 0);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(error_cur[i], 0) << i;
        EXPECT_NE(attr_at(2 + 5 * i, 48), 0x0C) << i;
        EXPECT_NE(attr_at(43 + 5 * i, 48), 0x0C) << i;
    }
    const auto r = records();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[1], (SeriesRecord{0x10, 40, 0}));
    EXPECT_EQ(r[2], (SeriesRecord{0xFD, 41, 0}));
    EXPECT_EQ(r[3], (SeriesRecord{0x80, 42, 0}));
}

TEST_F(Recovery, RefusedWriteIsShownAndListedAsNotCopied) {
    dst_defects = "5000 wfail\n";
    make_machine({});
    new_series_file(0, 19999, false);
    rest_armed = 1;  // as inside the range copy
    rest_reverse = 0;
    rest_end = 19999;
    NonDMACopy(5000, 0);
    EXPECT_FALSE(copied(5000));
    EXPECT_EQ(text_at(2, 5, 47), "5000  Destination drive: error command execute ");
    EXPECT_EQ(current_errors, 0u);
    EXPECT_EQ(current_jumps, 1u);  // not copied, and counted so
    const auto r = records();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1], (SeriesRecord{0xC0, 5000, 5000}));
    EXPECT_EQ(r[2], (SeriesRecord{0xC0, 5001, 19999}));  // the rest, pending again

    NonDMACopy(5001, 0);
    EXPECT_TRUE(copied(5001));
    EXPECT_EQ(records().size(), 3u);
}

// The destination takes the data and then stays busy far longer than the
// single-sector time-out: an Esc ends the wait for its verdict at once, and
// the sector counts as cut short, as an Esc during its reads does.
TEST_F(Recovery, EscEndsTheWaitForTheDestinationsVerdict) {
    dst_extra = "seek_ms = 40000\n";  // 35 s to reach sector 5000 from 0
    make_machine({});
    new_series_file(0, 19999, false);
    static int ticks = 0;
    ticks = 0;
    set_tick_handler([] {
        if (++ticks == 20) exit_bit = 1;  // about a second in
    });
    const uint64_t start = machine_us();
    NonDMACopy(5000, 0);
    const uint64_t waited_ms = (machine_us() - start) / 1000;
    set_tick_handler(nullptr);
    EXPECT_EQ(exit_bit, 1);
    EXPECT_LT(waited_ms, 2000u) << "the wait went on after the Esc";
    EXPECT_EQ(sector_stopped, 1);
    EXPECT_EQ(records().size(), 1u);  // nothing listed here: the stop's zone lists it
    EXPECT_EQ(current_jumps, 0u);
}

TEST_F(Recovery, RefusedWriteAfterABiosReadIsListedToo) {
    dst_defects = "40 wfail\n";
    make_machine({.defects = "", .src = Disk::bios});
    new_series_file(0, 19999, false);
    NonDMACopy(40, 0);
    EXPECT_FALSE(copied(40));
    const auto r = records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1], (SeriesRecord{0xC0, 40, 40}));
}

TEST_F(Recovery, ErrWithoutACauseIsNeverACleanCopy) {
    // The source ends the read with ERR and an error register of 00h. The
    // sector before it leaves its data in the transfer buffer: none of it
    // may reach the destination.
    for (Disk dst : {Disk::ata, Disk::bios}) {
        SCOPED_TRACE(dst == Disk::ata ? "ATA destination" : "BIOS destination");
        TearDown();
        SetUp();
        make_machine({.defects = "600 err=00\n", .dst = dst});
        new_series_file(0, 19999, false);
        NonDMACopy(599, 0);
        ASSERT_TRUE(copied(599));
        NonDMACopy(600, 0);
        EXPECT_TRUE(blank(600));
        EXPECT_EQ(current_errors, 1u);
        EXPECT_EQ(error_count, 1u);
        const auto r = records();
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[1], (SeriesRecord{0xFE, 600, 0}));
    }
}

TEST_F(Recovery, ZeroAttemptsStillReadsOnce) {
    make_machine({});
    retries = 0;
    NonDMACopy(77, 0);
    EXPECT_TRUE(copied(77));
}

TEST_F(Recovery, NoCountOfOneSectorReachesTheNext) {
    // Two data-with-error sectors in a row. With one attempt (0 counts as 1)
    // neither is rebuilt; with several each is rebuilt from its own passes.
    struct Case {
        uint32_t retries;
        bool rebuilt;
    } cases[] = {{0, false}, {1, false}, {3, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.retries);
        TearDown();
        SetUp();
        make_machine({.defects = "3000-3001 dataerr bits=3\n"});
        new_series_file(0, 19999, false);
        retries = c.retries;
        NonDMACopy(3000, 0);
        NonDMACopy(3001, 0);
        for (uint32_t s : {3000u, 3001u}) {
            if (c.rebuilt)
                EXPECT_TRUE(copied(s)) << s;
            else
                EXPECT_TRUE(blank(s)) << s;
        }
        EXPECT_EQ(current_errors, 2u);
        EXPECT_EQ(records().size(), 3u);
    }
}

TEST_F(Recovery, RecordTypesThatReadersTakeForOthersAreKeptApart) {
    EXPECT_EQ(defect_record_type(0xC0), 0xFE);
    EXPECT_EQ(defect_record_type(0xF0), 0xFE);
    EXPECT_EQ(defect_record_type(0xFF), 0xFE);
    EXPECT_EQ(defect_record_type(0x00), 0xFE);
    EXPECT_EQ(defect_record_type(0x40), 0x40);
    EXPECT_EQ(defect_record_type(0xFD), 0xFD);
}

}  // namespace
}  // namespace kavro_test
