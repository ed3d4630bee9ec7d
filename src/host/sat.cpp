/*
 * Builds SCSI command blocks that carry an ATA command to a disk and reads the disk's registers
 * out of the sense data that comes back. A 48-bit command goes through build_ata16 as it is; for
 * the 12-byte form it must first pass narrow_to_28bit, and the returned registers then go through
 * widen_registers together with the command as it was before. parse_sense picks the descriptor or
 * the fixed reader by the response code and fills one SenseData.
 */
#include "host/sat.h"

#include <cstring>

#include "host/ata_commands.h"

namespace kavro::host {

namespace {

uint8_t protocol_byte(const AtaCommand& cmd) {
    switch (cmd.protocol) {
    case Protocol::NonData: return kSatNonData;
    case Protocol::PioIn: return kSatPioIn;
    case Protocol::PioOut: return kSatPioOut;
    case Protocol::Dma: return kSatDma;
    }
    return kSatNonData;
}

// PIO in gives 2Eh, a DMA write 26h, a command without data 20h.
uint8_t flags_byte(const AtaCommand& cmd) {
    uint8_t flags = kCdbCheckCondition;  // the registers come back in the sense data
    if (cmd.protocol != Protocol::NonData) {
        flags |= kCdbByteBlock | kCdbLengthInCount;  // the length in blocks, in the count field
        const bool in = cmd.protocol == Protocol::PioIn || (cmd.protocol == Protocol::Dma && !cmd.to_device);
        if (in) flags |= kCdbFromDevice;
    }
    return flags;
}

}  // namespace

void build_ata16(const AtaCommand& cmd, uint8_t cdb[16]) {
    std::memset(cdb, 0, 16);
    const Taskfile& tf = cmd.tf;
    cdb[0] = kAta16;
    cdb[1] = static_cast<uint8_t>((protocol_byte(cmd) << 1) | (cmd.ext ? kCdbExtend : 0));
    cdb[2] = flags_byte(cmd);
    const bool ext = cmd.ext;
    // Each register pair goes upper byte first, so LBA bits 24..31 stand before bits 0..7.
    cdb[3] = ext ? tf.feature_hob : 0;
    cdb[4] = tf.feature;
    cdb[5] = ext ? tf.count_hob : 0;
    cdb[6] = tf.count;
    cdb[7] = ext ? tf.lba_hob[0] : 0;
    cdb[8] = tf.lba[0];
    cdb[9] = ext ? tf.lba_hob[1] : 0;
    cdb[10] = tf.lba[1];
    cdb[11] = ext ? tf.lba_hob[2] : 0;
    cdb[12] = tf.lba[2];
    cdb[13] = tf.device;
    cdb[14] = tf.command;
}

void build_ata12(const AtaCommand& cmd, uint8_t cdb[12]) {
    std::memset(cdb, 0, 12);
    const Taskfile& tf = cmd.tf;
    cdb[0] = kAta12;
    cdb[1] = static_cast<uint8_t>(protocol_byte(cmd) << 1);
    cdb[2] = flags_byte(cmd);
    cdb[3] = tf.feature;
    cdb[4] = tf.count;
    cdb[5] = tf.lba[0];
    cdb[6] = tf.lba[1];
    cdb[7] = tf.lba[2];
    cdb[8] = tf.device;
    cdb[9] = tf.command;
}

bool narrow_to_28bit(AtaCommand& cmd) {
    if (!cmd.ext) return true;
    using namespace ata;
    static constexpr uint8_t kPairs[][2] = {
        {kReadSectorsExt, kReadSectors}, {kReadDmaExt, kReadDma},       {kWriteSectorsExt, kWriteSectors},
        {kWriteDmaExt, kWriteDma},       {kReadVerifyExt, kReadVerify}, {kFlushCacheExt, kFlushCache},
    };
    uint8_t narrow = 0;
    for (const auto& p : kPairs)
        if (p[0] == cmd.tf.command) narrow = p[1];
    const CommandInfo* info = command_info(narrow);
    if (!info) return false;
    Taskfile& tf = cmd.tf;
    if (info->count == CountFrom::Taskfile) {
        const uint32_t n = taskfile_count(tf, true);
        const uint64_t lba = lba_of(tf, true);
        // The sum is the sector after the last: LBA FFFFFF0h with 15 sectors passes, with 16 it is
        // refused. Nothing has been changed yet, so a refused command stays whole.
        if (n > 256 || lba + n > kSectors28) return false;
        // A 48-bit command addresses by LBA alone; bits 24..27 go into the device register.
        tf.device = static_cast<uint8_t>((tf.device & ~kDeviceHeadBits) | kDeviceLba);
        set_lba(tf, false, lba);
        tf.count = static_cast<uint8_t>(n);  // 256 is 0
    }
    // The upper bytes are cleared only now, after the count and LBA were read from them.
    tf.feature_hob = tf.count_hob = 0;
    tf.lba_hob[0] = tf.lba_hob[1] = tf.lba_hob[2] = 0;
    tf.command = narrow;
    cmd.ext = false;
    return true;
}

void widen_registers(const AtaCommand& original, AtaRegisters& regs) {
    // `original` is the command before narrowing; the narrowed one has ext false and would return
    // here.
    if (!original.ext) return;
    regs.lba_hob[0] = regs.device & ata::kDeviceHeadBits;
    regs.lba_hob[1] = regs.lba_hob[2] = 0;
    regs.count_hob = 0;
    regs.hob_valid = true;
    // A returned device byte of E5h has given 5 as LBA bits 24..27 above; its low bits are now
    // replaced by those first sent.
    regs.device = static_cast<uint8_t>((regs.device & ~ata::kDeviceHeadBits) | (original.tf.device & ata::kDeviceHeadBits));
}

namespace {

// The ATA Status Return descriptor (09h, 12 bytes after its header).
void read_status_descriptor(const uint8_t* d, AtaRegisters& r) {
    r.hob_valid = d[2] & kStatusReturnExtend;
    r.error = d[3];
    r.count_hob = d[4];
    r.count = d[5];
    r.lba_hob[0] = d[6];
    r.lba[0] = d[7];
    r.lba_hob[1] = d[8];
    r.lba[1] = d[9];
    r.lba_hob[2] = d[10];
    r.lba[2] = d[11];
    r.device = d[12];
    r.status = d[13];
    if (!r.hob_valid) r.count_hob = r.lba_hob[0] = r.lba_hob[1] = r.lba_hob[2] = 0;
}

bool parse_descriptor(const uint8_t* s, size_t len, SenseData& out) {
    // Four to seven bytes hold the key and codes but no descriptor list: valid sense, without
    // registers.
    if (len < 8) return len >= 4;
    size_t end = 8 + s[7];
    if (end > len) end = len;
    for (size_t at = 8; at + 2 <= end;) {
        const uint8_t type = s[at], extra = s[at + 1];
        // The reader goes up to byte 13, so header and data, 14 bytes together, must lie inside
        // the list.
        if (type == kAtaStatusReturn && extra >= kAtaStatusReturnLength && at + 14 <= end) {
            read_status_descriptor(s + at, out.regs);
            out.has_registers = true;
            break;
        }
        // Two header bytes plus the stated length: a descriptor at 8 with length 0Ah leads to 20.
        // The step is at least 2, so the loop ends.
        at += 2 + static_cast<size_t>(extra);
    }
    return true;
}

// Fixed format cannot carry the upper bytes; they are known only when the
// extend flags say they are zero.
void fixed_flags(uint8_t flags, AtaRegisters& r) {
    r.hob_valid = (flags & kFixedExtend) && !(flags & (kFixedCountUpper | kFixedLbaUpper));
}

// Where a fixed-format layout keeps the registers: error, status, device
// and count from `error` on, the extend flags, LBA low, mid and high.
struct FixedLayout {
    size_t error, flags, lba;
};
constexpr FixedLayout kInformationField{3, 8, 9};
constexpr FixedLayout kCommandSpecificField{8, 16, 17};  // the older kernels' layout

void parse_fixed(const uint8_t* s, size_t len, SenseData& out) {
    if (len >= 14) {
        out.asc = s[12];
        out.ascq = s[13];
    }
    // The second layout reaches byte 19 while 12 bytes are enough to try it; bytes past the end
    // read as 0.
    auto at = [&](size_t i) -> uint8_t { return i < len ? s[i] : 0; };
    // A layout holds the registers where its status byte is set.
    auto read = [&](const FixedLayout& f) {
        if (len < 12 || at(f.error + 1) == 0) return false;
        AtaRegisters& r = out.regs;
        r.error = at(f.error);
        r.status = at(f.error + 1);
        r.device = at(f.error + 2);
        r.count = at(f.error + 3);
        fixed_flags(at(f.flags), r);
        for (size_t k = 0; k < 3; ++k) r.lba[k] = at(f.lba + k);
        out.has_registers = true;
        return true;
    };
    // The information field goes first: in that layout byte 9 is LBA low, which the other layout
    // would take for a status.
    if (!read(kInformationField)) read(kCommandSpecificField);
}

}  // namespace

bool parse_sense(const uint8_t* s, size_t len, SenseData& out) {
    // Cleared first, so a failed or partial parse shows no registers of an earlier command.
    out = SenseData{};
    if (!s || len < 1) return false;
    // Bit 7 is a separate flag: F0h is read as 70h.
    out.response = s[0] & kResponseCodeMask;
    switch (out.response) {
    case kDescriptorCurrent:
    case kDescriptorDeferred:
        if (len < 4) return false;
        out.key = s[1] & kSenseKeyMask;
        out.asc = s[2];
        out.ascq = s[3];
        return parse_descriptor(s, len, out);
    case kFixedCurrent:
    case kFixedDeferred:
        if (len < 3) return false;
        out.key = s[2] & kSenseKeyMask;
        parse_fixed(s, len, out);
        return true;
    default: return false;
    }
}

}  // namespace kavro::host
