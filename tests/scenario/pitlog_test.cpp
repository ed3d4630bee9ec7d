// pitlog as a person runs it: headless, in a folder of its own, on series
// files written by the record routines the copy uses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/run_program.h"
#include "seriesfile/seriesfile.h"

namespace {

namespace fs = std::filesystem;

// Gives each test a temporary folder with a headless machine.toml, a way to put series files
// there, and a way to run pitlog on a key script and read back the screens it dumped. Tests share
// no files, but write_series sets the kavro namespace's globals in the test process itself.
class PitlogRun : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = kavro_test::make_temp_dir("pitlog");
        // A fatal failure here keeps the test body from running, which matters because an empty
        // dir_ would turn every path below into one at the root of the file system.
        ASSERT_FALSE(dir_.empty());
        ::mkdir((dir_ + "/series").c_str(), 0755);
        // The script name is fixed, so run() only has to replace keys.txt before each start.
        kavro_test::write_file(dir_ + "/machine.toml",
                               "[console]\nfront = \"headless\"\nscript = \"keys.txt\"\n");
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload reports a failed removal instead of throwing out of TearDown.
        fs::remove_all(dir_, ec);
    }

    // A series written the way a session writes it: header, records, rest
    // records that the next record replaces; then made current.
    void write_series(const char* name, bool reverse, int defects) {
        // The series name and startup.cfg are relative paths, so the test process itself moves
        // into dir_ while writing and must move back at the end.
        const fs::path here = fs::current_path();
        fs::current_path(dir_);
        std::snprintf(kavro::pitlog_name, sizeof kavro::pitlog_name, "series/%s", name);
        // These globals outlive a call, so they are set again for each series; a test that writes
        // two would otherwise start the second with what the first left.
        kavro::new_session = 2;
        kavro::saver = kavro::nast = 1;
        kavro::create_series_file(kavro::pitlog_name, reverse ? 0xFF : 0xF0);
        for (int i = 0; i < defects; ++i) {
            // Defects lie 10 sectors apart: 0, 10, 20 going forward, or 100000, 99990, 99980 in
            // reverse. More than 10000 of them would run past the end of the range.
            const uint32_t s = reverse ? 100000 - 10 * i : 10 * i;
            kavro::nast = 0;
            // The rest record spans from this sector to the end the copy is heading for. The
            // defect record written next, with nast back at 1, takes its place, so these do not
            // pile up in the listing.
            kavro::dfputc(0xC0, s, reverse ? 0 : 100000);
            kavro::nast = 1;
            // Even entries are shown by pitlog as IDNF and odd ones as UNC, which is what the row
            // checks in the tests count on.
            kavro::dfputc(i % 2 ? 0x40 : 0x10, s, 0);
        }
        // Stopped while copying: the rest of the range stays recorded.
        kavro::nast = 0;
        // No record follows this one, so it survives as the "Sectors are jumped" row: 3 forward
        // defects leave 30-100000, 3 reverse ones 0-99970.
        kavro::dfputc(0xC0, reverse ? 100000 - 10 * defects : 10 * defects, reverse ? 0 : 100000);
        kavro::nast = 1;
        kavro::write_startup_cfg(1, name, 200, 1000, 1);
        fs::current_path(here);
    }
    // The key script is rewritten each time, so a test may run pitlog repeatedly with different
    // keys; args go to the command line as they are.
    kavro_test::ProgramRun run(const std::string& keys, const std::vector<std::string>& args = {}) {
        kavro_test::write_file(dir_ + "/keys.txt", keys);
        return kavro_test::run_program(PITLOG_BIN, dir_, args);
    }
    kavro_test::Dump dump(const char* name) const { return kavro_test::read_dump(dir_ + "/" + name); }

    std::string dir_;
};

