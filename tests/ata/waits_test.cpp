/*
 * Drives the polling waits, the clock arithmetic and the reset pulses against a fake set of ports.
 * A test scripts the status bytes with m.set or a hook in m.on_read, calls a routine, then looks
 * at the globals error and btime and at the logs in m.reads and m.writes. The waits return
 * nothing: they leave 0 in error for success, 1 for a time-out or device fault and 2 for an error
 * status, and don't touch it when exit_bit stops them. Clock readings are hundredths of a second
 * since midnight, so elapsed time must be reckoned across the change of day.
 */
#include "ata_fixture.h"

namespace kavro_test {
namespace {

using namespace kavro;

TEST(ResultTimeTest, CountsAcrossMidnight) {
    struct Case {
        uint32_t now, then, elapsed;
    };
    // A day has 8640000 hundredths, so 100 after 8639900 is 8640000 - 8639900 + 100 = 200. Equal
    // times must give 0, not a whole day.
    for (const Case& c : {Case{100, 8639900, 200}, Case{8639900, 100, 8639800},
                          Case{5, 8639990, 15}, Case{700, 700, 0}}) {
        btime = 12345;
        ResultTime(c.now, c.then);
        EXPECT_EQ(btime, c.elapsed) << c.now << " - " << c.then;
    }
}

TEST_F(AtaTest, GetTimeIsHundredthsSinceMidnight) {
    m.start_hundredths = (13 * 60 + 45) * 6000 + 12 * 100 + 34;
    EXPECT_EQ(GetTime(), 4951234u);
    EXPECT_EQ(btime, 4951234u);
}

using WaitFn = void (*)(uint32_t, uint16_t);

struct WaitCase {
    const char* name;
    WaitFn wait;
    // The last byte goes on being read once the list is used up, so a single 0x80 stays busy for
    // good.
    std::initializer_list<uint8_t> status;
    uint8_t error;
    bool runs_to_timeout;
};

TEST_F(AtaTest, WaitOutcomes) {
    // Status bits: 0x80 BSY, 0x40 DRDY, 0x20 device fault, 0x08 DRQ, 0x01 ERR. So 0x70 ends
    // ReadyDevice at once with 1, while 0x10, which lacks DRDY, runs to the time-out. An absent
    // device reads as 0xFF, which has BSY set.
    const WaitCase cases[] = {
        {"BSY clears", ReadyBSY, {0x80, 0x80, 0x50}, 0, false},
        {"BSY stays", ReadyBSY, {0x80}, 1, true},
        {"BSY0 ready", ReadyBSY0, {0x50}, 0, false},
        {"BSY0 error", ReadyBSY0, {0x51}, 2, false},
        {"device ready", ReadyDevice, {0x80, 0x50}, 0, false},
        {"device fault", ReadyDevice, {0x70}, 1, false},
        {"device never ready", ReadyDevice, {0x10}, 1, true},
        {"DRQ", ReadyDRQ, {0x50, 0x50, 0x58}, 0, false},
        {"DRQ error", ReadyDRQ, {0x51}, 2, false},
        {"DRQ never", ReadyDRQ, {0x50}, 1, true},
        {"absent device", ReadyDevice, {0xFF}, 1, true},
    };
    for (const WaitCase& c : cases) {
        m.us = 0;
        m.set(kSrc + 7, c.status);
        // 9 is no outcome of a wait, so a routine that forgot to set error would be caught.
        error = 9;
        c.wait(200, kSrc);
        EXPECT_EQ(error, c.error) << c.name;
        // 200 hundredths is 2 s; the clock moves in 5.5-hundredth steps.
        if (c.runs_to_timeout) {
            EXPECT_GE(hundredths(), 200u) << c.name;
            EXPECT_LE(hundredths(), 212u) << c.name;
        } else {
            EXPECT_LT(hundredths(), 5u) << c.name;
        }
    }
}

TEST_F(AtaTest, StopRequestEndsWaitLeavingError) {
    for (WaitFn wait : {ReadyBSY, ReadyBSY0, ReadyDevice, ReadyDRQ}) {
        m.set(kSrc + 7, {0x80});
        m.reads.clear();
        exit_bit = 1;
        error = 7;
        wait(200, kSrc);
        EXPECT_EQ(error, 7);
        EXPECT_TRUE(m.reads.empty());
    }
}

TEST_F(AtaTest, StopRequestDuringDeviceWait) {
    // The stop comes while the drive is busy; the next turn ends the wait.
    m.on_read = [](uint16_t) -> std::optional<uint8_t> {
        exit_bit = 1;
        return 0x80;
    };
    error = 3;
    ReadyDevice(200, kSrc);
    EXPECT_EQ(error, 3);
    EXPECT_EQ(m.reads.size(), 1u);
}

TEST_F(AtaTest, TimeoutAcrossMidnight) {
    // Starts 0.3 s before midnight: the clock passes zero during the wait, and a reading of 70
    // counts as 100 elapsed.
    m.start_hundredths = kDayHundredths - 30;
    m.set(kSrc + 7, {0x80});
    ReadyBSY(100, kSrc);
    EXPECT_EQ(error, 1);
    EXPECT_GE(hundredths(), 100u);
    EXPECT_LE(hundredths(), 112u);
}

TEST_F(AtaTest, SoftResetPulsesSrst) {
    SoftReset(0x170);
    ASSERT_EQ(m.writes.size(), 2u);
    // For a legacy channel the control register is at base + 0x206, here 0x376. SRST is bit 0x04,
    // and the drive stays in reset until the 0 is written.
    EXPECT_EQ(m.written_to(0x376), (std::vector<uint32_t>{0x04, 0x00}));
}

TEST_F(AtaTest, SoftResetUsesTheControlRegisterOfANativeChannel) {
    // Setting control_count to 0 empties the table that set_control_port fills; it is global, so
    // the test clears it again at the end. A base not in the table, such as 0x1F0, falls back to
    // base + 0x206.
    control_count = 0;
    set_control_port(0xD000, 0xD402);
    set_control_port(0xC800, 0xCC06);
    set_control_port(0xC800, 0xCC02);  // noted again: the later one holds
    SoftReset(0xD000);
    SoftReset(0xC800);
    SoftReset(0x1F0);
    EXPECT_EQ(m.written_to(0xD402), (std::vector<uint32_t>{0x04, 0x00}));
    EXPECT_EQ(m.written_to(0xCC02), (std::vector<uint32_t>{0x04, 0x00}));
    EXPECT_EQ(m.written_to(0x3F6), (std::vector<uint32_t>{0x04, 0x00}));
    EXPECT_EQ(m.writes.size(), 6u);

    // A DMA command that times out on a native channel resets it there.
    m.writes.clear();
    m.set(0xD007, {0x80});
    CopySectorDMA(100, 0, 0, 0xB000, 0xD000, 0xE0, 0xB008, 0xC800, 0xE0, 0);
    EXPECT_EQ(error, 1);
    EXPECT_EQ(m.written_to(0xD402), (std::vector<uint32_t>{0x04, 0x00}));
    EXPECT_TRUE(m.written_to(0xD206).empty());
    control_count = 0;
}

// For up to 400 ns after a command (or the data of a write, or a reset) a
// drive may still show its status from before. Every path reads the
// alternate status once before it looks at the status register.
TEST_F(AtaTest, StatusIsTrustedOnlyAfterTheAlternateStatusIsRead) {
    struct Case {
        const char* name;
        void (*run)();
        uint16_t base;
        uint16_t port;  // the write after which the pause must come (the last one to it)
        uint32_t value;
        bool hung = false;  // the source busy for 3.5 s: Read_Select identifies it again
    };
    const Case cases[] = {
        {"ReadSector", [] { ReadSector(5); }, kSrc, kSrc + 7, 0x20},
        {"ReadSector48", [] { ReadSector48(5); }, kSrc, kSrc + 7, 0x24},
        {"WriteSector", [] { WriteSector(5); }, kDst, kDst + 7, 0x30},
        {"WriteSector48, its data", [] { WriteSector48(5); }, kDst, kDst, 0},
        {"VerifySector48", [] { VerifySector48(5, 0, 100); }, kSrc, kSrc + 7, 0x42},
        {"set_features", [] { set_features(kDst, 0xE0, 0x03, 0x44); }, kDst, kDst + 7, 0xEF},
        {"CopySectorDMA", [] { CopySectorDMA(100, 0, 0, kSrcBm, kSrc, 0xE0, kDstBm, kDst, 0xE0, 0); }, kSrc,
         kSrc + 7, 0xC8},
        {"CopySectorPIO48", [] { CopySectorPIO48(100, 0, 0, kSrc, 0xE0, kDstBm, kDst, 0xE0); }, kSrc,
         kSrc + 7, 0x24},
        {"SCSI2IDE1", [] { SCSI2IDE1(100, 0, 0, 0x80, kDstBm, kDst, 0xE0); }, kDst, kDst + 7, 0xCA},
        {"Read_Select's identification", [] { Read_Select(7); }, kSrc, kSrc + 7, 0xEC, true},
        {"SoftReset", [] { SoftReset(kDst); }, kDst, 0x376, 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        IDWaitTime = 500;
        m.set(kSrc + 7, {0x58});
        m.set(kDst + 7, {0x58});
        if (c.hung)
            m.on_read = [this](uint16_t port) -> std::optional<uint8_t> {
                if (port == kSrc + 7 && m.us < 3'500'000) return 0x80;
                return std::nullopt;
            };
        c.run();
        const PortWrite* last = nullptr;
        for (const PortWrite& w : m.writes)
            if (w.port == c.port && w.value == c.value) last = &w;
        // reads_before is the number of reads logged when the write was made, so it is also the
        // index in m.reads of the first read after it: with 3 reads before, that is m.reads[3].
        if (!last || last->reads_before >= m.reads.size()) {
            ADD_FAILURE() << (last ? "nothing read after it" : "not written");
            continue;
        }
        EXPECT_EQ(m.reads[last->reads_before], control_port(c.base));
    }
}

}  // namespace
}  // namespace kavro_test
