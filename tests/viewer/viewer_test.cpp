// pitlog run inside the test on series files made by the record routines:
// the keys come from the keyboard buffer, and when they run out the exit
// path ends the run with status 3, leaving the screen as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "common/run_program.h"
#include "platform/console.h"
#include "platform/hardware.h"
#include "seriesfile/seriesfile.h"
#include "viewer/viewer.h"

using namespace kavro::platform;

namespace {

// Thrown in place of leaving the process; it carries the exit status from the hook up to the catch
// in run().
struct Ended {
    int status;
};
// Installed by SetUp as the exit hook. It has to throw, since a return would let the viewer go on
// after its own exit; the exception unwinds main_program and the test program lives on.
[[noreturn]] void throw_end(int status) { throw Ended{status}; }

// One record to be written: the type, then the sectors. For a zone (C0h) `first` and `second` are
// its ends in the order the copy met them, so a reverse series has the higher one first; the other
// types in these tests leave `second` at 0.
struct Rec {
    uint8_t type;
    uint64_t first, second;
};

// Gives each test a fresh folder with an empty `series` in it, a blank screen and an empty
// keyboard. The viewer keeps its place in globals, which is why they are set here and why a test
// that runs it twice has to close the file, and at times reset the place, itself.
class Viewer : public ::testing::Test {
protected:
    void SetUp() override {
        old_dir_ = std::filesystem::current_path();
        dir_ = kavro_test::make_temp_dir("viewer");
        ASSERT_FALSE(dir_.empty());
        set_drive_root(dir_);
        ::mkdir("series", 0755);
        install_front(nullptr);
        screen() = Screen{};
        keyboard() = Keyboard{};
        set_exit_hook(throw_end);
        // The page starts at record 1 (`pos` counts from 1) with the highlight on row 0 (`selec`
        // counts from 0). Both outlive a run, so without this a test would start where the last
        // one stopped.
        pitlog::pos = 1;
        pitlog::selec = 0;
        pitlog::change = 0;
        pitlog::direction = 1;
    }
    void TearDown() override {
        // A run that ends because the keys ran out leaves the series open, so it is closed here
        // before the folder goes.
        if (pitlog::file) std::fclose(pitlog::file);
        pitlog::file = nullptr;
        set_exit_hook(nullptr);
        // The process steps out of the temporary folder before it is deleted; otherwise the next
        // test would start in a folder that no longer exists.
        std::filesystem::current_path(old_dir_);
        std::error_code ec;
        // The error code form does not throw, so a failed clean-up does not fail the test.
        std::filesystem::remove_all(dir_, ec);
    }

    // The series KX_Q7RT5.000 as the copy writes it, made current.
    static void series(uint8_t header, const std::vector<Rec>& recs) {
        // This global holds the path with its folder, whereas startup.cfg below is given the bare
        // name. The header byte sets the direction, and the records must come in that direction's
        // order: F0h ascending, FFh descending.
        std::strcpy(kavro::pitlog_name, "series/KX_Q7RT5.000");
        kavro::new_session = 2;
        kavro::nast = 1;
        kavro::saver = 1;
        kavro::create_series_file(kavro::pitlog_name, header);
        for (const Rec& r : recs) kavro::dfputc(r.type, r.first, r.second);
        kavro::write_startup_cfg(1, "KX_Q7RT5.000", 200, 1000, 1);
    }
    // n defects of type 41h at sectors 1..n, forward.
    static void defects(int n) {
        std::vector<Rec> recs;
        for (int i = 1; i <= n; ++i) recs.push_back({0x41, static_cast<uint32_t>(i), 0});
        series(0xF0, recs);
    }
    // Adds `keys` behind whatever the test has already pushed, then runs the viewer to its end. 3
    // means the keys ran out, 0 that Esc was pressed, 1 that there was no series to show, and -1
    // that main_program returned without going through the exit hook. The page, the highlight and
    // the open file are left as the run left them.
    static int run(std::initializer_list<uint16_t> keys) {
        for (uint16_t k : keys) keyboard().push(k);
        try {
            pitlog::main_program();
        } catch (const Ended& e) {
            return e.status;
        }
        return -1;
    }
    // Queues the text as key presses for a later run(); nothing is typed until the viewer reads
    // the buffer.
    static void type(const std::string& s) {
        for (char c : s) keyboard().push(key_code_for_char(static_cast<uint8_t>(c)));
    }
    // Text of a table row (0-42) from column 4, trailing blanks dropped.
    static std::string row(int r) {
        std::string t = screen().row_text(5 + r).substr(3, 73);
        return t.substr(0, t.find_last_not_of(' ') + 1);
    }
    static uint8_t attr(int col, int line) { return screen().cells[line - 1][col - 1].attr; }

