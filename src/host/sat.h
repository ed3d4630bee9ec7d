// SCSI/ATA Translation: the ATA PASS-THROUGH command blocks (16, and 12
// for bridges that take only that) and the sense data that carries the
// device's registers back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/ata.h"

namespace kavro::host {

constexpr uint8_t kAta16 = 0x85, kAta12 = 0xA1;

// Byte 1 and 2 of the ATA PASS-THROUGH (16) command block.
constexpr uint8_t kCdbExtend = 0x01;                        // byte 1, below the protocol
constexpr uint8_t kCdbCheckCondition = 0x20;                // CK_COND: the registers come back
constexpr uint8_t kCdbFromDevice = 0x08;                    // T_DIR: from the device
constexpr uint8_t kCdbByteBlock = 0x04, kCdbLengthInCount = 0x02;  // BYT_BLOK, T_LENGTH

// Sense data: response codes, sense keys, and the ATA Status Return descriptor.
constexpr uint8_t kResponseCodeMask = 0x7F, kSenseKeyMask = 0x0F;
constexpr uint8_t kFixedCurrent = 0x70, kFixedDeferred = 0x71;
constexpr uint8_t kDescriptorCurrent = 0x72, kDescriptorDeferred = 0x73;
constexpr uint8_t kNoSense = 0x00, kRecoveredError = 0x01, kNotReady = 0x02, kMediumError = 0x03;
constexpr uint8_t kUnitAttention = 0x06;
constexpr uint8_t kAtaStatusReturn = 0x09, kAtaStatusReturnLength = 0x0C;
constexpr uint8_t kStatusReturnExtend = 0x01;  // byte 2 of the descriptor
// The fixed format's extend flags: EXTEND, count and LBA upper bytes non-zero.
constexpr uint8_t kFixedExtend = 0x80, kFixedCountUpper = 0x40, kFixedLbaUpper = 0x20;

constexpr uint8_t kScsiGood = 0x00;  // the SCSI status byte

// SAT protocol numbers libata accepts.
constexpr uint8_t kSatNonData = 3, kSatPioIn = 4, kSatPioOut = 5, kSatDma = 6;

// Fills the 16-byte command block for `cmd`, asking for the registers back
// (CK_COND) whatever the outcome.
void build_ata16(const AtaCommand& cmd, uint8_t cdb[16]);
// The 12-byte form, which has no room for the previous bytes: 28-bit
// commands only.
void build_ata12(const AtaCommand& cmd, uint8_t cdb[12]);

// Sectors a 28-bit command reaches (IDENTIFY words 60-61 at most).
constexpr uint64_t kSectors28 = 0x0FFFFFFF;

// Turns a 48-bit command into the 28-bit one that does the same: false
// when there is none, or when its sectors lie past kSectors28 or number
// more than 256.
bool narrow_to_28bit(AtaCommand& cmd);
// The registers a 28-bit command returned, as its 48-bit original reads
// them: LBA bits 24..27 from the device register into the previous bytes.
void widen_registers(const AtaCommand& original, AtaRegisters& regs);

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