// A folder set up for a headless kavro: its key script is kavro's, so
// pitlog, reading [console] too, would type kavro's keys and give up with
// status 3; a [viewer] table gives pitlog a front of its own, and kavro in
// the same folder keeps to [console].
TEST_F(PitlogRun, ViewerTableGivesPitlogItsOwnFrontBesideAHeadlessKavro) {
    write_series("KX_Q7RT5.000", false, 3);
    kavro_test::write_file(dir_ + "/kavro-keys.txt", "wait \"Exit\"\ndump kavro.txt\nEsc\n");
    const std::string console =
        "base = \"demo\"\nclock = \"virtual\"\n[console]\nfront = \"headless\"\nscript = \"kavro-keys.txt\"\n";
    kavro_test::write_file(dir_ + "/machine.toml", console);
    // Started without run(), since the script in play here is kavro-keys.txt. Its wait for "Exit"
    // is not met on pitlog's screen.
    auto r = kavro_test::run_program(PITLOG_BIN, dir_);
    EXPECT_EQ(r.status, 3) << r.err;

    // The [console] part stays the same, so only the added table can account for the different
    // outcome.
    kavro_test::write_file(dir_ + "/machine.toml",
                           console + "[viewer]\nfront = \"headless\"\nscript = \"keys.txt\"\n");
    r = run("wait \"DEFECT TABLE VIEWER\"\ndump view.txt\nEsc\n");
    EXPECT_EQ(r.status, 0) << r.err;
    const kavro_test::Dump view = dump("view.txt");
    ASSERT_TRUE(view.ok);
    EXPECT_EQ(view.text(2, 3, 26), " Series name: KX_Q7RT5.000");
    EXPECT_EQ(view.text(4, 5, 6), " IDNF ");

    // The same machine.toml now serves kavro, which follows its own script; status 1 is how it
    // ends after Esc in the main menu.
    r = kavro_test::run_program(KAVRO_BIN, dir_);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(dump("kavro.txt").contains("Exit"));
}

TEST_F(PitlogRun, PagesThroughASeriesAndSavesItsTable) {
    write_series("KX_Q7RT5.002", false, 50);
    const auto r = run("wait \"DEFECT TABLE VIEWER\"\ndump first.txt\nPgDn\ndump second.txt\n"
                       "F2\nwait \"Enter file name\"\ndump dialog.txt\nEnter\nEsc\n");
    EXPECT_EQ(r.status, 0) << r.err;

    const kavro_test::Dump first = dump("first.txt");
    ASSERT_TRUE(first.ok);
    // The arguments are column, row and width, counted from 1. Padding beyond the name also checks
    // that the rest of the field is blank.
    EXPECT_EQ(first.text(2, 3, 40), " Series name: KX_Q7RT5.002              ");
    EXPECT_EQ(first.text(4, 5, 59), " IDNF  Can't found sector with current address            0");
    EXPECT_EQ(first.text(4, 6, 59), " UNC   Uncorrect data error                              10");
    // A page holds 43 records, on rows 5 to 47, so the last one is record 42, sector 420, even and
    // therefore IDNF. PgDn then starts at record 43, sector 430.
    EXPECT_EQ(first.text(4, 47, 59), " IDNF  Can't found sector with current address          420");
    EXPECT_EQ(first.attr(4, 5), 0x4F);
    EXPECT_EQ(first.attr(4, 6), 0x70);

    const kavro_test::Dump second = dump("second.txt");
    ASSERT_TRUE(second.ok);
    EXPECT_EQ(second.text(4, 5, 59), " UNC   Uncorrect data error                             430");
    EXPECT_EQ(second.text(4, 11, 59), " UNC   Uncorrect data error                             490");
    // Records 43 to 49 fill rows 5 to 11, and the rest record left by the stopped copy follows on
    // row 12.
    EXPECT_EQ(second.text(4, 12, 66), " Sectors are jumped                                     500-100000");
    EXPECT_EQ(second.attr(4, 12), 0x78);
    EXPECT_EQ(second.text(4, 13, 10), "          ");

    const kavro_test::Dump dialog = dump("dialog.txt");
    // The name offered is the series name with its extension changed to .txt, and the Enter in the
    // script accepts it.
    EXPECT_EQ(dialog.text(26, 26, 12), "KX_Q7RT5.txt");

    const std::string saved = kavro_test::read_file(dir_ + "/KX_Q7RT5.txt");
    // 59 characters of the row as shown on the screen, plus the CR and LF that end each line.
    EXPECT_EQ(saved.substr(0, 61), " IDNF  Can't found sector with current address            0\r\n");
    EXPECT_NE(saved.find("                          490\r\n"
                         " Sectors are jumped                                     500-100000\r\n"),
              std::string::npos);
    size_t lines = 0;
    for (char c : saved) lines += c == '\n';
    // 50 defects and one rest record: the whole series is saved, not just the page on show.
    EXPECT_EQ(lines, 51u);
}

