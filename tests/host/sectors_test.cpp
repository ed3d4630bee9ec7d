// 512-byte sectors over a disk of 4096-byte sectors: what a read takes,
// what a failing 4 KiB sector fails, and writes that cover one in part.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/loop_lock.h"
#include "common/run_program.h"
#include "host/disk.h"
#include "host/sectors.h"

using namespace kavro::host;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t k4k = 4096;

// A disk of 4 KiB sectors in memory; the ones in `bad` neither read nor write.
struct Fake4k : NativeSectors {
    explicit Fake4k(uint32_t sectors) : data(size_t{sectors} * k4k) {
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 512);
    }
    IoStatus read_native(uint64_t first, uint32_t count, uint8_t* buf) override {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(buf) % 4096, 0u);
        for (uint64_t s = first; s < first + count; ++s)
            if (bad.count(s)) return IoStatus::MediaError;
        std::memcpy(buf, data.data() + first * k4k, size_t{count} * k4k);
        return IoStatus::Ok;
    }
    IoStatus write_native(uint64_t first, uint32_t count, const uint8_t* buf) override {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(buf) % 4096, 0u);
        for (uint64_t s = first; s < first + count; ++s) written.insert(s);
        std::memcpy(data.data() + first * k4k, buf, size_t{count} * k4k);
        return IoStatus::Ok;
    }
    std::vector<uint8_t> data;
    std::set<uint64_t> bad, written;
};

std::vector<uint8_t> fill(size_t bytes, uint8_t seed) {
    std::vector<uint8_t> v(bytes);
    for (size_t i = 0; i < bytes; ++i) v[i] = static_cast<uint8_t>(seed + i * 31 + i / 509);
    return v;
}

struct Span {
    uint64_t lba;
    uint32_t count;
};
// Aligned, within one 4 KiB sector, across several, and longer than the
// 64 KiB the layer moves at once (127 sectors from 5: 17 of 4 KiB).
const Span kSpans[] = {{0, 8}, {16, 64}, {3, 1}, {9, 6}, {7, 2}, {5, 127}, {40, 120}, {255, 1}};

TEST(Emulated512, ReadsGiveTheSectorsAskedForFromAnyBuffer) {
    Fake4k disk(32);
    Emulated512 e(k4k);
    ASSERT_TRUE(e.ready());
    for (const Span& s : kSpans)
        for (size_t shift : {size_t{0}, size_t{1}}) {
            std::vector<uint8_t> raw(size_t{s.count} * 512 + 8192);
            uint8_t* buf = raw.data() + (4096 - reinterpret_cast<uintptr_t>(raw.data()) % 4096) + shift;
            ASSERT_EQ(e.read(disk, s.lba, s.count, buf), IoStatus::Ok) << s.lba;
            EXPECT_EQ(0, std::memcmp(buf, disk.data.data() + s.lba * 512, size_t{s.count} * 512))
                << s.lba << "+" << s.count << " shift " << shift;
        }
}

TEST(Emulated512, AFailing4kSectorFailsEachOfItsEight) {
    Fake4k disk(8);
    disk.bad.insert(3);  // 512-byte sectors 24..31
    Emulated512 e(k4k);
    uint8_t buf[512 * 40];
    for (uint64_t lba = 16; lba < 40; ++lba)
        EXPECT_EQ(e.read(disk, lba, 1, buf), lba >= 24 && lba < 32 ? IoStatus::MediaError : IoStatus::Ok) << lba;
    EXPECT_EQ(e.read(disk, 20, 5, buf), IoStatus::MediaError);
    EXPECT_EQ(e.read(disk, 31, 2, buf), IoStatus::MediaError);
    EXPECT_EQ(e.read(disk, 16, 8, buf), IoStatus::Ok);
}

TEST(Emulated512, PartialWritesAreMergedWithWhatTheSectorHeld) {
    for (const Span& s : kSpans) {
        Fake4k disk(32);
        std::vector<uint8_t> want = disk.data;
        const std::vector<uint8_t> src = fill(size_t{s.count} * 512 + 1, static_cast<uint8_t>(s.lba));
        std::memcpy(want.data() + s.lba * 512, src.data() + 1, size_t{s.count} * 512);
        Emulated512 e(k4k);
        ASSERT_EQ(e.write(disk, s.lba, s.count, src.data() + 1), IoStatus::Ok) << s.lba;
        EXPECT_TRUE(disk.data == want) << s.lba << "+" << s.count;
        // Only the 4 KiB sectors that hold the request are written.
        std::set<uint64_t> held;
        for (uint64_t n = s.lba / 8; n <= (s.lba + s.count - 1) / 8; ++n) held.insert(n);
        EXPECT_EQ(disk.written, held) << s.lba;
    }
}

