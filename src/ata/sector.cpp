// Single-sector commands by programmed I/O, SET FEATURES, and Read_Select,
// the one read entry of the sector-by-sector copy.
#include <cstring>

#include "ata/ata.h"
#include "ata/internal.h"

namespace kavro {

namespace {

constexpr uint8_t kStatusDataWithError = 0x59;  // DRDY DSC DRQ ERR
constexpr uint8_t kStatusLongTail = 0x58;       // DRDY DSC DRQ: ECC bytes follow

void out_reg(uint16_t base, uint8_t offset, uint8_t value) {
    outportb(static_cast<uint16_t>(base + offset), value);
}

void regs28(uint16_t base, uint8_t device, uint64_t sector, uint8_t ns) {
    out_reg(base, 2, ns);
    out_reg(base, 3, static_cast<uint8_t>(sector));
    out_reg(base, 4, static_cast<uint8_t>(sector >> 8));
    out_reg(base, 5, static_cast<uint8_t>(sector >> 16));
    out_reg(base, 6, static_cast<uint8_t>(device + (sector >> 24)));
}

// High-order byte of each register first.
void regs48(uint16_t base, uint8_t device, uint64_t sector, uint8_t count_hi, uint8_t count_lo) {
    out_reg(base, 2, count_hi);
    out_reg(base, 5, static_cast<uint8_t>(sector >> 40));
    out_reg(base, 4, static_cast<uint8_t>(sector >> 32));
    out_reg(base, 3, static_cast<uint8_t>(sector >> 24));
    out_reg(base, 2, count_lo);
    out_reg(base, 5, static_cast<uint8_t>(sector >> 16));
    out_reg(base, 4, static_cast<uint8_t>(sector >> 8));
    out_reg(base, 3, static_cast<uint8_t>(sector));
    out_reg(base, 6, device);
}

// Takes the 256 data words in: into `buffer`, or added bit by bit to `long_buf`.
void take_data(uint16_t base, bool plain) {
    uint16_t words[256];
    insw(base, words, 256);
    if (plain) {
        for (int w = 0; w < 256; ++w) buffer[w] = words[w];
        return;
    }
    for (int w = 0; w < 256; ++w)
        for (uint8_t b = 0; b < 16; ++b)
            long_buf[b][w] = static_cast<int16_t>(long_buf[b][w] + test_bit(words[w], b));
}

// The three waits of a data command and the command byte between them.
// Returns 0xFF when the command went through to its data phase (or ended with
// ERR, `error` 2), else the result code to return (0 also on a stop request).
constexpr uint8_t kGoOn = 0xFF;

uint8_t after_bsy(uint32_t timeout, uint16_t base) {
    ReadyBSY(timeout, base);
    if (exit_bit == 1) return 0;
    if (error == 1) return 1;
    return kGoOn;
}

uint8_t issue(uint32_t timeout, uint16_t base, uint8_t command, bool data) {
    ReadyDevice(timeout, base);
    if (exit_bit == 1) return 0;
    if (error == 1) return 2;
    out_reg(base, 7, command);
    if (data)
        ReadyDRQ(timeout, base);
    else
        ReadyBSY0(timeout, base);
    if (exit_bit == 1) return 0;
    if (error == 1) return 3;
    return kGoOn;
}

// ERR at the data request: keeps `error_reg`, and tells whether the drive
// still offers the sector (it is then counted as one more pass).
bool data_with_error(uint16_t base) {
    error_reg = inportb(static_cast<uint16_t>(base + 1));
    const uint8_t status = inportb(static_cast<uint16_t>(base + 7));
    // One attempt (a loaded 0 counts as 1) rebuilds nothing: a single
    // damaged pass is no better than no data.
    if (status != kStatusDataWithError || retries <= 1) return false;
    ++temp_retries;
    return true;
}

uint8_t read_command_byte() {
    if (read_command == 0) return 0x20;
    if (read_command == 2 && count != 1) return 0x22;
    return 0x21;
}

uint8_t write_data(uint16_t base) {
    if (error == 2) return 4;
    // Taken: the drive's verdict comes later, so a flush is due either way.
    dest_unflushed = 1;
    for (int w = 0; w < 256; ++w) outport(base, static_cast<uint16_t>(buffer[w]));
    return 0;
}

}  // namespace

void begin_sector_passes() {
    temp_retries = 0;
    std::memset(long_buf, 0, sizeof long_buf);
}

uint8_t test_bit(uint32_t word, uint8_t bit) {
    if (bit >= 32) return 0;
    return static_cast<uint8_t>((word >> bit) & 1u);
}

uint8_t ReadSector(uint64_t sector) {
    const uint16_t base = base0;
    uint8_t r = after_bsy(CopyOneWaitTime, base);
    if (r != kGoOn) return r;
    regs28(base, device0, sector, 1);
    const uint8_t command = read_command_byte();
    r = issue(CopyOneWaitTime, base, command, true);
    if (r != kGoOn) return r;

    const bool raw = read_command == 2;
    bool counted = false;
    if (error == 2) {
        if (!data_with_error(base)) return 4;
        counted = true;
    }
    take_data(base, error == 0 && (!raw || count == 1));
    if (raw) {
        // A pass already counted as data-with-error is not counted twice.
        if (count != 1 && !counted) ++temp_retries;
        while (inportb(static_cast<uint16_t>(base + 7)) == kStatusLongTail) inport(base);
    } else if (error == 0) {
        temp_retries = 0;
    }
    return error ? 4 : 0;
}

uint8_t ReadSector48(uint64_t sector) {
    // The raw read exists only in the 28-bit form.
    if (sector < 0x0FFFFFFEu && read_command == 2) return ReadSector(sector);
    const uint16_t base = base0;
    uint8_t r = after_bsy(CopyOneWaitTime, base);
    if (r != kGoOn) return r;
    regs48(base, device0, sector, 0, 1);
    r = issue(CopyOneWaitTime, base, 0x24, true);
    if (r != kGoOn) return r;

    if (error == 2 && !data_with_error(base)) return 4;
    take_data(base, error == 0);
    if (error == 0) temp_retries = 0;
    return error ? 4 : 0;
}

uint8_t WriteSector(uint64_t sector) {
    const uint16_t base = base1;
    uint8_t r = after_bsy(CopyOneWaitTime, base);
    if (r != kGoOn) return r;
    regs28(base, device1, sector, 1);
    r = issue(CopyOneWaitTime, base, 0x30, true);
    if (r != kGoOn) return r;
    return write_data(base);
}

uint8_t WriteSector48(uint64_t sector) {
    const uint16_t base = base1;
    uint8_t r = after_bsy(CopyOneWaitTime, base);
    if (r != kGoOn) return r;
    regs48(base, device1, sector, 0, 1);
    r = issue(CopyOneWaitTime, base, 0x34, true);
    if (r != kGoOn) return r;
    return write_data(base);
}

uint8_t VerifySector(uint64_t sector, uint8_t ns, uint32_t timeout) {
    const uint16_t base = base0;
    uint8_t r = after_bsy(timeout, base);
    if (r != kGoOn) return r;
    regs28(base, device0, sector, ns);
    r = issue(timeout, base, 0x40, false);
    if (r != kGoOn) return r;
    if (error == 2) {
        error_reg = inportb(static_cast<uint16_t>(base + 1));
        return 4;
    }
    return 0;
}

uint8_t VerifySector48(uint64_t sector, uint8_t ns, uint32_t timeout) {
    const uint16_t base = base0;
    uint8_t r = after_bsy(timeout, base);
    if (r != kGoOn) return r;
    // ns 0 means 256 sectors: 0100h.
    regs48(base, device0, sector, ns == 0 ? 1 : 0, ns);
    r = issue(timeout, base, 0x42, false);
    if (r != kGoOn) return r;
    if (error == 2) {
        error_reg = inportb(static_cast<uint16_t>(base + 1));
        return 4;
    }
    return 0;
}

uint8_t set_features(uint16_t base, uint16_t device, uint8_t code, uint8_t bit) {
    ReadyBSY(IDWaitTime, base);
    if (exit_bit == 1) return 0;
    if (error) return 1;
    out_reg(base, 6, static_cast<uint8_t>(device));
    ReadyDevice(IDWaitTime, base);
    if (exit_bit == 1) return 0;
    if (error) return 2;
    out_reg(base, 1, code);
    out_reg(base, 2, bit);
    out_reg(base, 7, 0xEF);
    ReadyBSY0(IDWaitTime, base);
    if (exit_bit == 1) return 0;
    if (error == 1) return 3;
    if (error == 2) return 4;
    return 0;
}

}  // namespace kavro
