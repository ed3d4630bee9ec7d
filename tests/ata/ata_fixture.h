// A recording machine installed for each test, and the globals back at a
// known state: an ATA source on the primary channel and an ATA destination
// on the secondary one.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "ata/ata.h"
#include "common/recording_machine.h"

namespace kavro_test {

constexpr uint16_t kSrc = 0x1F0;
constexpr uint16_t kDst = 0x170;
constexpr uint16_t kSrcBm = 0xC000;
constexpr uint16_t kDstBm = 0xC008;

using Bytes = std::vector<std::pair<uint16_t, uint8_t>>;

class AtaTest : public ::testing::Test {
protected:
    RecordingMachine m;

    void SetUp() override {
        using namespace kavro;
        m = RecordingMachine();
        platform::install_machine(&m);
        exit_bit = 0;
        error = 0;
        base0 = kSrc;
        device0 = 0xE0;
        PCI_REG0 = kSrcBm;
        base1 = kDst;
        device1 = 0xE0;
        PCI_REG1 = kDstBm;
        bit0 = 5;
        bit1 = 4;
        lba48 = 0;
        sector_shl = 0;
        SATA = 0;
        read_command = 0;
        retries = 1;
        count = 1;
        temp_retries = 0;
        std::memset(buffer, 0, sizeof buffer);
        std::memset(long_buf, 0, sizeof long_buf);
        error_reg = 0;
        error1 = error2 = 0;
        CopyOneWaitTime = 100;
        CopyBlockWaitTime = 100;
        ReadyWaitTime = 1000;
        IDWaitTime = 200;
        power_off_sec = 0;
        current_port = 0;
        return_value = 0;
        non_ready = 0;
    }
    void TearDown() override { kavro::platform::install_machine(nullptr); }

    // The byte writes to the command block of `base` (base+1 ... base+7).
    Bytes taskfile(uint16_t base) const {
        return m.bytes_between(static_cast<uint16_t>(base + 1), static_cast<uint16_t>(base + 7));
    }
    // Machine time in hundredths.
    uint64_t hundredths() const { return m.us / 10000; }
};

}  // namespace kavro_test
