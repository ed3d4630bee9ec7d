// Disks through the block layer: image files, a loop device where root can
// make one, what holds a disk, and the errno of a failed transfer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/loop_lock.h"
#include "common/run_program.h"
#include "host/disk.h"

using namespace kavro::host;
namespace fs = std::filesystem;

namespace {

// Byte i is i * 13 + seed, cut to eight bits: seed 3 gives 3, 16, 29 and so on. The same arguments
// give the same bytes, so a test can compare against the vector it kept.
std::vector<uint8_t> pattern(size_t bytes, uint8_t seed) {
    std::vector<uint8_t> v(bytes);
    for (size_t i = 0; i < bytes; ++i) v[i] = static_cast<uint8_t>(i * 13 + seed);
    return v;
}

// Runs one 64-sector image through a read-write open and then a read-only one. Sectors are
// numbered 0 to 63, and a transfer that starts inside the image but runs over its end gets
// PastEnd, not a short count.
TEST(BlockDisk, ImageFileReadWriteAndEnd) {
    const std::string dir = kavro_test::make_temp_dir("host-disk");
    const std::string path = dir + "/a.img";
    const std::vector<uint8_t> content = pattern(64 * 512, 3);
    kavro_test::write_file(path, std::string(content.begin(), content.end()));
    std::string error;
    auto d = BlockDisk::open(path, BlockDisk::Mode::ReadWrite, 0, error);
    ASSERT_TRUE(d) << error;
    EXPECT_EQ(d->sectors(), 64u);
    EXPECT_FALSE(d->is_device());
    EXPECT_EQ(d->identity().where, "a.img");

    // Aligned and unaligned buffers read the same bytes.
    std::vector<uint8_t> raw(8 * 512 + 4096 + 1);
    // Rounds up to the next 4096-byte boundary: an address 16 past one moves on by 4080. The outer
    // modulo keeps an address already on a boundary where it is. The 4096 + 1 spare bytes in `raw`
    // cover the largest move and the read at aligned + 1.
    uint8_t* aligned = raw.data() + (4096 - reinterpret_cast<uintptr_t>(raw.data()) % 4096) % 4096;
    ASSERT_EQ(d->read(10, 8, aligned), IoStatus::Ok);
    EXPECT_EQ(0, std::memcmp(aligned, content.data() + 10 * 512, 8 * 512));
    ASSERT_EQ(d->read(10, 8, aligned + 1), IoStatus::Ok);
    EXPECT_EQ(0, std::memcmp(aligned + 1, content.data() + 10 * 512, 8 * 512));

    // Seed 99 differs from the image's seed 3 in each byte, so the comparison after the close
    // can't pass on old content. Sectors 62 and 63 are the last two, so this write ends exactly at
    // the end of the disk.
    const std::vector<uint8_t> fresh = pattern(2 * 512, 99);
    ASSERT_EQ(d->write(62, 2, fresh.data()), IoStatus::Ok);
    EXPECT_EQ(d->read(63, 2, aligned), IoStatus::PastEnd);
    EXPECT_EQ(d->read(64, 1, aligned), IoStatus::PastEnd);
    EXPECT_EQ(d->write(63, 2, fresh.data()), IoStatus::PastEnd);
    // The disk is closed before the file is read back through its path.
    d.reset();
    const std::string back = kavro_test::read_file(path);
    EXPECT_EQ(0, std::memcmp(back.data() + 62 * 512, fresh.data(), 1024));

    auto ro = BlockDisk::open(path, BlockDisk::Mode::ReadOnly, 0, error);
    ASSERT_TRUE(ro) << error;
    // A write on a read-only disk is Failed, not PastEnd, though sector 0 exists; the first sector
    // is then checked to be as it was.
    EXPECT_EQ(ro->write(0, 1, fresh.data()), IoStatus::Failed);
    EXPECT_EQ(kavro_test::read_file(path).substr(0, 512), std::string(content.begin(), content.begin() + 512));
    fs::remove_all(dir);
}

TEST(BlockDisk, BlankImagesAndRefusals) {
    const std::string dir = kavro_test::make_temp_dir("host-disk");
    std::string error;
    // Blank mode creates the file at its full size, 1000 * 512 bytes, and needs the sector count
    // from the caller because there is no file to measure. Zero sectors is therefore refused with
    // a message of its own, while a missing file in ReadOnly mode reports the system's error text.
    auto b = BlockDisk::open(dir + "/new.img", BlockDisk::Mode::Blank, 1000, error);
    ASSERT_TRUE(b) << error;
    EXPECT_EQ(b->sectors(), 1000u);
    EXPECT_EQ(fs::file_size(dir + "/new.img"), 1000u * 512);
    b.reset();
    EXPECT_FALSE(BlockDisk::open(dir + "/none.img", BlockDisk::Mode::Blank, 0, error));
    EXPECT_NE(error.find("needs sectors"), std::string::npos) << error;
    EXPECT_FALSE(BlockDisk::open(dir + "/missing.img", BlockDisk::Mode::ReadOnly, 0, error));
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    EXPECT_FALSE(BlockDisk::open(dir, BlockDisk::Mode::ReadOnly, 0, error));
    fs::remove_all(dir);
}

TEST(BlockDisk, ErrnoBecomesTheBiosOutcome) {
    // Three groups: the medium could not deliver the data, the device is gone or silent, and other
    // errors such as EINVAL and ENOSPC, which are plain failures. Zero is success.
    const std::pair<int, IoStatus> cases[] = {
        {0, IoStatus::Ok},           {EIO, IoStatus::MediaError},      {ENODATA, IoStatus::MediaError},
        {ENODEV, IoStatus::NoAnswer}, {ETIMEDOUT, IoStatus::NoAnswer}, {ENXIO, IoStatus::NoAnswer},
        {EINVAL, IoStatus::Failed},  {ENOSPC, IoStatus::Failed},
    };
    for (const auto& [err, status] : cases) EXPECT_EQ(io_status_of(err), status) << std::strerror(err);
}

// A loop device over an image file: sizes from the block layer, O_DIRECT,
// and a second exclusive opener refused while kavro holds it.
TEST(BlockDisk, LoopDevice) {
    // Declared first, so it lives until the test returns, after the device has been detached.
    const kavro_test::LoopLock turn;
    // Without root or losetup the test is skipped, not failed; the same goes for a machine where
    // no loop device can be set up.
    if (::geteuid() != 0 || std::system("command -v losetup >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "losetup needs root";
    const std::string dir = kavro_test::make_temp_dir("host-loop");
    const std::string img = dir + "/loop.img";
    const std::vector<uint8_t> content = pattern(2048 * 512, 5);
    kavro_test::write_file(img, std::string(content.begin(), content.end()));
    const std::string out = dir + "/dev.txt";
    // With -f --show losetup picks a free device and prints its node. The output goes to a file
    // because std::system returns just the exit status; the trailing newline is stripped below
    // before the name is used as a path.
    if (std::system(("losetup -f --show " + img + " >" + out + " 2>/dev/null").c_str()) != 0) {
        fs::remove_all(dir);
        GTEST_SKIP() << "no loop device to be had";
    }
    std::string node = kavro_test::read_file(out);
    while (!node.empty() && node.back() == '\n') node.pop_back();
    {
        // The inner block closes the disk before losetup -d runs, so the test itself no longer
        // holds the device by then.
        std::string error;
        auto d = BlockDisk::open(node, BlockDisk::Mode::ReadOnly, 0, error);
        ASSERT_TRUE(d) << error;
        EXPECT_TRUE(d->is_device());
        EXPECT_TRUE(d->direct());
        EXPECT_EQ(d->sectors(), 2048u);
        struct stat st {};
        ASSERT_EQ(::stat(node.c_str(), &st), 0);
        // st_rdev is the number of the device the node stands for; st_dev would be that of the
        // filesystem the node lies on.
        EXPECT_EQ(d->id(), st.st_rdev);
        std::vector<uint8_t> buf(16 * 512 + 1);
        // Sectors 2040 to 2047 are the last eight, read into an odd address although the device is
        // open for direct I/O, which normally wants aligned memory. Starting one sector later
        // would end at 2049 and is PastEnd.
        ASSERT_EQ(d->read(2040, 8, buf.data() + 1), IoStatus::Ok);
        EXPECT_EQ(0, std::memcmp(buf.data() + 1, content.data() + 2040 * 512, 8 * 512));
        EXPECT_EQ(d->read(2041, 8, buf.data()), IoStatus::PastEnd);

        // Held by this test, nothing mounted: the holder is named.
        dev_t rdev = 0;
        // `d` is still open here, so this second open must fail, and the holder it names is the
        // test process. The expected message is built from the test's own pid and /proc/self/comm,
        // whose closing newline is popped.
        EXPECT_EQ(open_disk(node, false, 0, rdev, error), -1);
        std::string comm = kavro_test::read_file("/proc/self/comm");
        comm.pop_back();
        EXPECT_EQ(error, node + " is in use by another process (" + comm + " (pid " +
                             std::to_string(::getpid()) + ")): end it first; kavro does not take a disk in use")
            << error;
        // Blank mode gets no exception: a device in use is refused there too.
        EXPECT_FALSE(BlockDisk::open(node, BlockDisk::Mode::Blank, 0, error));
    }
    std::system(("losetup -d " + node).c_str());
    fs::remove_all(dir);
}

// What holds a disk, from a sysfs tree and a mount table of the test's own.
TEST(DescribeUse, NamesTheMountAndTheHolder) {
    const std::string root = kavro_test::make_temp_dir("host-sys");
    HostPaths p;
    p.sys = root + "/sys";
    p.mountinfo = root + "/mountinfo";
    p.dev = "/dev";
    // One disk with two partitions: sda1 is mounted and sda2 has dm-0 as holder. The `partition`
    // files mark the subdirectories that are partitions, and the dev/block links lead from a
    // device number to its directory. There is no link for 8:2, so sda2 has to be found from the
    // disk's own directory.
    const fs::path sda = fs::path(p.sys) / "devices/pci0000:00/0000:00:1f.2/ata1/host0/block/sda";
    fs::create_directories(sda / "sda1");
    fs::create_directories(sda / "sda2/holders/dm-0");
    fs::create_directories(sda / "holders");
    kavro_test::write_file((sda / "dev").string(), "8:0\n");
    kavro_test::write_file((sda / "sda1/dev").string(), "8:1\n");
    kavro_test::write_file((sda / "sda1/partition").string(), "1\n");
    kavro_test::write_file((sda / "sda2/dev").string(), "8:2\n");
    kavro_test::write_file((sda / "sda2/partition").string(), "2\n");
    fs::create_directories(fs::path(p.sys) / "dev/block");
    fs::create_directory_symlink(sda, fs::path(p.sys) / "dev/block/8:0");
    fs::create_directory_symlink(sda / "sda1", fs::path(p.sys) / "dev/block/8:1");
    // The third field is the device number; 254:1 belongs to another disk and must not be
    // reported. In the mount point \040 is the octal escape for a space and takes exactly three
    // digits, so \04017 reads as a space followed by "17".
    kavro_test::write_file(p.mountinfo,
                           "22 1 254:1 / / rw - ext4 /dev/vda1 rw\n"
                           "40 22 8:1 / /mnt/case\\04017 rw,relatime - ext4 /dev/sda1 rw\n");
    const std::string whole = describe_use(makedev(8, 0), p);
    EXPECT_EQ(whole, "/dev/sda1 mounted on /mnt/case 17, /dev/sda2 held by dm-0");
    // Asked about a partition, the whole disk is meant.
    EXPECT_EQ(describe_use(makedev(8, 1), p), whole);
    // A number that has no entry in the tree gives an empty string, the same as a disk nobody
    // uses.
    EXPECT_EQ(describe_use(makedev(9, 9), p), "");
    fs::remove_all(root);
}

// What a BIOS disk on a block device shows of itself, from a sysfs tree
// and udev data of the test's own: model (vendor first, unless it is "ATA"),
// serial number (udev's, else sysfs's), the kernel's node; a partition
// stands for its whole disk.
TEST(DiskIdentity, ModelSerialAndNodeFromSysfs) {
    const std::string root = kavro_test::make_temp_dir("host-ident");
    HostPaths p;
    p.sys = root + "/sys";
    p.udev = root + "/udev";
    p.dev = "/dev";
    fs::create_directories(fs::path(p.sys) / "dev/block");
    fs::create_directories(p.udev);
    // Builds the sysfs directory of one disk and its dev/block link, and returns the path so that
    // partitions can be added under it. An empty serial writes no serial file at all, which leaves
    // udev's data as the one source.
    auto disk = [&](const std::string& name, const std::string& devno, const std::string& vendor,
                    const std::string& model, const std::string& serial) {
        const fs::path d = fs::path(p.sys) / "devices/pci0000:00/usb1/host6/block" / name;
        fs::create_directories(d / "device");
        kavro_test::write_file((d / "dev").string(), devno + "\n");
        kavro_test::write_file((d / "device/vendor").string(), vendor + "\n");
        kavro_test::write_file((d / "device/model").string(), model + "\n");
        if (!serial.empty()) kavro_test::write_file((d / "device/serial").string(), serial + "\n");
        fs::create_directory_symlink(d, fs::path(p.sys) / "dev/block" / devno);
        return d;
    };
    const fs::path sdc = disk("sdc", "8:32", "SanDisk ", "Cruzer Blade    ", "");
    // udev's file is named b for block device plus the number. The serial number comes from the E:
    // property line, and the S: line before it must be passed over.
    kavro_test::write_file(p.udev + "/b8:32", "S:disk/by-id/usb-SanDisk\nE:ID_SERIAL_SHORT=4C530001230529117164\n");
    fs::create_directories(sdc / "sdc1");
    kavro_test::write_file((sdc / "sdc1/partition").string(), "1\n");
    kavro_test::write_file((sdc / "sdc1/dev").string(), "8:33\n");
    fs::create_directory_symlink(sdc / "sdc1", fs::path(p.sys) / "dev/block/8:33");
    // This disk has no udev file, so its serial number comes from sysfs, with the spaces around it
    // trimmed. The vendor is padded with spaces as well, so it must be trimmed before it is
    // compared with "ATA".
    disk("sdd", "8:48", "ATA     ", "WDC WD2500AAKX", " WD-WCC4N1234567 ");

    // 8:33 is the partition sdc1, which has neither a device directory nor a udev file of its own.
    // It must still give the same three values as 8:32, so the serial number too is looked up by
    // the whole disk's number.
    const struct {
        dev_t rdev;
        const char *model, *serial, *where;
    } cases[] = {
        {makedev(8, 32), "SanDisk Cruzer Blade", "4C530001230529117164", "/dev/sdc"},
        {makedev(8, 33), "SanDisk Cruzer Blade", "4C530001230529117164", "/dev/sdc"},
        {makedev(8, 48), "WDC WD2500AAKX", "WD-WCC4N1234567", "/dev/sdd"},
    };
    for (const auto& c : cases) {
        DiskIdentity id;
        ASSERT_TRUE(disk_identity(c.rdev, p, id)) << c.where;
        EXPECT_EQ(id.model, c.model);
        EXPECT_EQ(id.serial, c.serial);
        EXPECT_EQ(id.where, c.where);
    }
    DiskIdentity none;
    // An unknown device number makes the call return false.
    EXPECT_FALSE(disk_identity(makedev(9, 9), p, none));
    fs::remove_all(root);
}

}  // namespace
