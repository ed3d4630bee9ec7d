/*
 * Turns disk requests into NVMe commands and runs them on a worker thread, so that a caller stops
 * waiting at its time-out even while the ioctl still blocks. A read, write, Identify or log
 * request fills an NvmeCommand, run() hands it over under the worker's mutex, and the reply comes
 * back as an IoStatus or a decoded structure. Data pass through the worker's buffer, not the
 * caller's memory. One command is in hand at a time: an abandoned one occupies the worker until
 * its send returns.
 */
#include "host/nvme.h"

#include <fcntl.h>
#include <linux/nvme_ioctl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace kavro::host {

// ---- the ioctl -------------------------------------------------------------------

NvmeReply NvmeIoctl::send(const NvmeCommand& c) {
    // Zeroed first, so that the fields not set below, the metadata pointer among them, reach the
    // kernel as 0.
    nvme_passthru_cmd p{};
    p.opcode = c.opcode;
    p.nsid = c.nsid;
    p.addr = reinterpret_cast<uintptr_t>(c.data);
    p.data_len = c.bytes;
    p.cdw10 = c.cdw10;
    p.cdw11 = c.cdw11;
    p.cdw12 = c.cdw12;
    p.cdw13 = c.cdw13;
    p.cdw14 = c.cdw14;
    p.cdw15 = c.cdw15;
    // The kernel's own time-out stays past kavro's: kavro gives up first,
    // and the kernel's recovery of a hung controller still comes later.
    p.timeout_ms = c.admin ? 0 : nvme::kCommandTimeoutMs * 3;
    NvmeReply r;
    int rc;
    do rc = ::ioctl(fd_.get(), c.admin ? NVME_IOCTL_ADMIN_CMD : NVME_IOCTL_IO_CMD, &p);
    while (rc < 0 && errno == EINTR);
    // A negative return means the ioctl itself failed; a positive one is the controller's
    // completion status, so the two go to separate fields.
    if (rc < 0) r.os_error = errno;
    else r.status = static_cast<uint16_t>(rc & 0x7FF);  // the kernel's: without phase, DNR, More
    r.result = p.result;
    return r;
}

// The ioctl returns the namespace number itself and fails on other descriptors, so a negative
// answer becomes 0.
uint32_t NvmeIoctl::namespace_id() const {
    const int id = ::ioctl(fd_.get(), NVME_IOCTL_ID);
    return id > 0 ? static_cast<uint32_t>(id) : 0;
}

// ---- decoding --------------------------------------------------------------------

