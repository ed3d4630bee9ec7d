// The [console] table of machine.toml.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/run_program.h"
#include "platform/fronts.h"

using namespace kavro::platform;
namespace fs = std::filesystem;

namespace {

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
    kavro_test::write_file(file,
                           "[controller]\nclass = 0x010180\nwhatever = [1, 2]\n\n"
                           "[console]\nfront = \"headless\"\nscript = \"keys.txt\"\ndump = \"out/screen.txt\"\n");
    FrontConfig c;
    std::string error;
    ASSERT_TRUE(read_console_config(file, c, error)) << error;
    EXPECT_EQ(c.front, "headless");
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
    kavro_test::write_file(file, "[console]\nfront = \"headless\n");
    FrontConfig config;
    std::string error;
    EXPECT_FALSE(read_console_config(file, config, error));
    EXPECT_EQ(error.rfind(file + ":2: ", 0), 0u) << error;
}

TEST(Fronts, UnknownFrontIsRefused) {
    FrontConfig c;
    c.front = "vga";
    std::string error;
    EXPECT_EQ(make_front(c, error), nullptr);
    EXPECT_EQ(error, "unknown front \"vga\"");
}

}  // namespace
