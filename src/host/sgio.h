// ATA commands through the kernel's SG_IO: the request and its reply as
// plain types, a transport that sends them (the ioctl, or a fake in tests),
// and the pass-through device that turns taskfiles into requests and the
// sense data back into registers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/ata.h"
#include "host/transport.h"

namespace kavro::host {

struct SgRequest {
    uint8_t cdb[16] = {};
    uint8_t cdb_len = 16;
    enum Direction : uint8_t { None, FromDevice, ToDevice } direction = None;
    uint8_t* data = nullptr;
    uint32_t bytes = 0;
    // Data out from these pieces instead of `data` (SG_IO's iovec form).
    const iovec* pieces = nullptr;
    uint16_t piece_count = 0;
    uint32_t timeout_ms = 30000;
};

struct SgReply {
    int os_error = 0;          // errno of the ioctl; 0 when it ran
    uint8_t scsi_status = 0;   // 02h CHECK CONDITION
    uint16_t host_status = 0;  // DID_* of the kernel's SCSI layer
    uint16_t driver_status = 0;
    uint8_t sense[64] = {};
    uint8_t sense_len = 0;
    int32_t resid = 0;         // bytes not transferred
};

using SgTransport = Transport<SgRequest, SgReply>;

// The SG_IO ioctl on an open file descriptor (owned: closed at the end).
class SgIoctl final : public SgTransport {
public:
    explicit SgIoctl(int fd) : fd_(fd) {}
    SgReply send(const SgRequest& request) override;

private:
    OwnedFd fd_;
};

// Host status values the reply interpretation tells apart.
constexpr uint16_t kDidNoConnect = 0x01, kDidTimeOut = 0x03, kDidBadTarget = 0x04;

// Which ATA PASS-THROUGH a device takes: the 16-byte form, or the 12-byte
// one of a bridge that refuses the 16-byte command block as an unknown
// command (28-bit commands only: a 48-bit one goes as its 28-bit
// counterpart where that reaches its sectors, else ends with ABRT unsent).
enum class SatForm : uint8_t { Unknown, Sat16, Sat12 };

// Taskfiles through ATA PASS-THROUGH. Until a reply with the device's
// registers settles the form, each command tries 16, then 12.
class SatDevice final : public PassThroughDevice {
public:
    explicit SatDevice(std::unique_ptr<SgTransport> transport) : transport_(std::move(transport)) {}
    AtaResult execute(const AtaCommand& cmd, uint8_t* data) override;

    SatForm form() const { return form_; }
    // The last command's registers came back from the device.
    bool answered_with_registers() const { return registers_; }
    // What the last command's replies said when none brought registers back
    // ("ATA PASS-THROUGH (16) refused as an unknown command, ...").
    const std::string& no_ata_reason() const { return reason_; }

private:
    SgReply send(const AtaCommand& cmd, uint8_t* data, bool twelve);
    std::unique_ptr<SgTransport> transport_;
    SatForm form_ = SatForm::Unknown;
    bool registers_ = false;
    std::string reason_;
};

// How a disk takes ATA commands, as IDENTIFY DEVICE through `dev` finds out.
struct AtaProbe {
    enum Kind : uint8_t {
        Ata,       // identified; `form` says how
        NoAta,     // no way through for ATA commands: a BIOS disk
        NoAnswer,  // nothing came back in time: a failing disk, or a bridge that hangs
    } kind = NoAnswer;
    SatForm form = SatForm::Unknown;
    std::string reason;  // NoAta: what the replies said
    uint16_t identify[256] = {};
};
AtaProbe probe_ata(SatDevice& dev, uint32_t timeout_ms);

// What one reply means for the command that got it (no retries here).
AtaResult interpret_reply(const AtaCommand& cmd, const SgReply& reply);

}  // namespace kavro::host
