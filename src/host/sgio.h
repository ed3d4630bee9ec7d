// ATA commands through the kernel's SG_IO: the request and its reply as
// plain types, a transport that sends them (the ioctl, or a fake in tests),
// and the pass-through device that turns taskfiles into requests and the
// sense data back into registers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/ata.h"

namespace kavro::host {

struct SgRequest {
    uint8_t cdb[16] = {};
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

class SgTransport {
public:
    virtual ~SgTransport() = default;
    virtual SgReply send(const SgRequest& request) = 0;
};

// The SG_IO ioctl on an open file descriptor (owned: closed at the end).
class SgIoctl final : public SgTransport {
public:
    explicit SgIoctl(int fd) : fd_(fd) {}
    ~SgIoctl() override;
    SgReply send(const SgRequest& request) override;

private:
    int fd_;
};

// Host status values the reply interpretation tells apart.
constexpr uint16_t kDidNoConnect = 0x01, kDidTimeOut = 0x03, kDidBadTarget = 0x04;

// Taskfiles through ATA PASS-THROUGH (16).
class SatDevice final : public PassThroughDevice {
public:
    explicit SatDevice(std::unique_ptr<SgTransport> transport) : transport_(std::move(transport)) {}
    AtaResult execute(const AtaCommand& cmd, uint8_t* data) override;

private:
    std::unique_ptr<SgTransport> transport_;
};

// What one reply means for the command that got it (no retries here).
AtaResult interpret_reply(const AtaCommand& cmd, const SgReply& reply);

}  // namespace kavro::host
