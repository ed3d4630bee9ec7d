// Images whose host disk fails (full, or giving I/O errors): the drive
// reports a write fault or a read error for that command, never a success,
// and the program's end says what was refused.
#include <cstring>
#include <filesystem>
#include <fstream>

#include "sim/sim_rig.h"

namespace sim_test {
namespace {

using kavro::platform::DmaArea;
using kavro::sim::ImageFault;

// The destination is an image; its first 64 sectors are written by the
// test so that reads have something to give.
const std::string kMachine = legacy_machine(
    drive("src", "ide0 primary master", "sectors = 1000\ncontent = \"synthetic:3\"") +
    drive("dst", "ide0 secondary master", "sectors = 1000\ncontent = \"image:dst.img\"")) +
    "[[biosdisk]]\nnumber = 0x80\nsectors = 1000\ncontent = \"image:usb.img\"\n";

std::string zeros(size_t sectors) { return std::string(sectors * 512, '\0'); }

struct FaultGuard {
    explicit FaultGuard(const ImageFault& f) { kavro::sim::set_image_fault(f); }
    ~FaultGuard() { kavro::sim::clear_image_fault(); }
};

std::string image_sector(const std::string& path, uint64_t lba) {
    const std::string all = kavro_test::read_file(path);
    return all.size() >= (lba + 1) * 512 ? all.substr(lba * 512, 512) : std::string();
}

uint32_t lba28(Machine& m, uint16_t base) {
    return m.in8(base + 3) | m.in8(base + 4) << 8 | m.in8(base + 5) << 16 | uint32_t(m.in8(base + 6) & 0x0F) << 24;
}

// One command of each transfer kind against an image that fails from
// sector 104 on: it ends with ERR at that sector, write fault (10h) for a
// write and uncorrectable (40h) for a read, and what came before it is on
// the image.
TEST(SimHostImage, RefusedTransfersEndWithErrAtTheFirstSectorNotMoved) {
    struct Case {
        const char* name;
        bool write;
        bool dma;
        uint8_t error;
    };
    for (const Case& c : {Case{"PIO write", true, false, 0x10}, Case{"DMA write", true, true, 0x10},
                          Case{"PIO read", false, false, 0x40}, Case{"DMA read", false, true, 0x40}}) {
        SCOPED_TRACE(c.name);
        Rig rig(kMachine, {{"dst.img", zeros(1000)}, {"usb.img", zeros(1000)}});
        ASSERT_TRUE(rig.m) << rig.built.error;
        Machine& m = *rig;
        ImageFault f;
        f.image = "dst.img";
        f.writes = c.write;
        f.from_sector = 104;
        f.error = c.write ? ENOSPC : EIO;
        FaultGuard guard(f);
        DmaArea r = m.dma_region(0);
        for (uint32_t i = 0; i < 8 * 512; ++i) r.host[i] = static_cast<uint8_t>(i * 13 + 5);
        if (c.dma) {
            DmaArea prd = m.prd_area();
            const uint32_t phys = r.phys;
            const uint16_t n = 8 * 512, flags = 0x8000;
            std::memcpy(prd.host, &phys, 4);
            std::memcpy(prd.host + 4, &n, 2);
            std::memcpy(prd.host + 6, &flags, 2);
            const uint16_t bm = kBm + 8;
            m.out32(bm + 4, prd.phys);
            m.out8(bm + 2, 0x06);
            m.out8(bm, c.write ? 0x00 : 0x08);
            issue28(m, kSec, 0xE0, 100, 8, c.write ? 0xCA : 0xC8);
            m.out8(bm, c.write ? 0x01 : 0x09);
            EXPECT_EQ(wait_ready(m, kSec), 0x51);
            EXPECT_EQ(m.in8(bm + 2) & 0x05, 0x04);  // stopped, with the interrupt
            m.out8(bm, 0x00);
        } else {
            // A write hands over sector 104 before the drive stores it.
            issue28(m, kSec, 0xE0, 100, 8, c.write ? 0x30 : 0x20);
            for (int s = 0; s < (c.write ? 5 : 4); ++s) {
                ASSERT_EQ(wait_drq(m, kSec), 0x58) << s;
                for (int i = 0; i < 256; ++i) {
                    if (c.write) {
                        uint16_t w;
                        std::memcpy(&w, r.host + s * 512 + i * 2, 2);
                        m.out16(kSec, w);
                    } else {
                        m.in16(kSec);
                    }
                }
            }
            EXPECT_EQ(wait_drq(m, kSec), 0x51);
        }
        EXPECT_EQ(m.in8(kSec + 1), c.error);
        EXPECT_EQ(lba28(m, kSec), 104u);
        if (c.write) {
            EXPECT_EQ(image_sector(rig.dir + "/dst.img", 103),
                      std::string(reinterpret_cast<const char*>(r.host) + 3 * 512, 512));
            EXPECT_EQ(image_sector(rig.dir + "/dst.img", 104), std::string(512, '\0'));
        }
        // The image takes writes again once its disk does.
        kavro::sim::clear_image_fault();
        issue28(m, kSec, 0xE0, 104, 1, 0x20);
        EXPECT_EQ(wait_drq(m, kSec), 0x58);
    }
}

TEST(SimHostImage, BiosDiskReportsAWriteFaultOrAReadError) {
    Rig rig(kMachine, {{"dst.img", zeros(1000)}, {"usb.img", zeros(1000)}});
    ASSERT_TRUE(rig.m) << rig.built.error;
    Machine& m = *rig;
    DmaArea r = m.dma_region(0);
    const uint16_t seg = static_cast<uint16_t>(r.phys >> 4);
    auto packet = [seg](uint16_t count, uint64_t lba) {
        std::vector<uint8_t> p(16, 0);
        p[0] = 0x10;
        p[2] = static_cast<uint8_t>(count);
        p[6] = static_cast<uint8_t>(seg);
        p[7] = static_cast<uint8_t>(seg >> 8);
        for (int i = 0; i < 8; ++i) p[8 + i] = static_cast<uint8_t>(lba >> (8 * i));
        return p;
    };
    std::memset(r.host, 0x5A, 16 * 512);
    {
        ImageFault f;
        f.image = "usb.img";
        f.from_sector = 208;
        FaultGuard guard(f);
        EXPECT_EQ(m.edd_write(0x80, packet(16, 200).data()), 0xCC);
        EXPECT_EQ(image_sector(rig.dir + "/usb.img", 207), std::string(512, '\x5A'));
        EXPECT_EQ(image_sector(rig.dir + "/usb.img", 208), std::string(512, '\0'));
        EXPECT_EQ(m.edd_write(0x80, packet(8, 100).data()), 0);  // below the full point
    }
    {
        ImageFault f;
        f.image = "usb.img";
        f.writes = false;
        f.calls_ok = 1;
        f.error = EIO;
        FaultGuard guard(f);
        EXPECT_EQ(m.edd_read(0x80, packet(4, 200).data()), 0);
        EXPECT_EQ(m.edd_read(0x80, packet(4, 200).data()), 0x10);
    }
    EXPECT_EQ(m.edd_read(0x80, packet(4, 200).data()), 0);
}

// What the host refused is said once the program's screen is given back:
// the image, what it refused from where, and the host's reason.
TEST(SimHostImage, TheEndSaysWhatTheHostRefused) {
    Rig rig(kMachine, {{"dst.img", zeros(1000)}, {"usb.img", zeros(1000)}});
    ASSERT_TRUE(rig.m) << rig.built.error;
    Machine& m = *rig;
    {
        ImageFault f;
        f.image = "dst.img";
        f.from_sector = 500;
        f.error = EFBIG;
        FaultGuard guard(f);
        for (uint32_t lba : {400u, 500u, 600u}) {
            issue28(m, kSec, 0xE0, lba, 1, 0x30);
            ASSERT_EQ(wait_drq(m, kSec), 0x58);
            for (int i = 0; i < 256; ++i) m.out16(kSec, 0x1234);
            EXPECT_EQ(wait_ready(m, kSec), lba < 500 ? 0x50 : 0x51) << lba;
        }
    }
    testing::internal::CaptureStderr();
    m.shutdown();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "image \"dst.img\": writes refused from sector 500 on: File too large\n");
}

// The statistics file the disk does not take is said, not lost in silence.
TEST(SimHostImage, StatisticsTheDiskRefusesAreSaid) {
    Rig rig(legacy_machine(drive("src", "ide0 primary master", "sectors = 100"), "stats = \"stats.txt\"\n"));
    ASSERT_TRUE(rig.m) << rig.built.error;
    std::filesystem::create_symlink("/dev/full", rig.dir + "/stats.txt");
    testing::internal::CaptureStderr();
    rig->shutdown();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("stats.txt: the statistics were not written in full: No space left on device\n"),
              std::string::npos)
        << err;
}

}  // namespace
}  // namespace sim_test
