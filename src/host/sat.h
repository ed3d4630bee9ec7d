// SCSI/ATA Translation: the ATA PASS-THROUGH (16) command block and the
// sense data that carries the device's registers back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/ata.h"

namespace kavro::host {

constexpr uint8_t kAta16 = 0x85;

// SAT protocol numbers libata accepts.
constexpr uint8_t kSatNonData = 3, kSatPioIn = 4, kSatPioOut = 5, kSatDma = 6;

// Fills the 16-byte command block for `cmd`, asking for the registers back
// (CK_COND) whatever the outcome.
void build_ata16(const AtaCommand& cmd, uint8_t cdb[16]);

struct SenseData {
    uint8_t response = 0;  // 70h/71h fixed, 72h/73h descriptor
    uint8_t key = 0, asc = 0, ascq = 0;
    bool has_registers = false;  // an ATA status return was found
    AtaRegisters regs;
};

// Reads sense data of either format. Returns false when `len` bytes hold
// no sense data at all. Fixed format is read in both layouts kernels use:
// the registers in the information field (bytes 3..6, LBA in 9..11), or,
// from kernels before the mid-2024 fix, in the command-specific field
// (bytes 8..11, LBA low/mid/high in 17..19).
bool parse_sense(const uint8_t* sense, size_t len, SenseData& out);

}  // namespace kavro::host
