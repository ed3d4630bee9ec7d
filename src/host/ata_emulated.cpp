/*
 * Serves ATA commands addressed in 512-byte sectors from a disk whose logical sectors are larger.
 * execute() rewrites IDENTIFY data, refuses read-long, widens verifies itself, and hands sector
 * reads and writes to emulated_, which calls back through read_native() and write_native() into
 * native(). There one command in whole native sectors is built and sent to inner_. The command
 * being served, the opcodes and the last native result live in members that both ends of this loop
 * use, so calls to execute() on one object must not overlap.
 */
#include "host/ata_emulated.h"

#include <algorithm>
#include <cstring>

#include "host/ata_commands.h"

namespace kavro::host {

namespace {

using namespace ata;

constexpr uint16_t kWord106Valid = 0x4000, kWord106Mask = 0xC000;
constexpr uint16_t kLongLogical = 0x1000;     // words 117-118 give the logical sector size
constexpr uint16_t kSeveralLogical = 0x2000;  // several logical sectors in a physical one
constexpr uint16_t kLba48 = 0x0400;           // word 83
constexpr uint16_t kExtendedCount = 0x0008;   // word 69: words 230-233 hold the capacity

// Joins 16-bit words into one number, lowest word first: 0800h followed by 0000h gives 800h. Four
// words are the most that fit in the result.
uint64_t words_value(const uint16_t* w, int first, int count) {
    uint64_t v = 0;
    for (int i = count - 1; i >= 0; --i) v = (v << 16) | w[first + i];
    return v;
}
void set_words(uint16_t* w, int first, int count, uint64_t v) {
    for (int i = 0; i < count; ++i) w[first + i] = static_cast<uint16_t>(v >> (16 * i));
}

// Rounds down: 8 gives 3, and both 0 and 1 give 0.
int log2_of(uint32_t v) {
    int n = 0;
    while (v > 1) v >>= 1, ++n;
    return n;
}

// The read a partial write of this opcode merges with.
uint8_t read_for(uint8_t write_op) {
    // A 48-bit write needs a 48-bit read, because the native sector it merges with can lie beyond
    // the reach of a 28-bit address.
    switch (write_op) {
    case kWriteSectorsExt: return kReadSectorsExt;
    case kWriteDma:
    case kWriteDmaNoRetry: return kReadDma;
    case kWriteDmaExt: return kReadDmaExt;
    default: return kReadSectors;
    }
}

}  // namespace

uint32_t identify_logical_bytes(const uint16_t* w) {
    const uint16_t v = w[106];
    if ((v & kWord106Mask) != kWord106Valid || !(v & kLongLogical)) return 512;
    const uint64_t words = words_value(w, 117, 2);
    // The size is given in 16-bit words, so 2048 means 4096 bytes. A value of 256 or less, or
    // above 8000h (65536 bytes), falls back to 512.
    return words > 256 && words <= 0x8000 ? static_cast<uint32_t>(words * 2) : 512;
}

// Scales the capacities in place, so it must run once on data fresh from the disk: a second pass
// would multiply them again. A `logical` below 1024 changes nothing.
void identify_as_512(uint16_t* w, uint32_t logical) {
    const uint32_t per = logical / 512;
    if (per <= 1) return;
    // The 28-bit capacity is capped at the field's largest value: 08000000h sectors times 8 would
    // be 40000000h and becomes 0FFFFFFFh.
    set_words(w, 60, 2, std::min<uint64_t>(words_value(w, 60, 2) * per, 0x0FFFFFFF));
    if (w[83] & kLba48) set_words(w, 100, 4, words_value(w, 100, 4) * per);
    if (w[69] & kExtendedCount) set_words(w, 230, 4, words_value(w, 230, 4) * per);
    // 512-byte logical sectors, `per` more of them in each physical one.
    const int shift = ((w[106] & kSeveralLogical) ? (w[106] & 0xF) : 0) + log2_of(per);
    // With 4096-byte logical sectors, one to a physical sector, the exponent is 0 + 3 and the word
    // becomes 6003h when bits 4-11 are clear. Those bits are carried over, and the long-sector bit
    // is dropped to agree with the zeroed size words.
    w[106] = static_cast<uint16_t>(kWord106Valid | kSeveralLogical | (w[106] & 0x0FF0 & ~kLongLogical) |
                                   std::min(shift, 15));
    w[117] = w[118] = 0;
    if ((w[209] & kWord106Mask) == kWord106Valid)  // the first logical sector's offset in its physical one
        w[209] = static_cast<uint16_t>(kWord106Valid | (((w[209] & 0x3FFF) * per) & 0x3FFF));
    // Has to come last, since the sum covers the words changed above. The signature byte A5h is
    // part of the sum; a disk without it gets no checksum.
    if ((w[255] & 0xFF) == 0xA5) {  // integrity word: the bytes sum to zero
        uint8_t sum = 0;
        for (int i = 0; i < 255; ++i) sum = static_cast<uint8_t>(sum + (w[i] & 0xFF) + (w[i] >> 8));
        sum = static_cast<uint8_t>(sum + 0xA5);
        w[255] = static_cast<uint16_t>(0xA5 | (static_cast<uint8_t>(-sum) << 8));
    }
}

Emulated512Device::Emulated512Device(std::shared_ptr<PassThroughDevice> inner, uint32_t logical)
    : inner_(std::move(inner)), logical_(logical), per_(logical / 512), emulated_(logical) {}

AtaResult Emulated512Device::execute(const AtaCommand& cmd, uint8_t* data) {
    const CommandInfo* info = command_info(cmd.tf.command);
    if (!info) return inner_->execute(cmd, data);
    switch (info->kind) {
    case Kind::Identify: {
        AtaResult r = inner_->execute(cmd, data);
        // A failed or short answer is passed on as it is; the rewrite needs the full 256 words.
        if (r.kind == AtaResult::Done && !(r.regs.status & kErr) && data && cmd.bytes >= 512) {
            uint16_t w[256];
            identify_words(data, w);
            identify_as_512(w, logical_);
            for (int i = 0; i < 256; ++i) {
                data[2 * i] = static_cast<uint8_t>(w[i]);
                data[2 * i + 1] = static_cast<uint8_t>(w[i] >> 8);
            }
        }
        return r;
    }
    case Kind::ReadLong: {
        // A raw 512-byte sector and its ECC do not exist on such a disk.
        AtaResult r;
        r.regs.status = kStatusError;
        r.regs.error = kAbrt;
        return r;
    }
    case Kind::ReadSectors:
    case Kind::ReadDma:
    case Kind::Verify:
    case Kind::WriteSectors:
    case Kind::WriteDma: break;
    default: return inner_->execute(cmd, data);
    }
    cmd_ = cmd;
    // Cleared so that an earlier command's status cannot be reported for this one.
    last_ = AtaResult{};
    const uint64_t lba = lba_of(cmd.tf, cmd.ext);
    const uint32_t count = taskfile_count(cmd.tf, cmd.ext);
    IoStatus s;
    if (info->kind == Kind::Verify) {
        // Rounds outward to whole native sectors: with 8 to one, LBA 7 and count 2 give first 0
        // and end 2, so both native sectors touched are verified. Neighbouring 512-byte sectors
        // are checked along with them.
        const uint64_t first = lba / per_, end = (lba + count + per_ - 1) / per_;
        s = native(cmd.tf.command, first, static_cast<uint32_t>(end - first), nullptr);
    } else if (!info->to_device) {
        read_op_ = cmd.tf.command;
        s = emulated_.read(*this, lba, count, data);
    } else {
        write_op_ = cmd.tf.command;
        read_op_ = read_for(write_op_);
        const uint8_t* src = data;
        if (cmd.piece_count) {
            // The pieces are copied into one run because emulated_.write() takes a single pointer.
            // Copying stops at cmd.bytes even when the pieces hold more.
            gathered_.resize(cmd.bytes);
            size_t at = 0;
            for (uint16_t i = 0; i < cmd.piece_count && at < gathered_.size(); ++i) {
                const size_t n = std::min(cmd.pieces[i].iov_len, gathered_.size() - at);
                std::memcpy(gathered_.data() + at, cmd.pieces[i].iov_base, n);
                at += n;
            }
            src = gathered_.data();
        }
        s = emulated_.write(*this, lba, count, src);
    }
    AtaResult r;
    // The registers are built from the request, since those of the last native command count in
    // the disk's own sectors.
    if (s == IoStatus::Ok) {
        r.regs.status = kStatusReady;
        r.regs.count = cmd.tf.count;
        std::memcpy(r.regs.lba, cmd.tf.lba, 3);
        r.regs.device = cmd.tf.device;
        r.bytes_moved = cmd.bytes;
        return r;
    }
    r = last_;
    if (r.kind == AtaResult::Done) {
        // The first failing sector, as the program counts them: the first of
        // the native one the disk names, not before the request.
        Taskfile at;
        std::memcpy(at.lba, r.regs.lba, 3);
        std::memcpy(at.lba_hob, r.regs.lba_hob, 3);
        at.device = r.regs.device;
        // The address width comes from the last native opcode, because the command that failed may
        // be the read belonging to a partial write.
        const bool ext = command_info(last_cmd_op_)->ext;
        uint64_t native_at = lba_of(at, ext && r.regs.hob_valid);
        if (native_at < last_first_ || native_at >= last_first_ + last_count_) native_at = last_first_;
        Taskfile out = cmd.tf;
        // For a request at LBA 13 with 8 to one, a failure in native sector 1 gives 8, which lies
        // before the request, so 13 is reported; native sector 2 gives 16.
        set_lba(out, cmd.ext, std::max(lba, native_at * per_));
        std::memcpy(r.regs.lba, out.lba, 3);
        std::memcpy(r.regs.lba_hob, out.lba_hob, 3);
        r.regs.device = static_cast<uint8_t>((r.regs.device & ~kDeviceHeadBits) | (out.device & kDeviceHeadBits));
        r.bytes_moved = 0;
    }
    return r;
}

IoStatus Emulated512Device::read_native(uint64_t first, uint32_t count, uint8_t* buf) {
    return native(read_op_, first, count, buf);
}

IoStatus Emulated512Device::write_native(uint64_t first, uint32_t count, const uint8_t* buf) {
    // native() takes one pointer for both directions, hence the cast; the opcode decides which way
    // the data goes.
    return native(write_op_, first, count, const_cast<uint8_t*>(buf));
}

IoStatus Emulated512Device::native(uint8_t op, uint64_t first, uint32_t count, uint8_t* buf) {
    const CommandInfo* info = command_info(op);
    AtaCommand c;
    c.tf.command = op;
    c.tf.feature = cmd_.tf.feature;
    c.tf.device = cmd_.tf.device;
    c.ext = info->ext;
    c.protocol = info->protocol;
    c.to_device = info->to_device;
    c.timeout_ms = cmd_.timeout_ms;
    set_lba(c.tf, c.ext, first);
    // A count of 256 leaves 0 in the low byte, which a 28-bit ATA command reads as 256.
    c.tf.count = static_cast<uint8_t>(count);
    c.tf.count_hob = static_cast<uint8_t>(count >> 8);
    c.bytes = c.protocol == Protocol::NonData ? 0 : count * logical_;
    // Noted before the call so that execute() can check a failing address against the range that
    // was asked for.
    last_cmd_op_ = op;
    last_first_ = first;
    last_count_ = count;
    last_ = inner_->execute(c, buf);
    if (last_.kind != AtaResult::Done) return IoStatus::NoAnswer;
    if (last_.regs.status & (kErr | kDf)) return IoStatus::MediaError;
    if (last_.bytes_moved < c.bytes) {
        last_.regs.status = kStatusError;  // cut short without a word: refused
        last_.regs.error = kAbrt;
        return IoStatus::Failed;
    }
    return IoStatus::Ok;
}

}  // namespace kavro::host
