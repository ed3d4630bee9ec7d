// BIOS disks on the block layer: image files and devices read and written
// with O_DIRECT, the BIOS statuses of their failures, write protection; and
// what a real disk that is in use, or is not an ATA disk, gets at load.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/loop_lock.h"
#include "sim/machine_internal.h"
#include "sim/sim_rig.h"

namespace sim_test {
namespace {

namespace fs = std::filesystem;
namespace sim = kavro::sim;

std::vector<uint8_t> packet(uint16_t count, uint16_t segment, uint64_t lba) {
    std::vector<uint8_t> p(16, 0);
    p[0] = 0x10;
    // Only the low byte of the count is stored, so counts must stay below 256; the largest used
    // here is 127.
    p[2] = static_cast<uint8_t>(count);
    p[6] = static_cast<uint8_t>(segment);
    p[7] = static_cast<uint8_t>(segment >> 8);
    for (int i = 0; i < 8; ++i) p[8 + i] = static_cast<uint8_t>(lba >> (8 * i));
    return p;
}

std::string pattern(size_t sectors, uint8_t seed) {
    std::string s(sectors * 512, '\0');
    // i * 31 repeats after 256 bytes, so on its own it would make all sectors alike. Adding i /
    // 512 makes neighbours differ: with seed 1, sector 0 starts with 1 and sector 1 with 2. The
    // byte wraps, so sectors 256 apart are equal again.
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 31 + seed + i / 512);
    return s;
}

TEST(SimBlockDisk, ImagesGoThroughTheBlockLayer) {
    const std::string src = pattern(200, 1);
    Rig rig("clock = \"virtual\"\n"
            "[[biosdisk]]\nnumber = 0x80\ncontent = \"image:src.img\"\nwritable = false\n"
            "[[biosdisk]]\nnumber = 0x81\ncontent = \"blank:dst.img\"\nsectors = 300\n",
            {{"src.img", src}});
    ASSERT_TRUE(rig.m) << rig.built.error;
    // The block layer is not visible through the Machine interface, so the test looks into the
    // simulator's own class.
    auto* sm = static_cast<sim::SimMachine*>(rig.m);
    ASSERT_TRUE(sm->biosdisks[0]->block);
    ASSERT_TRUE(sm->biosdisks[1]->block);
    EXPECT_FALSE(sm->biosdisks[0]->block->writable());
    Machine& m = *rig;
    const auto r0 = m.dma_region(0);
    const uint16_t seg0 = static_cast<uint16_t>(r0.phys >> 4);
    ASSERT_EQ(m.edd_read(0x80, packet(64, seg0, 100).data()), 0);
    EXPECT_EQ(0, std::memcmp(r0.host, src.data() + 100 * 512, 64 * 512));
    // Sectors 236 to 299 end exactly at the last one of 300, so the highest valid range is
    // covered.
    ASSERT_EQ(m.edd_write(0x81, packet(64, seg0, 236).data()), 0);
    // 150 + 64 = 214 goes beyond the 200 sectors of the image, and 250 + 64 = 314 below goes
    // beyond the 300 of the other.
    EXPECT_EQ(m.edd_read(0x80, packet(64, seg0, 150).data()), 0x04);  // past the end
    EXPECT_EQ(m.edd_write(0x81, packet(64, seg0, 250).data()), 0x04);
    // Not writable: write protected, and the file keeps its bytes.
    EXPECT_EQ(m.edd_write(0x80, packet(1, seg0, 0).data()), 0x03);
    // Chosen as source: the same for a disk that is writable.
    sm->guard_source(0x81, 0, true);
    EXPECT_EQ(m.edd_write(0x81, packet(1, seg0, 0).data()), 0x03);
    EXPECT_EQ(m.edd_read(0x81, packet(1, seg0, 236).data()), 0);
    // The machine is destroyed first, so that the files are read after it has let go of them. The
    // plain pointer is cleared because what it pointed to is gone.
    rig.built.machine.reset();
    rig.m = nullptr;
    EXPECT_EQ(kavro_test::read_file(rig.dir + "/src.img"), src);
    const std::string dst = kavro_test::read_file(rig.dir + "/dst.img");
    ASSERT_EQ(dst.size(), 300u * 512);
    EXPECT_EQ(dst.substr(236 * 512, 64 * 512), src.substr(100 * 512, 64 * 512));
    // A sector that was never written reads as zeros in a blank image.
    EXPECT_EQ(dst.substr(0, 512), std::string(512, '\0'));
}

// A loop device stands in for a disk of the host.
struct Loop {
    // Declared first, so it is constructed before the device is set up and destroyed after the
    // destructor body has detached it.
    kavro_test::LoopLock turn;
    std::string dir, node;
    explicit Loop(const std::string& content) {
        // Without root or losetup the node stays empty, which is the sign for the tests to skip.
        if (::geteuid() != 0 || std::system("command -v losetup >/dev/null 2>&1") != 0) return;
        dir = kavro_test::make_temp_dir("sim-loop");
        kavro_test::write_file(dir + "/disk.img", content);
        // std::system returns just a status, so the name of the device that losetup picked goes
        // through a file.
        if (std::system(("losetup -f --show " + dir + "/disk.img >" + dir + "/node 2>/dev/null").c_str()) != 0)
            return;
        node = kavro_test::read_file(dir + "/node");
        while (!node.empty() && node.back() == '\n') node.pop_back();
    }
    ~Loop() {
        // The device is detached before the folder with its backing file is removed. Either name
        // may be empty if the constructor stopped early.
        if (!node.empty()) std::system(("losetup -d " + node).c_str());
        if (!dir.empty()) fs::remove_all(dir);
    }
};

TEST(SimBlockDisk, ADeviceAsBiosDisk) {
    const std::string content = pattern(1024, 7);
    Loop loop(content);
    if (loop.node.empty()) GTEST_SKIP() << "no loop device to be had (needs root and losetup)";
    {
        // No sectors key is given, so the size has to come from the device itself.
        Rig rig("clock = \"host\"\n[[biosdisk]]\nnumber = 0x80\ncontent = \"device:" + loop.node + "\"\n");
        ASSERT_TRUE(rig.m) << rig.built.error;
        auto* sm = static_cast<sim::SimMachine*>(rig.m);
        EXPECT_EQ(sm->biosdisks[0]->disk.sectors, 1024u);  // from the device
        EXPECT_TRUE(sm->biosdisks[0]->block->direct());
        Machine& m = *rig;
        // Where it lies, from sysfs: a loop device has no model or serial.
        kavro::platform::BiosDiskIdentity id;
        ASSERT_TRUE(m.bios_disk_identity(0x80, id));
        EXPECT_TRUE(id.device);
        EXPECT_STREQ(id.where, loop.node.c_str());
        EXPECT_FALSE(m.bios_disk_identity(0x81, id));
        const auto r0 = m.dma_region(0);
        const uint16_t seg0 = static_cast<uint16_t>(r0.phys >> 4);
        // 897 + 127 = 1024, so this read ends exactly with the last sector. The two sectors from
        // 1023 below go one too far.
        ASSERT_EQ(m.edd_read(0x80, packet(127, seg0, 897).data()), 0);
        EXPECT_EQ(0, std::memcmp(r0.host, content.data() + 897 * 512, 127 * 512));
        EXPECT_EQ(m.edd_read(0x80, packet(2, seg0, 1023).data()), 0x04);
        EXPECT_EQ(m.edd_write(0x80, packet(1, seg0, 5).data()), 0x03);  // not given as writable
        // The same disk twice, or held by kavro already: refused.
        Rig twice("clock = \"host\"\n[[biosdisk]]\nnumber = 0x80\ncontent = \"device:" + loop.node + "\"\n");
        // The first machine is still alive in this scope and holds the device.
        EXPECT_NE(twice.built.error.find("is in use"), std::string::npos) << twice.built.error;
    }
    Rig twice("clock = \"host\"\n[[biosdisk]]\nnumber = 0x80\ncontent = \"device:" + loop.node +
              "\"\n[[biosdisk]]\nnumber = 0x81\ncontent = \"device:" + loop.node + "\"\n");
    EXPECT_EQ(twice.built.error, "machine.toml:7: " + loop.node +
                                     " is the same disk as biosdisk 0x80: a disk can stand in one place only");
    Rig writable("clock = \"host\"\n[[biosdisk]]\nnumber = 0x80\ncontent = \"device:" + loop.node +
                 "\"\nwritable = true\n");
    ASSERT_TRUE(writable.m) << writable.built.error;
    const auto r0 = writable.m->dma_region(0);
    std::memset(r0.host, 0xA7, 512);
    EXPECT_EQ(writable.m->edd_write(0x80, packet(1, static_cast<uint16_t>(r0.phys >> 4), 5).data()), 0);
    // Ends the machine's hold on the device before the backing file is read.
    writable.built.machine.reset();
    // The sector written through the loop device must be found at byte 5 * 512 of the image file.
    EXPECT_EQ(kavro_test::read_file(loop.dir + "/disk.img").substr(5 * 512, 512), std::string(512, '\xA7'));
}

TEST(SimBlockDisk, ADiskThatTakesNoAtaCommandsIsNoDrive) {
    Loop loop(pattern(64, 2));
    if (loop.node.empty()) GTEST_SKIP() << "no loop device to be had (needs root and losetup)";
    Rig rig("clock = \"host\"\n[[controller]]\nname = \"ide0\"\n" +
            drive("src", "ide0 primary master", "content = \"device:" + loop.node + "\""));
    // A loop device is a block device but no ATA disk, so it cannot stand on a controller. The
    // load fails, and the message points to the entry type that would work.
    EXPECT_NE(rig.built.error.find(loop.node + " does not take ATA commands"), std::string::npos) << "[" << rig.built.error << "]";
    EXPECT_NE(rig.built.error.find("give it as a [[biosdisk]] instead"), std::string::npos);
}

TEST(SimBlockDisk, AMountedDiskIsRefusedNamingTheMount) {
    // 2048 sectors make 1 MiB, room for a small ext2 file system.
    Loop loop(std::string(2048 * 512, '\0'));
    if (loop.node.empty()) GTEST_SKIP() << "no loop device to be had (needs root and losetup)";
    if (std::system(("mkfs.ext2 -q -F " + loop.node + " >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "no mkfs.ext2";
    const std::string point = loop.dir + "/mnt";
    fs::create_directories(point);
    if (::mount(loop.node.c_str(), point.c_str(), "ext2", 0, nullptr) != 0) GTEST_SKIP() << "cannot mount here";
    // Built while the file system is mounted, since that is the state to be refused. The unmount
    // follows at once, before the checks, so the loop device can be detached whatever they find.
    Rig rig("clock = \"host\"\n[[biosdisk]]\nnumber = 0x80\ncontent = \"device:" + loop.node + "\"\nwritable = true\n");
    ::umount(point.c_str());
    EXPECT_EQ(rig.built.error, "machine.toml:4: " + loop.node + " is in use (" + loop.node + " mounted on " + point +
                                   "): unmount it first; kavro does not take a disk in use");
}

}  // namespace
}  // namespace sim_test

namespace sim_test {
namespace {

// The relay on a real serial port: here a pseudo-terminal whose other end
// answers as the relay does.
TEST(SimSerialDevice, BytesGoToTheTtyAndComeBack) {
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) GTEST_SKIP() << "no pseudo-terminals";
    // ptsname returns a buffer that a later call may overwrite, so the name is copied into a
    // string.
    const std::string slave = ::ptsname(master);
    {
        Rig rig("clock = \"host\"\n[[serial]]\nport = 0x2F8\ndevice = \"" + slave + "\"\n");
        ASSERT_TRUE(rig.m) << rig.built.error;
        Machine& m = *rig;
        m.serial_init(1, 0xE3);
        EXPECT_EQ(m.in8(0x2FD) & 0x21, 0x20);  // transmitter free, nothing received
        m.out8(0x2F8, 0x69);
        uint8_t got = 0;
        // Blocks until a byte comes through the terminal, so no waiting loop is needed on this
        // side.
        ASSERT_EQ(::read(master, &got, 1), 1);
        EXPECT_EQ(got, 0x69);
        const uint8_t reply = 0x70;
        ASSERT_EQ(::write(master, &reply, 1), 1);
        uint8_t lsr = 0;
        // The reply arrives in real time, so the line status is polled until its data bit is set.
        // The limit makes a lost byte fail the test instead of hanging it.
        for (int i = 0; i < 1000000 && !(lsr & 0x01); ++i) lsr = m.in8(0x2FD);
        ASSERT_TRUE(lsr & 0x01);
        EXPECT_EQ(m.in8(0x2F8), 0x70);
        // Reading the data register took the only byte, so the data bit must be clear again.
        EXPECT_EQ(m.in8(0x2FD) & 0x01, 0x00);
    }
    ::close(master);
}

}  // namespace
}  // namespace sim_test

namespace sim_test {
namespace {

// A simulated drive not given as writable is guarded like a real one.
TEST(SimWriteGuard, ASimulatedDriveNotWritable) {
    const std::string img = pattern(64, 9);
    Rig rig(legacy_machine(drive("src", "ide0 primary master", "content = \"image:src.img\"\nwritable = false")),
            {{"src.img", img}});
    ASSERT_TRUE(rig.m) << rig.built.error;
    Machine& m = *rig;
    issue28(m, kPri, 0xE0, 3, 1, 0x30);
    // 0x51 is ready with the error bit set, and error register 0x04 means command aborted. The
    // drive refuses the write without asking for data, which would show as 0x58.
    EXPECT_EQ(wait_ready(m, kPri), 0x51);
    EXPECT_EQ(m.in8(kPri + 1), 0x04);
    // The same sector can still be read: the guard stops writes alone.
    issue28(m, kPri, 0xE0, 3, 1, 0x20);
    ASSERT_EQ(wait_drq(m, kPri), 0x58);
    EXPECT_EQ(read_block(m, kPri), std::vector<uint8_t>(img.begin() + 3 * 512, img.begin() + 4 * 512));
    rig.built.machine.reset();
    rig.m = nullptr;
    // The whole image is compared, so a write that landed in some other sector would be noticed as
    // well.
    EXPECT_EQ(kavro_test::read_file(rig.dir + "/src.img"), img);
}

// The machine says which disks its guard keeps every write from, and why:
// the program refuses them as destinations before any copy.
TEST(SimWriteGuard, SaysWhichDisksTakeNoWrite) {
    using kavro::platform::WriteRefusal;
    // One writable and one unwritable disk of each kind, so that a refusal can be told from the
    // normal answer on both the drive and the BIOS path.
    Rig rig(legacy_machine(drive("a", "ide0 primary master", "content = \"null\"\nsectors = 64\nwritable = false") +
                           drive("b", "ide0 primary slave", "content = \"null\"\nsectors = 64") +
                           "\n[[biosdisk]]\nnumber = 0x80\ncontent = \"null\"\nsectors = 64\nwritable = false\n"
                           "\n[[biosdisk]]\nnumber = 0x81\ncontent = \"null\"\nsectors = 64\n"));
    ASSERT_TRUE(rig.m) << rig.built.error;
    Machine& m = *rig;
    // With false the first two arguments are the port base and the device select byte; with true
    // the first one is the BIOS disk number.
    EXPECT_EQ(m.write_refusal(kPri, 0xE0, false), WriteRefusal::not_writable);
    EXPECT_EQ(m.write_refusal(kPri, 0xF0, false), WriteRefusal::none);
    EXPECT_EQ(m.write_refusal(0x80, 0, true), WriteRefusal::not_writable);
    EXPECT_EQ(m.write_refusal(0x81, 0, true), WriteRefusal::none);
    // Both disks took writes a moment ago. Being chosen as source changes the answer to a reason
    // of its own, different from not_writable.
    m.guard_source(kPri, 0xF0, false);
    m.guard_source(0x81, 0, true);
    EXPECT_EQ(m.write_refusal(kPri, 0xF0, false), WriteRefusal::source);
    EXPECT_EQ(m.write_refusal(0x81, 0, true), WriteRefusal::source);
    EXPECT_EQ(m.write_refusal(kSec, 0xE0, false), WriteRefusal::none);  // no drive there
}

}  // namespace
}  // namespace sim_test
