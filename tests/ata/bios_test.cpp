/*
 * Checks the copies between an ATA drive and a BIOS disk, and between two BIOS disks, by what they
 * leave in the logs of a recording machine. A test scripts the status values that ports and BIOS
 * calls return, runs a copy, then compares the packets, the descriptor table and the port writes
 * in order. The 127-sector ATA copies report through error, the single-sector ones through error1
 * for the read and error2 for the write. Logs and scripts carry over between copies within a test,
 * so they are cleared or set again where a later check depends on them.
 */
#include "ata_fixture.h"

namespace kavro_test {
namespace {

using namespace kavro;

using Packet = std::array<uint8_t, 16>;

// Builds the expected 16-byte disk address packet. The buffer goes in as a segment with offset 0,
// so phys must be a multiple of 16 below 1 MB: 0x20000 gives segment 0x2000, stored as 0x00, 0x20.
// The sector number fills the low half of its 64-bit field.
Packet packet(uint8_t sectors, uint32_t phys, uint32_t sector) {
    const uint32_t seg = phys >> 4;
    return {0x10, 0, sectors, 0, 0, 0, static_cast<uint8_t>(seg), static_cast<uint8_t>(seg >> 8),
            static_cast<uint8_t>(sector), static_cast<uint8_t>(sector >> 8),
            static_cast<uint8_t>(sector >> 16), static_cast<uint8_t>(sector >> 24), 0, 0, 0, 0};
}

constexpr uint32_t kRegion0 = RecordingMachine::kRegionPhys0;
// Regions lie 64 KB apart although a copy puts at most 64 sectors (32 KB) in the first one before
// it goes on to the second.
constexpr uint32_t kRegion1 = RecordingMachine::kRegionPhys0 + 0x10000;

class BiosTest : public AtaTest {
protected:
    // Both drives answer ready and both bus masters idle, so a copy succeeds unless the test
    // scripts something else. The base SetUp has to run first: it replaces the machine, and any
    // script with it.
    void SetUp() override {
        AtaTest::SetUp();
        m.set(kSrc + 7, {0x50});
        m.set(kDst + 7, {0x50});
        m.set(kSrcBm + 2, {0x00});
        m.set(kDstBm + 2, {0x00});
    }
    std::array<uint8_t, 8> prd_entry(int i) const {
        std::array<uint8_t, 8> e{};
        for (int k = 0; k < 8; ++k) e[k] = m.prd_mem[8 * i + k];
        return e;
    }
};

TEST_F(BiosTest, AtaToBios127Packets) {
    IDE2SCSI127(100, 5000, 1000, kSrcBm, kSrc, 0xE0, 0x81, 0);
    EXPECT_EQ(error, 0);
    ASSERT_EQ(m.edd_calls.size(), 2u);
    for (const EddCall& c : m.edd_calls) {
        EXPECT_TRUE(c.write);
        EXPECT_EQ(c.drive, 0x81);
    }
    // 127 sectors go out as 64 + 63, so the second packet starts at 1000 + 64 = 1064.
    EXPECT_EQ(m.edd_calls[0].packet, packet(64, kRegion0, 1000));
    EXPECT_EQ(m.edd_calls[1].packet, packet(63, kRegion1, 1064));
    // Base, byte count and flags, low byte first: 64 * 512 = 0x8000 bytes at 0x20000, then 63 *
    // 512 = 0x7E00 bytes at 0x30000. Bit 15 of the flags ends the table, so only the last entry
    // carries it.
    EXPECT_EQ(prd_entry(0), (std::array<uint8_t, 8>{0x00, 0x00, 0x02, 0x00, 0x00, 0x80, 0x08, 0x00}));
    EXPECT_EQ(prd_entry(1), (std::array<uint8_t, 8>{0x00, 0x00, 0x03, 0x00, 0x00, 0x7E, 0x00, 0x80}));
    // Sector 5000 is 0x1388, sent low byte first. The command, 0xC8 (READ DMA), has to come last,
    // because the drive acts on what the other registers hold at that moment.
    EXPECT_EQ(taskfile(kSrc), (Bytes{{0x1F6, 0xE0}, {0x1F3, 0x88}, {0x1F4, 0x13}, {0x1F5, 0x00},
                                     {0x1F2, 0x7F}, {0x1F7, 0xC8}}));
    // Stop, direction towards memory (0x08), the same with the start bit, stop.
    EXPECT_EQ(m.written_to(kSrcBm), (std::vector<uint32_t>{0x00, 0x08, 0x09, 0x00}));
}

TEST_F(BiosTest, AtaToBios48Registers) {
    IDE482SCSI127(100, 0x12345678, 0, kSrcBm, kSrc, 0xF0, 0x81, 0);
    EXPECT_EQ(error, 0);
    // The count and sector registers are written twice, high bytes first: 0x12 is bits 24-31 of
    // the sector, then 0x78, 0x56, 0x34 are the low 24 bits. The drive keeps the earlier value as
    // the high byte, so the two rounds cannot be swapped.
    EXPECT_EQ(taskfile(kSrc), (Bytes{{0x1F6, 0xF0}, {0x1F2, 0x00}, {0x1F3, 0x12}, {0x1F4, 0x00},
                                     {0x1F5, 0x00}, {0x1F2, 0x7F}, {0x1F3, 0x78}, {0x1F4, 0x56},
                                     {0x1F5, 0x34}, {0x1F7, 0x25}}));
}

TEST_F(BiosTest, FirstHalfFailureStopsTheBlock) {
    m.edd_status = {0x04};
    IDE2SCSI127(100, 0, 1000, kSrcBm, kSrc, 0xE0, 0x81, 0);
    EXPECT_EQ(error, 0x04);
    EXPECT_EQ(m.edd_calls.size(), 1u);

    m.edd_calls.clear();
    // One status for each BIOS call: the first half is accepted and the second refused.
    m.edd_status = {0x00, 0x10};
    IDE2SCSI127(100, 0, 1000, kSrcBm, kSrc, 0xE0, 0x81, 0);
    EXPECT_EQ(error, 0x10);
    EXPECT_EQ(m.edd_calls.size(), 2u);
}

TEST_F(BiosTest, BiosToAta127) {
    SCSI2IDE127(100, 2000, 300, 0x80, kDstBm, kDst, 0xE0);
    EXPECT_EQ(error, 0);
    ASSERT_EQ(m.edd_calls.size(), 2u);
    EXPECT_FALSE(m.edd_calls[0].write);
    EXPECT_EQ(m.edd_calls[0].drive, 0x80);
    EXPECT_EQ(m.edd_calls[0].packet, packet(64, kRegion0, 2000));
    EXPECT_EQ(m.edd_calls[1].packet, packet(63, kRegion1, 2064));
    EXPECT_EQ(taskfile(kDst), (Bytes{{0x176, 0xE0}, {0x173, 0x2C}, {0x174, 0x01}, {0x175, 0x00},
                                     {0x172, 0x7F}, {0x177, 0xCA}}));
    // The second 0x00 is the direction, memory to drive, where a read from the drive has 0x08.
    EXPECT_EQ(m.written_to(kDstBm), (std::vector<uint32_t>{0x00, 0x00, 0x01, 0x00}));

    // A failed second read writes nothing to the drive.
    m.writes.clear();
    m.edd_calls.clear();
    m.edd_status = {0x00, 0x10};
    SCSI2IDE48127(100, 2000, 300, 0x80, kDstBm, kDst, 0xE0);
    EXPECT_EQ(error, 0x10);
    EXPECT_TRUE(m.writes.empty());

    // A drive that never gets ready: channel reset, error 1.
    m.edd_status.clear();
    m.set(kDst + 7, {0x80});
    SCSI2IDE48127(100, 2000, 300, 0x80, kDstBm, kDst, 0xE0);
    EXPECT_EQ(error, 1);
    // The control port of the secondary channel: 0x04 sets the reset bit and 0x00 releases it.
    EXPECT_EQ(m.written_to(0x376), (std::vector<uint32_t>{0x04, 0x00}));
}

TEST_F(BiosTest, SingleSectorFromAta) {
    // A marker: it survives only while the write side is not reached.
    error2 = 0x55;
    m.edd_status = {0x80};
    IDE2SCSI1(100, 7, 6, kSrcBm, kSrc, 0xE0, 0x81, 0);
    EXPECT_EQ(error1, 0);
    EXPECT_EQ(error2, 0x80);
    ASSERT_EQ(m.edd_calls.size(), 1u);
    EXPECT_EQ(m.edd_calls[0].packet, packet(1, kRegion0, 6));
    EXPECT_EQ(prd_entry(0), (std::array<uint8_t, 8>{0x00, 0x00, 0x02, 0x00, 0x00, 0x02, 0x00, 0x80}));
    EXPECT_EQ(m.written_to(0x1F2), (std::vector<uint32_t>{0x01}));

    struct Case {
        const char* name;
        std::initializer_list<uint8_t> status;
        uint8_t error_register;
        uint8_t error1;
        bool reset;
    };
    // Busy (0x80) and device fault (bit 0x20 in 0x70) both give 0xFF and a channel reset. In the
    // ERR cases four good statuses are used up before 0x51 is read; the drive's error register is
    // then passed on, with 0xFE standing in for 0, which would read as success.
    const Case cases[] = {
        {"time-out", {0x80}, 0x40, 0xFF, true},
        {"device fault", {0x50, 0x70}, 0x40, 0xFF, true},
        {"error", {0x50, 0x50, 0x50, 0x50, 0x51}, 0x40, 0x40, false},
        // ERR that names no cause is a failure all the same: nothing reaches the BIOS disk.
        {"error without a cause", {0x50, 0x50, 0x50, 0x50, 0x51}, 0x00, 0xFE, false},
    };
    for (const Case& c : cases) {
        m.writes.clear();
        m.edd_calls.clear();
        m.set(kSrc + 7, c.status);
        m.set(kSrc + 1, {c.error_register});
        error2 = 0x55;
        IDE482SCSI1(100, 7, 6, kSrcBm, kSrc, 0xE0, 0x81, 0);
        EXPECT_EQ(error1, c.error1) << c.name;
        EXPECT_EQ(error2, 0x55) << c.name;
        EXPECT_TRUE(m.edd_calls.empty()) << c.name;
        EXPECT_EQ(m.written_to(0x3F6).size(), c.reset ? 2u : 0u) << c.name;
        EXPECT_EQ(m.written_to(kSrcBm).back(), 0x00u) << c.name;
    }
}

TEST_F(BiosTest, SingleSectorToAta) {
    error2 = 0x55;
    m.edd_status = {0x10};
    SCSI2IDE1(100, 7, 6, 0x80, kDstBm, kDst, 0xE0);
    EXPECT_EQ(error1, 0x10);
    EXPECT_EQ(error2, 0x55);
    EXPECT_TRUE(m.writes.empty());

    // The one scripted BIOS status was used up by the call before, so this read succeeds.
    SCSI2IDE481(100, 7, 6, 0x80, kDstBm, kDst, 0xE0);
    EXPECT_EQ(error1, 0);
    EXPECT_EQ(error2, 0);
    EXPECT_EQ(m.written_to(0x177), (std::vector<uint32_t>{0x35}));

    m.set(kDst + 7, {0x50, 0x50, 0x50, 0x50, 0x51});
    m.set(kDst + 1, {0x04});
    SCSI2IDE1(100, 7, 6, 0x80, kDstBm, kDst, 0xE0);
    EXPECT_EQ(error2, 0x04);
    // A write refused with ERR and an error register of 00h is still refused.
    m.set(kDst + 7, {0x50, 0x50, 0x50, 0x50, 0x51});
    m.set(kDst + 1, {0x00});
    SCSI2IDE481(100, 7, 6, 0x80, kDstBm, kDst, 0xE0);
    EXPECT_EQ(error2, 0xFE);
    m.set(kDst + 7, {0x80});
    SCSI2IDE1(100, 7, 6, 0x80, kDstBm, kDst, 0xE0);
    EXPECT_EQ(error2, 0xFF);
}

TEST_F(BiosTest, BiosToBios) {
    m.edd_status = {0x02};
    error2 = 0x5A;
    SCSI2SCSI(40, 30, 0x80, 0x81, 1);
    EXPECT_EQ(error, 0x02);
    EXPECT_EQ(error2, 0x5A);  // nothing was written
    ASSERT_EQ(m.edd_calls.size(), 1u);
    EXPECT_EQ(m.edd_calls[0].packet, packet(1, kRegion0, 40));

    EXPECT_EQ(error1, 0x02);

    m.edd_calls.clear();
    m.edd_status = {0x00, 0xCC};
    // Between BIOS disks the block is not split: 127 * 512 = 0xFE00 bytes fit in one 64 KB region.
    SCSI2SCSI(40, 30, 0x80, 0x81, 127);
    EXPECT_EQ(error, 0xCC);
    // The read went well and the write was refused: the two sides apart.
    EXPECT_EQ(error1, 0x00);
    EXPECT_EQ(error2, 0xCC);
    ASSERT_EQ(m.edd_calls.size(), 2u);
    EXPECT_EQ(m.edd_calls[1].drive, 0x81);
    EXPECT_TRUE(m.edd_calls[1].write);
    EXPECT_EQ(m.edd_calls[1].packet, packet(127, kRegion0, 30));
    EXPECT_TRUE(m.writes.empty());
}

TEST_F(BiosTest, SataFlagOnlyForReadsFromAta) {
    IDE2SCSI1(100, 7, 6, kSrcBm, kSrc, 0xE0, 0x81, 1);
    size_t start = 0;
    for (size_t i = 0; i < m.writes.size(); ++i)
        if (m.writes[i].port == kSrcBm && m.writes[i].value == 0x09) start = i;
    // reads_before indexes the read log at the moment of the start write, so this is the first
    // read after it: the drive's status, not the bus master's.
    EXPECT_EQ(m.reads.at(m.writes[start].reads_before), kSrc + 7);
}

}  // namespace
}  // namespace kavro_test