    std::filesystem::path old_dir_;
    std::string dir_;
};

// The labels are padded to 47 columns and the first sector number follows right-aligned in 12, so
// that 100 is nine blanks and three digits. A zone adds a dash and its last sector with no
// padding.
const std::string kZone = " Sectors are jumped                            ";
const std::string kUnc = " UNC   Uncorrect data error                    ";

TEST_F(Viewer, ForwardAndReverseSeriesAreListedAlikeInAscendingOrder) {
    const std::vector<std::string> expected = {
        kZone + "           0-99",
        kUnc + "         100",
        kZone + "         101-199",
        " IDNF  Can't found sector with current address          200",
    };
    // The same disk told both ways. The FFh series lists the records from the top down and gives
    // each zone its higher end first, 199 to 101, yet both must come out as `expected`.
    for (uint8_t header : {0xF0, 0xFF}) {
        SCOPED_TRACE(header);
        if (header == 0xF0)
            series(header, {{0xC0, 0, 99}, {0x40, 100, 0}, {0xC0, 101, 199}, {0x10, 200, 0}});
        else
            series(header, {{0x10, 200, 0}, {0xC0, 199, 101}, {0x40, 100, 0}, {0xC0, 99, 0}});
        // Blanked so that the rows checked below come from this run and not from the one before
        // it.
        screen() = Screen{};
        EXPECT_EQ(run({}), 3);
        for (int r = 0; r < 4; ++r) EXPECT_EQ(row(r), expected[r]);
        EXPECT_EQ(row(4), "");
        EXPECT_EQ(attr(4, 5), 0x4F);  // the highlight starts on the first row
        EXPECT_EQ(attr(4, 6), 0x70);
        EXPECT_EQ(attr(4, 7), 0x78);  // a zone that is not highlighted
        // The run ended on an empty keyboard with the series still open; it is closed before the
        // next pass writes the file anew.
        std::fclose(pitlog::file);
        pitlog::file = nullptr;
    }
}

// A crash while a record was written leaves it cut short: the records
// before it are listed, in ascending order whichever way the series ran.
TEST_F(Viewer, LastRecordCutShortIsLeftOutAndTheRestListed) {
    for (uint8_t header : {0xF0, 0xFF}) {
        SCOPED_TRACE(header);
        if (header == 0xF0)
            series(header, {{0xC0, 0, 99}, {0x40, 100, 0}, {0x10, 200, 0}});
        else
            series(header, {{0x10, 200, 0}, {0x40, 100, 0}, {0xC0, 99, 0}});
        // The first four of a record's nine bytes. The length is passed because the text holds
        // zero bytes, at which a plain C string would end.
        const std::string torn = std::string("\xC0\x00\x00\x01", 4);
        // Opened for appending, so the torn piece lands behind the whole records, where a crash
        // during a write would leave it.
        FILE* f = std::fopen("series/KX_Q7RT5.000", "ab");
        ASSERT_NE(f, nullptr);
        std::fwrite(torn.data(), 1, torn.size(), f);
        std::fclose(f);
        screen() = Screen{};
        EXPECT_EQ(run({}), 3);
        EXPECT_EQ(row(0), kZone + "           0-99");
        EXPECT_EQ(row(1), kUnc + "         100");
        EXPECT_EQ(row(2), " IDNF  Can't found sector with current address          200");
        // The torn piece makes no row of its own, neither at the end nor, in the reverse series,
        // at the top where its newest records are listed.
        EXPECT_EQ(row(3), "");
        std::fclose(pitlog::file);
        pitlog::file = nullptr;
    }
}

TEST_F(Viewer, TitleFrameAndFooter) {
    defects(1);
    EXPECT_EQ(run({}), 3);
    EXPECT_EQ(screen().mode, C4350);
    EXPECT_EQ(screen().cursor_type, 0);
    // Seventy-six characters from index 1 are columns 2 to 77, the width of the title bar.
    EXPECT_EQ(screen().row_text(3).substr(1, 76),
              " Series name: KX_Q7RT5.000                              DEFECT TABLE VIEWER ");
    EXPECT_EQ(attr(2, 3), 0x0F);
    const std::string frame = cp437_to_utf8(screen().row_text(4));
    EXPECT_EQ(frame, " │" + std::string(74, ' ') + "│   ");
    EXPECT_EQ(cp437_to_utf8(screen().row_text(48)), frame);
    EXPECT_EQ(cp437_to_utf8(screen().row_text(49)).substr(1),
              "└──[F2] - Save defect table to txt──[F3] - Mapfile─[↓]─[↑]─[PgUp]─[PgDwn]──┘   ");
    // The arrows are looked for as raw bytes as well: 19h and 18h are control codes that code page
    // 437 draws as arrows, and C4h is the line between them.
    EXPECT_NE(screen().row_text(49).find("[\x19]\xC4[\x18]"), std::string::npos);
    EXPECT_EQ(attr(2, 49), 0x70);
    EXPECT_EQ(attr(1, 10), 0x1F);
}

TEST_F(Viewer, LabelsAndTypesWithoutOne) {
    // 41h has no label, so its row is 47 blanks short and starts with the number. 4000000000 is
    // past the signed 32-bit range and 4294967295 is the largest sector a 9-byte record can hold,
    // so both must be printed unsigned and whole.
    series(0xF0, {{0x41, 7, 0}, {0xFD, 8, 0}, {0xFF, 9, 0}, {0xC0, 10, 4000000000u}, {0x80, 4294967295u, 0}});
    EXPECT_EQ(run({}), 3);
    EXPECT_EQ(row(0), "           7");
    EXPECT_EQ(row(1), " Source drive not ready                                   8");
    // An error register that would read as a header is kept as a defect.
    EXPECT_EQ(row(2), " ERR   Error command execute                              9");
    EXPECT_EQ(row(3), kZone + "          10-4000000000");
    EXPECT_EQ(row(4), " ICRC  Error with control CRC-code               4294967295");
}

// A page has 43 rows. With 43 records PgDn does nothing and the highlight stays on row 1, where
// Down put it; with 44 the page moves on by 43 to record 44 and the highlight returns to row 0.
TEST_F(Viewer, PageDownNeedsARecordBeyondThePage) {
    for (int n : {43, 44}) {
        SCOPED_TRACE(n);
        defects(n);
        // The pass before may have left the page at 44, so both are put back by hand; SetUp runs
        // once for the whole test.
        pitlog::pos = 1;
        pitlog::selec = 0;
        EXPECT_EQ(run({kKeyDown, kKeyPgDn}), 3);
        EXPECT_EQ(pitlog::pos, n == 44 ? 44 : 1);
        EXPECT_EQ(pitlog::selec, n == 44 ? 0 : 1);
        EXPECT_EQ(row(0), n == 44 ? "          44" : "           1");
        EXPECT_EQ(row(1), n == 44 ? "" : "           2");
        std::fclose(pitlog::file);
        pitlog::file = nullptr;
    }
}

TEST_F(Viewer, DownAndUpScrollOneRecordAtTheEdges) {
    defects(80);
    // Forty-two presses take the highlight from row 0 to row 42, the last one. The press given to
    // run() is the 43rd.
    for (int i = 0; i < 42; ++i) keyboard().push(kKeyDown);
    EXPECT_EQ(run({kKeyDown}), 3);
    // Down on row 42 with more behind: the page moves, the highlight stays.
    EXPECT_EQ(pitlog::pos, 2);
    EXPECT_EQ(pitlog::selec, 42);
    EXPECT_EQ(row(0), "           2");
    // The page starts at record 2, so row 42 shows record 2 + 42 = 44.
    EXPECT_EQ(row(42), "          44");
    EXPECT_EQ(attr(4, 47), 0x4F);
    EXPECT_EQ(attr(4, 46), 0x70);
}

TEST_F(Viewer, UpAndPageUpStopAtTheFirstRecord) {
    defects(80);
    EXPECT_EQ(run({kKeyUp}), 3);
    EXPECT_EQ(pitlog::pos, 1);
    EXPECT_EQ(row(0), "           1");
    std::fclose(pitlog::file);
    pitlog::file = nullptr;

    // The first 42 presses carry the highlight to the bottom row and the other 29 move the page, 1
    // + 29 = 30. The page start is still 1 here, because the Up before it had nowhere to go.
    for (int i = 0; i < 42 + 29; ++i) keyboard().push(kKeyDown);
    EXPECT_EQ(run({}), 3);
    EXPECT_EQ(pitlog::pos, 30);
    std::fclose(pitlog::file);
    pitlog::file = nullptr;
    // The place is kept from the last run: from 30 a full page back would pass the beginning, so
    // the page stops at record 1 and the highlight goes to the top.
    EXPECT_EQ(run({kKeyPgUp}), 3);
    EXPECT_EQ(pitlog::pos, 1);
    EXPECT_EQ(pitlog::selec, 0);
    std::fclose(pitlog::file);
    pitlog::file = nullptr;

    // Up on the top row of a later page scrolls back by one.
    pitlog::pos = 50;
    // The PgUp before left the highlight on row 0, so Up has to move the page. Records 49 to 80
    // then fill 32 rows, 0 to 31, and row 32 is empty.
    EXPECT_EQ(run({kKeyUp}), 3);
    EXPECT_EQ(pitlog::pos, 49);
    EXPECT_EQ(row(0), "          49");
    EXPECT_EQ(row(31), "          80");
    EXPECT_EQ(row(32), "");
}

TEST_F(Viewer, EndOfTheRecordsStopsTheHighlight) {
    for (int n : {0, 3}) {
        SCOPED_TRACE(n);
        defects(n);
        pitlog::selec = 0;
        // There are more Downs than records: with three records the highlight stops on row 2, with
        // none it stays on row 0, and PgDn finds nothing beyond the page. In both cases the row
        // after the last record stays blank.
        EXPECT_EQ(run({kKeyDown, kKeyDown, kKeyDown, kKeyDown, kKeyPgDn}), 3);
        EXPECT_EQ(pitlog::selec, n == 0 ? 0 : 2);
        EXPECT_EQ(pitlog::pos, 1);
        EXPECT_EQ(row(0), n == 0 ? "" : "           1");
        EXPECT_EQ(row(n), "");
        std::fclose(pitlog::file);
        pitlog::file = nullptr;
    }
}

TEST_F(Viewer, EscRestoresTheTextModeWithStatusZero) {
    defects(2);
    // Esc is the viewer's own way out: status 0 rather than 3, the 80-column text mode back, and
    // the series already closed, so no fclose is needed here.
    EXPECT_EQ(run({kKeyEsc}), 0);
    EXPECT_EQ(screen().mode, C80);
    EXPECT_EQ(pitlog::file, nullptr);
}

TEST_F(Viewer, NoCurrentSeriesEndsWithStatusOneOnAnUnchangedScreen) {
    // In turn: no startup.cfg at all, one whose first line is 0, and two whose name is not a plain
    // file name. An empty string means that the file is not written.
    for (const char* cfg : {"", "0\r\nKX_Q7RT5.000\r\n", "1\r\n..\r\n", "1\r\n../startup.cfg\r\n"}) {
        SCOPED_TRACE(cfg);
        std::filesystem::remove("startup.cfg");
        if (cfg[0]) kavro_test::write_file("startup.cfg", cfg);
        screen() = Screen{};
        EXPECT_EQ(run({}), 1);
        // Still the mode of a fresh Screen: the error is printed before the viewer switches to its
        // 50-line mode.
        EXPECT_EQ(screen().mode, C80);
        EXPECT_EQ(screen().row_text(1).substr(0, 25), "Error: Series not present");
    }
}

TEST_F(Viewer, SeriesFileThatCannotBeListedShowsOneLineAndWaitsForEsc) {
    // Nine zero bytes to cut pieces from. append(header, 1, 4) takes four of them, so F0h with
    // them is a header of five bytes, too short; append(header, 1) takes the remaining eight, so
    // 12h with them has the full nine but a type that is no header.
    const std::string header(9, '\0');
    struct Case {
        bool present;
        std::string bytes;
        const char* line;
    } cases[] = {
        {false, "", " Series file not found: series/KX_Q7RT5.000"},
        {true, "", " Series file is damaged: series/KX_Q7RT5.000"},
        {true, std::string("\xF0").append(header, 1, 4), " Series file is damaged: series/KX_Q7RT5.000"},
        {true, std::string("\x12").append(header, 1), " Series file is damaged: series/KX_Q7RT5.000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        kavro::write_startup_cfg(1, "KX_Q7RT5.000", 200, 1000, 1);
        std::filesystem::remove("series/KX_Q7RT5.000");
        if (c.present) kavro_test::write_file("series/KX_Q7RT5.000", c.bytes);
        screen() = Screen{};
        // F2 and Enter would save a table if the dialog opened. The status of 3 shows that none of
        // the three keys left the viewer, and the missing text file shows that none of them saved.
        EXPECT_EQ(run({kKeyDown, kKeyF2, kKeyEnter}), 3);  // only Esc leaves
        EXPECT_EQ(row(0), c.line);
        EXPECT_EQ(row(1), "");
        EXPECT_FALSE(std::filesystem::exists("KX_Q7RT5.txt"));
        if (pitlog::file) std::fclose(pitlog::file);
        pitlog::file = nullptr;
        // Runs on the same damaged or missing file; Esc leaves with status 0 as it does from a
        // listing.
        EXPECT_EQ(run({kKeyEsc}), 0);
    }
}

TEST_F(Viewer, NameTooLongForThePathIsNotCutToAnotherFile) {
    series(0xF0, {{0x40, 1, 0}});
    // The file on disk has an 18-character name, while startup.cfg asks for one of 19 that starts
    // the same way. A name cut by one character would open this file and show the wrong series, so
    // the message must give the whole name.
    std::filesystem::rename("series/KX_Q7RT5.000", "series/ABCDEFGHIJKLMNOPQR");
    kavro::write_startup_cfg(1, "ABCDEFGHIJKLMNOPQRS", 200, 1000, 1);
    EXPECT_EQ(run({kKeyDown}), 3);
    EXPECT_EQ(row(0), " Series file not found: series/ABCDEFGHIJKLMNOPQRS");
    EXPECT_EQ(run({kKeyEsc}), 0);
}

TEST_F(Viewer, SaveDialogProposesTheNameAndWritesTheWholeTable) {
    std::vector<Rec> recs = {{0xC0, 0, 99}, {0x41, 100, 0}};
    // Together 62 records, more than the 43 rows of a page, so the saved file shows that the table
    // is written from the series and not from the screen.
    for (uint32_t s = 200; s < 260; ++s) recs.push_back({0x40, s, 0});
    series(0xF0, recs);
    // With no key after F2 the run ends while the dialog is still open, which leaves it on the
    // screen to be checked.
    keyboard().push(kKeyF2);
    EXPECT_EQ(run({}), 3);
    EXPECT_EQ(screen().row_text(23).substr(23, 32), "  Enter file name               ");
    EXPECT_EQ(attr(24, 23), 0x0F);
    EXPECT_EQ(screen().row_text(26).substr(25, 12), "KX_Q7RT5.txt");
    EXPECT_EQ(attr(26, 26), 0x70);
    EXPECT_EQ(cp437_to_utf8(screen().row_text(28).substr(23, 32)), "╚" + [] {
        std::string s;
        for (int i = 0; i < 30; ++i) s += "═";
        return s;
    }() + "╝");
    EXPECT_EQ(screen().cursor_type, 1);
    std::fclose(pitlog::file);
    pitlog::file = nullptr;

    EXPECT_EQ(run({kKeyF2, kKeyEnter}), 3);
    EXPECT_EQ(screen().cursor_type, 0);
    EXPECT_EQ(row(0), kZone + "           0-99");  // the page is drawn again
    // The 41h record has no label, so its line in the file is the number alone, right-aligned in
    // 12 columns. Lines end in CR LF.
    std::string want = kZone + "           0-99\r\n         100\r\n";
    for (uint32_t s = 200; s < 260; ++s) {
        char line[80];
        std::snprintf(line, sizeof line, "%s%12u\r\n", kUnc.c_str(), s);
        want += line;
    }
    EXPECT_EQ(kavro_test::read_file("KX_Q7RT5.txt"), want);
}

TEST_F(Viewer, ReverseSeriesIsSavedInAscendingOrder) {
    // Zones run downwards here, 999 to 500 and 498 to 0, and the last record written is the
    // lowest. The saved table turns both the order of the records and the ends of the zones
    // around.
    series(0xFF, {{0xC0, 999, 500}, {0x40, 499, 0}, {0xC0, 498, 0}});
    EXPECT_EQ(run({kKeyF2, kKeyEnter}), 3);
    EXPECT_EQ(kavro_test::read_file("KX_Q7RT5.txt"),
              kZone + "           0-498\r\n" + kUnc + "         499\r\n" + kZone + "         500-999\r\n");
}

TEST_F(Viewer, SaveDialogEditingAndNamesThatLeaveTheFolder) {
    defects(1);
    // Esc leaves the file system unchanged.
    EXPECT_EQ(run({kKeyF2, kKeyEsc}), 3);
    EXPECT_FALSE(std::filesystem::exists("KX_Q7RT5.txt"));
    std::fclose(pitlog::file);
    pitlog::file = nullptr;

    // Backspace removes, arrows and separators are ignored.
    keyboard().push(kKeyF2);
    // Three backspaces take `txt` off the proposed KX_Q7RT5.txt and leave the dot. Of what is
    // typed next the slash and the backslash are dropped, so `lst` remains and the name is
    // KX_Q7RT5.lst.
    for (int i = 0; i < 3; ++i) keyboard().push(kKeyBackspace);
    keyboard().push(kKeyLeft);
    type("l/s\\t");
    keyboard().push(kKeyF5);
    keyboard().push(kKeyEnter);
    EXPECT_EQ(run({}), 3);
    EXPECT_EQ(kavro_test::read_file("KX_Q7RT5.lst"), "           1\r\n");
    std::fclose(pitlog::file);
    pitlog::file = nullptr;

    // A name of "..": nothing is written; at most 19 characters are taken.
    keyboard().push(kKeyF2);
    // The proposed name has 12 characters; the two extra backspaces meet an empty line and must do
    // no harm.
    for (int i = 0; i < 14; ++i) keyboard().push(kKeyBackspace);
    type("..");
    keyboard().push(kKeyEnter);
    keyboard().push(kKeyF2);
    // Twelve are enough to empty the line whether it holds the two dots or the proposed name.
    for (int i = 0; i < 12; ++i) keyboard().push(kKeyBackspace);
    type("abcdefghijklmnopqrstuvwxyz");
    keyboard().push(kKeyEnter);
    EXPECT_EQ(run({}), 3);
    // The letters a to s are 19; t to z were typed too but found no room.
    EXPECT_TRUE(std::filesystem::exists("abcdefghijklmnopqrs"));
    // The whole folder is compared, so a stray file from the name `..` would show up. The list is
    // sorted because a directory is read in no fixed order; capitals sort before small letters.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator("."))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"KX_Q7RT5.lst", "abcdefghijklmnopqrs", "series",
                                               "startup.cfg"}));
}