// A folder in the name is refused as it is typed, and says so.
TEST_F(PitlogRun, AFolderInTheSavedTablesNameIsRefusedWithTheReason) {
    write_series("KX_Q7RT5.002", false, 3);
    // Twelve Backspaces empty the offered name KX_Q7RT5.txt. Of the two Esc keys at the end, one
    // is for the dialog and one for the viewer.
    const auto r = run("wait \"DEFECT TABLE VIEWER\"\nF2\nwait \"Enter file name\"\n"
                       "Backspace\nBackspace\nBackspace\nBackspace\nBackspace\nBackspace\n"
                       "Backspace\nBackspace\nBackspace\nBackspace\nBackspace\nBackspace\n"
                       "type \"a/\"\ndump slash.txt\ntype \"b.txt\"\ndump name.txt\nEsc\nEsc\n");
    EXPECT_EQ(r.status, 0) << r.err;
    const kavro_test::Dump slash = dump("slash.txt");
    EXPECT_EQ(slash.text(26, 25, 28), "No folder: the name only    ");
    EXPECT_EQ(slash.attr(26, 25), 0x74);
    // Only the slash is dropped; the "a" typed before it stays, so typing goes on to make ab.txt.
    EXPECT_EQ(slash.text(26, 26, 3), "a  ");
    const kavro_test::Dump name = dump("name.txt");
    // The next accepted key clears the message, so it does not linger over a valid name.
    EXPECT_EQ(name.text(26, 25, 28), std::string(28, ' '));
    EXPECT_EQ(name.text(26, 26, 7), "ab.txt ");
}

TEST_F(PitlogRun, AnOlderSeriesOfTheChainIsShownByName) {
    write_series("AB______.000", false, 2);
    write_series("AB______.001", true, 3);  // now the current one
    // The series is named on the command line without its folder, although startup.cfg points to
    // .001.
    const auto r = run("wait \"DEFECT TABLE VIEWER\"\nF3\nEnter\ndump page.txt\nEsc\n", {"AB______.000"});
    EXPECT_EQ(r.status, 0) << r.err;
    const kavro_test::Dump page = dump("page.txt");
    ASSERT_TRUE(page.ok);
    EXPECT_EQ(page.text(2, 3, 40), " Series name: AB______.000              ");
    EXPECT_EQ(page.text(4, 5, 59), " IDNF  Can't found sector with current address            0");
    EXPECT_EQ(page.text(4, 6, 59), " UNC   Uncorrect data error                              10");
    // F3 wrote that series' mapfile; the current series is left as it was.
    EXPECT_EQ(kavro_test::read_file(dir_ + "/AB______.map").rfind("# Mapfile. Created by pitlog from series/AB______.000\n", 0), 0u);
    EXPECT_NE(kavro_test::read_file(dir_ + "/startup.cfg").find("AB______.001"), std::string::npos);

    // A missing series is reported on the first listing row and the viewer still runs until Esc,
    // hence status 0.
    const auto missing = run("wait \"DEFECT TABLE VIEWER\"\ndump none.txt\nEsc\n", {"AB______.009"});
    EXPECT_EQ(missing.status, 0) << missing.err;
    EXPECT_EQ(dump("none.txt").text(4, 5, 43), " Series file not found: series/AB______.009");
}

TEST_F(PitlogRun, ReverseSeriesIsListedFromItsLastRecord) {
    write_series("AB______.000", true, 3);
    const auto r = run("wait \"DEFECT TABLE VIEWER\"\ndump page.txt\nEsc\n");
    EXPECT_EQ(r.status, 0) << r.err;
    const kavro_test::Dump page = dump("page.txt");
    ASSERT_TRUE(page.ok);
    // Records were written downwards from 100000, so reading from the last one puts the sectors in
    // ascending order, with the uncopied rest first.
    EXPECT_EQ(page.text(4, 5, 65), " Sectors are jumped                                       0-99970");
    EXPECT_EQ(page.text(4, 6, 59), " IDNF  Can't found sector with current address        99980");
    EXPECT_EQ(page.text(4, 7, 59), " UNC   Uncorrect data error                           99990");
    EXPECT_EQ(page.text(4, 8, 59), " IDNF  Can't found sector with current address       100000");
}

