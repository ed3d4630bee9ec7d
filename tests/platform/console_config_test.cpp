// The [console] and [viewer] tables of machine.toml.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/run_program.h"
#include "platform/fronts.h"

using namespace kavro::platform;
namespace fs = std::filesystem;

namespace {

// Checks how the front's settings are read from machine.toml into a FrontConfig, and how wrong
// entries are reported. The tests write a small file into a temporary directory, call
// read_console_config or read_viewer_config on it, and compare the settings or the exact error
// text. Both readers return true with the defaults kept when the file is missing, and false with
// an error that starts with file and line when an entry is wrong. The last test hands make_front a
// name directly, without a file.
class ConsoleConfig : public ::testing::Test {
protected:
    std::string dir, file;
    void SetUp() override {
        dir = kavro_test::make_temp_dir("console");
        file = dir + "/machine.toml";
    }
    void TearDown() override { fs::remove_all(dir); }
};

TEST_F(ConsoleConfig, MissingFileOrTableKeepsTheTerminal) {
    // The same c and error go through both calls, so neither a missing file nor a file without the
    // table may touch them.
    FrontConfig c;
    std::string error;
    EXPECT_TRUE(read_console_config(dir + "/none.toml", c, error));
    kavro_test::write_file(file, "[machine]\nname = \"x\"\n");
    EXPECT_TRUE(read_console_config(file, c, error));
    EXPECT_EQ(c.front, "terminal");
    EXPECT_EQ(c.script, "");
    EXPECT_EQ(error, "");
}

TEST_F(ConsoleConfig, ReadsTheConsoleTableAndLeavesTheRest) {
    // [controller] holds a key that means nothing here and must not be refused; only names inside
    // the table being read are checked.
    kavro_test::write_file(file,
                           "[controller]\nclass = 0x010180\nwhatever = [1, 2]\n\n"
                           "[console]\nfront = \"headless\"\nscript = \"keys.txt\"\ndump = \"out/screen.txt\"\n");
    FrontConfig c;
    std::string error;
    ASSERT_TRUE(read_console_config(file, c, error)) << error;
    EXPECT_EQ(c.front, "headless");
    // script and dump are taken relative to the directory of machine.toml, not to the one the
    // tests run in.
    EXPECT_EQ(fs::path(c.script), fs::path(dir) / "keys.txt");
    EXPECT_EQ(fs::path(c.dump), fs::path(dir) / "out/screen.txt");
}

TEST_F(ConsoleConfig, WrongEntriesNameFileAndLine) {
    struct Case {
        const char* text;
        const char* problem;
    };
    const Case cases[] = {
        {"[console]\n\nfronts = \"headless\"\n", ":3: unknown key 'fronts' in [console]"},
        {"[console]\nfront = \"ncurses\"\n", ":2: front must be \"terminal\" or \"headless\", not \"ncurses\""},
        {"[console]\nfront = 1\n", ":2: front must be a string"},
        {"[console]\nscript = \"../keys.txt\"\n", ":2: script must name a file in this directory, not \"../keys.txt\""},
        {"[console]\ndump = \"/tmp/s.txt\"\n", ":2: dump must name a file in this directory, not \"/tmp/s.txt\""},
        {"console = 3\n", ":1: console must be a table"},
    };
    for (const Case& c : cases) {
        kavro_test::write_file(file, c.text);
        FrontConfig config;
        std::string error;
        EXPECT_FALSE(read_console_config(file, config, error)) << c.text;
        EXPECT_EQ(error, file + c.problem) << c.text;
    }
    // The quote is never closed, so the file cannot be parsed at all. Only the file and line at
    // the start of the message are fixed here, not the wording after them.
    kavro_test::write_file(file, "[console]\nfront = \"headless\n");
    FrontConfig config;
    std::string error;
    EXPECT_FALSE(read_console_config(file, config, error));
    EXPECT_EQ(error.rfind(file + ":2: ", 0), 0u) << error;
}

// pitlog takes [viewer] whole when there is one (nothing from [console]),
// and [console] as kavro does when there is none; kavro never reads [viewer].
TEST_F(ConsoleConfig, ViewerTableComesFirstForPitlogOnly) {
    const std::string console = "[console]\nfront = \"headless\"\nscript = \"kavro.txt\"\ndump = \"k.txt\"\n";
    struct Case {
        const char* viewer;
        const char* front;
        const char* script;
        const char* dump;
    };
    // The tables are never merged: a [viewer] without dump gives an empty dump, not "k.txt", and
    // an empty [viewer] gives the terminal although [console] asks for headless. Only the first
    // case, with no [viewer] at all, falls back to [console].
    const Case cases[] = {
        {"", "headless", "kavro.txt", "k.txt"},
        {"[viewer]\nfront = \"headless\"\nscript = \"view.txt\"\ndump = \"v.txt\"\n", "headless", "view.txt",
         "v.txt"},
        {"[viewer]\nfront = \"headless\"\nscript = \"view.txt\"\n", "headless", "view.txt", ""},
        {"[viewer]\n", "terminal", "", ""},
        {"[viewer]\nfront = \"terminal\"\n", "terminal", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.viewer);
        kavro_test::write_file(file, console + c.viewer);
        FrontConfig v;
        std::string error;
        ASSERT_TRUE(read_viewer_config(file, v, error)) << error;
        EXPECT_EQ(v.front, c.front);
        // An empty name is expected to stay empty; joining it to dir would give the directory's
        // path with a slash at the end.
        EXPECT_EQ(v.script, *c.script ? (fs::path(dir) / c.script).string() : "");
        EXPECT_EQ(v.dump, *c.dump ? (fs::path(dir) / c.dump).string() : "");
        FrontConfig k;
        // The same file read for kavro must give the [console] values whatever [viewer] holds.
        ASSERT_TRUE(read_console_config(file, k, error)) << error;
        EXPECT_EQ(k.front, "headless");
        EXPECT_EQ(k.script, (fs::path(dir) / "kavro.txt").string());
    }
    FrontConfig none;
    std::string error;
    EXPECT_TRUE(read_viewer_config(dir + "/none.toml", none, error));
    EXPECT_EQ(none.front, "terminal");
}

TEST_F(ConsoleConfig, WrongViewerEntriesNameFileAndLine) {
    struct Case {
        const char* text;
        const char* problem;
    };
    // Lines are counted from the top of the file, not of the table, so a wrong front on the second
    // line of [viewer] is reported as 4. In that case [console] is correct, yet it does not stand
    // in for the faulty [viewer].
    const Case cases[] = {
        {"[viewer]\nfrnt = \"headless\"\n", ":2: unknown key 'frnt' in [viewer]"},
        {"[console]\nfront = \"headless\"\n[viewer]\nfront = \"tty\"\n",
         ":4: front must be \"terminal\" or \"headless\", not \"tty\""},
        {"[viewer]\nscript = \"../keys.txt\"\n", ":2: script must name a file in this directory, not \"../keys.txt\""},
        {"viewer = \"headless\"\n", ":1: viewer must be a table"},
        // Without [viewer], a wrong [console] stops pitlog as it always did.
        {"[console]\nfront = 1\n", ":2: front must be a string"},
    };
    for (const Case& c : cases) {
        kavro_test::write_file(file, c.text);
        FrontConfig config;
        std::string error;
        EXPECT_FALSE(read_viewer_config(file, config, error)) << c.text;
        EXPECT_EQ(error, file + c.problem) << c.text;
    }
}

TEST(Fronts, UnknownFrontIsRefused) {
    FrontConfig c;
    // The readers refuse such a name, but a FrontConfig can also be filled in by hand, so
    // make_front checks it again. It knows no file or line, so the error has none.
    c.front = "vga";
    std::string error;
    EXPECT_EQ(make_front(c, error), nullptr);
    EXPECT_EQ(error, "unknown front \"vga\"");
}

}  // namespace
