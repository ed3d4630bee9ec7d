// The bus master (SFF-8038i) walking PRD tables in machine memory.
#include <cstring>

#include "sim/sim_rig.h"

namespace sim_test {
namespace {

using kavro::platform::DmaArea;

const std::string kMachine = legacy_machine(
    drive("src", "ide0 primary master", "sectors = 100000\ncontent = \"synthetic:3\"\nseed = 3") +
    drive("dst", "ide0 secondary master", "sectors = 100000\ncontent = \"blank:dst.img\""));

// One table entry as a test names it. In memory it takes eight bytes: a 32-bit address, a 16-bit
// byte count and 16 bits of flags.
struct Entry {
    uint32_t phys;
    uint32_t bytes;  // 0x10000 is written as 0
    bool end;
};

// Lays the entries back to back from the start of the PRD area. Nothing here checks that they fit
// or that the last one has end set, so the caller must see to both.
void write_table(Machine& m, const std::vector<Entry>& entries) {
    DmaArea prd = m.prd_area();
    for (size_t i = 0; i < entries.size(); ++i) {
        uint8_t* e = prd.host + i * 8;
        std::memcpy(e, &entries[i].phys, 4);
        // Only the low 16 bits are kept, so 0x10000 becomes 0, which the table format reads as 64
        // KiB, while 0x8000 goes in unchanged.
        const uint16_t n = static_cast<uint16_t>(entries[i].bytes);
        // Bit 15 alone ends the table. The other entries get a nonzero value in the bits below it
        // (8 for the first, 16 for the second), so a walker that takes any nonzero flag word as
        // the end stops too early.
        const uint16_t flags = entries[i].end ? 0x8000 : static_cast<uint16_t>(8 * (i + 1));
        std::memcpy(e + 4, &n, 2);
        std::memcpy(e + 6, &flags, 2);
    }
}

// Programs the bus master and the drive for a DMA command and starts it.
void start_dma(Machine& m, uint16_t base, uint16_t bm, uint32_t lba, uint8_t count, bool read) {
    m.out32(bm + 4, m.prd_area().phys);
    // Writing ones clears the error and interrupt bits left by an earlier transfer; otherwise
    // wait_bm's caller could read a stale result.
    m.out8(bm + 2, 0x06);
    m.out8(bm, 0x00);
    // Bit 3 is the direction seen from memory: set when the drive is read and memory is written.
    // It is set while the start bit is still clear.
    m.out8(bm, read ? 0x08 : 0x00);
    wait_ready(m, base);
    issue28(m, base, 0xE0, lba, count, read ? 0xC8 : 0xCA);
    // The start bit goes in last, once table, direction and command are in place. The direction
    // shares this register and has to be repeated.
    m.out8(bm, read ? 0x09 : 0x01);
}

// Polls the bus-master status until the active bit clears or time runs out.
uint8_t wait_bm(Machine& m, uint16_t bm, uint64_t limit_us = 30'000'000) {
    // The limit counts machine time, not host time. On a timeout the returned status still has bit
    // 0 set, which the callers see in their comparison.
    const uint64_t end = m.now_us() + limit_us;
    uint8_t s = m.in8(bm + 2);
    while ((s & 1) && m.now_us() < end) s = m.in8(bm + 2);
    return s;
}

// Builds what a read from lba must deliver: whole sectors are appended until there is enough, then
// the tail is cut. The 3 has to match "synthetic:3" in the machine description.
std::vector<uint8_t> expected(uint64_t lba, size_t bytes) {
    std::vector<uint8_t> out;
    for (uint64_t s = lba; out.size() < bytes; ++s) {
        std::vector<uint8_t> d = synthetic(3, s);
        out.insert(out.end(), d.begin(), d.end());
    }
    out.resize(bytes);
    return out;
}

TEST(SimBusMaster, MovesExactlyTheBytesTheTableNames) {
    Rig rig(kMachine);
    ASSERT_TRUE(rig.m) << rig.built.error;
    Machine& m = *rig;
    DmaArea r0 = m.dma_region(0), r1 = m.dma_region(1);
    // 0xEE marks memory the transfer must not touch; the checks below look for it right beside
    // each piece.
    std::memset(r0.host, 0xEE, r0.bytes);
    std::memset(r1.host, 0xEE, r1.bytes);
    // 7 sectors split unevenly: 0x200 + 0x500 + 0x700 bytes, the middle one at an odd place.
    write_table(m, {{r0.phys, 0x200, false}, {r1.phys + 0x1000, 0x500, false}, {r0.phys + 0x400, 0x700, true}});
    start_dma(m, kPri, kBm, 500, 7, true);
    EXPECT_EQ(m.in8(kBm + 2) & 0x05, 0x01);  // active, no interrupt yet
    // Bits 0 to 2 are active, error and interrupt, so 0x04 is a finished transfer without an
    // error.
    EXPECT_EQ(wait_bm(m, kBm) & 0x07, 0x04);
    EXPECT_EQ(wait_ready(m, kPri), 0x50);
    const std::vector<uint8_t> want = expected(500, 7 * 512);
    EXPECT_EQ(0, std::memcmp(r0.host, want.data(), 0x200));
    EXPECT_EQ(0, std::memcmp(r1.host + 0x1000, want.data() + 0x200, 0x500));
    // This piece starts 0x700 bytes into the data, three and a half sectors in, so sector 503 is
    // split between two regions.
    EXPECT_EQ(0, std::memcmp(r0.host + 0x400, want.data() + 0x700, 0x700));
    EXPECT_EQ(r0.host[0x200], 0xEE);  // gap between the pieces untouched
    // First byte past the third piece: 0x400 + 0x700 = 0xB00.
    EXPECT_EQ(r0.host[0xB00], 0xEE);
    EXPECT_EQ(r1.host[0xFFF], 0xEE);
    EXPECT_EQ(r1.host[0x1500], 0xEE);
    m.out8(kBm, 0x00);
    m.out8(kBm + 2, 0x04);  // write one to clear
    EXPECT_EQ(m.in8(kBm + 2) & 0x07, 0x00);
}

TEST(SimBusMaster, ReadDmaExtReachesPast28Bits) {
    Rig rig(legacy_machine(drive("big", "ide0 primary master",
                                 "sectors = 0x20000000\ncontent = \"synthetic:3\"")));
    ASSERT_TRUE(rig.m) << rig.built.error;
    Machine& m = *rig;
    DmaArea r3 = m.dma_region(3);
    write_table(m, {{r3.phys, 0x400, true}});
    m.out32(kBm + 4, m.prd_area().phys);
    m.out8(kBm + 2, 0x06);
    m.out8(kBm, 0x08);
    // 0x12345678 needs 29 bits. Cut to 28 it would be 0x02345678, which also lies on this drive,
    // so only the data comparison tells the two apart.
    issue48(m, kPri, 0xE0, 0x12345678, 2, 0x25);
    m.out8(kBm, 0x09);
    EXPECT_EQ(wait_bm(m, kBm) & 0x07, 0x04);
    EXPECT_EQ(wait_ready(m, kPri), 0x50);
    EXPECT_EQ(0, std::memcmp(r3.host, expected(0x12345678, 0x400).data(), 0x400));
}

TEST(SimBusMaster, WriteDmaStoresTheBuffer) {
    Rig rig(kMachine);
    ASSERT_TRUE(rig.m) << rig.built.error;
    Machine& m = *rig;
    DmaArea r2 = m.dma_region(2);
    for (uint32_t i = 0; i < 0x8000; ++i) r2.host[i] = static_cast<uint8_t>(i * 7 + 1);
    write_table(m, {{r2.phys, 0x8000, true}});
    // The secondary channel's bus-master registers sit 8 above the primary's, hence kBm + 8
    // throughout this test.
    m.out32(kBm + 8 + 4, m.prd_area().phys);
    m.out8(kBm + 8 + 2, 0x06);
    m.out8(kBm + 8, 0x00);
    issue28(m, kSec, 0xE0, 4000, 64, 0xCA);
    m.out8(kBm + 8, 0x01);
    EXPECT_EQ(wait_bm(m, kBm + 8) & 0x07, 0x04);
    EXPECT_EQ(wait_ready(m, kSec), 0x50);
    // Reads the last of the 64 sectors back by PIO; its source is at byte 63 * 512 = 0x7E00 of the
    // buffer.
    issue28(m, kSec, 0xE0, 4000 + 63, 1, 0x20);
    ASSERT_EQ(wait_drq(m, kSec), 0x58);
    std::vector<uint8_t> last = read_block(m, kSec);
    EXPECT_EQ(0, std::memcmp(last.data(), r2.host + 63 * 512, 512));
}

TEST(SimBusMaster, ShortTableEndsWithTheErrorBitAndLeavesTheDriveWaiting) {
    Rig rig(kMachine);
    ASSERT_TRUE(rig.m) << rig.built.error;
    Machine& m = *rig;
    DmaArea r0 = m.dma_region(0);
    std::memset(r0.host, 0xEE, r0.bytes);
    write_table(m, {{r0.phys, 0x400, true}});  // 2 sectors for a 4-sector command
    start_dma(m, kPri, kBm, 20, 4, true);
    EXPECT_EQ(wait_bm(m, kBm) & 0x07, 0x06);
    EXPECT_EQ(0, std::memcmp(r0.host, expected(20, 0x400).data(), 0x400));
    EXPECT_EQ(r0.host[0x400], 0xEE);
    // The drive still has data to give: DRQ stays up until a reset.
    EXPECT_EQ(m.in8(kPri + 7) & 0x88, 0x08);
    m.out8(kBm, 0x00);
    // Bit 2 holds the drive in soft reset and the next write releases it; both are needed before
    // the drive can become ready again.
    m.out8(kPriCtl, 0x04);
    m.out8(kPriCtl, 0x00);
    EXPECT_EQ(wait_ready(m, kPri), 0x50);
}

TEST(SimBusMaster, LongerTableKeepsActiveWithTheInterrupt) {
    Rig rig(kMachine);
    ASSERT_TRUE(rig.m) << rig.built.error;
    Machine& m = *rig;
    DmaArea r0 = m.dma_region(0), r1 = m.dma_region(1);
    std::memset(r1.host, 0xEE, r1.bytes);
    write_table(m, {{r0.phys, 0x8000, false}, {r1.phys, 0x8000, true}});
    start_dma(m, kPri, kBm, 0, 8, true);
    // The active bit is expected to stay set, so wait_bm runs to its limit; one second replaces
    // the default thirty.
    EXPECT_EQ(wait_bm(m, kBm, 1'000'000) & 0x07, 0x05);  // active stays, interrupt set
    EXPECT_EQ(wait_ready(m, kPri), 0x50);
    EXPECT_EQ(0, std::memcmp(r0.host, expected(0, 8 * 512).data(), 8 * 512));
    EXPECT_EQ(r1.host[0], 0xEE);
    m.out8(kBm, 0x00);
    EXPECT_EQ(m.in8(kBm + 2) & 0x01, 0x00);
}

TEST(SimBusMaster, TableOutsideMachineMemoryIsAnError) {
    Rig rig(kMachine);
    ASSERT_TRUE(rig.m) << rig.built.error;
    Machine& m = *rig;
    // The table itself is in the PRD area; it is the address in its entry that the bus master must
    // refuse.
    write_table(m, {{0x00080000, 0x200, true}});
    start_dma(m, kPri, kBm, 0, 1, true);
    EXPECT_EQ(wait_bm(m, kBm) & 0x07, 0x06);
}

TEST(SimBusMaster, CapableBitsAreWritableAndStatusBitsClearOnOne) {
    Rig rig(kMachine);
    ASSERT_TRUE(rig.m) << rig.built.error;
    Machine& m = *rig;
    // Bits 5 and 6 are plain storage: they keep what is written, unlike the error and interrupt
    // bits.
    m.out8(kBm + 2, 0x60);
    EXPECT_EQ(m.in8(kBm + 2), 0x60);
    m.out8(kBm + 2, 0x00);
    EXPECT_EQ(m.in8(kBm + 2), 0x00);
    m.out32(kBm + 4, 0x00012340);
    EXPECT_EQ(m.in8(kBm + 4), 0x40);
    EXPECT_EQ(m.in8(kBm + 5), 0x23);
    EXPECT_EQ(m.in8(kBm + 6), 0x01);
}

TEST(SimBusMaster, StopAbortsATransferUnderWay) {
    Rig rig(kMachine);
    ASSERT_TRUE(rig.m) << rig.built.error;
    Machine& m = *rig;
    DmaArea r0 = m.dma_region(0);
    std::memset(r0.host, 0xEE, r0.bytes);
    write_table(m, {{r0.phys, 0x8000, true}});
    start_dma(m, kPri, kBm, 90000, 64, true);  // a long seek first
    EXPECT_EQ(m.in8(kBm + 2) & 0x01, 0x01);
    // Clears the start bit and keeps the direction bit.
    m.out8(kBm, 0x08);
    EXPECT_EQ(m.in8(kBm + 2) & 0x05, 0x00);
    // Polls on after the stop, so that a transfer still running behind it would show in memory or
    // in the status.
    for (int i = 0; i < 1000; ++i) m.in8(kBm + 2);
    EXPECT_EQ(r0.host[0], 0xEE);
    EXPECT_EQ(m.in8(kBm + 2) & 0x05, 0x00);
}

}  // namespace
}  // namespace sim_test