// Between two runs of the viewer inside one test.
void close_series() {
    if (pitlog::file) std::fclose(pitlog::file);
    pitlog::file = nullptr;
}

// The saved table never takes the place of one of kavro's own files, by
// name or by what the file holds; the dialog says so and stays open.
TEST_F(Viewer, SavedTableNeverReplacesKavrosOwnFiles) {
    defects(1);
    const std::string series_bytes = kavro_test::read_file("series/KX_Q7RT5.000");
    // `held` is written to the file before the run; when it is empty the file that series()
    // already made is used as it stands.
    struct Case {
        const char* name;
        std::string held;
    };
    const Case cases[] = {
        {"startup.cfg", ""},  // the one series() wrote
        {"STARTUP.CFG", "1\r\nKX_Q7RT5.000\r\n"},
        {"machine.toml", "clock = \"virtual\"\n"},
        {"KX_Q7RT5.cfg", "read_command 0\r\n"},
        {"settings", "read_command 1\r\nonly_PIO_copy_bit 0\r\n"},  // a configuration by its content
        {"KX_Q7RT5.000", series_bytes},                                 // a series, by its content
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.held.empty()) kavro_test::write_file(c.name, c.held);
        const std::string before = kavro_test::read_file(c.name);
        keyboard().push(kKeyF2);
        // The length of the proposed name KX_Q7RT5.txt, so the typed name stands alone on the
        // line.
        for (int i = 0; i < 12; ++i) keyboard().push(kKeyBackspace);
        type(c.name);
        keyboard().push(kKeyEnter);
        EXPECT_EQ(run({}), 3);
        // Compared with the bytes read just before the run, so a partial write or a truncated file
        // would fail here as well as a full replacement.
        EXPECT_EQ(kavro_test::read_file(c.name), before);
        EXPECT_EQ(screen().row_text(25).substr(25, 28), "Not over kavro's own file   ");
        EXPECT_EQ(screen().cursor_type, 1);  // still in the dialog
        close_series();
    }
}

