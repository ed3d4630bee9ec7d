// kavro on a host that stops taking what it writes. Under a file-size
// limit the destination image cannot grow past it: the run ends as any run
// does, with kavro's own word about the image, and the series lists every
// sector the image did not take. On a full disk the copy screen says which
// file was not written.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "scenario/copy_scenario.h"

namespace kavro_test {
namespace {

// Runs kavro in `dir` with RLIMIT_FSIZE set to `bytes`; the exit status, or
// -1 when a signal ended it (`signal` then names it).
int run_limited(const std::string& dir, rlim_t bytes, int& signal) {
    signal = 0;
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        FILE* in = freopen("/dev/null", "r", stdin);
        FILE* out = freopen(".stdout", "w", stdout);
        FILE* err = freopen(".stderr", "w", stderr);
        (void)in, (void)out, (void)err;
        const struct rlimit limit = {bytes, bytes};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
        execl(KAVRO_BIN, KAVRO_BIN, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -2;
    if (WIFSIGNALED(status)) signal = WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(HostLimits, FileSizeLimitOnTheDestinationImage) {
    for (DiskKind dst : {DiskKind::ata, DiskKind::bios}) {
        SCOPED_TRACE(dst == DiskKind::ata ? "ATA destination" : "BIOS destination");
        CopyMachine m;
        m.tag = "copy-fsize";
        m.sectors = 6000;
        m.dst_kind = dst;
        m.dst_content = "image:dst.img";
        ASSERT_TRUE(m.prepare());
        {
            // The whole image exists (sparse); only its first MiB can be written.
            std::ofstream d(m.dst_image(), std::ios::binary);
            d.seekp(6000 * 512 - 1);
            d.put('\0');
        }
        EditorChoices c;
        std::string keys;
        for (const std::string& line : m.session_keys(false, c)) keys += line + "\n";
        write_file(m.dir + "/keys.txt", keys);
        int signal = 0;
        const int status = run_limited(m.dir, 1 << 20, signal);
        EXPECT_EQ(signal, 0) << "ended by signal " << signal;
        EXPECT_EQ(status, 1) << read_file(m.dir + "/.stderr");
        // The BIOS names the first sector of the 127-sector command it refused.
        const char* from = dst == DiskKind::ata ? "2048" : "2032";
        EXPECT_EQ(read_file(m.dir + "/.stderr"),
                  std::string("image \"dst.img\": writes refused from sector ") + from + " on: File too large\n");
        const CheckResult r = m.check(m.settings(c));
        EXPECT_TRUE(r.ok()) << r.summary();
        uint64_t listed = 0;
        for (const SeriesRecord& rec : read_series(m.current_series()).records)
            if (rec.type == 0xC0) listed += uint64_t(rec.hi) - rec.lo + 1;
        EXPECT_EQ(listed, 3952u);
        const Dump d = m.session_screen();
        ASSERT_TRUE(d.ok);
        EXPECT_NE(d.rows[2].find("Jumped: 3952 "), std::string::npos) << d.rows[2];
        m.clean_up();
    }
}

// A working folder whose disk is full (the file is /dev/full): the copy
// screen says what was not written, from the main menu to the end, and a
// series file that did not take its records is not named as current.
TEST(HostLimits, FullDiskForTheLogOrTheSeriesFileIsSaidOnTheCopyScreen) {
    struct Case {
        const char* name;
        const char* file;  // made a link to /dev/full
        const char* said;
    };
    for (const Case& c : {Case{"log", "copy.log", " Cannot write copy.log: No space left on device"},
                          Case{"series file", "series/CHKSRC01.000",
                               " Cannot write series/CHKSRC01.000: No space left on device"}}) {
        SCOPED_TRACE(c.name);
        CopyMachine m;
        m.tag = "copy-full";
        m.sectors = 3000;
        m.defects = "1000 unc\n";
        ASSERT_TRUE(m.prepare());
        ::symlink("/dev/full", (m.dir + "/" + c.file).c_str());
        EditorChoices e;
        e.log_file = "copy.log";
        EXPECT_EQ(m.new_series(e), 1) << m.screen_text();
        const Dump d = m.session_screen();
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.text(2, 2, int(std::string(c.said).size())), c.said) << d.rows[1];
        EXPECT_EQ(d.attr(2, 2), 0x4F);
        if (std::string(c.name) == "series file") {
            EXPECT_EQ(m.current_series(), "");
            EXPECT_EQ(read_file(m.dir + "/startup.cfg").substr(0, 17), "0\r\nNOTHING_.000\r\n");
        } else {
            const CheckResult r = m.check(m.settings(e));
            EXPECT_TRUE(r.ok()) << r.summary();
        }
        m.clean_up();
    }
}

}  // namespace
}  // namespace kavro_test
