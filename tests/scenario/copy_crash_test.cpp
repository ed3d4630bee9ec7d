// Crash safety: kavro killed outright in the middle of a new series loses
// nothing. The series file it leaves behind must list every sector the copy
// had not finished, so that continuing the series brings all of them over.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "scenario/copy_scenario.h"

namespace kavro_test {
namespace {

pid_t start_in(const std::string& dir) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        FILE* in = freopen("/dev/null", "r", stdin);
        FILE* out = freopen(".stdout", "w", stdout);
        FILE* err = freopen(".stderr", "w", stderr);
        (void)in, (void)out, (void)err;
        execl(KAVRO_BIN, KAVRO_BIN, static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// What the file on disk says at this instant.
struct Sighting {
    bool defect_last = false;   // a defect record stands last: the rest record was just replaced
    uint32_t rest_from = 0;     // where the pending rest record starts
};

Sighting look(const std::string& series) {
    Sighting s;
    const SeriesFile sf = read_series(series);
    if (sf.records.empty()) return s;
    const SeriesRecord& last = sf.records.back();
    if (last.type == 0xC0) s.rest_from = last.lo;
    else s.defect_last = sf.records.size() >= 2;
    return s;
}

TEST(CopyCrash, KilledInTheMiddleOfANewSeriesThenContinued) {
    CopyMachine m;
    m.tag = "copy-crash";
    m.clock = "host";
    // About five seconds of real time for the whole disk.
    m.src_extra = "mb_per_s = 2\nfail_ms = 100\n";
    m.defects = "3000 unc\n6000 unc\n9000 unc\n12000 idnf\n";
    ASSERT_TRUE(m.prepare());
    EditorChoices c;
    m.write_machine_toml();
    {
        std::vector<std::string> keys = m.session_keys(false, c);
        std::string text;
        for (const std::string& line : keys) text += line + "\n";
        write_file(m.dir + "/keys.txt", text);
    }
    const pid_t pid = start_in(m.dir);
    ASSERT_GT(pid, 0);

    // Kill it the moment a defect has just taken the rest record's place, or
    // else once the copy is well past its first defects.
    const std::string series = m.dir + "/series/CHKSRC01.000";
    Sighting seen;
    bool killed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        seen = look(series);
        if (seen.defect_last || seen.rest_from >= 10000) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) FAIL() << "kavro ended before it could be killed";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!killed) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(killed) << "the series file never showed the copy under way";
    std::printf("killed with %s\n", seen.defect_last ? "a defect record last" : "a rest record pending");

    // What the dead series left must already hold up on its own.
    const CheckResult left = m.check(m.settings(c));
    EXPECT_TRUE(left.ok()) << left.summary();
    EXPECT_FALSE(left.all_readable_copied());

    m.clock = "virtual";
    m.write_machine_toml();
    EditorChoices rest;
    ASSERT_EQ(m.continue_series(rest), 1) << m.screen_text();
    const CheckResult r = m.check(m.settings(rest));
    EXPECT_TRUE(r.ok()) << r.summary();
    EXPECT_TRUE(r.all_readable_copied()) << r.summary();
    m.clean_up();
}

// A new series over the lower half of the disk, killed during its copy: the
// sectors past its range must already be listed, or no continuation ever
// visits them.
TEST(CopyCrash, KilledInANewSeriesOverPartOfTheDiskThenContinued) {
    CopyMachine m;
    m.tag = "copy-crash-part";
    m.clock = "host";
    m.src_extra = "mb_per_s = 2\nfail_ms = 100\n";
    m.defects = "3000 unc\n6000 unc\n";
    ASSERT_TRUE(m.prepare());
    EditorChoices c;
    c.last = 9999;
    {
        std::string text;
        for (const std::string& line : m.session_keys(false, c)) text += line + "\n";
        write_file(m.dir + "/keys.txt", text);
    }
    const pid_t pid = start_in(m.dir);
    ASSERT_GT(pid, 0);
    const std::string series = m.dir + "/series/CHKSRC01.000";
    bool killed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (look(series).rest_from >= 4000) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) FAIL() << "kavro ended before it could be killed";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!killed) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(killed) << "the series file never showed the copy under way";

    const CheckResult left = m.check(m.settings(c));
    EXPECT_TRUE(left.ok()) << left.summary();

    m.clock = "virtual";
    m.write_machine_toml();
    EditorChoices rest;
    ASSERT_EQ(m.continue_series(rest), 1) << m.screen_text();
    const CheckResult r = m.check(m.settings(rest));
    EXPECT_TRUE(r.ok()) << r.summary();
    EXPECT_TRUE(r.all_readable_copied()) << r.summary();
    m.clean_up();
}

// A continued series killed part-way leaves its new file holding only what it
// met so far; the next continuation must not take the rest as copied.
TEST(CopyCrash, KilledInTheMiddleOfAContinuedSeriesThenContinued) {
    CopyMachine m;
    m.tag = "copy-crash-cont";
    m.src_extra = "mb_per_s = 2\n";
    m.defects = "3000 unc\n";
    ASSERT_TRUE(m.prepare());
    EditorChoices stop;
    stop.during_copy = {"sleep 30", "Esc"};
    ASSERT_EQ(m.new_series(stop), 1) << m.screen_text();

    m.clock = "host";
    m.write_machine_toml();
    EditorChoices rest;
    {
        std::string text;
        for (const std::string& line : m.session_keys(true, rest)) text += line + "\n";
        write_file(m.dir + "/keys.txt", text);
    }
    const pid_t pid = start_in(m.dir);
    ASSERT_GT(pid, 0);
    // Kill it once the continuation has written its first record (the defect).
    const std::string next = m.dir + "/series/CHKSRC01.001";
    bool killed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!read_series(next).records.empty()) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) FAIL() << "kavro ended before it could be killed";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!killed) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(killed) << "the continued series never wrote a record";

    m.clock = "virtual";
    m.write_machine_toml();
    // The killed continuation's file is there: it is replaced after Y.
    rest.replace_series = true;
    ASSERT_EQ(m.continue_series(rest), 1) << m.screen_text();
    const CheckResult r = m.check(m.settings(rest));
    EXPECT_TRUE(r.ok()) << r.summary();
    EXPECT_TRUE(r.all_readable_copied()) << r.summary();
    m.clean_up();
}

}  // namespace
}  // namespace kavro_test