// Any other file that exists is replaced only after a Y.
TEST_F(Viewer, SaveAsksBeforeReplacingAFile) {
    defects(1);
    kavro_test::write_file("notes.txt", "my notes\n");
    keyboard().push(kKeyF2);
    for (int i = 0; i < 12; ++i) keyboard().push(kKeyBackspace);
    type("notes.txt");
    keyboard().push(kKeyEnter);
    // The keys end at the question, which leaves it on the screen unanswered.
    EXPECT_EQ(run({}), 3);
    EXPECT_EQ(screen().row_text(25).substr(25, 28), "File exists. Replace? Y/N   ");
    close_series();

    // N (or any other key) keeps it and the name can be edited on.
    keyboard().push(kKeyF2);
    for (int i = 0; i < 12; ++i) keyboard().push(kKeyBackspace);
    type("notes.txt");
    keyboard().push(kKeyEnter);
    // Answers the question. The text line is cleared afterwards and the cursor stays on, so the
    // dialog is back at editing the name.
    type("n");
    EXPECT_EQ(run({}), 3);
    EXPECT_EQ(kavro_test::read_file("notes.txt"), "my notes\n");
    EXPECT_EQ(screen().row_text(25).substr(25, 28), std::string(28, ' '));
    EXPECT_EQ(screen().cursor_type, 1);
    close_series();

    keyboard().push(kKeyF2);
    for (int i = 0; i < 12; ++i) keyboard().push(kKeyBackspace);
    type("notes.txt");
    keyboard().push(kKeyEnter);
    // A small y counts as consent, and the old contents are gone completely: the file holds the
    // table's single line.
    type("y");
    EXPECT_EQ(run({}), 3);
    EXPECT_EQ(kavro_test::read_file("notes.txt"), "           1\r\n");
    EXPECT_EQ(screen().cursor_type, 0);  // the dialog closed
}

