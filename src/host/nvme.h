// NVMe disks through the kernel's NVMe pass-through: a command and its
// completion as plain types, a transport that sends them (the ioctl, or a
// fake in tests), Identify and the SMART / Health Information log decoded,
// and reads and writes as I/O commands on a worker thread, so that a disk
// that does not answer costs one time-out of kavro's own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/disk.h"
#include "host/transport.h"
#include "platform/machine.h"

namespace kavro::host {

namespace nvme {
// Admin commands.
constexpr uint8_t kGetLogPage = 0x02, kIdentify = 0x06;
constexpr uint8_t kCnsNamespace = 0x00, kCnsController = 0x01;
constexpr uint8_t kLogHealth = 0x02;
// I/O commands.
constexpr uint8_t kWrite = 0x01, kRead = 0x02;
// Status field: code type and code.
constexpr uint16_t kTypeGeneric = 0, kTypeMedia = 2, kTypePath = 3;
constexpr uint8_t kAbortRequested = 0x07, kAbortQueueDeleted = 0x08, kLbaOutOfRange = 0x80;
constexpr uint8_t kDataTransferError = 0x04;
constexpr uint8_t kWriteFault = 0x80, kUnrecoveredRead = 0x81, kGuardCheck = 0x82, kAppTagCheck = 0x83,
                  kRefTagCheck = 0x84, kDeallocated = 0x87;
// How long a read or write may take before it counts as not answered.
constexpr uint32_t kCommandTimeoutMs = 10000;
}  // namespace nvme

struct NvmeCommand {
    bool admin = false;
    uint8_t opcode = 0;
    uint32_t nsid = 0;
    uint32_t cdw10 = 0, cdw11 = 0, cdw12 = 0, cdw13 = 0, cdw14 = 0, cdw15 = 0;
    uint8_t* data = nullptr;  // the opcode gives the direction
    uint32_t bytes = 0;
};

struct NvmeReply {
    int os_error = 0;     // errno of the ioctl; 0 when the command completed
    uint16_t status = 0;  // completion status: code in bits 0-7, code type in 8-10
    uint32_t result = 0;  // completion dword 0
};

using NvmeTransport = Transport<NvmeCommand, NvmeReply>;

// NVME_IOCTL_ADMIN_CMD and NVME_IOCTL_IO_CMD on a namespace's block or
// generic character device (owned: closed at the end).
class NvmeIoctl final : public NvmeTransport {
public:
    explicit NvmeIoctl(int fd) : fd_(fd) {}
    NvmeReply send(const NvmeCommand& command) override;
    // The namespace the descriptor names; 0 when it is no NVMe namespace.
    uint32_t namespace_id() const;

private:
    OwnedFd fd_;
};

// What Identify Controller and Identify Namespace say of a disk.
struct NvmeIdentity {
    std::string model, serial, firmware;
    uint64_t blocks = 0;         // namespace size in logical blocks
    uint32_t block_bytes = 512;  // of the format in use
};
// From the two 4096-byte Identify data structures.
NvmeIdentity decode_identify(const uint8_t* controller, const uint8_t* ns);
// From the 512-byte SMART / Health Information log.
platform::BiosDiskHealth decode_health(const uint8_t* log);
// What a completion means for a transfer.
IoStatus nvme_io_status(const NvmeReply& reply);

// One namespace of an NVMe controller, reached through `transport`.
class NvmeDisk {
public:
    NvmeDisk(std::shared_ptr<NvmeTransport> transport, uint32_t nsid,
             uint32_t timeout_ms = nvme::kCommandTimeoutMs);
    // A command still in the device is left to finish on its own; its answer is dropped.
    ~NvmeDisk();
    NvmeDisk(const NvmeDisk&) = delete;
    NvmeDisk& operator=(const NvmeDisk&) = delete;

    // Identify Controller and Identify Namespace; false and `error` when
    // either fails.
    bool identify(std::string& error);
    const NvmeIdentity& identity() const { return identity_; }
    // The SMART / Health Information log; false when it cannot be read.
    bool health(platform::BiosDiskHealth& out);
    // 512-byte sectors, at most 128 at a time. A command that has not
    // completed within the time-out is NoAnswer and abandoned; the next one
    // waits, within its own time-out, for the device to let go of it.
    IoStatus read(uint64_t lba, uint32_t count, uint8_t* dst);
    IoStatus write(uint64_t lba, uint32_t count, const uint8_t* src);

    static constexpr uint32_t kMaxBytes = 128 * 512;

private:
    struct Worker;
    // Runs `cmd` on the worker, its data through the worker's own buffer
    // (`out` to the device, `in` from it); false when it did not complete
    // within the time-out.
    bool run(const NvmeCommand& cmd, const uint8_t* out, uint8_t* in, NvmeReply& reply);
    // A read or write of `count` sectors: `out` to the disk, `in` from it.
    IoStatus transfer(uint8_t opcode, uint64_t lba, uint32_t count, const uint8_t* out, uint8_t* in);
    std::shared_ptr<Worker> worker_;
    uint32_t nsid_;
    uint32_t timeout_ms_;
    NvmeIdentity identity_;
};

// The NVMe namespace the block device open on `fd` is, identified (with a
// descriptor of its own), whatever its block size; null when it is none, or
// when it does not answer Identify (then `error` says so).
std::unique_ptr<NvmeDisk> open_nvme(int fd, std::string& error);

// The health the disk behind a BIOS disk reports (an NVMe disk's log);
// false when it reports none.
bool bios_health_of(const BlockDisk& disk, platform::BiosDiskHealth& out);

}  // namespace kavro::host
