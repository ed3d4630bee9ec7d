#include "host/sectors.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kavro::host {

namespace {

constexpr size_t kAlign = 4096;
constexpr uint32_t kScratchBytes = 64 * 1024;

uint8_t* aligned(size_t bytes) { return static_cast<uint8_t*>(std::aligned_alloc(kAlign, bytes)); }

}  // namespace

std::string sector_size_problem(const std::string& path, uint32_t logical) {
    if (logical >= kSector && logical <= 64 * 1024 && (logical & (logical - 1)) == 0) return "";
    return path + " has " + std::to_string(logical) +
           "-byte logical sectors; kavro takes 512 to 65536 bytes, a power of two";
}

Emulated512::Emulated512(uint32_t native_bytes)
    : per_(native_bytes / kSector), bytes_(native_bytes), chunk_(std::max(1u, kScratchBytes / native_bytes)) {
    scratch_ = aligned(size_t{chunk_} * bytes_);
    head_ = aligned(bytes_);
    tail_ = aligned(bytes_);
}

Emulated512::~Emulated512() {
    std::free(scratch_);
    std::free(head_);
    std::free(tail_);
}

IoStatus Emulated512::read(NativeSectors& disk, uint64_t lba, uint32_t count, uint8_t* dst) {
    if (count == 0) return IoStatus::Ok;
    const uint64_t first = lba / per_, end = (lba + count + per_ - 1) / per_;
    if (lba % per_ == 0 && count % per_ == 0 && reinterpret_cast<uintptr_t>(dst) % kAlign == 0)
        return disk.read_native(first, static_cast<uint32_t>(end - first), dst);
    const uint64_t from = lba * kSector, to = (lba + count) * kSector;  // bytes wanted
    for (uint64_t n = first; n < end; n += chunk_) {
        const uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(chunk_, end - n));
        const IoStatus s = disk.read_native(n, k, scratch_);
        if (s != IoStatus::Ok) return s;
        const uint64_t at = n * bytes_;
        const uint64_t lo = std::max(at, from), hi = std::min(at + uint64_t{k} * bytes_, to);
        std::memcpy(dst + (lo - from), scratch_ + (lo - at), static_cast<size_t>(hi - lo));
    }
    return IoStatus::Ok;
}

IoStatus Emulated512::write(NativeSectors& disk, uint64_t lba, uint32_t count, const uint8_t* src) {
    if (count == 0) return IoStatus::Ok;
    const uint64_t first = lba / per_, end = (lba + count + per_ - 1) / per_;
    const bool head_part = lba % per_ != 0;
    const bool tail_part = (lba + count) % per_ != 0;
    if (!head_part && !tail_part && reinterpret_cast<uintptr_t>(src) % kAlign == 0)
        return disk.write_native(first, static_cast<uint32_t>(end - first), src);
    // The sectors around the request are read before anything is written.
    if (head_part) {
        const IoStatus s = disk.read_native(first, 1, head_);
        if (s != IoStatus::Ok) return s;
    }
    if (tail_part && (end - 1 != first || !head_part)) {
        const IoStatus s = disk.read_native(end - 1, 1, tail_);
        if (s != IoStatus::Ok) return s;
    } else if (tail_part) {
        std::memcpy(tail_, head_, bytes_);
    }
    const uint64_t from = lba * kSector, to = (lba + count) * kSector;
    for (uint64_t n = first; n < end; n += chunk_) {
        const uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(chunk_, end - n));
        const uint64_t at = n * bytes_;
        if (n == first && head_part) std::memcpy(scratch_, head_, bytes_);
        if (n + k == end && tail_part) std::memcpy(scratch_ + size_t{k - 1} * bytes_, tail_, bytes_);
        const uint64_t lo = std::max(at, from), hi = std::min(at + uint64_t{k} * bytes_, to);
        std::memcpy(scratch_ + (lo - at), src + (lo - from), static_cast<size_t>(hi - lo));
        const IoStatus s = disk.write_native(n, k, scratch_);
        if (s != IoStatus::Ok) return s;
    }
    return IoStatus::Ok;
}

}  // namespace kavro::host
