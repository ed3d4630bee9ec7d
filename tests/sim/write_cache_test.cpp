// FLUSH CACHE, a drive's volatile write cache, the power cut that drops it,
// and flushes that fail.
#include <cerrno>
#include <fstream>
#include <iterator>

#include "platform/storage.h"
#include "sim/sim_rig.h"

namespace sim_test {
namespace {

// Writes one sector by PIO: 30h asks for the data, 58h is ready with DRQ up, and 256 words of
// `fill` make the 512 bytes that bring the status back to 50h. The ASSERTs record a failure and
// leave this helper alone; the calling test runs on.
void write_sector(Machine& m, uint16_t base, uint32_t lba, uint16_t fill) {
    issue28(m, base, 0xE0, lba, 1, 0x30);
    ASSERT_EQ(wait_drq(m, base), 0x58);
    for (int i = 0; i < 256; ++i) m.out16(base, fill);
    ASSERT_EQ(wait_ready(m, base), 0x50);
}

// Reads the sector back through the drive, so a sector still in the write cache is seen as well.
// The checks on the way are EXPECTs because gtest's ASSERT macros need a function that returns
// void. The word is put together low byte first, as out16 sent it.
uint16_t first_word_read(Machine& m, uint16_t base, uint32_t lba) {
    issue28(m, base, 0xE0, lba, 1, 0x20);
    EXPECT_EQ(wait_drq(m, base), 0x58);
    const std::vector<uint8_t> b = read_block(m, base);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

// The first word of a sector as the image file holds it.
uint16_t image_word(const std::string& path, uint32_t lba) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(lba * 512);
    uint8_t b[2] = {0, 0};
    in.read(reinterpret_cast<char*>(b), 2);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

// Issues a flush with `op` as the command and hands back the last status seen. The wait ends after
// five seconds of machine time, so a drive that hangs gives its busy status (80h) to the caller
// instead of holding the test for the default minute.
uint8_t flush(Machine& m, uint16_t base, uint8_t op) {
    wait_ready(m, base);
    m.out8(base + 6, 0xE0);
    m.out8(base + 7, op);
    return wait_ready(m, base, 5'000'000);
}

// A drive whose cache holds four sectors, few enough for a test to fill it. `extra` is appended to
// the drive's keys, so each line in it needs its own newline.
std::string cached(const std::string& extra = "") {
    return legacy_machine(drive("dst", "ide0 secondary master",
                                "sectors = 100\ncontent = \"blank:dst.img\"\nwrite_cache = true\n"
                                "cache_sectors = 4\n" + extra));
}

TEST(SimWriteCache, HoldsWritesUntilFlushAndLosesThemAtAPowerCut) {
    Rig rig(cached());
    ASSERT_TRUE(rig.m) << rig.built.error;
    const std::string img = rig.dir + "/dst.img";
    write_sector(*rig, kSec, 10, 0x1111);
    EXPECT_EQ(first_word_read(*rig, kSec, 10), 0x1111);  // the drive reads its own cache
    EXPECT_EQ(image_word(img, 10), 0);
    // The command code doubles as the data: E7h goes to sector 10 and EAh to sector 11, so the
    // word in the image tells which flush carried it there.
    for (uint8_t op : {0xE7, 0xEA}) {
        write_sector(*rig, kSec, op == 0xE7 ? 10 : 11, op);
        EXPECT_EQ(flush(*rig, kSec, op), 0x50);
        EXPECT_EQ(image_word(img, op == 0xE7 ? 10 : 11), op);
    }
    // Nothing flushes sector 12 before the cut, so the drive and the image both go back to the
    // blank 0.
    write_sector(*rig, kSec, 12, 0x2222);
    ASSERT_TRUE(kavro::sim::power_cut(*rig));
    EXPECT_EQ(first_word_read(*rig, kSec, 12), 0);
    EXPECT_EQ(image_word(img, 12), 0);
    EXPECT_EQ(image_word(img, 11), 0xEA);  // flushed before the cut
    // A full cache writes itself out, flush or not.
    for (uint32_t s = 20; s < 24; ++s) write_sector(*rig, kSec, s, static_cast<uint16_t>(s));
    for (uint32_t s = 20; s < 24; ++s) EXPECT_EQ(image_word(img, s), s);
    // Sectors 20 to 23 filled the four places and went to the image, so this second cut finds
    // nothing of them to drop.
    kavro::sim::power_cut(*rig);
    EXPECT_EQ(first_word_read(*rig, kSec, 23), 23);
}

TEST(SimWriteCache, WithoutACacheFlushStillSyncsTheImage) {
    // Static because the observer below is a lambda without captures and can reach no local
    // variable; it is emptied first since it outlives one run of the test.
    static std::vector<std::string> seen;
    seen.clear();
    Rig rig(legacy_machine(drive("dst", "ide0 secondary master", "sectors = 100\ncontent = \"blank:dst.img\"")));
    ASSERT_TRUE(rig.m) << rig.built.error;
    // Set after the machine is loaded, so the log starts with the sector write. Events that do not
    // concern an image are passed over.
    kavro::platform::set_storage_observer([](const kavro::platform::StorageEvent& e) {
        if (!e.image) return;
        seen.push_back((e.op == kavro::platform::StorageOp::Sync ? "sync " : "write ") + std::to_string(e.offset) +
                       " " + std::to_string(e.size));
    });
    write_sector(*rig, kSec, 3, 0x3333);
    EXPECT_EQ(image_word(rig.dir + "/dst.img", 3), 0x3333);  // written through
    EXPECT_EQ(flush(*rig, kSec, 0xE7), 0x50);
    kavro::platform::set_storage_observer(nullptr);
    // Sector 3 starts at byte 3 * 512 = 1536. The write comes first and the sync second, which
    // shows that the flush reaches the host file even with no cache to empty.
    EXPECT_EQ(seen, (std::vector<std::string>{"write 1536 512", "sync 0 0"}));
}

TEST(SimWriteCache, FailingFlushes) {
    struct Case {
        const char* name;
        std::string defects;
        bool sync_fault;
        uint8_t status;   // after FLUSH CACHE EXT
        uint32_t lba;     // the sector the registers name (ERR only)
    } cases[] = {
        {"flushfail", "50-60 flushfail\n", false, 0x51, 52},
        {"flushfail elsewhere", "70 flushfail\n", false, 0x50, 0},
        {"flushhang", "52 flushhang\n", false, 0x80, 0},
        {"host sync fails", "", true, 0x51, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(cached(c.defects.empty() ? "" : "defects = \"dst.defects\"\n"), {{"dst.defects", c.defects}});
        ASSERT_TRUE(rig.m) << rig.built.error;
        // Before any write to the range, a flush succeeds.
        EXPECT_EQ(flush(*rig, kSec, 0xEA), 0x50);
        // Armed after the first flush, which has to succeed, and cleared right after the second,
        // so the fault meets just the write and the flush under test.
        if (c.sync_fault) kavro::sim::set_image_fault({"dst.img", true, true, 0, 0, EIO});
        write_sector(*rig, kSec, 52, 0x5252);
        EXPECT_EQ(flush(*rig, kSec, 0xEA), c.status);
        kavro::sim::clear_image_fault();
        // ERR is clear at 50h and the drive is still busy at 80h; the error and sector registers
        // are checked for 51h alone.
        if (c.status != 0x51) continue;
        EXPECT_EQ(rig->in8(kSec + 1), 0x04);
        if (c.lba != 0) {
            EXPECT_EQ(rig->in8(kSec + 3), c.lba);
        }
        if (!c.sync_fault) {
            // A bad range goes on failing, with the other flush command too. The host fault was
            // cleared above, so that case has no lasting failure to look for.
            EXPECT_EQ(flush(*rig, kSec, 0xE7), 0x51);  // until the power is cycled
        }
    }
}

TEST(SimWriteCache, BiosDiskSync) {
    struct Case {
        const char* name;
        std::string defects;
        bool sync_fault;
        uint8_t status;
        int err;
    } cases[] = {
        {"good", "", false, 0x00, 0},
        {"flushfail", "5 flushfail\n", false, 0xCC, EIO},
        {"flushhang", "5 flushhang\n", false, 0x80, ETIMEDOUT},
        {"host sync fails", "", true, 0xCC, EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig("[[biosdisk]]\nnumber = 0x81\nsectors = 100\ncontent = \"blank:usb.img\"\n" +
                    std::string(c.defects.empty() ? "" : "defects = \"usb.defects\"\n"),
                {{"usb.defects", c.defects}});
        ASSERT_TRUE(rig.m) << rig.built.error;
        uint8_t* seg0 = rig->dma_region(0).host;
        ASSERT_NE(seg0, nullptr);
        std::fill(seg0, seg0 + 512, 0x77);
        uint8_t packet[16] = {0x10, 0, 1, 0, 0, 0, 0x00, 0x20, 5};  // 1 sector at 2000:0000 to sector 5
        ASSERT_EQ(rig->edd_write(0x81, packet), 0);
        // The write has already been accepted, so the fault can show in the sync alone.
        if (c.sync_fault) kavro::sim::set_image_fault({"usb.img", true, true, 0, 0, EIO});
        // Cleared so that a value found after the sync was put there by the sync and not by an
        // earlier call.
        errno = 0;
        EXPECT_EQ(rig->bios_disk_sync(0x81), c.status);
        if (c.err != 0) {
            EXPECT_EQ(errno, c.err);
        }
        kavro::sim::clear_image_fault();
    }
}

}  // namespace
}  // namespace sim_test