// A sector that does not read cannot be merged: the write fails whole and
// nothing of it reaches the disk. Covered whole, it needs no read.
TEST(Emulated512, AMergeReadThatFailsFailsTheWriteBeforeAnythingIsWritten) {
    const struct {
        Span span;
        IoStatus status;
    } cases[] = {
        {{25, 2}, IoStatus::MediaError},   // inside the bad sector
        {{20, 6}, IoStatus::MediaError},   // its head: the good sector before is not written either
        {{30, 10}, IoStatus::MediaError},  // its tail
        {{24, 8}, IoStatus::Ok},           // the whole bad sector, rewritten
        {{22, 12}, IoStatus::Ok},          // covering it whole, partial around it
    };
    for (const auto& c : cases) {
        Fake4k disk(8);
        disk.bad.insert(3);
        const std::vector<uint8_t> before = disk.data;
        const std::vector<uint8_t> src = fill(size_t{c.span.count} * 512, 9);
        Emulated512 e(k4k);
        EXPECT_EQ(e.write(disk, c.span.lba, c.span.count, src.data()), c.status) << c.span.lba;
        if (c.status != IoStatus::Ok) {
            EXPECT_TRUE(disk.written.empty()) << c.span.lba;
            EXPECT_TRUE(disk.data == before) << c.span.lba;
        } else {
            EXPECT_EQ(0, std::memcmp(disk.data.data() + c.span.lba * 512, src.data(), src.size())) << c.span.lba;
        }
    }
}

// A loop device with 4 KiB logical sectors, through the block layer with
// O_DIRECT: sizes in 512-byte sectors, reads from any buffer, and a
// partial write merged into the image behind it.
TEST(BlockDisk, LoopDeviceWith4kSectors) {
    const kavro_test::LoopLock turn;
    if (::geteuid() != 0 || std::system("command -v losetup >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "losetup needs root";
    const std::string dir = kavro_test::make_temp_dir("host-loop4k");
    const std::string img = dir + "/loop.img";
    const std::vector<uint8_t> content = fill(256 * 512, 5);
    kavro_test::write_file(img, std::string(content.begin(), content.end()));
    const std::string out = dir + "/dev.txt";
    if (std::system(("losetup -f --show --sector-size 4096 " + img + " >" + out + " 2>/dev/null").c_str()) != 0) {
        fs::remove_all(dir);
        GTEST_SKIP() << "no loop device to be had";
    }
    std::string node = kavro_test::read_file(out);
    while (!node.empty() && node.back() == '\n') node.pop_back();
    std::vector<uint8_t> want = content;
    {
        std::string error;
        auto d = BlockDisk::open(node, BlockDisk::Mode::ReadWrite, 0, error);
        ASSERT_TRUE(d) << error;
        EXPECT_TRUE(d->direct());
        EXPECT_EQ(d->logical(), 4096u);
        EXPECT_EQ(d->sectors(), 256u);
        std::vector<uint8_t> buf(20 * 512 + 1);
        ASSERT_EQ(d->read(3, 20, buf.data() + 1), IoStatus::Ok);
        EXPECT_EQ(0, std::memcmp(buf.data() + 1, content.data() + 3 * 512, 20 * 512));
        EXPECT_EQ(d->read(250, 7, buf.data()), IoStatus::PastEnd);

        const std::vector<uint8_t> src = fill(11 * 512, 77);
        ASSERT_EQ(d->write(13, 11, src.data()), IoStatus::Ok);
        std::memcpy(want.data() + 13 * 512, src.data(), src.size());
        EXPECT_EQ(d->sync(), 0);
    }
    std::system(("losetup -d " + node).c_str());
    const std::string back = kavro_test::read_file(img);
    EXPECT_TRUE(back == std::string(want.begin(), want.end()));
    fs::remove_all(dir);
}

}  // namespace
