// startup.cfg: its five lines on disk and the reading rules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "common/run_program.h"
#include "platform/console.h"
#include "seriesfile/seriesfile.h"

using namespace kavro;

namespace {

// Every test runs inside its own temporary folder, because read_startup_cfg and write_startup_cfg
// take no path and the checks open "startup.cfg" relative to the current directory.
class StartupCfg : public ::testing::Test {
protected:
    void SetUp() override {
        char here[4096];
        ASSERT_NE(::getcwd(here, sizeof here), nullptr);
        old_dir_ = here;
        dir_ = kavro_test::make_temp_dir("startup");
        ASSERT_FALSE(dir_.empty());
        ASSERT_EQ(::chdir(dir_.c_str()), 0);
    }
    void TearDown() override {
        // Go back to the old directory first, so that the process is not left standing in a folder
        // that the next lines delete. The error_code form of remove_all keeps a failed clean-up
        // from throwing.
        ASSERT_EQ(::chdir(old_dir_.c_str()), 0);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Writes the text as startup.cfg and reads it into fresh settings. Success is expected for bad
    // or empty text too: the reader returns false for a missing file, not for lines it cannot use.
    static StartupSettings read(const std::string& text) {
        kavro_test::write_file("startup.cfg", text);
        StartupSettings s;
        EXPECT_TRUE(read_startup_cfg(s));
        return s;
    }
    std::string old_dir_, dir_;
};

TEST_F(StartupCfg, WrittenAsFiveDosLinesInSeconds) {
    // The waits are given in hundredths and written as whole seconds, with the rest cut off: 250
    // becomes 2 and 1099 becomes 10. Reading back therefore gives 200 and 1000, not the values
    // passed in.
    ASSERT_TRUE(write_startup_cfg(1, "KX_Q7RT5.003", 250, 1099, 0));
    EXPECT_EQ(kavro_test::read_file("startup.cfg"),
              "1\r\nKX_Q7RT5.003\r\nidentify_ready_seconds 2\r\n"
              "engine_ready_seconds 10\r\nread_SMART 0\r\n");
    StartupSettings s;
    ASSERT_TRUE(read_startup_cfg(s));
    EXPECT_EQ(s.chk_series, 1);
    EXPECT_STREQ(s.pitlog_name, "KX_Q7RT5.003");
    EXPECT_EQ(s.id_wait, 200u);
    EXPECT_EQ(s.power_wait, 1000u);
    EXPECT_EQ(s.read_smart, 0);
}

TEST_F(StartupCfg, MissingFileMeansNoSeriesAndDefaults) {
    StartupSettings s;
    // Start from 1, so that the 0 checked below shows the reader clearing the flag even when there
    // is no file to open.
    s.chk_series = 1;
    EXPECT_FALSE(read_startup_cfg(s));
    EXPECT_EQ(s.chk_series, 0);
    EXPECT_EQ(s.id_wait, 200u);
    EXPECT_EQ(s.power_wait, 1000u);
    EXPECT_EQ(s.read_smart, 1);
}

TEST_F(StartupCfg, SecondsAreHeldInHundredths) {
    StartupSettings s = read(
        "1\r\nAB______.000\r\nidentify_ready_seconds 5\r\nengine_ready_seconds 30\r\nread_SMART 0\r\n");
    EXPECT_EQ(s.id_wait, 500u);
    EXPECT_EQ(s.power_wait, 3000u);
    EXPECT_EQ(s.read_smart, 0);
}

TEST_F(StartupCfg, SecondsPastWhatHundredthsHoldAreHeldAtTheMost) {
    // 42949673 * 100 is 4294967300, just past the 32-bit limit of 4294967295, so the wait is held
    // at 4294967200 instead of wrapping round to a very short one.
    StartupSettings s = read("1\r\nAB______.000\r\nidentify_ready_seconds 42949673\r\n"
                             "engine_ready_seconds 4294967295\r\nread_SMART 0\r\n");
    EXPECT_EQ(s.id_wait, 4294967200u);
    EXPECT_EQ(s.power_wait, 4294967200u);
    // 42949672 is the largest number of seconds that fits, and it gives the same 4294967200 by
    // plain multiplication.
    s = read("1\r\nAB______.000\r\nidentify_ready_seconds 42949672\r\n");
    EXPECT_EQ(s.id_wait, 4294967200u);
}

TEST_F(StartupCfg, AFailedLineKeepsItsValueAndAllLaterOnes) {
    // Reading stops at the first line that does not match, and the fields from there on keep their
    // defaults. The flag follows the C prefixes, so "0x1" is 1 and "010" is 8. In the third case
    // the misspelt engine keyword also keeps the valid "read_SMART 0" from being applied, so smart
    // stays 1.
    struct Case {
        const char* text;
        int flag;
        const char* name;
        uint32_t id, power;
        uint8_t smart;
    } cases[] = {
        {"1\r\nAB______.000\r\n", 1, "AB______.000", 200, 1000, 1},
        {"0x1\r\nA.001\r\nidentify_ready_seconds 3\r\n", 1, "A.001", 300, 1000, 1},
        {"010\r\nA.001\r\nidentify_ready_seconds 3\r\nengine_ready_second 9\r\nread_SMART 0\r\n", 8,
         "A.001", 300, 1000, 1},
        {"1\r\nA.001\r\nidentify_ready_seconds x\r\nengine_ready_seconds 9\r\nread_SMART 0\r\n", 1,
         "A.001", 200, 1000, 1},
        {"yes\r\nA.001\r\nidentify_ready_seconds 3\r\n", 0, "", 200, 1000, 1},
        {"", 0, "", 200, 1000, 1},
        {"1\r\n", 0, "", 200, 1000, 1},  // a series needs a name
    };
    for (const Case& c : cases) {
        StartupSettings s = read(c.text);
        EXPECT_EQ(s.chk_series, c.flag) << c.text;
        EXPECT_STREQ(s.pitlog_name, c.name) << c.text;
        EXPECT_EQ(s.id_wait, c.id) << c.text;
        EXPECT_EQ(s.power_wait, c.power) << c.text;
        EXPECT_EQ(s.read_smart, c.smart) << c.text;
    }
}

TEST_F(StartupCfg, ALongNameIsCutAndDefeatsTheLinesAfterIt) {
    StartupSettings s = read("1\r\nABCDEFGHIJKLMNOPQRSTUVWXYZ\r\nidentify_ready_seconds 3\r\n");
    // Of the 26 letters 19 are kept, A to S. The identify line after such a name is no longer
    // matched, so its 3 is ignored and the default of 200 stands.
    EXPECT_STREQ(s.pitlog_name, "ABCDEFGHIJKLMNOPQRS");
    EXPECT_EQ(s.id_wait, 200u);
}

TEST_F(StartupCfg, NameLeadingOutOfTheSeriesFolderIsNoSeries) {
    // Unlike a line that fails to parse, a refused name does not stop the reading: the flag drops
    // to 0, the placeholder name replaces it, and the 4 seconds on the next line still arrive as
    // 400. Both kinds of slash are covered.
    for (const char* name : {"..", ".", "../startup.cfg", "..\\x.000", "/etc/passwd"}) {
        StartupSettings s = read(std::string("1\r\n") + name + "\r\nidentify_ready_seconds 4\r\n");
        EXPECT_EQ(s.chk_series, 0) << name;
        EXPECT_STREQ(s.pitlog_name, "NOTHING_.000") << name;
        EXPECT_EQ(s.id_wait, 400u) << name;
    }
}

}  // namespace

namespace {

// A disk that refuses the new file at any of its steps (open, the line
// writes, the close) leaves startup.cfg as it was, whole, and says why.
// Found by fuzzing: an empty name line made the next line's first word
// the series name when the file was read back.
TEST_F(StartupCfg, AnEmptyNameIsWrittenAsNoSeries) {
    ASSERT_TRUE(write_startup_cfg(0, "", 500, 3000, 0));
    EXPECT_EQ(kavro_test::read_file("startup.cfg"),
              "0\r\nNOTHING_.000\r\nidentify_ready_seconds 5\r\nengine_ready_seconds 30\r\nread_SMART 0\r\n");
    // Reading the file back checks that the placeholder keeps the lines in step, with 5 and 30
    // seconds landing in their own fields as 500 and 3000.
    StartupSettings s;
    ASSERT_TRUE(read_startup_cfg(s));
    EXPECT_STREQ(s.pitlog_name, "NOTHING_.000");
    EXPECT_EQ(s.id_wait, 500u);
    EXPECT_EQ(s.power_wait, 3000u);
    EXPECT_EQ(s.read_smart, 0);
}

TEST_F(StartupCfg, FileThatCannotBeWrittenStaysAsItWas) {
    const std::string old = "1\r\nOLDSER__.004\r\nidentify_ready_seconds 2\r\n"
                            "engine_ready_seconds 10\r\nread_SMART 1\r\n";
    struct Case {
        bool at_open;
        uint32_t writes_ok;
        int error;
    };
    // The first case refuses the open and leaves the writes unlimited; the other two let the open
    // pass and allow no write. The error numbers differ, so a fixed errno could not satisfy all
    // three.
    for (const Case& c : {Case{true, ~0u, EROFS}, Case{false, 0, ENOSPC}, Case{false, 0, EIO}}) {
        SCOPED_TRACE(c.error);
        // Put the old file back in each round, so that damage done in one round cannot hide or
        // cause a failure in the next.
        kavro_test::write_file("startup.cfg", old);
        kavro::platform::FileFault fault;
        fault.name = "startup";
        fault.at_open = c.at_open;
        fault.writes_ok = c.writes_ok;
        fault.error = c.error;
        kavro::platform::set_file_fault(fault);
        // Cleared so that a value left by an earlier call cannot pass for the one the writer has
        // to report.
        errno = 0;
        EXPECT_FALSE(write_startup_cfg(1, "NEWSER__.000", 300, 1500, 0));
        EXPECT_EQ(errno, c.error);
        kavro::platform::clear_file_fault();
        EXPECT_EQ(kavro_test::read_file("startup.cfg"), old);
        EXPECT_FALSE(std::filesystem::exists("startup.tmp"));
    }
    // The same call succeeds once the fault is lifted, which ties the failures above to the fault
    // and not to the arguments. The 17 characters compared are 3 for the flag line, 12 for the
    // name and 2 for its line end.
    EXPECT_TRUE(write_startup_cfg(1, "NEWSER__.000", 300, 1500, 0));
    EXPECT_EQ(kavro_test::read_file("startup.cfg").substr(0, 17), "1\r\nNEWSER__.000\r\n");
    EXPECT_FALSE(std::filesystem::exists("startup.tmp"));
}

}  // namespace