// A table the disk does not take is said, and no part of it is left.
TEST_F(Viewer, TableTheDiskRefusesIsSaidAndLeftOut) {
    defects(1);
    FileFault fault;
    fault.name = "KX_Q7RT5.txt";
    // No write to this file succeeds, so the very first one is refused as if the disk were full.
    fault.writes_ok = 0;
    set_file_fault(fault);
    // The status is kept in a variable so that the fault is cleared before the checks; a failed
    // check then cannot carry it into another test.
    const int status = run({kKeyF2, kKeyEnter});
    clear_file_fault();
    EXPECT_EQ(status, 3);
    // The message line is read for 28 columns, which cuts "No space left on device" after its
    // first o.
    EXPECT_EQ(screen().row_text(25).substr(25, 28), "Not written: No space left o");
    EXPECT_FALSE(std::filesystem::exists("KX_Q7RT5.txt"));
}

TEST_F(Viewer, F3WritesTheSeriesAsAMapfileAndKeepsToTheFolder) {
    // Sectors 200 to 299 are in no record, which in a series means that they were copied; they
    // must come out as the `+` block of the map.
    series(0xF0, {{0xC0, 0, 99}, {0x10, 100, 0}, {0xC0, 101, 199}, {0x40, 300, 0}});
    keyboard().push(kKeyF3);
    EXPECT_EQ(run({}), 3);
    EXPECT_EQ(screen().row_text(26).substr(25, 12), "KX_Q7RT5.map");
    std::fclose(pitlog::file);
    pitlog::file = nullptr;

    EXPECT_EQ(run({kKeyF3, kKeyEnter}), 3);
    EXPECT_EQ(row(0), kZone + "           0-99");  // the page is drawn again
    // Positions and sizes are in bytes, 512 to a sector: the zone 0-99 is C800h long, the defect
    // at 100 is 200h, the 99 sectors from 101 are C600h, and 200-299 start at 19000h. Zones become
    // `?` and defects `-`. The 10h record also leaves a comment line with its sector (64h) and
    // type, since `-` alone would lose the type; the 40h one leaves none.
    EXPECT_EQ(kavro_test::read_file("KX_Q7RT5.map"),
              "# Mapfile. Created by pitlog from series/KX_Q7RT5.000\n"
              "# Command line: pitlog KX_Q7RT5.000 --mapfile KX_Q7RT5.map\n"
              "# Copying non-tried blocks... Pass 1 (forwards)\n"
              "# kavro defect 0x00000064 0x10\n"
              "# current_pos  current_status  current_pass\n"
              "0x00000000     ?               1\n"
              "#      pos        size  status\n"
              "0x00000000  0x0000C800  ?\n"
              "0x0000C800  0x00000200  -\n"
              "0x0000CA00  0x0000C600  ?\n"
              "0x00019000  0x0000C800  +\n"
              "0x00025800  0x00000200  -\n");
    std::fclose(pitlog::file);
    pitlog::file = nullptr;

    // startup.cfg and machine.toml are never written over; "/" cannot be typed.
    kavro_test::write_file("machine.toml", "# mine\n");
    const std::string cfg = kavro_test::read_file("startup.cfg");
    // The capitals are tried as well: on a file system that tells them apart MACHINE.TOML would be
    // a new file, and it must not be created either.
    for (const char* name : {"startup.cfg", "MACHINE.TOML", "machine.toml"}) {
        SCOPED_TRACE(name);
        keyboard().push(kKeyF3);
        for (int i = 0; i < 12; ++i) keyboard().push(kKeyBackspace);
        type(name);
        keyboard().push(kKeyEnter);
        EXPECT_EQ(run({}), 3);
        std::fclose(pitlog::file);
        pitlog::file = nullptr;
    }
    EXPECT_EQ(kavro_test::read_file("startup.cfg"), cfg);
    EXPECT_EQ(kavro_test::read_file("machine.toml"), "# mine\n");
    EXPECT_FALSE(std::filesystem::exists("MACHINE.TOML"));
    // The screen is the one left by the last name, so this checks the message for machine.toml.
    EXPECT_NE(screen().row_text(25).find("Not over kavro's own file"), std::string::npos);

    // Another file of that name is replaced only when the operator says so.
    kavro_test::write_file("KX_Q7RT5.map", "mine");
    // Three runs on the same file: with no answer the question stays up, `n` keeps the old
    // contents, and `y` replaces them.
    EXPECT_EQ(run({kKeyF3, kKeyEnter}), 3);
    EXPECT_NE(screen().row_text(25).find("File exists. Replace? Y/N"), std::string::npos) << screen().row_text(25);
    std::fclose(pitlog::file);
    pitlog::file = nullptr;
    EXPECT_EQ(run({kKeyF3, kKeyEnter, key_code_for_char('n')}), 3);
    EXPECT_EQ(kavro_test::read_file("KX_Q7RT5.map"), "mine");
    std::fclose(pitlog::file);
    pitlog::file = nullptr;
    EXPECT_EQ(run({kKeyF3, kKeyEnter, key_code_for_char('y')}), 3);
    // rfind with position 0 can match at the start alone, so this tests that the file begins with
    // the mapfile's first line.
    EXPECT_EQ(kavro_test::read_file("KX_Q7RT5.map").rfind("# Mapfile. Created by pitlog", 0), 0u);
}