TEST_F(PitlogRun, WithoutACurrentSeriesItEndsWithStatusOne) {
    auto r = run("");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("Error: Series not present"), std::string::npos);
    // A startup.cfg that names no series must be treated like an absent one.
    kavro_test::write_file(dir_ + "/startup.cfg", "0\r\nNOTHING_.000\r\n");
    r = run("");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("Error: Series not present"), std::string::npos);
}

// kavro killed while it wrote a record: pitlog lists what stands whole.
TEST_F(PitlogRun, RecordCutShortAtTheEndIsLeftOut) {
    write_series("KX_Q7RT5.000", true, 2);
    {
        std::FILE* f = std::fopen((dir_ + "/series/KX_Q7RT5.000").c_str(), "ab");
        ASSERT_NE(f, nullptr);
        // The length is given explicitly because the bytes contain a zero, at which a string
        // function would stop.
        std::fwrite("\xC0\x00\x01", 1, 3, f);
        std::fclose(f);
    }
    const auto r = run("wait \"DEFECT TABLE VIEWER\"\ndump page.txt\nEsc\n");
    EXPECT_EQ(r.status, 0) << r.err;
    const kavro_test::Dump page = dump("page.txt");
    ASSERT_TRUE(page.ok);
    // A reverse series is listed from its end, right where the cut record lies, so these rows show
    // that the whole records before it are still read correctly.
    EXPECT_EQ(page.text(4, 5, 65), " Sectors are jumped                                       0-99980");
    EXPECT_EQ(page.text(4, 6, 59), " UNC   Uncorrect data error                           99990");
    EXPECT_EQ(page.text(4, 7, 59), " IDNF  Can't found sector with current address       100000");
    EXPECT_EQ(page.text(4, 8, 10), "          ");
}

TEST_F(PitlogRun, DamagedSeriesFileIsNamedOnOneLine) {
    write_series("KX_Q7RT5.000", false, 2);
    // Four bytes are too few for a usable series, unlike a cut tail, which costs only the last
    // record.
    fs::resize_file(dir_ + "/series/KX_Q7RT5.000", 4);
    // Down is pressed with no records to move through; the viewer must stay up and leave normally
    // on Esc.
    const auto r = run("wait \"damaged\"\ndump page.txt\nDown\nEsc\n");
    EXPECT_EQ(r.status, 0) << r.err;
    const kavro_test::Dump page = dump("page.txt");
    EXPECT_EQ(page.text(4, 5, 44), " Series file is damaged: series/KX_Q7RT5.000");
}

// A FIFO (or any file that is not a regular file) where a series file,
// startup.cfg or a mapfile is expected would hold pitlog (and kavro) for
// ever: each is refused on one line.
TEST_F(PitlogRun, AFifoInPlaceOfAFileIsRefusedNotWaitedOn) {
    ASSERT_EQ(::mkfifo((dir_ + "/series/FIFO.000").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((dir_ + "/in.map").c_str(), 0644), 0);
    // startup.cfg is written by hand, since the series it names is a FIFO and holds no records.
    kavro_test::write_file(dir_ + "/startup.cfg", "1\r\nFIFO.000\r\n");
    auto r = run("wait \"regular\"\ndump page.txt\nEsc\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dump("page.txt").text(4, 5, 51), " Series file is not a regular file: series/FIFO.000");
    // With the command-line options the refusal goes to stderr with status 2, while the viewer
    // above shows it on the screen and ends with 0.
    r = run("", {"FIFO.000", "--mapfile", "out.map"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "series/FIFO.000: Series file is not a regular file\n");
    r = run("", {"--from-mapfile", "in.map", "NEW.000"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "in.map: cannot be read: not a regular file\n");
    // A missing mapfile gives the system's own reason, so the two causes can be told apart.
    r = run("", {"--from-mapfile", "nosuch.map", "NEW.000"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "nosuch.map: cannot be read: No such file or directory\n");

    // mkfifo fails on a path that already exists, so the regular file has to go first.
    fs::remove(dir_ + "/startup.cfg");
    ASSERT_EQ(::mkfifo((dir_ + "/startup.cfg").c_str(), 0644), 0);
    // Both programs read startup.cfg, and both must refuse it with the same words and status.
    for (const char* binary : {PITLOG_BIN, KAVRO_BIN}) {
        SCOPED_TRACE(binary);
        r = kavro_test::run_program(binary, dir_);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "startup.cfg is not a regular file: remove it or put a file there\n");
    }
}

}  // namespace
