// The QEMU PC itself: files in and out, kavro's exit status, disks named by
// serial, the fault plugin's failing reads and its count, writes landing in
// the image, and the status 4 when the PC cannot be run.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A disk with a volatile write cache: the guest sees its writes at once, a
// flush (fsync of the block device) makes them durable, a power cut loses
// the rest, and a clean power-off writes everything out.
TEST(QemuPc, CachedDiskKeepsOnlyWhatWasFlushedAtAPowerCut) {
    const std::string dir = make_temp_dir("qemu-cache");
    ASSERT_TRUE(make_filled_image(dir + "/dst.img", 2048, 0));
    QemuPc pc;
    pc.disks = {{"dst", "ahci", 1, "dst.img", "", "", false}};
    pc.disks[0].cache = true;
    pc.extra = "dd";
    const std::string write =
        "w() { echo $1 | /bin/dd of=/dev/disk/by-name/dst bs=512 seek=$2 count=1 conv=sync$3 oflag=direct 2>/dev/null; }\n";
    // Events counted on the disk: the two writes and the flush, then the
    // third write, on which the power goes.
    pc.script = write + "w flushed 1 ,fsync\nw held 2\nw never 3\nsleep 100\n";
    pc.cut = "dst:4";
    const ProgramRun cut = pc.run(dir);
    ASSERT_EQ(cut.status, 5) << cut.out << cut.err;
    EXPECT_NE(read_file(dir + "/power.txt").find("cut dst 4\n"), std::string::npos) << read_file(dir + "/power.txt");
    std::string img = read_file(dir + "/dst.img");
    ASSERT_EQ(img.size(), 2048u * 512u);
    EXPECT_EQ(img.substr(512, 7), "flushed");
    EXPECT_EQ(img.substr(1024, 512), std::string(512, '\0')) << "a write not flushed survived the cut";
    EXPECT_EQ(img.substr(1536, 512), std::string(512, '\0'));

    pc.script = write + "w held 2\n/bin/dd if=/dev/disk/by-name/dst bs=512 skip=2 count=1 iflag=direct 2>/dev/null | head -c 4\n";
    pc.cut.clear();
    const ProgramRun clean = pc.run(dir);
    ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
    EXPECT_NE(clean.out.find("held"), std::string::npos) << "the cache was not read back\n" << clean.out;
    img = read_file(dir + "/dst.img");
    EXPECT_EQ(img.substr(1024, 4), "held") << "a clean power-off lost the cache";
    EXPECT_EQ(read_faults(dir).count("dst"), 1u);
    EXPECT_NE(read_file(dir + "/faults.txt").find("dst cache_dropped 0\n"), std::string::npos) << read_file(dir + "/faults.txt");
    if (!::testing::Test::HasFailure()) std::system(("rm -rf '" + dir + "'").c_str());
}

// Only what kavro needs goes into the PC: machine.toml and what it names,
// startup.cfg, series/, configs/ and what came back from an earlier run; a
// large image merely left in DIR stays out (it would not fit the guest).
TEST(QemuPc, OnlyWhatKavroNeedsGoesIn) {
    const std::string dir = make_temp_dir("qemu-pack");
    ASSERT_TRUE(make_filled_image(dir + "/src.img", 64, 0));
    ::mkdir((dir + "/series").c_str(), 0755);
    ::mkdir((dir + "/configs").c_str(), 0755);
    write_file(dir + "/machine.toml", "[[biosdisk]]\nnumber = 0x80\ncontent = \"image:named.img\"\n\n"
                                      "[console]\nfront = \"headless\"\nscript = \"keys.txt\"\n");
    for (const char* f : {"keys.txt", "named.img", "startup.cfg", "series/x.000", "configs/a.cfg", "notes.txt"})
        write_file(dir + "/" + f, f);
    write_file(dir + "/reference.img", "");
    ASSERT_EQ(::truncate((dir + "/reference.img").c_str(), off_t(512) << 20), 0);
    QemuPc pc;
    pc.disks = {{"src", "ahci", 0, "src.img", "", "", false}};
    pc.script = "find . -type f | sort | tr '\\n' ' '; echo; echo >> wrote.txt\n";
    const std::string expected = "./configs/a.cfg ./keys.txt ./machine.toml ./named.img ./series/x.000 ./startup.cfg \n";
    const ProgramRun first = pc.run(dir);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_NE(first.out.find(expected), std::string::npos) << first.out;
    // What the guest wrote comes back, and goes in again the next time.
    const ProgramRun second = pc.run(dir);
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_NE(second.out.find("./startup.cfg ./wrote.txt \n"), std::string::npos) << second.out;
    EXPECT_EQ(read_file(dir + "/wrote.txt"), "\n\n");
    if (!::testing::Test::HasFailure()) std::system(("rm -rf '" + dir + "'").c_str());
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
        {"nvme position", "[[disk]]\nname = \"src\"\nbus = \"nvme\"\nat = 8\nimage = \"a.img\"\n", "at must be 0..7 on nvme"},
        {"same place", "[[disk]]\nname = \"a\"\nbus = \"ahci\"\nat = 1\nimage = \"a.img\"\n"
                       "[[disk]]\nname = \"b\"\nbus = \"ahci\"\nat = 1\nimage = \"a.img\"\n", "at the same place"},
        {"relay to nowhere", "relay = \"x\"\n[[disk]]\nname = \"a\"\nbus = \"ide\"\nat = 0\nimage = \"a.img\"\n",
         "names no disk"},
        {"unknown key", "[[disk]]\nname = \"a\"\nbus = \"ide\"\nat = 0\nimage = \"a.img\"\nsize = 5\n", "unknown key size"},
        {"usb kind", "[[disk]]\nname = \"a\"\nbus = \"usb\"\nusb = \"ehci\"\nat = 0\nimage = \"a.img\"\n",
         "usb must be \"bot\" or \"uas\""},
        {"usb kind off usb", "[[disk]]\nname = \"a\"\nbus = \"ahci\"\nusb = \"uas\"\nat = 0\nimage = \"a.img\"\n",
         "usb = \"uas\" without bus = \"usb\""},
        {"model on usb-storage", "[[disk]]\nname = \"a\"\nbus = \"usb\"\nat = 0\nimage = \"a.img\"\nmodel = \"X\"\n",
         "usb-storage (bot) takes no model"},
        {"no such native controller", "native = \"via\"\n[[disk]]\nname = \"a\"\nbus = \"native\"\nat = 0\nimage = \"a.img\"\n",
         "native = \"via\": \"cmd646\" or \"sii3112\""},
        {"a slave on sii3112", "native = \"sii3112\"\n[[disk]]\nname = \"a\"\nbus = \"native\"\nat = 1\nimage = \"a.img\"\n",
         "sii3112 has one drive a channel, at 0 or 2"},
        {"4 KiB sectors on AHCI", "[[disk]]\nname = \"a\"\nbus = \"ahci\"\nat = 0\nimage = \"a.img\"\nsector = 4096\n",
         "QEMU's IDE disks (ide, ahci, native) have 512-byte sectors only"},
        {"odd sector size", "[[disk]]\nname = \"a\"\nbus = \"nvme\"\nat = 0\nimage = \"a.img\"\nsector = 1024\n",
         "sector must be 512 or 4096"},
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
