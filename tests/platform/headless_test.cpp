// The headless front: scripted keys, waits, sleeps and screen dumps, all
// paced by machine time.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/run_program.h"
#include "platform/console.h"
#include "platform/fronts.h"
#include "platform/hardware.h"
#include "platform/fake_machine.h"

using namespace kavro::platform;
using kavro_test::FakeMachine;
using kavro_test::ProgramExit;
namespace fs = std::filesystem;

namespace {

// Checks the scripted front from the program's side: start() writes a key script into a temporary
// directory and installs the front made from it, and the tests then read keys with bioskey, which
// lets the script go on. FakeMachine supplies the clock, so waits are measured in m.us and not in
// real time. Screen, keyboard, machine, front and exit hook are process-wide, so SetUp prepares
// them and TearDown unhooks what points into the fixture before its members are destroyed. A
// program's end arrives as a ProgramExit exception carrying the status.
class Headless : public ::testing::Test {
protected:
    FakeMachine m;
    std::string dir;
    std::unique_ptr<Front> front;
    std::string error;

    void SetUp() override {
        dir = kavro_test::make_temp_dir("headless");
        screen() = Screen{};
        keyboard() = Keyboard{};
        install_machine(&m);
        set_exit_hook(kavro_test::throw_exit);
    }
    void TearDown() override {
        install_front(nullptr);
        set_tick_handler(nullptr);
        install_machine(nullptr);
        set_exit_hook(nullptr);
        fs::remove_all(dir);
    }
    // Makes and installs the front for a script; false when it is refused.
    bool start(const std::string& script) {
        kavro_test::write_file(dir + "/keys.txt", script);
        FrontConfig config;
        config.front = "headless";
        config.script = dir + "/keys.txt";
        config.dump = dir + "/end.txt";
        front = make_front(config, error);
        if (!front) return false;
        // The front is installed as a bare pointer; the fixture keeps ownership, so it must stay
        // alive until TearDown uninstalls it.
        install_front(front.get());
        front->start();
        return true;
    }
    // bioskey(0) until the program would end; the exit status.
    int read_until_exit(std::vector<int>* codes = nullptr) {
        try {
            // The loop has no exit of its own: the hook set in SetUp throws out of bioskey when
            // the program would end. Keys read before that stay in codes.
            for (;;) {
                int k = bioskey(0);
                if (codes) codes->push_back(k);
            }
        } catch (const ProgramExit& e) {
            return e.status;
        }
    }
};

TEST_F(Headless, KeysAreTypedOneAtATime) {
    // The comment, the blank line, the CR before LF and the spaces around F6 must give no keys of
    // their own. The type line gives two, so the script types six: Enter, a, Y, Ctrl+S, F6 and q.
    ASSERT_TRUE(start("# a comment\n\nEnter\r\ntype \"aY\"\nCtrl+S\n  F6  \nq\n")) << error;
    EXPECT_EQ(bioskey(1), kKeyEnter);
    EXPECT_EQ(keyboard().buffer.size(), 1u);
    EXPECT_EQ(bioskey(1), kKeyEnter);  // still not taken: nothing more typed
    EXPECT_EQ(keyboard().buffer.size(), 1u);
    EXPECT_EQ(bioskey(0), kKeyEnter);
    // The high byte is the scan code and the low byte the character: 0x1E61 is scan code 1E with
    // 0x61, 'a'.
    EXPECT_EQ(bioskey(0), 0x1E61);
    EXPECT_EQ(bioskey(0), 0x1559);
    // The shift state follows the key last taken, so Ctrl must not show before Ctrl+S itself is
    // read.
    EXPECT_EQ(bioskey(2) & kShiftCtrl, 0);
    EXPECT_EQ(bioskey(0), kKeyCtrlS);
    EXPECT_EQ(bioskey(2) & kShiftCtrl, kShiftCtrl);
    EXPECT_EQ(bioskey(0), kKeyF6);
    EXPECT_EQ(getch(), 'q');
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_until_exit(), 3);  // the script is over
    EXPECT_NE(testing::internal::GetCapturedStderr().find("script ended"), std::string::npos);
    EXPECT_TRUE(kavro_test::read_dump(dir + "/end.txt").ok);
}