namespace {

// Little-endian, taken from the last byte down: 34 12 gives 0x1234 whatever the host's byte order.
uint64_t le(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// A 128-bit counter, held to what 64 bits can say.
uint64_t counter(const uint8_t* p) { return le(p + 8, 8) != 0 ? UINT64_MAX : le(p, 8); }

// Identify strings are padded with blanks and carry no terminator, hence the explicit length.
// Unprintable bytes become blanks before trimming, so a field of zeros comes out empty.
std::string text(const uint8_t* p, size_t n) {
    std::string s(reinterpret_cast<const char*>(p), n);
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = ' ';
    const size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

}  // namespace

NvmeIdentity decode_identify(const uint8_t* controller, const uint8_t* ns) {
    NvmeIdentity id;
    id.serial = text(controller + 4, 20);
    id.model = text(controller + 24, 40);
    id.firmware = text(controller + 64, 8);
    id.blocks = le(ns, 8);
    // FLBAS: format index in bits 0-3, and 5-6 above 16 formats.
    const unsigned format = (ns[26] & 0x0F) | ((ns[26] >> 5 & 0x03) << 4);
    // The format descriptors are 4 bytes each from offset 128, and byte 2 holds the block size as
    // a power of two: 9 is 512 bytes, 12 is 4096.
    const unsigned shift = format < 64 ? ns[128 + 4 * format + 2] : 0;
    // Exponents outside 9 to 31 give 0, an unknown size; 32 or more would also be an undefined
    // shift.
    id.block_bytes = shift >= 9 && shift < 32 ? 1u << shift : 0;
    return id;
}

platform::BiosDiskHealth decode_health(const uint8_t* log) {
    platform::BiosDiskHealth h;
    h.known = true;
    h.critical_warning = log[0];
    h.temperature = static_cast<int16_t>(static_cast<int>(le(log + 1, 2)) - 273);  // from kelvin
    h.available_spare = log[3];
    h.spare_threshold = log[4];
    h.percentage_used = log[5];
    h.power_on_hours = counter(log + 128);
    h.unsafe_shutdowns = counter(log + 144);
    h.media_errors = counter(log + 160);
    h.error_log_entries = counter(log + 176);
    return h;
}

IoStatus nvme_io_status(const NvmeReply& r) {
    // Must come before the status: when the ioctl fails, status keeps its 0 and would read as
    // success.
    if (r.os_error != 0) return r.os_error == EINTR ? IoStatus::NoAnswer : io_status_of(r.os_error);
    // A status of 0x281 splits into type 2 and code 0x81, an unrecovered read, and ends as
    // MediaError. The type has to be looked at first, since code 0x80 is an LBA out of range in
    // one type and a write fault in another.
    const uint16_t type = r.status >> 8 & 0x07;
    const uint8_t code = r.status & 0xFF;
    if (r.status == 0) return IoStatus::Ok;
    if (type == nvme::kTypeGeneric) {
        switch (code) {
        case nvme::kLbaOutOfRange: return IoStatus::PastEnd;
        case nvme::kDataTransferError: return IoStatus::MediaError;
        case nvme::kAbortRequested:
        case nvme::kAbortQueueDeleted: return IoStatus::NoAnswer;  // the kernel's recovery of a hung command
        default: return IoStatus::Failed;
        }
    }
    if (type == nvme::kTypeMedia) {
        switch (code) {
        case nvme::kWriteFault:
        case nvme::kUnrecoveredRead:
        case nvme::kGuardCheck:
        case nvme::kAppTagCheck:
        case nvme::kRefTagCheck:
        case nvme::kDeallocated: return IoStatus::MediaError;
        default: return IoStatus::Failed;
        }
    }
    if (type == nvme::kTypePath) return IoStatus::NoAnswer;  // host aborted, path lost
    return IoStatus::Failed;
}

// ---- the worker ------------------------------------------------------------------

// Owns the transport and a buffer of its own: an abandoned command may still
// move data long after its caller has gone on with the memory it gave.
struct NvmeDisk::Worker {
    std::shared_ptr<NvmeTransport> transport;
    std::mutex mu;
    std::condition_variable cv;
    // The life of a command, guarded by mu: has_job while it waits to be picked up, running while
    // the transport has it, done once reply is filled in.
    bool has_job = false, running = false, done = false, stop = false;
    NvmeCommand cmd;
    NvmeReply reply;
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    // Null when the allocation fails, which run() checks before each command.
    std::unique_ptr<uint8_t[], Free> buffer{static_cast<uint8_t*>(std::aligned_alloc(4096, kMaxBytes))};

    // Takes its shared_ptr by value: the detached thread keeps the worker, its buffer and the
    // transport alive after the NvmeDisk is gone.
    static void loop(std::shared_ptr<Worker> w) {
        std::unique_lock<std::mutex> lock(w->mu);
        for (;;) {
            w->cv.wait(lock, [&] { return w->has_job || w->stop; });
            // A command already queued is still sent before the thread obeys stop.
            if (w->stop && !w->has_job) return;
            w->has_job = false;
            w->running = true;
            const NvmeCommand c = w->cmd;
            // Unlocked during the send, which may block for long; otherwise a caller could not
            // wake at its deadline, nor the destructor set stop.
            lock.unlock();
            const NvmeReply r = w->transport->send(c);
            lock.lock();
            w->reply = r;
            w->running = false;
            w->done = true;
            w->cv.notify_all();
        }
    }
};

NvmeDisk::NvmeDisk(std::shared_ptr<NvmeTransport> transport, uint32_t nsid, uint32_t timeout_ms)
    : worker_(std::make_shared<Worker>()), nsid_(nsid), timeout_ms_(timeout_ms) {
    worker_->transport = std::move(transport);
    std::thread(Worker::loop, worker_).detach();  // holds the worker until it stops
}

// Only asks the thread to stop. Joining it would block here for as long as the device holds a
// command.
NvmeDisk::~NvmeDisk() {
    std::lock_guard<std::mutex> lock(worker_->mu);
    worker_->stop = true;
    worker_->cv.notify_all();
}

// True means that reply is filled in, with an error perhaps; false means that no answer came in
// time and reply is untouched.
bool NvmeDisk::run(const NvmeCommand& cmd, const uint8_t* out, uint8_t* in, NvmeReply& reply) {
    Worker& w = *worker_;
    if (!w.buffer || cmd.bytes > kMaxBytes) {
        reply = NvmeReply{};
        reply.os_error = EINVAL;
        return true;
    }
    // One deadline covers both waits: if an earlier command holds the worker for 4 of 10 seconds,
    // this one has 6 left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
    std::unique_lock<std::mutex> lock(w.mu);
    // A command abandoned before may still hold the device.
    if (!w.cv.wait_until(lock, deadline, [&] { return !w.running && !w.has_job; })) return false;
    w.cmd = cmd;
    w.cmd.data = cmd.bytes ? w.buffer.get() : nullptr;
    // Safe only after the wait above: the worker is idle, so no earlier command is still using the
    // buffer.
    if (out) std::memcpy(w.buffer.get(), out, cmd.bytes);
    // An abandoned command that finished late has left done set; uncleared, its reply would be
    // taken for this one's.
    w.done = false;
    w.has_job = true;
    w.cv.notify_all();
    if (!w.cv.wait_until(lock, deadline, [&] { return w.done; })) return false;  // abandoned
    w.done = false;
    reply = w.reply;
    // The caller's memory changes only on success; a failed read leaves it as it was.
    if (in && reply.os_error == 0 && reply.status == 0) std::memcpy(in, w.buffer.get(), cmd.bytes);
    return true;
}

bool NvmeDisk::identify(std::string& error) {
    uint8_t controller[4096], ns[4096];
    NvmeCommand c;
    c.admin = true;
    c.opcode = nvme::kIdentify;
    c.bytes = 4096;
    const auto ask = [&](uint8_t cns, uint32_t nsid, uint8_t* into, const char* what) {
        c.cdw10 = cns;
        c.nsid = nsid;
        NvmeReply r;
        if (!run(c, nullptr, into, r)) error = std::string("Identify ") + what + ": no answer";
        else if (r.os_error) error = std::string("Identify ") + what + ": " + std::strerror(r.os_error);
        else if (r.status) error = std::string("Identify ") + what + ": status " + std::to_string(r.status);
        else return true;
        return false;
    };
    if (!ask(nvme::kCnsController, 0, controller, "Controller") || !ask(nvme::kCnsNamespace, nsid_, ns, "Namespace"))
        return false;
    // Set only after both answers are in, so a failure leaves the former identity.
    identity_ = decode_identify(controller, ns);
    return true;
}

bool NvmeDisk::health(platform::BiosDiskHealth& out) {
    uint8_t log[512];
    NvmeCommand c;
    c.admin = true;
    c.opcode = nvme::kGetLogPage;
    c.nsid = 0xFFFFFFFF;  // the controller as a whole
    c.bytes = sizeof log;
    // 512 bytes are 128 dwords, sent as 127 in the upper half: cdw10 is 0x7F0002.
    c.cdw10 = nvme::kLogHealth | (sizeof log / 4 - 1) << 16;  // dwords, zero-based
    NvmeReply r;
    if (!run(c, nullptr, log, r) || r.os_error || r.status) return false;
    out = decode_health(log);
    return true;
}

IoStatus NvmeDisk::read(uint64_t lba, uint32_t count, uint8_t* dst) {
    return transfer(nvme::kRead, lba, count, nullptr, dst);
}

IoStatus NvmeDisk::write(uint64_t lba, uint32_t count, const uint8_t* src) {
    return transfer(nvme::kWrite, lba, count, src, nullptr);
}

IoStatus NvmeDisk::transfer(uint8_t opcode, uint64_t lba, uint32_t count, const uint8_t* out, uint8_t* in) {
    // Without this, count - 1 below would wrap to 0xFFFFFFFF.
    if (count == 0) return IoStatus::Ok;
    NvmeCommand c;
    c.opcode = opcode;
    c.nsid = nsid_;
    // Assumes a namespace formatted with 512-byte blocks, as lba and count go out unscaled. 128
    // sectors just fill the buffer; 129 make run() answer EINVAL.
    c.bytes = count * 512;
    c.cdw10 = static_cast<uint32_t>(lba);
    c.cdw11 = static_cast<uint32_t>(lba >> 32);
    c.cdw12 = count - 1;  // zero-based
    NvmeReply r;
    if (!run(c, out, in, r)) return IoStatus::NoAnswer;
    return nvme_io_status(r);
}

std::unique_ptr<NvmeDisk> open_nvme(int fd, std::string& error) {
    // A duplicate, because the transport closes its descriptor and may outlive the caller's in the
    // worker thread.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return nullptr;
    auto transport = std::make_shared<NvmeIoctl>(own);
    const uint32_t nsid = transport->namespace_id();
    // Null with error untouched tells the caller that this is simply another kind of disk.
    if (nsid == 0) return nullptr;  // not an NVMe namespace
    auto disk = std::make_unique<NvmeDisk>(transport, nsid);
    if (!disk->identify(error)) return nullptr;
    return disk;
}

bool bios_health_of(const BlockDisk& disk, platform::BiosDiskHealth& out) {
    return disk.nvme() && disk.nvme()->health(out);
}

}  // namespace kavro::host
