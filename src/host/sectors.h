// Sector transfers: their outcome, a disk's own sectors, and 512-byte
// sectors over a disk whose own (logical) sectors are larger, 4096 bytes:
// what the program sees of such a disk, whichever way the disk is reached.
#pragma once

#include <cstdint>
#include <string>

namespace kavro::host {

// Outcome of a sector transfer, as a BIOS disk call reports it.
enum class IoStatus : uint8_t {
    Ok,
    MediaError,  // EIO, ENODATA: the sectors did not read (or write)
    PastEnd,     // beyond the last sector
    NoAnswer,    // the device stopped answering
    Failed,      // anything else
};
IoStatus io_status_of(int err);

constexpr uint32_t kSector = 512;

// Why the disk `path` of `logical`-byte sectors cannot be served in
// 512-byte ones, or "" when it can (512 bytes to 64 KiB, a power of two).
std::string sector_size_problem(const std::string& path, uint32_t logical);

// The disk's own sectors, moved whole (the size Emulated512 was made for).
// `buf` is aligned to 4096 bytes.
class NativeSectors {
public:
    virtual ~NativeSectors() = default;
    virtual IoStatus read_native(uint64_t first, uint32_t count, uint8_t* buf) = 0;
    virtual IoStatus write_native(uint64_t first, uint32_t count, const uint8_t* buf) = 0;
};

// A read takes the native sectors that hold the request, so a failing one
// fails each 512-byte sector in it. A write that covers a native sector in
// part reads it first and writes it back merged; when that read fails the
// write fails and nothing of it is written.
class Emulated512 {
public:
    explicit Emulated512(uint32_t native_bytes);
    ~Emulated512();
    Emulated512(const Emulated512&) = delete;
    Emulated512& operator=(const Emulated512&) = delete;
    bool ready() const { return scratch_ && head_ && tail_; }  // the buffers were had

    IoStatus read(NativeSectors& disk, uint64_t lba, uint32_t count, uint8_t* dst);
    IoStatus write(NativeSectors& disk, uint64_t lba, uint32_t count, const uint8_t* src);

private:
    uint32_t per_;     // 512-byte sectors in a native one
    uint32_t bytes_;   // of a native sector
    uint32_t chunk_;   // native sectors the scratch holds
    uint8_t* scratch_ = nullptr;
    uint8_t* head_ = nullptr;  // the first native sector of a write, when partly covered
    uint8_t* tail_ = nullptr;  // its last, when partly covered
};

}  // namespace kavro::host