uint64_t g_written_at = 0;
void show_ready_after_a_second() {
    // Ticks go on after the first second, so the zero test makes this write once and keep the time
    // of that write.
    if (machine_us() >= 1000000 && g_written_at == 0) {
        g_written_at = machine_us();
        gotoxy(30, 25);
        // Byte DB is the full block in code page 437, which the script's wait names as U+2588.
        cputs("Ready \xDB");
    }
}

TEST_F(Headless, WaitHoldsTheNextKeyUntilTheTextStandsOnTheScreen) {
    ASSERT_TRUE(start("wait \"Ready \u2588\"\nEsc\n")) << error;
    g_written_at = 0;
    set_tick_handler(show_ready_after_a_second);
    EXPECT_EQ(bioskey(0), kKeyEsc);
    EXPECT_GT(g_written_at, 0u);
    EXPECT_GE(m.us, g_written_at);
    EXPECT_LT(m.us, g_written_at + 200000);
}

TEST_F(Headless, WaitGivesUpAfter600SecondsOfMachineTime) {
    ASSERT_TRUE(start("Enter\nwait \"never\"\n")) << error;
    EXPECT_EQ(bioskey(0), kKeyEnter);
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_until_exit(), 3);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("keys.txt:2: gave up waiting for \"never\""), std::string::npos) << err;
    // 600 s are 600,000,000 us; the upper bound leaves one second for noticing that the limit has
    // passed.
    EXPECT_GE(m.us, 600000000u);
    EXPECT_LT(m.us, 601000000u);
    EXPECT_TRUE(kavro_test::read_dump(dir + "/end.txt").ok);
}

TEST_F(Headless, SleepLetsMachineTimePassWhileTheProgramWorks) {
    ASSERT_TRUE(start("sleep 150\nEsc\n")) << error;
    // A copy loop that only peeks at the keyboard, as the tick handler does.
    int loops = 0;
    // A peek returns 0 instead of waiting, so the loop lets time pass through delay. The cap of
    // 1000 ends it if Esc never comes.
    while (bioskey(1) == 0 && loops < 1000) {
        delay(100);
        ++loops;
    }
    EXPECT_EQ(bioskey(0), kKeyEsc);
    // 150 hundredths are 1.5 s, or 1,500,000 us; the bound below allows 200,000 us more for the
    // last rounds of the loop.
    EXPECT_GE(m.us, 1500000u);
    EXPECT_LT(m.us, 1700000u);
}

TEST_F(Headless, DumpHoldsTextThenAttributes) {
    ASSERT_TRUE(start("dump shot.txt\nEnter\n")) << error;
    textattr(0x1F);
    gotoxy(1, 1);
    cputs("Hi \xDB\xC9");
    textattr(0x4E);
    gotoxy(80, 50);
    putch('z');  // scrolls: "Hi" moves off the screen
    gotoxy(5, 50);
    textattr(0xAF);
    cputs("\x18");
    // The dump line stands before Enter in the script, so this read is what takes the shot, after
    // all the drawing above.
    EXPECT_EQ(bioskey(0), kKeyEnter);

    const std::string raw = kavro_test::read_file(dir + "/shot.txt");
    kavro_test::Dump d = kavro_test::read_dump(dir + "/shot.txt");
    ASSERT_TRUE(d.ok) << raw;
    EXPECT_EQ(d.text(80, 49, 1), "z");
    EXPECT_EQ(d.text(5, 50, 1), "\u2191");
    EXPECT_EQ(d.attr(80, 49), 0x4E);
    EXPECT_EQ(d.attr(5, 50), 0xAF);
    EXPECT_EQ(d.attr(1, 50), 0x4E);  // the row scrolled in
    for (const std::string& a : d.attrs) {
        // 80 cells at two hex digits each.
        EXPECT_EQ(a.size(), 160u);
        EXPECT_EQ(a.find_first_not_of("0123456789ABCDEF"), std::string::npos) << a;
    }
    for (const std::string& r : d.rows) {
        size_t glyphs = 0;
        // Counts characters, not bytes: UTF-8 continuation bytes look like 10xxxxxx, so the three
        // bytes of U+2588 (E2 96 88) count as one.
        for (char c : r) glyphs += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        EXPECT_EQ(glyphs, 80u) << r;
    }
    // Starting one character before the dashes shows that they begin their line.
    EXPECT_EQ(raw.substr(raw.find("--\n") - 1, 4), "\n--\n");

    gotoxy(1, 1);
    textattr(0x1F);
    cputs("Hi \xDB\xC9");
    try {
        terminate(1);
    } catch (const ProgramExit& e) {
        EXPECT_EQ(e.status, 1);
    }
    d = kavro_test::read_dump(dir + "/end.txt");  // the dump of every exit
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.text(1, 1, 5), "Hi \u2588\u2554");
    EXPECT_EQ(d.attr(1, 1), 0x1F);
    // The five cells of the text carry 1F; the sixth was not written here and still has 07.
    EXPECT_EQ(d.attrs[0].substr(0, 12), "1F1F1F1F1F07");
}