// A record a power cut tore ends the records that stand: the listing, the
// saved table and the mapfile give the disk from there on as jumped.
TEST_F(Viewer, ARecordThatBreaksTheOrderEndsTheListing) {
    struct Case {
        const char* name;
        uint8_t header;
        std::vector<Rec> records;
        std::vector<kavro::SeriesEntry> listed;
    } cases[] = {
        {"forward, a zone whose ends are exchanged", 0xF0, {{0x40, 5, 0}, {0xC0, 10, 3}, {0x40, 50, 0}},
         {{0x40, 5, 5}, {0xC0, 6, 99}}},
        {"reverse, type 00h", 0xFF, {{0xC0, 90, 80}, {0x00, 0, 0}}, {{0xC0, 0, 79}, {0xC0, 80, 90}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        series(c.header, c.records);
        // open_series and the calls below are used directly, without main_program, so the name it
        // would have set is put in here. It is the bare name, without the folder.
        std::strcpy(pitlog::pitlog_name, "KX_Q7RT5.000");
        // A null result means that the series was opened; write_mapfile below reports in the same
        // way and gives the text of the problem otherwise.
        ASSERT_EQ(pitlog::open_series(), nullptr);
        // The disk's size in sectors. The forward series breaks off after sector 5, and without a
        // size nothing would say where the jumped rest ends: 6 to 99 here.
        pitlog::map_sectors = 100;
        std::vector<kavro::SeriesEntry> got;
        pitlog::collect_records(got);
        EXPECT_EQ(got, c.listed);
        ASSERT_EQ(pitlog::write_mapfile("out.map"), nullptr);
        const std::string map = kavro_test::read_file("out.map");
        // The jumped part lies in the direction the copy was heading: behind the last good record
        // in a forward series, so the last entry, and below it in a reverse one, so the first.
        const kavro::SeriesEntry& zone = c.header == 0xF0 ? c.listed.back() : c.listed.front();
        char line[64];
        // Sectors turned into bytes: 6-99 gives position C00h and size 94 * 512 = BC00h, and 0-79
        // gives position 0 and size A000h.
        std::snprintf(line, sizeof line, "0x%08llX  0x%08llX  ?\n", static_cast<unsigned long long>(zone.lo * 512),
                      static_cast<unsigned long long>((zone.hi - zone.lo + 1) * 512));
        EXPECT_NE(map.find(line), std::string::npos) << map;
        std::filesystem::remove("out.map");
        // SetUp does not touch this global, so it goes back to 0, meaning unknown, for the next
        // case and the next test.
        pitlog::map_sectors = 0;
        std::fclose(pitlog::file);
        pitlog::file = nullptr;
    }
}

TEST_F(Viewer, AMapfileNeedsTheDiskSizeWhenTheSeriesListsNothing) {
    // A file with only its header says nothing was copied; a record of type
    // 0 (an append a power cut tore) ends the records that stand, so the
    // disk from there on is not known to be copied either.
    struct Case {
        std::vector<Rec> records;
        const char* without_size;
    };
    const Case cases[] = {
        {{}, "the series lists nothing, so the disk's size is unknown: give it with --sectors N"},
        {{{0x00, 5, 0}},
         "the series file is cut short by a damaged record, so what follows it is not known to be copied up to "
         "the disk's end: give the disk's size with --sectors N"},
    };
    for (const Case& c : cases) {
        series(0xF0, c.records);
        std::strcpy(pitlog::pitlog_name, "KX_Q7RT5.000");
        ASSERT_EQ(pitlog::open_series(), nullptr);
        pitlog::map_sectors = 0;
        // With the size unknown the call must refuse and say why, and must leave no file behind.
        // The two texts differ because an empty series and a damaged one are different news to the
        // operator.
        EXPECT_STREQ(pitlog::write_mapfile("out.map"), c.without_size);
        EXPECT_FALSE(std::filesystem::exists("out.map"));
        pitlog::map_sectors = 8;
        EXPECT_EQ(pitlog::write_mapfile("out.map"), nullptr);
        // Eight sectors are 1000h bytes, all of them one `?` block from position 0.
        EXPECT_NE(kavro_test::read_file("out.map").find("0x00000000  0x00001000  ?\n"), std::string::npos);
        std::filesystem::remove("out.map");
        pitlog::map_sectors = 0;
    }
}

TEST_F(Viewer, ANamedSeriesIsShownInsteadOfTheCurrentOne) {
    series(0xF0, {{0x40, 5, 0}});
    // The copy gets one record more than the current series, a defect at sector 9, so the second
    // row tells which of the two files is shown.
    std::filesystem::copy_file("series/KX_Q7RT5.000", "series/OLDER.001");
    {
        std::FILE* f = std::fopen("series/OLDER.001", "ab");
        // A 9-byte record as it lies in the file: the type, then two 32-bit sector numbers with
        // the high byte first.
        const unsigned char rec[9] = {0x10, 0, 0, 0, 9, 0, 0, 0, 0};
        std::fwrite(rec, 1, sizeof rec, f);
        std::fclose(f);
    }
    int status = -1;
    try {
        // Called here and not through run(), which passes no name. startup.cfg still points to
        // KX_Q7RT5.000, so the argument has to win.
        pitlog::main_program("OLDER.001");
    } catch (const Ended& e) {
        status = e.status;
    }
    EXPECT_EQ(status, 3);
    EXPECT_EQ(screen().row_text(3).substr(1, 26), " Series name: OLDER.001   ");
    EXPECT_EQ(row(1), " IDNF  Can't found sector with current address            9");
    // Without a startup.cfg too.
    std::fclose(pitlog::file);
    pitlog::file = nullptr;
    // A name given on the command line must be enough: without startup.cfg the viewer run with no
    // name ends with status 1.
    std::filesystem::remove("startup.cfg");
    screen() = Screen{};
    try {
        pitlog::main_program("OLDER.001");
    } catch (const Ended& e) {
        status = e.status;
    }
    EXPECT_EQ(status, 3);
    EXPECT_EQ(row(0), kUnc + "           5");
    EXPECT_EQ(row(1), " IDNF  Can't found sector with current address            9");
}

TEST(PitlogArguments, CommandsAndTheirProblems) {
    // The expected result for one command line. `name` is a series to show or to map, `new_name`
    // the one to make from a mapfile; the same bare word goes to one or the other depending on
    // --from-mapfile. Null stands for not given and 0 for no size.
    struct Case {
        std::vector<const char*> argv;
        bool ok;
        const char* name;
        const char* mapfile;
        const char* from;
        const char* new_name;
        uint64_t sectors;
        const char* problem;
    };
    // The edges covered: a name of 12 characters passes and one of 13 does not, 0x100 is read as
    // 256, and the largest size is 36028797018963967 = 7FFFFFFFFFFFFFh sectors, the most whose
    // byte count, times 512, still fits in 64 bits.
    const Case cases[] = {
        {{}, true, nullptr, nullptr, nullptr, nullptr, 0, ""},
        {{"AB______.003"}, true, "AB______.003", nullptr, nullptr, nullptr, 0, ""},
        {{"--mapfile", "out.map"}, true, nullptr, "out.map", nullptr, nullptr, 0, ""},
        {{"--mapfile", "out.map", "X.001", "--sectors", "0x100"}, true, "X.001", "out.map", nullptr, nullptr, 256, ""},
        {{"--from-mapfile", "/tmp/in.map"}, true, nullptr, nullptr, "/tmp/in.map", nullptr, 0, ""},
        {{"--from-mapfile", "in.map", "RESCUE.000"}, true, nullptr, nullptr, "in.map", "RESCUE.000", 0, ""},
        {{"--mapfile"}, false, nullptr, nullptr, nullptr, nullptr, 0, "--mapfile needs a file name"},
        {{"--mapfile", "../out.map"}, false, nullptr, nullptr, nullptr, nullptr, 0,
         "../out.map: a mapfile is written in the current folder, never over kavro's own files"},
        {{"--mapfile", "Startup.CFG"}, false, nullptr, nullptr, nullptr, nullptr, 0,
         "Startup.CFG: a mapfile is written in the current folder, never over kavro's own files"},
        {{"../x.000"}, false, nullptr, nullptr, nullptr, nullptr, 0,
         "../x.000: a series name is one word of at most 12 characters, no folder"},
        {{"ABCDEFGHI.000"}, false, nullptr, nullptr, nullptr, nullptr, 0,
         "ABCDEFGHI.000: a series name is one word of at most 12 characters, no folder"},
        {{"--from-mapfile", "in.map", ".."}, false, nullptr, nullptr, nullptr, nullptr, 0,
         "..: a series name is one word of at most 12 characters, no folder"},
        {{"--from-mapfile", "in.map", "--mapfile", "o.map"}, false, nullptr, nullptr, nullptr, nullptr, 0,
         "--mapfile and --from-mapfile go one at a time"},
        {{"--from-mapfile", "in.map", "--sectors", "5"}, true, nullptr, nullptr, "in.map", nullptr, 5, ""},
        {{"--sectors", "-1"}, false, nullptr, nullptr, nullptr, nullptr, 0,
         "--sectors -1: not a disk size in sectors (1 to 36028797018963967)"},
        {{"--sectors", "0x80000000000000"}, false, nullptr, nullptr, nullptr, nullptr, 0,
         "--sectors 0x80000000000000: not a disk size in sectors (1 to 36028797018963967)"},
        {{"--sectors", "0x7FFFFFFFFFFFFF"}, true, nullptr, nullptr, nullptr, nullptr, 0x7FFFFFFFFFFFFFull, ""},
        {{"A.000", "B.000"}, false, nullptr, nullptr, nullptr, nullptr, 0, "too many names"},
        {{"--verbose"}, false, nullptr, nullptr, nullptr, nullptr, 0, "unknown option --verbose"},
    };
    for (const Case& c : cases) {
        // The program's own name comes first, as in main, so that the parser starts at the same
        // index.
        std::vector<const char*> argv = {"pitlog"};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        std::string joined;
        for (const char* a : argv) joined += std::string(a) + " ";
        SCOPED_TRACE(joined);
        pitlog::Arguments a;
        std::string problem;
        ASSERT_EQ(pitlog::parse_arguments(int(argv.size()), argv.data(), a, problem), c.ok) << problem;
        EXPECT_EQ(problem, c.problem);
        // After a refusal the problem text is all that is checked; the fields may be half filled.
        if (!c.ok) continue;
        // Null and the empty string are made equal here, so an option that was not given may be
        // held either way.
        EXPECT_STREQ(a.name ? a.name : "", c.name ? c.name : "");
        EXPECT_STREQ(a.mapfile ? a.mapfile : "", c.mapfile ? c.mapfile : "");
        EXPECT_STREQ(a.from_mapfile ? a.from_mapfile : "", c.from ? c.from : "");
        EXPECT_STREQ(a.new_name ? a.new_name : "", c.new_name ? c.new_name : "");
        EXPECT_EQ(a.sectors, c.sectors);
    }
}

}  // namespace

// A disk past sector FFFFFFFFh: its series has 17-byte records (F8h, F9h),
// listed and saved like a small disk's; a zone whose numbers would run over
// the frame gives up blanks of its label instead.
TEST_F(Viewer, LargeDiskSeriesIsListedAndSavedInAscendingOrder) {
    const uint64_t top = 0xFFFFFFFFFFFFull;  // the last sector LBA48 reaches
    // Sector numbers of up to 15 digits outgrow the 12 columns. Label and numbers of the fourth
    // row would need 47 + 31 = 78 columns where the frame has 73, so five blanks of the label go
    // and 42 remain.
    const std::vector<std::string> rows = {
        kZone + "  4294967290-4294967295",
        kUnc + "  4294967296",
        kZone + "  4294967297-6442450943",
        kZone.substr(0, 42) + "281474976710000-281474976710655",  // 73 columns: 4-76
        " IDNF  Can't found sector with current address 281474976710655",
    };
    // The file has no frame to fit, so the long zone keeps all 47 columns of its label there.
    const std::string saved = kZone + "  4294967290-4294967295\r\n" + kUnc + "  4294967296\r\n" + kZone +
                              "  4294967297-6442450943\r\n" + kZone + "281474976710000-281474976710655\r\n" +
                              " IDNF  Can't found sector with current address 281474976710655\r\n";
    for (uint8_t header : {kavro::kRecordForwardWide, kavro::kRecordReverseWide}) {
        SCOPED_TRACE(header);
        if (header == kavro::kRecordForwardWide)
            series(header, {{0xC0, 4294967290u, 4294967295u},
                            {0x40, 4294967296ull, 0},
                            {0xC0, 4294967297ull, 6442450943ull},
                            {0xC0, top - 655, top},
                            {0x10, top, 0}});
        else
            series(header, {{0x10, top, 0},
                            {0xC0, top, top - 655},
                            {0xC0, 6442450943ull, 4294967297ull},
                            {0x40, 4294967296ull, 0},
                            {0xC0, 4294967295u, 4294967290u}});
        // Six records of 17 bytes: the header, which is as long as a record, and the five written
        // above.
        EXPECT_EQ(kavro_test::read_file("series/KX_Q7RT5.000").size(), 6u * 17);
        screen() = Screen{};
        EXPECT_EQ(run({}), 3);
        for (int r = 0; r < 5; ++r) EXPECT_EQ(row(r), rows[r]) << r;
        EXPECT_EQ(row(5), "");
        // The frame stays whole beside the longest rows.
        EXPECT_EQ(screen().cells[8 - 1][77 - 1].ch, 0xB3);
        EXPECT_EQ(screen().cells[9 - 1][77 - 1].ch, 0xB3);
        std::fclose(pitlog::file);
        pitlog::file = nullptr;
        // A run of its own, after the listing was checked: it saves from the file, so the wide
        // records are read a second time.
        EXPECT_EQ(run({kKeyF2, kKeyEnter}), 3);
        EXPECT_EQ(kavro_test::read_file("KX_Q7RT5.txt"), saved);
        std::fclose(pitlog::file);
        pitlog::file = nullptr;
    }
}
