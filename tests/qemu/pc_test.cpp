// The QEMU PC itself: files in and out, kavro's exit status, disks named by
// serial, the fault plugin's failing reads and its count, writes landing in
// the image, and the status 4 when the PC cannot be run.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "qemu/qemu_pc.h"
#include "scenario/copy_scenario.h"

namespace kavro_test {
namespace {

// A whole simulated session run inside the guest: its files go in, the
// series file, log, screens and the destination image it made come back,
// and its exit status is the script's.
TEST(QemuPc, SimulatedSessionInsideThePcComesBackWhole) {
    QemuPc pc;
    CopyMachine m;
    m.tag = "qemu-sim";
    m.sectors = 8000;
    m.defects = "1000 unc\n3000-3002 idnf\n";
    ASSERT_TRUE(m.prepare());
    m.runner = [&pc](const std::string& dir) { return pc.run(dir); };
    EditorChoices c;
    c.log_file = "copy.log";
    const ProgramRun run = m.run(m.session_keys(false, c));
    ASSERT_EQ(run.status, 1) << run.out << run.err << m.screen_text();
    EXPECT_NE(run.out.find("qemu-pc: booting"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("qemu-pc: done: exit status 1"), std::string::npos) << run.out;
    EXPECT_FALSE(m.current_series().empty()) << "startup.cfg did not come back";
    EXPECT_TRUE(m.session_screen().contains("Press any key to back to main window"));
    EXPECT_NE(read_file(m.dir + "/copy.log").find("1000"), std::string::npos) << "the log did not come back";
    const CheckResult r = m.check(m.settings(c));
    EXPECT_TRUE(r.ok()) << r.summary();
    EXPECT_TRUE(r.all_readable_copied()) << r.summary();
    EXPECT_EQ(r.listed_defects, 4u) << r.summary();
    m.clean_up();
}

// Disks on both buses are found by their serial, a read that touches a
// listed sector fails while its neighbours read, every failure is counted
// for its disk only, and a write reaches the image.
TEST(QemuPc, DisksByNameFailWhereListedAndTakeWrites) {
    const std::string dir = make_temp_dir("qemu-disks");
    ASSERT_TRUE(make_source_image(dir + "/src.img", 4096, 3));
    ASSERT_TRUE(make_filled_image(dir + "/dst.img", 4096, 0));
    write_file(dir + "/src.defects", "# two bad places\n100 unc\n0x200-0x201 idnf\n");
    QemuPc pc;
    pc.disks = {{"src", "ahci", 3, "src.img", "src.defects", "FAILING 250", false},
                {"dst", "ide", 2, "dst.img", "", "", false}};
    pc.extra = "dd";  // GNU dd, by its path: the shell prefers its own applets
    pc.script =
        "r() { if /bin/dd if=/dev/disk/by-name/$1 of=/dev/null bs=512 skip=$2 count=1 iflag=direct 2>/dev/null;"
        " then echo \"$1 $2 ok\"; else echo \"$1 $2 failed\"; fi; }\n"
        "r src 0; r src 99; r src 100; r src 101; r src 512; r src 513; r src 514; r dst 100\n"
        "echo kavro-was-here | /bin/dd of=/dev/disk/by-name/dst bs=512 seek=7 conv=sync oflag=direct 2>/dev/null\n"
        "cat /sys/block/$(basename $(readlink /dev/disk/by-name/src))/device/model\n"
        "exit 7\n";
    const ProgramRun run = pc.run(dir);
    ASSERT_EQ(run.status, 7) << run.out << run.err;
    for (const char* line : {"src 0 ok", "src 99 ok", "src 100 failed", "src 101 ok", "src 512 failed",
                             "src 513 failed", "src 514 ok", "dst 100 ok", "FAILING 250"})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
    const auto faults = read_faults(dir);
    ASSERT_EQ(faults.count("src"), 1u) << read_file(dir + "/faults.txt");
    EXPECT_GE(faults.at("src"), 3u);
    EXPECT_EQ(faults.at("dst"), 0u);
    const std::string dst = read_file(dir + "/dst.img");
    ASSERT_EQ(dst.size(), 4096u * 512u);
    EXPECT_EQ(dst.substr(7 * 512, 14), "kavro-was-here");
    EXPECT_EQ(dst.substr(6 * 512, 512), std::string(512, '\0'));
}

// What cannot run is status 4 with one clear line, before anything boots.
TEST(QemuPc, BadBenchDescriptionsEndWithStatusFour) {
    struct Case {
        const char* what;
        const char* disks_toml;
        const char* message;
    };
    const Case cases[] = {
        {"missing image", "[[disk]]\nname = \"src\"\nbus = \"ide\"\nat = 0\nimage = \"none.img\"\n", "none.img not found"},
        {"bad bus", "[[disk]]\nname = \"src\"\nbus = \"scsi\"\nat = 0\nimage = \"a.img\"\n", "bus must be"},
        {"ide position", "[[disk]]\nname = \"src\"\nbus = \"ide\"\nat = 4\nimage = \"a.img\"\n", "at must be 0..3"},
        {"same place", "[[disk]]\nname = \"a\"\nbus = \"ahci\"\nat = 1\nimage = \"a.img\"\n"
                       "[[disk]]\nname = \"b\"\nbus = \"ahci\"\nat = 1\nimage = \"a.img\"\n", "at the same place"},
        {"relay to nowhere", "relay = \"x\"\n[[disk]]\nname = \"a\"\nbus = \"ide\"\nat = 0\nimage = \"a.img\"\n",
         "names no disk"},
        {"unknown key", "[[disk]]\nname = \"a\"\nbus = \"ide\"\nat = 0\nimage = \"a.img\"\nsize = 5\n", "unknown key size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = make_temp_dir("qemu-bad");
        ASSERT_TRUE(make_filled_image(dir + "/a.img", 64, 0));
        write_file(dir + "/disks.toml", c.disks_toml);
        const std::string cmd = "BUILD_DIR='" KAVRO_BUILD_DIR "' '" KAVRO_SOURCE_DIR "/scripts/qemu-pc.sh' '" + dir +
                                "' >'" + dir + "/.out' 2>&1";
        const int rc = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(rc));
        EXPECT_EQ(WEXITSTATUS(rc), 4);
        EXPECT_NE(read_file(dir + "/.out").find(c.message), std::string::npos) << read_file(dir + "/.out");
    }
}

// A host without QEMU, nbdkit or a kernel to fetch: status 4 and what is
// missing, before anything boots.
TEST(QemuPc, MissingToolsAreNamed) {
    const struct {
        const char* tool;
        const char* message;
    } cases[] = {
        {"qemu-system-x86_64", "qemu-system-x86_64 not found (Debian package qemu-system-x86)"},
        {"nbdkit", "nbdkit not found (Debian package nbdkit)"},
        {"apt-get", "no Debian kernel"},  // with an empty kernel cache
    };
    for (const auto& [tool, message] : cases) {
        SCOPED_TRACE(tool);
        const std::string dir = make_temp_dir("qemu-missing");
        ASSERT_TRUE(make_filled_image(dir + "/a.img", 64, 0));
        write_file(dir + "/disks.toml", "[[disk]]\nname = \"a\"\nbus = \"ide\"\nat = 0\nimage = \"a.img\"\n");
        // Every command of the host but that one.
        const std::filesystem::path bin = dir + "/bin";
        std::filesystem::create_directory(bin);
        for (const char* from : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(from, ec)) {
                const std::string name = e.path().filename().string();
                if (name == tool || std::filesystem::exists(std::filesystem::symlink_status(bin / name))) continue;
                std::filesystem::create_symlink(e.path(), bin / name, ec);
            }
        }
        const std::string cmd = "PATH='" + bin.string() + "' KAVRO_QEMU_CACHE='" + dir + "/cache' BUILD_DIR='" KAVRO_BUILD_DIR "' '" KAVRO_SOURCE_DIR
                                "/scripts/qemu-pc.sh' '" + dir + "' >'" + dir + "/.out' 2>&1";
        const int rc = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(rc));
        EXPECT_EQ(WEXITSTATUS(rc), 4);
        const std::string out = read_file(dir + "/.out");
        EXPECT_NE(out.find(message), std::string::npos) << out;
        EXPECT_EQ(out.find("booting"), std::string::npos) << out;
    }
}

}  // namespace
}  // namespace kavro_test