TEST_F(Headless, DumpFilesStayWhereTheyWereNamedWhenTheProgramChangesDirectory) {
    const fs::path old_cwd = fs::current_path();
    fs::current_path(dir);
    fs::create_directory(dir + "/configs");
    kavro_test::write_file(dir + "/keys.txt", "dump shot.txt\n");
    FrontConfig config;
    config.front = "headless";
    config.script = "keys.txt";
    config.dump = "end.txt";
    front = make_front(config, error);
    ASSERT_NE(front, nullptr) << error;
    install_front(front.get());
    // The move comes after make_front but before the first key is read, so the relative names must
    // already be tied to the old directory.
    fs::current_path(dir + "/configs");
    testing::internal::CaptureStderr();
    // The script holds only a dump line: this read runs it, finds the script over and ends the
    // program, which writes end.txt as well.
    EXPECT_EQ(read_until_exit(), 3);
    testing::internal::GetCapturedStderr();
    fs::current_path(old_cwd);
    EXPECT_TRUE(kavro_test::read_dump(dir + "/shot.txt").ok);
    EXPECT_TRUE(kavro_test::read_dump(dir + "/end.txt").ok);
    EXPECT_FALSE(fs::exists(dir + "/configs/end.txt"));
}

TEST_F(Headless, BadScriptLinesAreRefusedBeforeAnythingRuns) {
    struct Case {
        const char* line;
        const char* problem;
    };
    const Case cases[] = {
        {"Foo", "unknown key or command 'Foo'"},
        {"enter", "unknown key or command 'enter'"},
        {"type abc", "type needs a text in double quotes"},
        {"type \"abc", "type needs a text in double quotes"},
        {"wait \"a\" b", "wait needs a text in double quotes"},
        {"type \"\u00e9\"", "type takes only plain characters"},
        {"sleep", "sleep needs a number of hundredths"},
        {"sleep -5", "sleep needs a number of hundredths"},
        {"sleep 1.5", "sleep needs a number of hundredths"},
        {"dump", "dump needs a file name in the script's directory"},
        {"dump ../x.txt", "dump needs a file name in the script's directory"},
        {"dump /tmp/x.txt", "dump needs a file name in the script's directory"},
    };
    for (const Case& c : cases) {
        // Cleared so that the message of the case before cannot pass for this one.
        error.clear();
        // A comment, a blank line and Esc come first, so the bad line is number 4.
        EXPECT_FALSE(start(std::string("# first\n\nEsc\n") + c.line + "\nEnter\n")) << c.line;
        EXPECT_EQ(error, dir + "/keys.txt:4: " + c.problem) << c.line;
    }
    FrontConfig config;
    config.front = "headless";
    config.script = dir + "/none.txt";
    EXPECT_EQ(make_front(config, error), nullptr);
    EXPECT_EQ(error, dir + "/none.txt: cannot open the key script");
    EXPECT_EQ(screen().version, 0u);  // the screen was never touched
}

TEST_F(Headless, QuotedTextsKeepSpacesAndEscapes) {
    // Without the C++ escapes the quoted text is a space, \" and \\, which must type three keys.
    ASSERT_TRUE(start("type \" \\\"\\\\\"\n")) << error;
    EXPECT_EQ(bioskey(0), kKeySpace);
    EXPECT_EQ(bioskey(0), key_code_for_char('"'));
    EXPECT_EQ(bioskey(0), key_code_for_char('\\'));
}

}  // namespace
