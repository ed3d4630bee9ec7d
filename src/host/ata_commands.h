// The ATA commands kavro knows, once: their opcodes, the register bits, one
// row per opcode with what every user of a command needs (the write guard,
// the pass-through, the modelled drive, the scan, the direct machine), and
// the decoder of IDENTIFY DEVICE data. A new opcode is one row here.
#pragma once

#include <cstdint>
#include <string>

#include "host/ata.h"

namespace kavro::host::ata {

// ---- opcodes ----------------------------------------------------------------
constexpr uint8_t kReadSectors = 0x20, kReadSectorsNoRetry = 0x21;
constexpr uint8_t kReadLong = 0x22, kReadLongNoRetry = 0x23;
constexpr uint8_t kReadSectorsExt = 0x24, kReadDmaExt = 0x25;
constexpr uint8_t kWriteSectors = 0x30, kWriteSectorsNoRetry = 0x31;
constexpr uint8_t kWriteSectorsExt = 0x34, kWriteDmaExt = 0x35;
constexpr uint8_t kReadVerify = 0x40, kReadVerifyNoRetry = 0x41, kReadVerifyExt = 0x42;
constexpr uint8_t kStandbyImmediateOld = 0x94, kIdleImmediateOld = 0x95, kCheckPowerModeOld = 0x98;
constexpr uint8_t kSmart = 0xB0;
constexpr uint8_t kReadDma = 0xC8, kReadDmaNoRetry = 0xC9;
constexpr uint8_t kWriteDma = 0xCA, kWriteDmaNoRetry = 0xCB;
constexpr uint8_t kStandbyImmediate = 0xE0, kIdleImmediate = 0xE1, kCheckPowerMode = 0xE5;
constexpr uint8_t kFlushCache = 0xE7, kFlushCacheExt = 0xEA;
constexpr uint8_t kIdentify = 0xEC, kSetFeatures = 0xEF;

// SET FEATURES sub-codes (feature register).
constexpr uint8_t kSetTransferMode = 0x03;
constexpr uint8_t kWriteCacheOn = 0x02, kWriteCacheOff = 0x82;
constexpr uint8_t kReadAheadOn = 0xAA, kReadAheadOff = 0x55;

// SMART sub-codes (feature register) and the signature in LBA mid/high.
constexpr uint8_t kSmartReadData = 0xD0, kSmartReadThresholds = 0xD1, kSmartReadLog = 0xD5;
constexpr uint8_t kSmartEnable = 0xD8, kSmartDisable = 0xD9, kSmartReturnStatus = 0xDA;
constexpr uint8_t kSmartLbaMid = 0x4F, kSmartLbaHigh = 0xC2;
constexpr uint8_t kSmartFailingMid = 0xF4, kSmartFailingHigh = 0x2C;  // threshold exceeded

// CHECK POWER MODE's answer in the count register.
constexpr uint8_t kPowerStandby = 0x00, kPowerActive = 0xFF;

// ---- register bits ----------------------------------------------------------
// Status.
constexpr uint8_t kBsy = 0x80, kDrdy = 0x40, kDf = 0x20, kDsc = 0x10, kDrq = 0x08, kErr = 0x01;
constexpr uint8_t kStatusReady = kDrdy | kDsc;             // 50h
constexpr uint8_t kStatusError = kDrdy | kDsc | kErr;      // 51h
constexpr uint8_t kStatusData = kDrdy | kDsc | kDrq;       // 58h
constexpr uint8_t kStatusDataError = kStatusData | kErr;   // 59h: a sector given with ERR
constexpr uint8_t kFloatingBus = 0xFF;                     // no device drives the bus
// Error.
constexpr uint8_t kAmnf = 0x01, kAbrt = 0x04, kIdnf = 0x10, kUnc = 0x40;
constexpr uint8_t kDiagnosticsPassed = 0x01;  // the error register after a reset
// Device.
constexpr uint8_t kDeviceLba = 0x40, kDeviceDev = 0x10, kDeviceHeadBits = 0x0F;
constexpr uint8_t kDeviceFixedBits = 0xA0;  // obsolete bits 7 and 5, read as one
// Device control.
constexpr uint8_t kControlSrst = 0x04, kControlHob = 0x80;
// The signature a packet device leaves in LBA mid/high after a reset.
constexpr uint8_t kAtapiLbaMid = 0x14, kAtapiLbaHigh = 0xEB;

// The bus master's registers (SFF-8038i).
constexpr uint8_t kBmStart = 0x01, kBmRead = 0x08;                       // command
constexpr uint8_t kBmActive = 0x01, kBmError = 0x02, kBmInterrupt = 0x04;  // status
constexpr uint8_t kBmCapable = 0x60;                                     // status: DMA capable bits
constexpr uint8_t kPrdEnd = 0x80;                                        // byte 7 of a PRD entry

// ---- the command table ------------------------------------------------------

// What the modelled drive does with a command.
enum class Kind : uint8_t {
    Identify, SetFeatures, ReadSectors, ReadLong, WriteSectors, Verify, ReadDma, WriteDma,
    Smart, Flush, Standby, Idle, CheckPower,
};

// Where a command's sector count comes from.
enum class CountFrom : uint8_t {
    None,      // no sectors
    One,       // one block of data
    Taskfile,  // the count register (28-bit: 0 is 256) or count:count_hob (48-bit: 0 is 65536)
};

// Whether a command can change what the disk holds (data, capacity,
// security, firmware): the write guard's question.
enum class Medium : uint8_t { Leaves, Alters, BySubcode };

struct CommandInfo {
    uint8_t opcode;
    const char* name;
    Kind kind;
    Protocol protocol;
    bool ext;        // 48-bit
    bool to_device;  // data flow towards the disk
    CountFrom count;
    bool retries;    // the drive retries a failing sector
    Medium medium;
    bool reads_media;          // a failure is a failed read of the disk
    bool answer_in_registers;  // the answer is the registers: unknown without them
};

// The row of an opcode; null for one kavro does not know.
const CommandInfo* command_info(uint8_t opcode);

// A sub-code of SMART or SET FEATURES.
struct SubCommand {
    uint8_t code;
    const char* name;
    Protocol protocol;
    CountFrom count;
    bool answer_in_registers;
    bool served;  // a drive kavro models or passes on carries it out
};

// The sub-codes kavro knows; null for another. All of them leave the medium.
const SubCommand* smart_subcommand(uint8_t feature);
const SubCommand* set_features_subcommand(uint8_t feature);

// The write guard's question: whether the command can alter the disk. An
// opcode or sub-code not in the table can.
bool alters_medium(const Taskfile& tf);
// Whether the command's answer lies in the registers it returns.
bool answer_in_registers(const Taskfile& tf);

// The sectors the taskfile names for a command of this row (0 for None).
uint32_t sector_count(const CommandInfo& c, const Taskfile& tf);
// The count register as a sector count: 0 is 256 (28-bit) or 65536 (48-bit).
uint32_t taskfile_count(const Taskfile& tf, bool ext);
uint64_t lba_of(const Taskfile& tf, bool ext);
void set_lba(Taskfile& tf, bool ext, uint64_t lba);

// The count register of SET FEATURES 03h: which transfer mode it selects.
struct TransferMode {
    enum Kind : uint8_t { Pio, MultiwordDma, UltraDma, Invalid } kind = Invalid;
    int mode = 0;
};
TransferMode transfer_mode(uint8_t value);

// ---- IDENTIFY DEVICE --------------------------------------------------------

constexpr uint16_t kDefaultEccBytes = 4;  // READ LONG's ECC bytes when word 22 does not say

// Word numbers of IDENTIFY DEVICE data (text fields with their length in
// words), and the bits kavro reads or gives.
namespace identify {
constexpr int kGeneral = 0, kCylinders = 1, kHeads = 3, kSectorsPerTrack = 6;
constexpr int kSerial = 10, kSerialWords = 10, kEcc = 22, kFirmware = 23, kFirmwareWords = 4;
constexpr int kModel = 27, kModelWords = 20;
constexpr int kMultiple = 47, kCapabilities = 49, kCapabilities2 = 50, kPioTiming = 51, kFieldsValid = 53;
constexpr int kCurrentCylinders = 54, kCurrentHeads = 55, kCurrentSectorsPerTrack = 56, kCurrentCapacity = 57;
constexpr int kSectors28 = 60, kMultiwordDma = 63, kPioModes = 64;
constexpr int kCycleTimes = 65, kCycleTimeWords = 4;  // DMA and PIO cycle times, ns
constexpr int kMajorVersion = 80, kCommandSets1 = 82, kCommandSets = 83, kCommandSetsDefault = 84;
constexpr int kEnabled1 = 85, kEnabled2 = 86, kEnabledDefault = 87, kUdma = 88, kSectors48 = 100;
constexpr int kIntegrity = 255;  // signature (low byte) and checksum (high byte)

constexpr uint16_t kFixedDevice = 0x0040;              // word 0
constexpr uint16_t kMultipleMax16 = 0x8010;            // word 47: 16 sectors a block at most
constexpr uint16_t kCapLba = 0x0200, kCapDma = 0x0100;  // word 49
constexpr uint16_t kWordValid = 0x4000;                // words 50, 82-87: bit 14 one, bit 15 zero
constexpr uint16_t kPioTimingMode2 = 0x0200;           // word 51
constexpr uint16_t kWords54To58Valid = 0x0001, kWords64To70Valid = 0x0002, kWord88Valid = 0x0004;  // word 53
constexpr uint16_t kMultiwordDma0To2 = 0x0007;         // word 63
constexpr uint16_t kPio3And4 = 0x0003;                 // word 64
constexpr uint16_t kAta1To6 = 0x007E;                  // word 80
constexpr uint16_t kSmartFeature = 0x0001;             // words 82 and 85
constexpr uint16_t kNopFeature = 0x4000;               // word 82
constexpr uint16_t kLba48Supported = 0x0400;           // words 83 and 86
constexpr uint16_t kUdmaSelectedShift = 8;             // word 88: modes supported low, selected high
constexpr uint8_t kIntegritySignature = 0xA5;
constexpr uint32_t kLba28Max = 0x0FFFFFFF;
}  // namespace identify

struct IdentifyInfo {
    std::string model, serial, firmware;
    uint64_t sectors = 0;      // words 100-103 when 48-bit addressing is on, else 60-61
    int udma_supported = -1;   // the highest Ultra DMA mode (word 88 low byte); -1 none
    int udma_selected = -1;    // the mode selected (word 88 high byte); -1 none
    uint16_t ecc_bytes = kDefaultEccBytes;  // word 22, when it is 1 to 64
};

// Words from the 512 bytes as the device sends them (each little-endian).
void identify_words(const uint8_t* bytes, uint16_t* words);
// A text field: two characters a word, the first in the high byte, trimmed.
std::string identify_text(const uint16_t* words, int first, int count);
IdentifyInfo decode_identify(const uint16_t* words);

}  // namespace kavro::host::ata
