// Read_Select: reads one source sector whatever kinds of disk the copy joins,
// and brings an ATA source back when it stopped answering.
#include "ata/ata.h"
#include "ata/internal.h"

namespace kavro {

namespace {

constexpr uint8_t kPowerOffByte = 0x6D;
constexpr uint8_t kPowerOnByte = 0x6E;
// The platform's delay takes 16-bit milliseconds.
constexpr uint16_t kDelayPieceMs = 60000;

void delay_long(uint64_t ms) {
    while (ms > 0) {
        const uint16_t piece = ms > kDelayPieceMs ? kDelayPieceMs : static_cast<uint16_t>(ms);
        delay(piece);
        ms -= piece;
    }
}

// The drive answers again after its power came back: BSY gone and DRDY up,
// both within one ReadyWaitTime. The outcome is not judged here;
// identification follows and fails on its own waits if the drive is not there.
void wait_spin_up() {
    const uint32_t began = GetTime();
    ReadyBSY(ReadyWaitTime, base0);
    if (exit_bit == 1 || error) return;
    ResultTime(GetTime(), began);
    if (btime > ReadyWaitTime) return;
    const uint32_t left = ReadyWaitTime - btime;
    outportb(static_cast<uint16_t>(base0 + 6), device0);
    ReadyDevice(left, base0);
}

// IDENTIFY DEVICE and the Ultra DMA mode again; false when a wait failed.
bool reidentify(uint16_t base, uint8_t device, uint8_t mode) {
    ReadyBSY(IDWaitTime, base);
    if (exit_bit == 1 || error) return false;
    outportb(static_cast<uint16_t>(base + 6), device);
    ReadyDevice(IDWaitTime, base);
    if (exit_bit == 1 || error) return false;
    issue_command(base, 0xEC);
    ReadyDRQ(IDWaitTime, base);
    if (exit_bit == 1 || error) return false;
    uint16_t words[256];
    insw(base, words, 256);
    for (int w = 0; w < 256; ++w) buffer[w] = words[w];
    set_features(base, device, 0x03, static_cast<uint8_t>(0x40 + mode));
    return exit_bit != 1;
}

void bring_source_back() {
    ReadyBSY(CopyOneWaitTime, base0);
    if (exit_bit == 1 || error == 0) return;
    ReadyBSY(CopyOneWaitTime, base0);
    if (exit_bit == 1) return;
    if (power_off_sec != 0 && error != 0) {
        outportb(current_port, kPowerOffByte);
        delay_long(static_cast<uint64_t>(power_off_sec) * 1000);
        outportb(current_port, kPowerOnByte);
        delay(1000);
        wait_spin_up();
        if (exit_bit == 1) return;
    }
    if (!reidentify(base0, device0, bit0)) return;
    // A power cycle disturbs the whole channel.
    if (base0 == base1) reidentify(base1, device1, bit1);
}

}  // namespace

void Read_Select(uint64_t sector) {
    const uint64_t dst = sector - sector_shl;
    if (PCI_REG0 != 0 && PCI_REG1 != 0) {
        return_value = lba48 ? ReadSector48(sector) : ReadSector(sector);
    } else if (PCI_REG0 == 0 && PCI_REG1 == 0) {
        SCSI2SCSI(sector, dst, static_cast<uint8_t>(base0), static_cast<uint8_t>(base1), 1);
        return_value = error1;  // the write's status is judged with the write
    } else if (PCI_REG0 == 0) {
        if (lba48)
            SCSI2IDE481(CopyOneWaitTime, sector, dst, static_cast<uint8_t>(base0), PCI_REG1, base1,
                        device1);
        else
            SCSI2IDE1(CopyOneWaitTime, sector, dst, static_cast<uint8_t>(base0), PCI_REG1, base1,
                      device1);
        return_value = error1;
    } else {
        if (lba48)
            IDE482SCSI1(CopyOneWaitTime, sector, dst, PCI_REG0, base0, device0,
                        static_cast<uint8_t>(base1), static_cast<uint8_t>(SATA));
        else
            IDE2SCSI1(CopyOneWaitTime, sector, dst, PCI_REG0, base0, device0,
                      static_cast<uint8_t>(base1), static_cast<uint8_t>(SATA));
        return_value = error1;
    }

    if (PCI_REG0 == 0) return;
    if (return_value != 0) non_ready = 1;
    const bool silent = return_value == 1 || return_value == 2 || return_value == 3 ||
                        return_value == 0xFF;
    if (silent) bring_source_back();
}

}  // namespace kavro
