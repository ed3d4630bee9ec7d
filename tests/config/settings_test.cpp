// Copy settings: reset, the default configuration name, and configuration
// files byte for byte with the formatted-input rules of loading.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "ata/ata.h"
#include "common/run_program.h"
#include "config/config.h"
#include "drives/drives.h"
#include "platform/console.h"

using namespace kavro;

namespace {

// What save_config_file writes after reset_copy_settings(1): CRLF line ends, blank lines between
// groups, and no line end after the last field. The read_retries value is the argument of the
// reset. Tests edit copies of this text, so its exact bytes matter.
const char kStartValues[] =
    "read_command 0\r\nonly_PIO_copy_bit 0\r\n\r\nread_retries 1\r\njump_after_defect 0\r\n"
    "power_off_seconds 5\r\nspecial_IDE_mode 0\r\n\r\nDMA_copy_ready_seconds 2\r\n"
    "PIO_copy_ready_seconds 10\r\nafter_switch_power_timeout 60\r\n\r\nlog_file_name none\r\n"
    "ASCII_file_name none\r\npitlog_file_use_bit 0";

// The settings are globals, so each test starts from a reset and from its own temporary drive
// root, where configuration files can be written and deleted without touching the working
// directory.
class Settings : public ::testing::Test {
protected:
    // A failed ASSERT here ends SetUp, and the test body is then skipped.
    void SetUp() override {
        char here[4096];
        ASSERT_NE(::getcwd(here, sizeof here), nullptr);
        // Kept so that TearDown can point the drive root back to where the program was started.
        old_dir_ = here;
        dir_ = kavro_test::make_temp_dir("settings");
        ASSERT_FALSE(dir_.empty());
        ::mkdir((dir_ + "/configs").c_str(), 0755);
        platform::set_drive_root(dir_);
        // The reset leaves the session's values alone, so SATA, real_SATA, new_session, chk_series
        // and config_file have to be set by hand after it.
        reset_copy_settings(1);
        SATA = 0;
        real_SATA = 0;
        new_session = 0;
        chk_series = 0;
        std::strcpy(config_file, "T.cfg");
    }
    void TearDown() override {
        // The root leaves the temporary directory before that directory is deleted.
        platform::set_drive_root(old_dir_);
        // With an error_code, remove_all reports a failure there instead of throwing out of
        // TearDown.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Sees what save_config_file wrote only while config_file is "T.cfg", the name SetUp gives it.
    std::string saved() const { return kavro_test::read_file(dir_ + "/configs/T.cfg"); }
    // Loads `text` as configs/T.cfg the way the configuration menu does.
    void load(const std::string& text) {
        // Replaces whatever an earlier save left in T.cfg. The ASSERT below returns from this
        // helper only; the calling test goes on.
        kavro_test::write_file(dir_ + "/configs/T.cfg", text);
        ASSERT_EQ(platform::chdir("configs"), 0);
        load_config_file("T.cfg");
        // Back to the root, so that the next load can enter configs by its relative name again.
        platform::chdir("\\");
    }
    std::string old_dir_, dir_;
};

// Puts a value other than the start value into the copy settings, resets, and checks two groups:
// the settings that must change and the session's values that must not.
TEST_F(Settings, ResetGivesStartValuesAndLeavesTheSessionAlone) {
    current_sector = 7;
    size = 8;
    sector_shl = 9;
    reverse_bit = 1;
    pitlog_ignore_bit = 0;
    after_turn_off_bit = 1;
    read_command = 3;
    only_PIO_copy_bit = 1;
    jump1 = 100;
    power_off_sec = 0;
    CopyBlockWaitTime = 200;
    CopyOneWaitTime = 1000;
    ReadyWaitTime = 6000;
    // Filling the whole array shows that the reset clears the tail too: "none" and 26 zero bytes
    // make up all 30.
    std::memset(log_file, 'x', sizeof log_file);
    std::memset(ASCII_file, 'y', sizeof ASCII_file);
    SATA = 1;
    real_SATA = 1;
    new_session = 2;
    chk_series = 1;
    default_size = 5000;
    // The argument becomes the number of attempts, hence 2 below and not the 1 that SetUp asks
    // for.
    reset_copy_settings(2);
    EXPECT_EQ(current_sector, 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(sector_shl, 0u);
    EXPECT_EQ(reverse_bit, 0);
    EXPECT_EQ(pitlog_ignore_bit, 1);
    EXPECT_EQ(after_turn_off_bit, 0);
    EXPECT_EQ(read_command, 0);
    EXPECT_EQ(only_PIO_copy_bit, 0);
    EXPECT_EQ(retries, 2u);
    EXPECT_EQ(jump1, 0);
    EXPECT_EQ(power_off_sec, 5u);
    EXPECT_EQ(CopyBlockWaitTime, 2u);
    EXPECT_EQ(CopyOneWaitTime, 10u);
    EXPECT_EQ(ReadyWaitTime, 60u);
    EXPECT_EQ(std::string(log_file, sizeof log_file), std::string("none") + std::string(26, '\0'));
    EXPECT_EQ(std::string(ASCII_file, sizeof ASCII_file), std::string("none") + std::string(26, '\0'));
    EXPECT_EQ(SATA, 1);
    EXPECT_EQ(real_SATA, 1);
    EXPECT_EQ(new_session, 2);
    EXPECT_EQ(chk_series, 1);
    EXPECT_EQ(default_size, 5000u);
    EXPECT_STREQ(config_file, "T.cfg");
    // The reset has just been shown to keep these, so the test puts them back itself. SetUp does
    // not set default_size, which would otherwise reach later tests.
    real_SATA = 0;
    SATA = 0;
    default_size = 0;
}

// The name is the first eight characters of the model, with anything that is not a plain letter or
// digit turned into '_', and ".cfg" added. "XY 12-345 AB" is cut to "XY 12-34" and gives
// XY_12_34.cfg.
TEST_F(Settings, DefaultNameFromTheModel) {
    struct Case {
        const char* model;
        const char* name;
    } cases[] = {
        {"XY 12-345 AB", "XY_12_34.cfg"},
        {"ABCDE", "ABCDE.cfg"},
        {"", "NO_MODEL.cfg"},  // ".cfg" would be a file the menu never lists
        {"a.b/c\\d\xE9zz", "a_b_c_d_.cfg"},
    };
    for (const Case& c : cases) {
        // strcpy stops at the terminator, so without this a short model would keep the tail of a
        // longer one before it.
        std::memset(hdd1_name, 0, sizeof hdd1_name);
        std::strcpy(hdd1_name, c.model);
        // The filler makes leftover bytes visible: the comparison covers the whole array and wants
        // zeros after the name.
        std::memset(config_file, 'q', sizeof config_file);
        default_config_name();
        EXPECT_EQ(std::string(config_file, sizeof config_file),
                  std::string(c.name) + std::string(sizeof config_file - std::strlen(c.name), '\0'))
            << c.model;
    }
    std::memset(hdd1_name, 0, sizeof hdd1_name);
}

// Saves from inside configs and then from the root. Either way the current directory must be the
// same afterwards, and the file must match kStartValues.
TEST_F(Settings, StartValuesAreSavedByteForByteAndLoadBack) {
    ASSERT_EQ(platform::chdir("configs"), 0);  // the menu's kept directory
    save_config_file();
    char here[66] = {};
    platform::getcurdir(0, here);
    EXPECT_STREQ(here, "configs");
    platform::chdir("\\");
    save_config_file();
    platform::getcurdir(0, here);
    EXPECT_STREQ(here, "");
    EXPECT_EQ(saved(), kStartValues);

    // Moves the loaded settings off their start values, so that the checks after load can only
    // pass if the file was really applied.
    read_command = 2;
    only_PIO_copy_bit = 1;
    retries = 9;
    jump1 = 77;
    power_off_sec = 0;
    SATA = 1;
    CopyBlockWaitTime = CopyOneWaitTime = ReadyWaitTime = 1;
    std::strcpy(log_file, "x");
    std::strcpy(ASCII_file, "file.512");
    // Loading takes over the name of the loaded file, so "other" has to become T.cfg, with zeros
    // behind it.
    std::strcpy(config_file, "other");
    load(kStartValues);
    EXPECT_EQ(read_command, 0);
    EXPECT_EQ(only_PIO_copy_bit, 0);
    EXPECT_EQ(retries, 1u);
    EXPECT_EQ(jump1, 0);
    EXPECT_EQ(power_off_sec, 5u);
    EXPECT_EQ(SATA, 0);
    EXPECT_EQ(CopyBlockWaitTime, 2u);
    EXPECT_EQ(CopyOneWaitTime, 10u);
    EXPECT_EQ(ReadyWaitTime, 60u);
    EXPECT_STREQ(log_file, "none");
    EXPECT_STREQ(ASCII_file, "none");
    EXPECT_EQ(new_session, 0);
    EXPECT_EQ(std::string(config_file, sizeof config_file), "T.cfg" + std::string(15, '\0'));
}

// Uses values above 2^31, which a signed 32-bit field could not carry through saving and loading.
TEST_F(Settings, NinetySecondsAndOtherValuesRoundTrip) {
    read_command = 3;
    retries = 4000000000u;
    jump1 = 4294967295u;
    CopyOneWaitTime = 90;
    std::strcpy(log_file, "copy.log");
    std::strcpy(ASCII_file, "file.512");
    // 2 is saved as pitlog_file_use_bit 1, and the running session keeps its 2.
    new_session = 2;
    save_config_file();
    EXPECT_EQ(new_session, 2);  // the session still needs it
    const std::string text = saved();
    EXPECT_NE(text.find("PIO_copy_ready_seconds 90\r\n"), std::string::npos);
    EXPECT_NE(text.find("jump_after_defect 4294967295\r\n"), std::string::npos);
    // 21 is the length of "pitlog_file_use_bit 1", so this also proves that nothing follows the
    // last field.
    EXPECT_EQ(text.substr(text.size() - 21), "pitlog_file_use_bit 1");
    reset_copy_settings(1);
    // The reset does not clear new_session; without this line the 2 expected after loading could
    // be the old one.
    new_session = 0;
    load(text);
    EXPECT_EQ(read_command, 3);
    EXPECT_EQ(retries, 4000000000u);
    EXPECT_EQ(jump1, 4294967295u);
    EXPECT_EQ(CopyOneWaitTime, 90u);
    EXPECT_STREQ(log_file, "copy.log");
    EXPECT_STREQ(ASCII_file, "file.512");
    EXPECT_EQ(new_session, 2);
}

// The jump that adapts is a line past the twelve fields: the twelve are
// today's file with a jump of 0, so a reader of the twelve takes it as that.
TEST_F(Settings, AdaptiveJumpIsALinePastTheTwelveFields) {
    jump_auto = 1;
    save_config_file();
    const std::string text = saved();
    // The extra line brings its own CRLF in front, because the last of the twelve fields ends
    // without one.
    EXPECT_EQ(text, std::string(kStartValues) + "\r\njump_after_defect_auto 1");
    reset_copy_settings(1);
    load(text);
    EXPECT_EQ(jump_auto, 1);
    EXPECT_EQ(jump1, 0u);
    EXPECT_EQ(retries, 1u);
    EXPECT_EQ(new_session, 0);

    // Files without the line load as they always did, whatever was set before.
    struct Case {
        const char* what;
        std::string file;
        uint8_t auto_after;
        uint32_t jump_after;
    } cases[] = {
        {"the start values", kStartValues, 0, 0},
        {"a jump of 2048", std::string(kStartValues).replace(73, 1, "2048"), 0, 2048},
        {"a jump past 2^31", std::string(kStartValues).replace(73, 1, "3000000000"), 0, 3000000000u},
        {"the line saying 0", std::string(kStartValues) + "\r\njump_after_defect_auto 0", 0, 0},
    };
    // Character 73 of kStartValues, which some cases replace, is the digit of jump_after_defect:
    // 55 bytes of lines before it, then 18 for the key word and its space.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both start away from the expected results, so a file without the extra line must
        // actively turn jump_auto off.
        jump_auto = 1;
        jump1 = 5;
        load(c.file);
        EXPECT_EQ(jump_auto, c.auto_after);
        EXPECT_EQ(jump1, c.jump_after);
    }
}

// With chk_series 0, a nonzero field gives 2, so 7 counts the same as 1. With chk_series 1,
// new_session stays at 1 whatever the field says.
TEST_F(Settings, SeriesModeOnLoading) {
    struct Case {
        const char* field;
        uint8_t chk, before, after;
    } cases[] = {
        {"pitlog_file_use_bit 1", 0, 0, 2},  // a new series file
        {"pitlog_file_use_bit 1", 1, 1, 1},  // continuing
        {"pitlog_file_use_bit 0", 1, 1, 1},  // a continued series keeps its file
        {"pitlog_file_use_bit 0", 0, 0, 0},
        {"pitlog_file_use_bit 7", 0, 0, 2},
        {"pitlog_file_use_bit 2", 1, 1, 1},
        {"", 0, 0, 0},                       // no field: the menu's value stays
        {"", 1, 1, 1},
    };
    for (const Case& c : cases) {
        chk_series = c.chk;
        new_session = c.before;
        std::string text = kStartValues;
        // 21 is the length of the replaced field. An empty replacement leaves the text ending in
        // the CRLF of the line before.
        text.replace(text.find("pitlog_file_use_bit 0"), 21, c.field);
        text.replace(0, 14, "read_command 1");
        load(text);
        EXPECT_EQ(new_session, c.after) << c.field << " chk " << int(c.chk);
        EXPECT_EQ(read_command, 1);
    }
}

// At least one attempt is always made, so 0 is raised to 1. A word that is no number is no value,
// and the 3 set beforehand stays.
TEST_F(Settings, ZeroAttemptsLoadAsOne) {
    struct Case {
        const char* field;
        uint32_t retries;
    } cases[] = {{"read_retries 0", 1}, {"read_retries 1", 1}, {"read_retries 7", 7}, {"read_retries x", 3}};
    for (const Case& c : cases) {
        retries = 3;
        std::string text = kStartValues;
        text.replace(text.find("read_retries 1"), 14, c.field);
        load(text);
        EXPECT_EQ(retries, c.retries) << c.field;
    }
}

// The limit is the largest count of seconds whose hundredths fit 32 bits: 42949672 * 100 =
// 4294967200 fits, while 42949673 * 100 = 4294967300 is past 4294967295.
TEST_F(Settings, LoadedTimeOutsAreHeldWhereTheirHundredthsFit) {
    const char* keys[] = {"DMA_copy_ready_seconds ", "PIO_copy_ready_seconds ", "after_switch_power_timeout "};
    // Runs parallel to keys: index k must name the same time-out in both arrays.
    uint32_t* settings[] = {&CopyBlockWaitTime, &CopyOneWaitTime, &ReadyWaitTime};
    struct Case {
        const char* value;
        uint32_t held;
    } cases[] = {{"42949672", 42949672}, {"42949673", 42949672}, {"4294967295", 42949672},
                 {"99999999999999999999", 42949672}, {"90", 90}};
    for (int k = 0; k < 3; ++k) {
        for (const Case& c : cases) {
            reset_copy_settings(1);
            std::string text = kStartValues;
            // Start of the value, just behind the key word and its space. The value runs up to the
            // '\r' of its line.
            const size_t at = text.find(keys[k]) + std::strlen(keys[k]);
            text.replace(at, text.find('\r', at) - at, c.value);
            load(text);
            EXPECT_EQ(*settings[k], c.held) << keys[k] << c.value;
            EXPECT_STREQ(log_file, "none") << keys[k] << c.value;  // the fields after it still load
        }
    }
}

TEST_F(Settings, FormattedInputRules) {
    // %i takes 0x and 0 prefixes; white space in the format matches none.
    load("read_command 0x3\nonly_PIO_copy_bit 01\nread_retries 12 jump_after_defect 5\n"
         "power_off_seconds 0\nspecial_IDE_mode 010\nDMA_copy_ready_seconds 7");
    EXPECT_EQ(read_command, 3);
    EXPECT_EQ(only_PIO_copy_bit, 1);
    EXPECT_EQ(retries, 12u);
    EXPECT_EQ(jump1, 5);
    EXPECT_EQ(power_off_sec, 0u);
    // 010 is octal, so it loads as 8. The number is kept as read, not reduced to 0 or 1.
    EXPECT_EQ(SATA, 8);
    EXPECT_EQ(CopyBlockWaitTime, 7u);
    SATA = 0;
}

// special_IDE_mode is loaded for a source on the legacy ports; for any
// other the editor shows it dimmed and off, and the transfers must not wait
// as if it were on.
TEST_F(Settings, SpecialIdeModeHoldsOnlyForALegacySource) {
    // The same file is loaded for both kinds of source; real_SATA 0 is the legacy one.
    for (int16_t real : {0, 1}) {
        real_SATA = real;
        // Cleared in each pass, so that the 1 loaded for the legacy source is not carried into the
        // next pass.
        SATA = 0;
        load("power_off_seconds 0\nspecial_IDE_mode 1\n\nDMA_copy_ready_seconds 9\n");
        EXPECT_EQ(SATA, real != 0 ? 0 : 1) << "real_SATA " << real;
        EXPECT_EQ(CopyBlockWaitTime, 9u) << "real_SATA " << real;  // the lines after it still load
        // Saved again, the file keeps the mode for a legacy source.
        ASSERT_TRUE(save_config_file());
        EXPECT_NE(saved().find("special_IDE_mode 1\r\n"), std::string::npos) << saved();
    }
    real_SATA = 0;
    SATA = 0;
}

TEST_F(Settings, AMissingLineCostsOnlyItsOwnField) {
    std::string text = kStartValues;
    // 16 characters take out the whole line with its CRLF, so jump_after_defect directly follows
    // the blank line.
    text.replace(text.find("read_retries 1\r\n"), 16, "");
    const std::string with_values = [&] {
        std::string t = text;
        t.replace(t.find("jump_after_defect 0"), 19, "jump_after_defect 40");
        t.replace(t.find("log_file_name none"), 18, "log_file_name a.log");
        return t;
    }();
    // Differs from the start value 1, which tells a setting left alone from one that was reset.
    retries = 3;
    load(with_values);
    EXPECT_EQ(retries, 3u);
    EXPECT_EQ(jump1, 40);
    EXPECT_STREQ(log_file, "a.log");
}

// Unlike a missing line, a misspelt key word stays in the way of the fields behind it. Those
// before it load; those after it keep the values from SetUp, although the file gives others.
TEST_F(Settings, ADamagedKeyWordDefeatsTheFieldsAfterIt) {
    load("read_command 2\nonly_PIO_copy_bit 1\n\nread_retries 4\njump_after_defekt 50\n"
         "power_off_seconds 0\nspecial_IDE_mode 1\n\nDMA_copy_ready_seconds 9\n"
         "PIO_copy_ready_seconds 9\nafter_switch_power_timeout 9\n\nlog_file_name a.log\n"
         "ASCII_file_name file.512\npitlog_file_use_bit 1");
    EXPECT_EQ(read_command, 2);
    EXPECT_EQ(only_PIO_copy_bit, 1);
    EXPECT_EQ(retries, 4u);
    EXPECT_EQ(jump1, 0);
    EXPECT_EQ(power_off_sec, 5u);
    EXPECT_EQ(SATA, 0);
    EXPECT_EQ(CopyBlockWaitTime, 2u);
    EXPECT_EQ(ReadyWaitTime, 60u);
    EXPECT_STREQ(log_file, "none");
    EXPECT_STREQ(ASCII_file, "none");
    EXPECT_EQ(new_session, 0);
    EXPECT_STREQ(config_file, "T.cfg");
}

// Two kinds of refusal: a name that leaves the folder is replaced by "none", while a word too long
// for the field is no value and leaves the setting alone. 29 characters and the terminator fill
// the 30 bytes.
TEST_F(Settings, LogNamesStayInsideTheirFolderAndFitTheField) {
    const std::string head = "after_switch_power_timeout 60\n\nlog_file_name ";
    struct Case {
        const char* word;
        const char* log;
    } cases[] = {
        {"../../etc/log", "none"},
        {"..", "none"},
        {"sub\\x.log", "none"},
        {"a23456789b123456789c12345678d", "a23456789b123456789c12345678d"},
        {"a23456789b123456789c123456789d", "keep"},  // 30 characters: no value
    };
    for (const Case& c : cases) {
        // "keep" is in no file, so it separates a setting that was not touched from one that was
        // set to "none".
        std::strcpy(log_file, "keep");
        std::strcpy(ASCII_file, "none");
        // The text starts at after_switch_power_timeout; the missing fields before it cost only
        // themselves. ASCII_file_name shows that reading goes on after a refused word.
        load(head + c.word + "\nASCII_file_name file.512\npitlog_file_use_bit 0");
        EXPECT_STREQ(log_file, c.log) << c.word;
        EXPECT_STREQ(ASCII_file, "file.512") << c.word;
    }
}

TEST_F(Settings, ANameWordWithAControlByteIsNoValue) {
    using namespace std::string_literals;
    const std::string head = "after_switch_power_timeout 60\n\nlog_file_name ";
    struct Case {
        // A std::string, because the words with a zero byte would be cut short as a C string.
        std::string word;
        const char* log;
    } cases[] = {
        {"ab\0cd"s, "keep"},
        {"\0"s, "keep"},
        {"ab\x01" "cd", "keep"},
        {"\x1b[2J", "keep"},
        {"ab\x7f", "keep"},
        {"ab\x80\xfe", "ab\x80\xfe"},  // bytes above 127 are characters of a name
        {"a!#$%&'()-@^_`{}~.log", "a!#$%&'()-@^_`{}~.log"},
    };
    for (const Case& c : cases) {
        // Traces the expected name, as the word itself may hold control bytes.
        SCOPED_TRACE(c.log);
        reset_copy_settings(1);
        std::strcpy(log_file, "keep");
        chk_series = 0;
        new_session = 0;
        load(head + c.word + "\nASCII_file_name file.512\npitlog_file_use_bit 1");
        EXPECT_STREQ(log_file, c.log);
        EXPECT_STREQ(ASCII_file, "file.512");
        EXPECT_EQ(new_session, 2);

        // Saved and loaded again: the same settings, the series flag included.
        save_config_file();
        // Changed before loading, so the values checked below must come from the saved file. For a
        // refused word that is "keep", which was saved in its place.
        std::strcpy(log_file, "other");
        std::strcpy(ASCII_file, "none");
        new_session = 0;
        load(saved());
        EXPECT_STREQ(log_file, c.log);
        EXPECT_STREQ(ASCII_file, "file.512");
        EXPECT_EQ(new_session, 2);
    }
}

// Neither a refused name nor a missing file may change the settings or config_file.
TEST_F(Settings, NamesThatLeaveTheFolderAreNeitherReadNorWritten) {
    // The file exists and would set read_command to 3, so the 0 below comes from refusing the name
    // and not from failing to find it.
    kavro_test::write_file(dir_ + "/evil.cfg", "read_command 3");
    ASSERT_EQ(platform::chdir("configs"), 0);
    load_config_file("../evil.cfg");
    load_config_file("missing.cfg");
    platform::chdir("\\");
    EXPECT_EQ(read_command, 0);
    EXPECT_STREQ(config_file, "T.cfg");

    // Seen from configs this path would land in the root, which is where the test looks for the
    // file.
    std::strcpy(config_file, "../out.cfg");
    save_config_file();
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/out.cfg"));
    // A refused save must leave the current directory as it was, too.
    char here[66] = {};
    platform::getcurdir(0, here);
    EXPECT_STREQ(here, "");
}

}  // namespace
