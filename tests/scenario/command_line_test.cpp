// Both programs' command lines as people try them, and a start without a
// terminal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/run_program.h"

namespace kavro_test {
namespace {

TEST(CommandLine, HelpVersionAndWrongOptions) {
    const std::string dir = make_temp_dir("cli");
    ASSERT_FALSE(dir.empty());
    struct Case {
        const char* binary;
        std::vector<std::string> args;
        int status;
        std::string out_starts, err;  // err exactly
    };
    const Case cases[] = {
        {KAVRO_BIN, {"--help"}, 0, "Usage: kavro [--scan | --direct]\n", ""},
        {KAVRO_BIN, {"-h"}, 0, "Usage: kavro [--scan | --direct]\n", ""},
        {KAVRO_BIN, {"--version"}, 0, "kavro " KAVRO_VERSION "\n", ""},
        {PITLOG_BIN, {"--version"}, 0, "pitlog " KAVRO_VERSION "\n", ""},
        {KAVRO_BIN, {"--bogus"}, 2, "", "kavro: unknown option --bogus\nTry 'kavro --help'.\n"},
        {KAVRO_BIN, {"demo"}, 2, "", "kavro: unexpected argument demo\nTry 'kavro --help'.\n"},
        {KAVRO_BIN, {"--scan", "--direct"}, 2, "",
         "kavro: one option at a time, not --scan --direct\nTry 'kavro --help'.\n"},
        {PITLOG_BIN, {"--bogus"}, 2, "", "pitlog: unknown option --bogus\nTry 'pitlog --help'.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.binary) + " " + c.args[0]);
        const ProgramRun r = run_program(c.binary, dir, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out.substr(0, c.out_starts.size()), c.out_starts);
        if (c.out_starts.empty()) {
            EXPECT_EQ(r.out, "");
        }
        EXPECT_EQ(r.err, c.err);
    }
}

// The manual pages name every option the usage names.
TEST(CommandLine, ManualPagesKeepUpWithTheUsage) {
    const std::string dir = make_temp_dir("man");
    ASSERT_FALSE(dir.empty());
    for (const char* binary : {KAVRO_BIN, PITLOG_BIN}) {
        const std::string name = std::string(binary).substr(std::string(binary).rfind('/') + 1);
        SCOPED_TRACE(name);
        const std::string usage = run_program(binary, dir, {"--help"}).out;
        const std::string page = read_file(std::string(KAVRO_SOURCE_DIR) + "/man/" + name + ".1");
        ASSERT_FALSE(page.empty());
        // Each "--name" of the usage, as roff spells it: "\-\-name".
        int options = 0;
        for (size_t at = usage.find("--"); at != std::string::npos; at = usage.find("--", at + 2)) {
            size_t end = at + 2;
            if (end >= usage.size() || usage[end] < 'a' || usage[end] > 'z') continue;
            while (end < usage.size() && ((usage[end] >= 'a' && usage[end] <= 'z') || usage[end] == '-')) ++end;
            const std::string option = usage.substr(at, end - at);
            std::string roff;
            for (char c : option) roff += c == '-' ? std::string("\\-") : std::string(1, c);
            ++options;
            EXPECT_NE(page.find(roff), std::string::npos) << option;
            at = end - 2;
        }
        EXPECT_GE(options, 3);
    }
}

// With standard input not a terminal (and no headless front) both programs
// end at once with one line instead of waiting for keys that never come.
TEST(CommandLine, WithoutATerminalEndsWithOneLine) {
    const std::string dir = make_temp_dir("noterm");
    ASSERT_FALSE(dir.empty());
    // A series to view, so that pitlog gets as far as its screen.
    write_file(dir + "/startup.cfg", "1\r\nKX000001.000\r\n");
    for (const char* binary : {KAVRO_BIN, PITLOG_BIN}) {
        SCOPED_TRACE(binary);
        const std::string name = std::string(binary).substr(std::string(binary).rfind('/') + 1);
        // A hang would end as timeout's 124.
        const ProgramRun r = run_program("env", dir, {"TERM=xterm", "timeout", "60", binary});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, name + ": standard input is not a terminal "
                                "(run it in one, or give machine.toml a headless front)\n");
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
}  // namespace kavro_test
