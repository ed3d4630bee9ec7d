/*
 * Checks 256-sector copies from one ATA drive to another, with the source read by DMA or by PIO
 * and the destination written by DMA, against a recording machine. Each test scripts status ports,
 * runs a copy and inspects the port writes, the descriptor table and error. A source failure must
 * leave the destination's registers unwritten. The last value of a script keeps being returned,
 * which is how a drive is made to stay busy. Longer scripts count the status reads a copy makes,
 * so adding or removing such a read in the copy code shifts where their failures land.
 */
#include "ata_fixture.h"

namespace kavro_test {
namespace {

using namespace kavro;

// One entry of the DMA descriptor table, decoded from its 8 little-endian bytes.
struct Prd {
    uint32_t base;
    uint16_t bytes, flags;
};

class BlockTest : public AtaTest {
protected:
    void SetUp() override {
        AtaTest::SetUp();
        m.set(kSrc + 7, {0x50});
        m.set(kDst + 7, {0x50});
        m.set(kSrcBm + 2, {0x00});
        m.set(kDstBm + 2, {0x00});
    }
    Prd prd(int i) const {
        const uint8_t* e = m.prd_mem.data() + 8 * i;
        return {static_cast<uint32_t>(e[0] | e[1] << 8 | e[2] << 16 | e[3] << 24),
                static_cast<uint16_t>(e[4] | e[5] << 8), static_cast<uint16_t>(e[6] | e[7] << 8)};
    }
    // The first argument is the wait limit in hundredths of a second, so 100 is one second.
    void dma(uint32_t src, uint32_t dst, uint8_t sata = 0) {
        CopySectorDMA(100, src, dst, kSrcBm, kSrc, 0xE0, kDstBm, kDst, 0xE0, sata);
    }
    // Index of the first write of `value` to `port`.
    size_t index_of(uint16_t port, uint32_t value) const {
        for (size_t i = 0; i < m.writes.size(); ++i)
            if (m.writes[i].port == port && m.writes[i].value == value) return i;
        // Greater than any real index, so a caller can tell that the write never happened.
        return SIZE_MAX;
    }
    // Looks at the command block and the bus master registers of the destination. The control port
    // 0x376 is in neither range, so a channel reset does not count as touching the drive.
    bool destination_untouched() const {
        for (const PortWrite& w : m.writes)
            if ((w.port >= kDst && w.port <= kDst + 7) || (w.port >= kDstBm && w.port <= kDstBm + 4))
                return false;
        return true;
    }
};

TEST_F(BlockTest, Dma28Traffic) {
    // A leftover value, to show that a good copy sets error back to 0.
    error = 9;
    dma(0x3456789, 0x0000100);
    EXPECT_EQ(error, 0);
    // The order matters: table address, then 0x06 to clear the interrupt and error bits (they
    // clear when written as 1), then stop, then direction. Only port, value and width are compared
    // below.
    const std::vector<PortWrite> src_bm = {{kSrcBm + 4, RecordingMachine::kPrdPhys, 32, 0, 0},
                                           {kSrcBm + 2, 0x06, 8, 0, 0},
                                           {kSrcBm, 0x00, 8, 0, 0},
                                           {kSrcBm, 0x08, 8, 0, 0}};
    for (size_t i = 0; i < src_bm.size(); ++i) {
        EXPECT_EQ(m.writes[i].port, src_bm[i].port) << i;
        EXPECT_EQ(m.writes[i].value, src_bm[i].value) << i;
        EXPECT_EQ(m.writes[i].width, src_bm[i].width) << i;
    }
    // The 28-bit form puts sector bits 24-27 in the device register: 0x3456789 gives 0xE0 | 3 =
    // 0xE3, then 0x89, 0x67, 0x45. A count of 0 means 256 sectors.
    EXPECT_EQ(taskfile(kSrc), (Bytes{{0x1F6, 0xE3}, {0x1F3, 0x89}, {0x1F4, 0x67}, {0x1F5, 0x45},
                                     {0x1F2, 0x00}, {0x1F7, 0xC8}}));
    EXPECT_EQ(m.written_to(kSrcBm), (std::vector<uint32_t>{0x00, 0x08, 0x09, 0x00}));
    EXPECT_EQ(taskfile(kDst), (Bytes{{0x176, 0xE0}, {0x173, 0x00}, {0x174, 0x01}, {0x175, 0x00},
                                     {0x172, 0x00}, {0x177, 0xCA}}));
    EXPECT_EQ(m.written_to(kDstBm), (std::vector<uint32_t>{0x00, 0x00, 0x01, 0x00}));
    EXPECT_EQ(m.written_to(kDstBm + 4), (std::vector<uint32_t>{RecordingMachine::kPrdPhys}));
    EXPECT_EQ(m.written_to(kDstBm + 2), (std::vector<uint32_t>{0x06}));
    // The read phase ends before the write phase starts.
    EXPECT_LT(index_of(kSrcBm, 0x09), index_of(kDstBm + 4, RecordingMachine::kPrdPhys));

    // Four regions of 0x8000 bytes make 128 KB, which is 256 * 512. Bit 15, the end of the table,
    // is set in the last entry alone.
    const uint16_t flags[4] = {0x0008, 0x0010, 0x0018, 0x8000};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(prd(i).base, RecordingMachine::kRegionPhys0 + 0x10000u * i);
        EXPECT_EQ(prd(i).bytes, 0x8000);
        EXPECT_EQ(prd(i).flags, flags[i]);
    }
}

TEST_F(BlockTest, Dma48Traffic) {
    CopySectorDMA48(100, 0x12345678, 0x12345600, kSrcBm, kSrc, 0xE0, kDstBm, kDst, 0xF0, 0);
    EXPECT_EQ(error, 0);
    // 256 is 0x0100, so the count goes out as 0x01 and then 0x00. The device register stays as
    // passed in, since the high sector bits travel in the first round of writes.
    EXPECT_EQ(taskfile(kSrc), (Bytes{{0x1F6, 0xE0}, {0x1F2, 0x01}, {0x1F3, 0x12}, {0x1F4, 0x00},
                                     {0x1F5, 0x00}, {0x1F2, 0x00}, {0x1F3, 0x78}, {0x1F4, 0x56},
                                     {0x1F5, 0x34}, {0x1F7, 0x25}}));
    EXPECT_EQ(taskfile(kDst), (Bytes{{0x176, 0xF0}, {0x172, 0x01}, {0x173, 0x12}, {0x174, 0x00},
                                     {0x175, 0x00}, {0x172, 0x00}, {0x173, 0x00}, {0x174, 0x56},
                                     {0x175, 0x34}, {0x177, 0x35}}));
}

TEST_F(BlockTest, ReadErrorLeavesDestinationAlone) {
    // Not busy, ready, then ERR after the command.
    m.set(kSrc + 7, {0x50, 0x50, 0x50, 0x50, 0x51});
    dma(0, 0);
    EXPECT_EQ(error, 1);
    EXPECT_TRUE(m.written_to(0x3F6).empty());
    // Even without a reset the bus master has to be left stopped.
    EXPECT_EQ(m.written_to(kSrcBm).back(), 0x00u);
    EXPECT_TRUE(destination_untouched());
}

TEST_F(BlockTest, SourceTimeouts) {
    struct Case {
        const char* name;
        uint16_t port;
        std::initializer_list<uint8_t> values;
    };
    // Each case blocks a different wait: 0x10 lacks the ready bit 0x40, and 0x58 still has DRQ
    // (0x08) after the transfer. The five good values before 0x58 carry the copy as far as that
    // last wait.
    const Case cases[] = {
        {"busy", kSrc + 7, {0x80}},
        {"never ready", kSrc + 7, {0x50, 0x10}},
        {"interrupt bit stays", kSrcBm + 2, {0x04}},
        {"active bit stays", kSrcBm + 2, {0x01}},
        {"DRQ stays", kSrc + 7, {0x50, 0x50, 0x50, 0x50, 0x50, 0x58}},
    };
    for (const Case& c : cases) {
        // A fresh machine for each case; otherwise the port stuck in the case before would stop
        // this one too.
        SetUp();
        m.writes.clear();
        m.set(c.port, c.values);
        dma(0, 0);
        EXPECT_EQ(error, 1) << c.name;
        EXPECT_EQ(m.written_to(0x3F6), (std::vector<uint32_t>{0x04, 0x00})) << c.name;
        // The bus master is stopped after the channel reset, as the very last write.
        EXPECT_EQ(m.writes.back().port, kSrcBm) << c.name;
        EXPECT_EQ(m.writes.back().value, 0x00u) << c.name;
        EXPECT_TRUE(destination_untouched()) << c.name;
    }
}

TEST_F(BlockTest, DestinationFailures) {
    // Write refused with ERR: no reset; never ready: reset of the secondary.
    m.set(kDst + 7, {0x50, 0x50, 0x50, 0x50, 0x51});
    dma(0, 0);
    EXPECT_EQ(error, 1);
    EXPECT_TRUE(m.written_to(0x376).empty());
    EXPECT_EQ(m.written_to(kDstBm).back(), 0x00u);
    // Stop, direction, stop: ERR is seen before the start bit is set, so no data moves.
    EXPECT_EQ(m.written_to(kDstBm), (std::vector<uint32_t>{0x00, 0x00, 0x00}));

    m.writes.clear();
    m.set(kDst + 7, {0x80});
    dma(0, 0);
    EXPECT_EQ(error, 1);
    EXPECT_EQ(m.written_to(0x376), (std::vector<uint32_t>{0x04, 0x00}));
    EXPECT_TRUE(m.written_to(0x3F6).empty());
}

TEST_F(BlockTest, DeviceFaultIsAFaultNotATimeout) {
    // 0x70 is ready with the device fault bit 0x20. It is noticed before the command is sent, so
    // 0x1F7 is never written.
    m.set(kSrc + 7, {0x50, 0x70});
    dma(0, 0);
    EXPECT_EQ(error, 1);
    EXPECT_TRUE(m.written_to(0x3F6).empty());
    EXPECT_TRUE(m.written_to(0x1F7).empty());
}

TEST_F(BlockTest, SataFlagWaitsForTheDriveFirst) {
    for (uint8_t sata : {0, 1}) {
        m.writes.clear();
        m.reads.clear();
        dma(0, 0, sata);
        EXPECT_EQ(error, 0);
        const size_t start = index_of(kSrcBm, 0x09);
        ASSERT_NE(start, SIZE_MAX);
        // The first read after the start write shows what the copy waits on: the drive's status
        // with the flag, the bus master's status without it.
        const uint16_t first = m.reads.at(m.writes[start].reads_before);
        EXPECT_EQ(first, sata ? kSrc + 7 : kSrcBm + 2) << int(sata);
    }
    // The destination never waits on the flag.
    m.writes.clear();
    dma(0, 0, 1);
    const size_t start = index_of(kDstBm, 0x01);
    EXPECT_EQ(m.reads.at(m.writes[start].reads_before), kDstBm + 2);
}

TEST_F(BlockTest, WaitAcrossMidnight) {
    // The clock starts half a second before midnight, so the time of day falls back to 0 halfway
    // through the one-second wait.
    m.start_hundredths = kDayHundredths - 50;
    m.set(kSrcBm + 2, {0x01});
    dma(0, 0);
    EXPECT_EQ(error, 1);
    // The lower bound catches a wait that the wrap cuts short, the upper one a wait that it
    // stretches.
    EXPECT_GE(hundredths(), 100u);
    EXPECT_LT(hundredths(), 115u);
}

class PioTest : public BlockTest {
protected:
    void SetUp() override {
        BlockTest::SetUp();
        // 0x58 is ready with DRQ set, so each sector's data can be read at once.
        m.set(kSrc + 7, {0x58});
    }
    // Uses the same sector number for source and destination. The source has no bus master
    // argument, because its data is read word by word through the data port.
    void pio(uint32_t src, bool ext = false) {
        if (ext)
            CopySectorPIO48(100, src, src, kSrc, 0xE0, kDstBm, kDst, 0xE0);
        else
            CopySectorPIO(100, src, src, kSrc, 0xE0, kDstBm, kDst, 0xE0);
    }
};

TEST_F(PioTest, Pio28Traffic) {
    auto& q = m.words[kSrc];
    // 7 is odd, so the 65536 products stay distinct when cut to 16 bits and a misplaced sector
    // shows up.
    for (int i = 0; i < 256 * 256; ++i) q.push_back(static_cast<uint16_t>(i * 7));
    pio(0x1234567);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(taskfile(kSrc), (Bytes{{0x1F6, 0xE1}, {0x1F3, 0x67}, {0x1F4, 0x45}, {0x1F5, 0x23},
                                     {0x1F2, 0x00}, {0x1F7, 0x20}}));
    EXPECT_TRUE(m.taskfile_writes_are_bytes(kSrc));
    EXPECT_TRUE(m.written_to(kSrcBm).empty());
    EXPECT_EQ(m.word_reads, 256u * 256u);
    // Sector s of the block sits in region s / 64 at (s % 64) * 512.
    for (int s : {0, 63, 64, 200, 255}) {
        // Sector 200 is in region 3 at 8 * 512 = 0x1000, and its first word is 200 * 256 * 7 =
        // 358400, which is 0x7800 in 16 bits.
        const uint8_t* p = m.region_mem.data() + (s / 64) * 0x10000 + (s % 64) * 512;
        const uint16_t first = static_cast<uint16_t>(p[0] | p[1] << 8);
        EXPECT_EQ(first, static_cast<uint16_t>(s * 256 * 7)) << s;
    }
    EXPECT_EQ(taskfile(kDst).back(), (std::pair<uint16_t, uint8_t>{0x177, 0xCA}));
    EXPECT_EQ(m.written_to(kDstBm), (std::vector<uint32_t>{0x00, 0x00, 0x01, 0x00}));
}

TEST_F(PioTest, Pio48Traffic) {
    pio(0x1234567, true);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(taskfile(kSrc), (Bytes{{0x1F6, 0xE0}, {0x1F2, 0x01}, {0x1F3, 0x01}, {0x1F4, 0x00},
                                     {0x1F5, 0x00}, {0x1F2, 0x00}, {0x1F3, 0x67}, {0x1F4, 0x45},
                                     {0x1F5, 0x23}, {0x1F7, 0x24}}));
    EXPECT_EQ(taskfile(kDst).back(), (std::pair<uint16_t, uint8_t>{0x177, 0x35}));
}

TEST_F(PioTest, SectorErrorMidBlock) {
    // Set-up reads four statuses, then three per sector: sector 10 fails.
    std::deque<uint8_t> st(4 + 3 * 10, 0x58);
    // Sectors count from 0, so ten have been read in full when ERR appears. Their data stays in
    // memory and is not written out.
    st.push_back(0x51);
    m.script[kSrc + 7] = st;
    pio(0);
    EXPECT_EQ(error, 1);
    EXPECT_EQ(m.word_reads, 10u * 256u);
    EXPECT_TRUE(m.written_to(0x3F6).empty());
    EXPECT_TRUE(destination_untouched());
}

TEST_F(PioTest, SlowSourceRestartsTheTimeoutPerSector) {
    // Each sector takes 0.7 s (busy), the block 180 s: within a 1 s wait.
    m.on_read = [this](uint16_t port) -> std::optional<uint8_t> {
        if (port != kSrc + 7) return std::nullopt;
        // Busy for 600 ms of every 700, then ready with data for 100. One limit over the whole
        // block would run out during the second sector.
        return (m.us / 1000) % 700 < 600 ? 0x80 : 0x58;
    };
    pio(0);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(m.word_reads, 256u * 256u);

    // A sector that never comes: source reset, destination untouched.
    SetUp();
    m.writes.clear();
    // The new machine has no on_read hook, so the script counts again: 4 set-up reads and 15 for
    // sectors 0-4, then busy for good.
    std::deque<uint8_t> st(4 + 3 * 5, 0x58);
    st.push_back(0x80);
    m.script[kSrc + 7] = st;
    pio(0);
    EXPECT_EQ(error, 1);
    EXPECT_EQ(m.written_to(0x3F6), (std::vector<uint32_t>{0x04, 0x00}));
    // Nothing to stop here: a PIO read never uses the source's bus master.
    EXPECT_TRUE(m.written_to(kSrcBm).empty());
    EXPECT_TRUE(destination_untouched());
}

}  // namespace
}  // namespace kavro_test
