/*
 * Answers questions about ATA taskfiles from constant tables: one row per opcode, and a smaller
 * table each for the SMART and SET FEATURES sub-codes. A query finds the row through the command
 * register, and where the row cannot decide alone, the feature register picks the sub-code. The
 * rest converts between registers and numbers (counts, LBAs, transfer modes) and decodes IDENTIFY
 * DEVICE data, which has to pass through identify_words before decode_identify. The only state is
 * an opcode index built once from the table, so the functions depend on their arguments alone.
 */
#include "host/ata_commands.h"

#include <array>

namespace kavro::host::ata {

namespace {

using P = Protocol;
using C = CountFrom;
using M = Medium;

// opcode, name, kind, protocol, 48-bit, to device, count, retries, medium, reads media, answer in registers
constexpr CommandInfo kCommands[] = {
    {kReadSectors, "READ SECTOR(S)", Kind::ReadSectors, P::PioIn, false, false, C::Taskfile, true, M::Leaves, true, false},
    {kReadSectorsNoRetry, "READ SECTOR(S) without retries", Kind::ReadSectors, P::PioIn, false, false, C::Taskfile, false, M::Leaves, true, false},
    {kReadLong, "READ LONG", Kind::ReadLong, P::PioIn, false, false, C::One, true, M::Leaves, true, false},
    {kReadLongNoRetry, "READ LONG without retries", Kind::ReadLong, P::PioIn, false, false, C::One, false, M::Leaves, true, false},
    {kReadSectorsExt, "READ SECTOR(S) EXT", Kind::ReadSectors, P::PioIn, true, false, C::Taskfile, true, M::Leaves, true, false},
    {kReadDmaExt, "READ DMA EXT", Kind::ReadDma, P::Dma, true, false, C::Taskfile, true, M::Leaves, true, false},
    {kWriteSectors, "WRITE SECTOR(S)", Kind::WriteSectors, P::PioOut, false, true, C::Taskfile, true, M::Alters, false, false},
    {kWriteSectorsNoRetry, "WRITE SECTOR(S) without retries", Kind::WriteSectors, P::PioOut, false, true, C::Taskfile, false, M::Alters, false, false},
    {kWriteSectorsExt, "WRITE SECTOR(S) EXT", Kind::WriteSectors, P::PioOut, true, true, C::Taskfile, true, M::Alters, false, false},
    {kWriteDmaExt, "WRITE DMA EXT", Kind::WriteDma, P::Dma, true, true, C::Taskfile, true, M::Alters, false, false},
    {kReadVerify, "READ VERIFY SECTOR(S)", Kind::Verify, P::NonData, false, false, C::Taskfile, true, M::Leaves, true, false},
    {kReadVerifyNoRetry, "READ VERIFY SECTOR(S) without retries", Kind::Verify, P::NonData, false, false, C::Taskfile, false, M::Leaves, true, false},
    {kReadVerifyExt, "READ VERIFY SECTOR(S) EXT", Kind::Verify, P::NonData, true, false, C::Taskfile, true, M::Leaves, true, false},
    {kStandbyImmediateOld, "STANDBY IMMEDIATE (old)", Kind::Standby, P::NonData, false, false, C::None, true, M::Leaves, false, false},
    {kIdleImmediateOld, "IDLE IMMEDIATE (old)", Kind::Idle, P::NonData, false, false, C::None, true, M::Leaves, false, false},
    {kCheckPowerModeOld, "CHECK POWER MODE (old)", Kind::CheckPower, P::NonData, false, false, C::None, true, M::Leaves, false, true},
    {kSmart, "SMART", Kind::Smart, P::NonData, false, false, C::None, true, M::BySubcode, false, false},
    {kReadDma, "READ DMA", Kind::ReadDma, P::Dma, false, false, C::Taskfile, true, M::Leaves, true, false},
    {kReadDmaNoRetry, "READ DMA without retries", Kind::ReadDma, P::Dma, false, false, C::Taskfile, false, M::Leaves, true, false},
    {kWriteDma, "WRITE DMA", Kind::WriteDma, P::Dma, false, true, C::Taskfile, true, M::Alters, false, false},
    {kWriteDmaNoRetry, "WRITE DMA without retries", Kind::WriteDma, P::Dma, false, true, C::Taskfile, false, M::Alters, false, false},
    {kStandbyImmediate, "STANDBY IMMEDIATE", Kind::Standby, P::NonData, false, false, C::None, true, M::Leaves, false, false},
    {kIdleImmediate, "IDLE IMMEDIATE", Kind::Idle, P::NonData, false, false, C::None, true, M::Leaves, false, false},
    {kCheckPowerMode, "CHECK POWER MODE", Kind::CheckPower, P::NonData, false, false, C::None, true, M::Leaves, false, true},
    // A flush writes what the cache holds: a source is never flushed.
    {kFlushCache, "FLUSH CACHE", Kind::Flush, P::NonData, false, false, C::None, true, M::Alters, false, false},
    {kFlushCacheExt, "FLUSH CACHE EXT", Kind::Flush, P::NonData, true, false, C::None, true, M::Alters, false, false},
    {kIdentify, "IDENTIFY DEVICE", Kind::Identify, P::PioIn, false, false, C::One, true, M::Leaves, false, false},
    {kSetFeatures, "SET FEATURES", Kind::SetFeatures, P::NonData, false, false, C::None, true, M::BySubcode, false, false},
};

// code, name, protocol, count, answer in registers, served
constexpr SubCommand kSmartSubs[] = {
    {kSmartReadData, "READ DATA", P::PioIn, C::One, false, true},
    {kSmartReadThresholds, "READ THRESHOLDS", P::PioIn, C::One, false, true},
    {kSmartReadLog, "READ LOG", P::PioIn, C::Taskfile, false, false},
    {kSmartEnable, "ENABLE OPERATIONS", P::NonData, C::None, false, true},
    {kSmartDisable, "DISABLE OPERATIONS", P::NonData, C::None, false, true},
    {kSmartReturnStatus, "RETURN STATUS", P::NonData, C::None, true, true},
};

// Transfer mode and the caches only.
constexpr SubCommand kSetFeaturesSubs[] = {
    {kSetTransferMode, "set transfer mode", P::NonData, C::None, false, true},
    {kWriteCacheOn, "enable write cache", P::NonData, C::None, false, true},
    {kWriteCacheOff, "disable write cache", P::NonData, C::None, false, true},
    {kReadAheadOn, "enable read look-ahead", P::NonData, C::None, false, true},
    {kReadAheadOff, "disable read look-ahead", P::NonData, C::None, false, true},
};

// Turns the row list into a direct index, so that a lookup is one array access and the rows can
// stand in any order. If two rows shared an opcode, the later one would win.
const std::array<const CommandInfo*, 256>& by_opcode() {
    // A function-local static is initialised once, even when several threads make the first call;
    // after that it is only read.
    static const std::array<const CommandInfo*, 256> table = [] {
        // The braces set all 256 entries to null, which is how an opcode without a row is
        // recognised.
        std::array<const CommandInfo*, 256> t{};
        for (const CommandInfo& c : kCommands) t[c.opcode] = &c;
        return t;
    }();
    return table;
}

// The result points into a static table, so callers may keep it; null means the code has no row.
template <size_t N>
const SubCommand* find_sub(const SubCommand (&subs)[N], uint8_t code) {
    for (const SubCommand& s : subs)
        if (s.code == code) return &s;
    return nullptr;
}

// Null has two meanings here: the command has no sub-codes, or its sub-code is not in the table.
// Callers that must tell them apart look at the row first, as alters_medium does.
const SubCommand* subcommand_of(const Taskfile& tf) {
    switch (tf.command) {
    case kSmart: return smart_subcommand(tf.feature);
    case kSetFeatures: return set_features_subcommand(tf.feature);
    default: return nullptr;
    }
}

std::string trimmed(const std::string& s) {
    const size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return "";
    // The length 2 is needed: built from the bare literal, the string would end at the NUL and
    // only spaces would be trimmed. A field of NULs alone gives npos here and so an empty text.
    const size_t e = s.find_last_not_of(std::string(" \0", 2));
    return e == std::string::npos || e < b ? "" : s.substr(b, e - b + 1);
}

}  // namespace

// A uint8_t cannot exceed the 256 entries, so no range check is needed.
const CommandInfo* command_info(uint8_t opcode) { return by_opcode()[opcode]; }

const SubCommand* smart_subcommand(uint8_t feature) { return find_sub(kSmartSubs, feature); }
const SubCommand* set_features_subcommand(uint8_t feature) { return find_sub(kSetFeaturesSubs, feature); }

// Doubt counts as a write: an opcode without a row gives true, and so does an unlisted sub-code.
bool alters_medium(const Taskfile& tf) {
    const CommandInfo* c = command_info(tf.command);
    if (!c) return true;
    switch (c->medium) {
    case Medium::Leaves: return false;
    case Medium::Alters: return true;
    // Being listed is enough, whatever `served` says: SMART with feature D5h gives false though
    // its row is not served, while SET FEATURES with 04h, which has no row, gives true.
    case Medium::BySubcode: return subcommand_of(tf) == nullptr;
    }
    return true;
}

// The opcode's row is asked first, then the sub-code: CHECK POWER MODE is true by its row, SMART
// only with RETURN STATUS (DAh).
bool answer_in_registers(const Taskfile& tf) {
    const CommandInfo* c = command_info(tf.command);
    if (!c) return false;
    if (c->answer_in_registers) return true;
    const SubCommand* s = subcommand_of(tf);
    return s && s->answer_in_registers;
}

// Goes by the opcode's row alone. SMART's row says None, so the result is 0 even for READ DATA;
// the count of a sub-code is in SubCommand::count.
uint32_t sector_count(const CommandInfo& c, const Taskfile& tf) {
    switch (c.count) {
    case CountFrom::None: return 0;
    case CountFrom::One: return 1;
    case CountFrom::Taskfile: break;
    }
    return taskfile_count(tf, c.ext);
}

// count_hob matters only with `ext`: count_hob 1 and count 0 give 256, both zero give 65536.
uint32_t taskfile_count(const Taskfile& tf, bool ext) {
    if (!ext) return tf.count ? tf.count : 256;
    const uint32_t n = (uint32_t{tf.count_hob} << 8) | tf.count;
    return n ? n : 65536;
}

// The 28-bit form takes bits 24-27 from the low half of the device register: lba {56h, 34h, 12h}
// with device E1h is 1123456h. The 48-bit form ignores the device register.
uint64_t lba_of(const Taskfile& tf, bool ext) {
    uint64_t lba = tf.lba[0] | (uint32_t{tf.lba[1]} << 8) | (uint32_t{tf.lba[2]} << 16);
    if (ext)
        lba |= (uint64_t{tf.lba_hob[0]} << 24) | (uint64_t{tf.lba_hob[1]} << 32) | (uint64_t{tf.lba_hob[2]} << 40);
    else
        lba |= static_cast<uint64_t>(tf.device & kDeviceHeadBits) << 24;
    return lba;
}

// The inverse of lba_of. Bits beyond 28 or 48 are dropped without notice, so the caller checks the
// range; the 28-bit form leaves lba_hob as it was.
void set_lba(Taskfile& tf, bool ext, uint64_t lba) {
    for (int i = 0; i < 3; ++i) tf.lba[i] = static_cast<uint8_t>(lba >> (8 * i));
    if (ext) {
        for (int i = 0; i < 3; ++i) tf.lba_hob[i] = static_cast<uint8_t>(lba >> (24 + 8 * i));
    } else {
        // Only the low four bits change, so the LBA and device-select bits survive: E0h with LBA
        // 1123456h becomes E1h.
        tf.device = static_cast<uint8_t>((tf.device & ~kDeviceHeadBits) | ((lba >> 24) & kDeviceHeadBits));
    }
}

TransferMode transfer_mode(uint8_t value) {
    // 00h and 01h: PIO default; 08h-0Ch: PIO flow control 0-4; 20h-22h:
    // multiword DMA 0-2; 40h-46h: Ultra DMA 0-6.
    if (value <= 0x01) return {TransferMode::Pio, 0};
    if (value >= 0x08 && value <= 0x0C) return {TransferMode::Pio, value - 0x08};
    if (value >= 0x20 && value <= 0x22) return {TransferMode::MultiwordDma, value - 0x20};
    if (value >= 0x40 && value <= 0x46) return {TransferMode::UltraDma, value - 0x40};
    // Reserved values such as 0Dh or 47h end here as Invalid with mode 0, so `kind` has to be
    // checked before `mode`.
    return {};
}

// Reads 512 bytes and writes 256 words; joining the bytes by shifts gives the same words on a host
// of either byte order.
void identify_words(const uint8_t* bytes, uint16_t* words) {
    for (int w = 0; w < 256; ++w) words[w] = static_cast<uint16_t>(bytes[2 * w] | (bytes[2 * w + 1] << 8));
}

// The word 4B41h yields "KA". The caller keeps first + count within the 256 words.
std::string identify_text(const uint16_t* words, int first, int count) {
    std::string s;
    for (int w = first; w < first + count; ++w) {
        s += static_cast<char>(words[w] >> 8);
        s += static_cast<char>(words[w] & 0xFF);
    }
    return trimmed(s);
}

IdentifyInfo decode_identify(const uint16_t* id) {
    using namespace identify;
    IdentifyInfo out;
    out.serial = identify_text(id, kSerial, kSerialWords);
    out.firmware = identify_text(id, kFirmware, kFirmwareWords);
    out.model = identify_text(id, kModel, kModelWords);
    uint64_t n = 0;
    // Word 103 is the most significant, so the loop runs downwards: 6DB0h in word 100 and 7470h in
    // word 101, the others zero, give 74706DB0h, or 1953525168 sectors.
    for (int i = 3; i >= 0; --i) n = (n << 16) | id[kSectors48 + i];
    // The test is the support bit in word 83; a 48-bit count of zero also falls back to words
    // 60-61.
    if (!(id[kCommandSets] & kLba48Supported) || n == 0) n = (uint32_t{id[kSectors28 + 1]} << 16) | id[kSectors28];
    out.sectors = n;
    // Going down from mode 6, the first supported bit found is the highest and is then kept. 203Fh
    // gives supported 5 (low byte 3Fh) and selected 5 (bit 13).
    for (int m = 6; m >= 0; --m) {
        if (out.udma_supported < 0 && (id[kUdma] & (1u << m))) out.udma_supported = m;
        if (id[kUdma] & (1u << (m + kUdmaSelectedShift))) out.udma_selected = m;
    }
    // Outside 1 to 64 the default of 4 stays.
    if (id[kEcc] >= 1 && id[kEcc] <= 64) out.ecc_bytes = id[kEcc];
    return out;
}

}  // namespace kavro::host::ata
