#include "ata_fixture.h"

namespace kavro_test {
namespace {

using namespace kavro;

constexpr uint16_t kStatus = kSrc + 7;
constexpr uint16_t kCom1 = 0x3F8;

class SelectTest : public AtaTest {
protected:
    size_t identifies() const {
        size_t n = 0;
        for (const PortWrite& w : m.writes)
            if (w.width == 8 && (w.port & 7) == 7 && w.value == 0xEC) ++n;
        return n;
    }
    // A source that stays busy until its power comes back on (or until the
    // machine time `ready_at_us`), then answers every wait at once.
    void hung_source(uint64_t ready_at_us = UINT64_MAX) {
        m.on_read = [this, ready_at_us](uint16_t port) -> std::optional<uint8_t> {
            if (port != kStatus && port != kDst + 7) return std::nullopt;
            const bool back = m.wrote(kCom1, 0x6E) || m.us >= ready_at_us;
            return back ? 0x58 : 0x80;
        };
    }
};

TEST_F(SelectTest, RoutesAtaToAta) {
    m.set(kStatus, {0x58});
    Read_Select(10);
    EXPECT_EQ(return_value, 0);
    EXPECT_EQ(m.written_to(0x1F7), (std::vector<uint32_t>{0x20}));
    lba48 = 1;
    m.writes.clear();
    Read_Select(10);
    EXPECT_EQ(m.written_to(0x1F7), (std::vector<uint32_t>{0x24}));
    EXPECT_EQ(non_ready, 0);
}

TEST_F(SelectTest, BiosToBiosStatusIsUnsigned) {
    PCI_REG0 = PCI_REG1 = 0;
    base0 = 0x80;
    base1 = 0x81;
    sector_shl = 100;
    m.edd_status = {0x80};
    Read_Select(1000);
    EXPECT_EQ(return_value, 128);
    ASSERT_EQ(m.edd_calls.size(), 1u);
    EXPECT_FALSE(m.edd_calls[0].write);
    EXPECT_EQ(m.edd_calls[0].drive, 0x80);
    EXPECT_EQ(m.edd_calls[0].packet[2], 1);
    EXPECT_EQ(non_ready, 0);  // nothing to bring back on a BIOS source

    m.edd_calls.clear();
    Read_Select(1000);
    ASSERT_EQ(m.edd_calls.size(), 2u);
    EXPECT_TRUE(m.edd_calls[1].write);
    EXPECT_EQ(m.edd_calls[1].drive, 0x81);
    EXPECT_EQ(m.edd_calls[1].packet[8] | m.edd_calls[1].packet[9] << 8, 900);
    EXPECT_EQ(return_value, 0);
}

TEST_F(SelectTest, BiosToAtaReportsReadStatus) {
    PCI_REG0 = 0;
    base0 = 0x80;
    error2 = 0x33;
    m.edd_status = {0x10};
    Read_Select(5);
    EXPECT_EQ(return_value, 0x10);
    EXPECT_EQ(error2, 0x33);
    EXPECT_TRUE(m.writes.empty());
}

TEST_F(SelectTest, AtaToBiosTimeoutIsFFAndStartsRecovery) {
    PCI_REG1 = 0;
    base1 = 0x81;
    m.set(kStatus, {0x80});
    m.set(kSrcBm + 2, {0x00});
    Read_Select(5);
    EXPECT_EQ(return_value, 0xFF);
    EXPECT_EQ(non_ready, 1);
    // Reset by the transfer, then two busy waits and identification tried.
    EXPECT_EQ(m.written_to(0x3F6), (std::vector<uint32_t>{0x04, 0x00}));
    EXPECT_TRUE(m.edd_calls.empty());
    EXPECT_EQ(identifies(), 0u);
}

TEST_F(SelectTest, CommandErrorMarksNotReadyWithoutRecovery) {
    m.set(kStatus, {0x50, 0x50, 0x50, 0x50, 0x51});
    m.set(kSrc + 1, {0x40});
    power_off_sec = 5;
    current_port = kCom1;
    Read_Select(7);
    EXPECT_EQ(return_value, 4);
    EXPECT_EQ(non_ready, 1);
    EXPECT_EQ(identifies(), 0u);
    EXPECT_TRUE(m.written_to(kCom1).empty());
}

TEST_F(SelectTest, DriveAnsweringInTheFirstWaitIsLeftAlone) {
    // Busy through the read (1 s), ready during the first recovery wait.
    hung_source(1'500'000);
    Read_Select(7);
    EXPECT_EQ(return_value, 1);
    EXPECT_EQ(non_ready, 1);
    EXPECT_EQ(identifies(), 0u);
    EXPECT_LT(hundredths(), 200u);
}

TEST_F(SelectTest, HungSourcePowerCycledAndReidentified) {
    power_off_sec = 5;
    current_port = kCom1;
    hung_source();
    for (int w = 0; w < 256; ++w) m.words[kSrc].push_back(static_cast<uint16_t>(w));
    Read_Select(7);
    EXPECT_EQ(return_value, 1);
    EXPECT_EQ(m.written_to(kCom1), (std::vector<uint32_t>{0x6D, 0x6E}));
    uint64_t off_at = 0, on_at = 0, identify_at = 0;
    for (const PortWrite& w : m.writes) {
        if (w.port == kCom1) (w.value == 0x6D ? off_at : on_at) = w.at_us;
        if (w.port == 0x1F7 && w.value == 0xEC) identify_at = w.at_us;
    }
    EXPECT_GE(on_at - off_at, 5'000'000u);
    EXPECT_GE(identify_at - on_at, 1'000'000u);
    // Identification data land in buffer; the mode goes back to UDMA bit0.
    EXPECT_EQ(buffer[255], 255u);
    auto tail = taskfile(kSrc);
    ASSERT_GE(tail.size(), 3u);
    EXPECT_EQ(Bytes(tail.end() - 3, tail.end()), (Bytes{{0x1F1, 0x03}, {0x1F2, 0x45}, {0x1F7, 0xEF}}));
    EXPECT_EQ(identifies(), 1u);
}

TEST_F(SelectTest, LongOffTimeIsWaitedInFull) {
    power_off_sec = 200;  // more than a 16-bit millisecond delay holds
    current_port = kCom1;
    hung_source();
    Read_Select(7);
    uint64_t off_at = 0, on_at = 0;
    for (const PortWrite& w : m.writes)
        if (w.port == kCom1) (w.value == 0x6D ? off_at : on_at) = w.at_us;
    EXPECT_GE(on_at - off_at, 200'000'000u);
    EXPECT_LT(on_at - off_at, 201'000'000u);
}

TEST_F(SelectTest, SpinUpWaitIsBoundedByReadyWaitTime) {
    power_off_sec = 1;
    current_port = kCom1;
    ReadyWaitTime = 3000;  // 30 s
    IDWaitTime = 100;
    // The drive needs 20 s after power-on: longer than IDWaitTime, within
    // ReadyWaitTime.
    uint64_t on_at = 0;
    m.on_read = [&](uint16_t port) -> std::optional<uint8_t> {
        if (port != kStatus) return std::nullopt;
        if (on_at == 0 && m.wrote(kCom1, 0x6E)) on_at = m.us;
        return on_at != 0 && m.us >= on_at + 20'000'000 ? 0x58 : 0x80;
    };
    Read_Select(7);
    EXPECT_EQ(identifies(), 1u);

    // Never ready: the spin-up wait gives up after ReadyWaitTime, and
    // identification then fails on its own wait.
    SetUp();
    power_off_sec = 1;
    current_port = kCom1;
    ReadyWaitTime = 3000;
    m.writes.clear();
    m.on_read = [](uint16_t) -> std::optional<uint8_t> { return 0x80; };
    m.us = 0;
    Read_Select(7);
    EXPECT_EQ(identifies(), 0u);
    // read 1 s + two waits of 1 s + 1 s off + 1 s + 30 s + 2 s identify wait
    EXPECT_GE(hundredths(), 3700u);
    EXPECT_LT(hundredths(), 3800u);

    // Busy for 20 s, then never DRDY: the two spin-up waits share the 30 s.
    SetUp();
    power_off_sec = 1;
    current_port = kCom1;
    ReadyWaitTime = 3000;
    uint64_t power_on = 0, identify_select = 0;
    m.on_read = [&](uint16_t port) -> std::optional<uint8_t> {
        if (port != kStatus) return std::nullopt;
        if (power_on == 0 && m.wrote(kCom1, 0x6E)) power_on = m.us;
        return power_on != 0 && m.us >= power_on + 20'000'000 ? 0x10 : 0x80;
    };
    Read_Select(7);
    const auto selects = m.written_to(0x1F6);
    ASSERT_EQ(selects.size(), 2u);  // the spin-up wait, identification
    uint64_t on_byte = 0;
    for (const PortWrite& w : m.writes) {
        if (w.port == 0x1F6) identify_select = w.at_us;
        if (w.port == kCom1 && w.value == 0x6E) on_byte = w.at_us;
    }
    EXPECT_EQ(identifies(), 0u);
    // 1 s after the power-on byte, then at most 30 s of waiting.
    EXPECT_GE(identify_select - on_byte, 31'000'000u);
    EXPECT_LT(identify_select - on_byte, 31'200'000u);
}

TEST_F(SelectTest, WithoutRelayStillReidentified) {
    // Busy through the read and both recovery waits (3 s), then back.
    hung_source(3'500'000);
    IDWaitTime = 500;
    Read_Select(7);
    EXPECT_EQ(return_value, 1);
    EXPECT_TRUE(m.written_to(kCom1).empty());
    EXPECT_EQ(identifies(), 1u);
    EXPECT_EQ(m.written_to(0x1F1), (std::vector<uint32_t>{0x03}));
    EXPECT_EQ(m.written_to(0x1F2).back(), 0x45u);
}

TEST_F(SelectTest, DestinationOnTheSameChannelReidentifiedToo) {
    power_off_sec = 5;
    current_port = kCom1;
    base1 = kSrc;
    device1 = 0xF0;
    PCI_REG1 = kSrcBm;
    hung_source();
    Read_Select(7);
    EXPECT_EQ(identifies(), 2u);
    auto selects = m.written_to(0x1F6);
    // The read's select, then source identify and mode, then destination.
    EXPECT_EQ(std::vector<uint32_t>(selects.end() - 4, selects.end()),
              (std::vector<uint32_t>{0xE0, 0xE0, 0xF0, 0xF0}));
    auto modes = m.written_to(0x1F2);
    EXPECT_EQ(std::vector<uint32_t>(modes.end() - 2, modes.end()), (std::vector<uint32_t>{0x45, 0x44}));
}

TEST_F(SelectTest, StopRequestDuringRecoveryEndsIt) {
    power_off_sec = 5;
    current_port = kCom1;
    // Esc arrives once the read has failed, while the recovery waits.
    m.on_read = [this](uint16_t port) -> std::optional<uint8_t> {
        if (port == kStatus && m.us > 1'200'000) exit_bit = 1;
        return 0x80;
    };
    Read_Select(7);
    EXPECT_EQ(return_value, 1);
    EXPECT_EQ(non_ready, 1);
    EXPECT_TRUE(m.written_to(kCom1).empty());
    EXPECT_EQ(identifies(), 0u);
}

TEST_F(SelectTest, FailedIdentificationEndsQuietly) {
    power_off_sec = 5;
    current_port = kCom1;
    m.set(kStatus, {0x80});  // the relay does not help
    Read_Select(7);
    EXPECT_EQ(return_value, 1);
    EXPECT_EQ(m.written_to(kCom1), (std::vector<uint32_t>{0x6D, 0x6E}));
    EXPECT_EQ(identifies(), 0u);
    EXPECT_TRUE(m.written_to(0x1F1).empty());
}

}  // namespace
}  // namespace kavro_test
