#include "host/sgio.h"

#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/ata_commands.h"
#include "host/sat.h"

namespace kavro::host {

SgReply SgIoctl::send(const SgRequest& request) {
    SgReply reply;
    sg_io_hdr_t h{};
    h.interface_id = 'S';
    h.cmd_len = request.cdb_len;
    h.cmdp = const_cast<unsigned char*>(request.cdb);
    h.mx_sb_len = sizeof reply.sense;
    h.sbp = reply.sense;
    h.timeout = request.timeout_ms;
    switch (request.direction) {
    case SgRequest::None: h.dxfer_direction = SG_DXFER_NONE; break;
    case SgRequest::FromDevice: h.dxfer_direction = SG_DXFER_FROM_DEV; break;
    case SgRequest::ToDevice: h.dxfer_direction = SG_DXFER_TO_DEV; break;
    }
    if (request.direction != SgRequest::None) {
        h.dxferp = request.data;
        h.dxfer_len = request.bytes;
        if (request.piece_count) {
            // sg_iovec_t and iovec are the same two words.
            h.iovec_count = request.piece_count;
            h.dxferp = const_cast<iovec*>(request.pieces);
        }
    }
    int rc;
    do {
        rc = ::ioctl(fd_.get(), SG_IO, &h);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        reply.os_error = errno;
        return reply;
    }
    reply.scsi_status = h.status;
    reply.host_status = h.host_status;
    reply.driver_status = h.driver_status;
    reply.sense_len = h.sb_len_wr;
    reply.resid = h.resid;
    return reply;
}

namespace {

AtaRegisters aborted() {
    AtaRegisters r;
    r.status = ata::kStatusError;
    r.error = ata::kAbrt;
    return r;
}

}  // namespace

AtaResult interpret_reply(const AtaCommand& cmd, const SgReply& reply) {
    AtaResult out;
    if (reply.os_error) {
        out.os_error = reply.os_error;
        switch (reply.os_error) {
        case ENODEV:
        case ENXIO:
        case ENOENT:
        case EBADF: out.kind = AtaResult::Gone; break;
        case EINVAL:
        case ENOTTY:
        case EPERM:
        case EACCES:
        case ENOMEM:
            // Refused before it reached the device.
            out.regs = aborted();
            break;
        default: out.kind = AtaResult::NoAnswer; break;
        }
        return out;
    }
    if (reply.host_status == kDidNoConnect || reply.host_status == kDidBadTarget) {
        out.kind = AtaResult::Gone;
        return out;
    }
    if (reply.host_status != 0) {
        out.kind = AtaResult::NoAnswer;  // timed out, reset or aborted by the kernel
        return out;
    }
    SenseData sense;
    const bool have_sense = reply.sense_len > 0 && parse_sense(reply.sense, reply.sense_len, sense);
    if (have_sense && sense.has_registers) {
        out.regs = sense.regs;
    } else if (have_sense && sense.key != kNoSense && sense.key != kRecoveredError) {
        if (sense.key == kNotReady) {  // the device does not answer yet
            out.kind = AtaResult::NoAnswer;
            return out;
        }
        // The translation refused the command, or failed it without registers.
        out.regs = aborted();
        if (sense.key == kMediumError) out.regs.error = ata::kUnc;
    } else if (reply.scsi_status != kScsiGood && !have_sense) {
        out.regs = aborted();
    } else {
        // Good, but the registers did not come back: keep the taskfile's,
        // unless they are the answer, which is then unknown.
        if (ata::answer_in_registers(cmd.tf)) {
            out.regs = aborted();
        } else {
            out.regs.status = ata::kStatusReady;
            out.regs.count = cmd.tf.count;
            std::memcpy(out.regs.lba, cmd.tf.lba, 3);
            out.regs.device = cmd.tf.device;
        }
    }
    if (!(out.regs.status & (ata::kErr | ata::kDf))) {
        const int32_t resid = reply.resid < 0 ? 0 : reply.resid;
        out.bytes_moved = resid >= static_cast<int32_t>(cmd.bytes) ? 0 : cmd.bytes - static_cast<uint32_t>(resid);
    }
    return out;
}

namespace {

enum class Heard : uint8_t { Registers, Refused, NoStatus, NoAnswer };

// What a reply says of the way through, not of the command.
Heard heard(const SgReply& r) {
    if (r.os_error || r.host_status) return Heard::NoAnswer;
    SenseData sense;
    if (!r.sense_len || !parse_sense(r.sense, r.sense_len, sense)) return Heard::NoStatus;
    if (sense.has_registers) return Heard::Registers;
    constexpr uint8_t kIllegalRequest = 0x05, kNotReady = 0x02, kInvalidOpcode = 0x20;
    if (sense.key == kIllegalRequest && sense.asc == kInvalidOpcode) return Heard::Refused;
    return sense.key == kNotReady ? Heard::NoAnswer : Heard::NoStatus;
}

const char* heard_text(Heard h) {
    switch (h) {
    case Heard::Registers: return "answered";
    case Heard::Refused: return "refused as an unknown command";
    case Heard::NoStatus: return "answered without ATA status";
    case Heard::NoAnswer: return "not answered";
    }
    return "";
}

AtaResult refused_unsent() {
    AtaResult r;
    r.regs = aborted();
    return r;
}

}  // namespace

SgReply SatDevice::send(const AtaCommand& cmd, uint8_t* data, bool twelve) {
    SgRequest request;
    if (twelve) {
        build_ata12(cmd, request.cdb);
        request.cdb_len = 12;
    } else {
        build_ata16(cmd, request.cdb);
    }
    request.timeout_ms = cmd.timeout_ms;
    if (cmd.protocol != Protocol::NonData && cmd.bytes) {
        request.direction = cmd.to_device ? SgRequest::ToDevice : SgRequest::FromDevice;
        request.data = data;
        request.bytes = cmd.bytes;
        if (cmd.to_device && cmd.piece_count) {
            request.pieces = cmd.pieces;
            request.piece_count = cmd.piece_count;
        }
    }
    SgReply reply = transport_->send(request);
    // A unit attention (after a reset, a power-on) reports the event, not the command.
    SenseData sense;
    if (!reply.os_error && reply.sense_len && parse_sense(reply.sense, reply.sense_len, sense) &&
        !sense.has_registers && sense.key == kUnitAttention)
        reply = transport_->send(request);
    return reply;
}

AtaResult SatDevice::execute(const AtaCommand& cmd, uint8_t* data) {
    AtaCommand narrow = cmd;
    const bool fits12 = narrow_to_28bit(narrow);
    reason_.clear();
    registers_ = false;
    auto through12 = [&](const SgReply& reply) {
        AtaResult r = interpret_reply(narrow, reply);
        if (r.kind == AtaResult::Done) widen_registers(cmd, r.regs);
        return r;
    };
    if (form_ == SatForm::Sat12) {
        if (!fits12) {
            reason_ = "ATA PASS-THROUGH (12) carries no 48-bit command past 28-bit sectors";
            return refused_unsent();
        }
        const SgReply reply = send(narrow, data, true);
        registers_ = heard(reply) == Heard::Registers;
        return through12(reply);
    }
    const SgReply reply = send(cmd, data, false);
    const Heard h16 = heard(reply);
    if (h16 == Heard::Registers) {
        form_ = SatForm::Sat16;
        registers_ = true;
    } else if (form_ == SatForm::Unknown && h16 == Heard::Refused && fits12) {
        const SgReply reply12 = send(narrow, data, true);
        const Heard h12 = heard(reply12);
        if (h12 == Heard::Registers) {
            form_ = SatForm::Sat12;
            registers_ = true;
        } else {
            reason_ = std::string("ATA PASS-THROUGH (16) ") + heard_text(h16) + ", (12) " + heard_text(h12);
        }
        return through12(reply12);
    } else if (form_ == SatForm::Unknown) {
        reason_ = std::string("ATA PASS-THROUGH (16) ") + heard_text(h16);
    }
    return interpret_reply(cmd, reply);
}

AtaProbe probe_ata(SatDevice& dev, uint32_t timeout_ms) {
    AtaCommand cmd;
    cmd.tf.command = ata::kIdentify;
    cmd.tf.device = ata::kDeviceFixedBits;
    cmd.tf.count = 1;
    cmd.protocol = Protocol::PioIn;
    cmd.bytes = 512;
    cmd.timeout_ms = timeout_ms;
    uint8_t data[512] = {};
    const AtaResult r = dev.execute(cmd, data);
    AtaProbe p;
    p.form = dev.form();
    if (r.kind != AtaResult::Done) return p;
    if (!dev.answered_with_registers()) {
        p.kind = AtaProbe::NoAta;
        p.reason = dev.no_ata_reason().empty() ? "no ATA status came back" : dev.no_ata_reason();
    } else if ((r.regs.status & ata::kErr) || r.bytes_moved != 512) {
        p.kind = AtaProbe::NoAta;
        p.reason = "IDENTIFY DEVICE refused";
    } else {
        p.kind = AtaProbe::Ata;
        ata::identify_words(data, p.identify);
    }
    return p;
}

}  // namespace kavro::host
