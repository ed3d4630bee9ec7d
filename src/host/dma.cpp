#include "host/dma.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kavro::host {

namespace {

constexpr uint64_t k4G = uint64_t{1} << 32;
constexpr uint32_t kRegionBytes = 0x8000;
constexpr size_t kHugeBytes = 2 * 1024 * 1024;
constexpr size_t kLockedBytes = 8 * 1024 * 1024;

}  // namespace

bool place_dma(uint8_t* base, size_t bytes, const PhysOf& phys_of, DmaLayout& out,
               std::string& error) {
    const size_t pages = bytes / kPageBytes;
    std::vector<uint64_t> phys(pages);
    for (size_t i = 0; i < pages; ++i) {
        if (!phys_of(base + i * kPageBytes, phys[i]) || phys[i] == 0) {
            error = "the physical addresses of kavro's memory cannot be read (/proc/self/pagemap; "
                    "kavro --direct must run as root)";
            return false;
        }
    }
    const size_t seg_pages = kSegmentBytes / kPageBytes;
    size_t found = 0;
    size_t i = 0;
    DmaLayout l;
    while (found < 4 && i + seg_pages <= pages) {
        bool ok = phys[i] + kSegmentBytes <= k4G && phys[i] % kSegmentBytes <= kSegmentBytes - kRegionBytes;
        size_t j = 1;
        for (; ok && j < seg_pages; ++j) ok = phys[i + j] == phys[i] + j * kPageBytes;
        // A BIOS disk address packet names a segment by the 16 bits of its
        // real-mode segment value: two segments alike there would be one.
        for (size_t k = 0; ok && k < found; ++k)
            ok = real_mode_segment(l.segments[k].phys) != real_mode_segment(static_cast<uint32_t>(phys[i]));
        if (!ok) {
            ++i;
            continue;
        }
        l.segments[found++] = platform::DmaArea{base + i * kPageBytes, static_cast<uint32_t>(phys[i]),
                                                kSegmentBytes};
        i += seg_pages;
    }
    // The descriptor table takes any page left below 4 GiB outside the segments.
    bool prd = false;
    for (size_t p = 0; found == 4 && p < pages && !prd; ++p) {
        if (phys[p] + kPrdBytes > k4G) continue;
        const uint8_t* at = base + p * kPageBytes;
        bool inside = false;
        for (const platform::DmaArea& s : l.segments)
            inside = inside || (at >= s.host && at < s.host + s.bytes);
        if (inside) continue;
        l.prd = platform::DmaArea{base + p * kPageBytes, static_cast<uint32_t>(phys[p]), kPrdBytes};
        prd = true;
    }
    for (size_t p = 0; found == 4 && prd && p < pages; ++p) {
        uint8_t* at = base + p * kPageBytes;
        bool used = at == l.prd.host || phys[p] + kPageBytes > k4G;
        for (const platform::DmaArea& s : l.segments) used = used || (at >= s.host && at < s.host + s.bytes);
        if (!used) l.spare.push_back(platform::DmaArea{at, static_cast<uint32_t>(phys[p]), kPageBytes});
    }
    if (found < 4 || !prd) {
        error = "no physically contiguous memory below 4 GiB for the bus masters "
                "(echo 4 > /proc/sys/vm/nr_hugepages gives kavro a huge page)";
        return false;
    }
    out = l;
    return true;
}

bool pagemap_phys(const uint8_t* page, uint64_t& phys) {
    // Opened once and kept for the life of the process; a failed open is not retried.
    static int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    uint64_t entry = 0;
    // The file holds one 8-byte entry per virtual page: address 0x7000 is page 7, at offset 56.
    const off_t at = static_cast<off_t>(reinterpret_cast<uintptr_t>(page) / kPageBytes * 8);
    if (::pread(fd, &entry, sizeof entry, at) != static_cast<ssize_t>(sizeof entry)) return false;
    if (!(entry >> 63)) return false;  // not present
    const uint64_t pfn = entry & ((uint64_t{1} << 55) - 1);
    phys = pfn * kPageBytes;
    // The kernel shows frame number 0 to a process without the privilege to see it.
    return pfn != 0;
}

std::unique_ptr<DmaArena> DmaArena::open(const PhysOf& phys_of, std::string& error) {
    std::unique_ptr<DmaArena> a(new DmaArena);
    std::string why;
    const int kinds[2] = {MAP_HUGETLB, 0};
    const size_t sizes[2] = {kHugeBytes, kLockedBytes};
    for (int k = 0; k < 2; ++k) {
        // Shared: the guard process, forked later, holds the same frames, so
        // that after a SIGKILL a controller still running (an AHCI port's
        // command in flight, its received FIS) writes into memory nobody else
        // has been given, until the guard has handed the controller back to
        // its driver, which resets it. And no copy-on-write across the fork:
        // kavro keeps the frames the bus masters were given.
        void* p = ::mmap(nullptr, sizes[k], PROT_READ | PROT_WRITE,
                         MAP_SHARED | MAP_ANONYMOUS | MAP_LOCKED | MAP_POPULATE | kinds[k], -1, 0);
        if (p == MAP_FAILED) {
            if (why.empty()) why = std::strerror(errno);
            continue;
        }
        // Locked and touched, so that every page has its frame for the run.
        if (::mlock(p, sizes[k]) != 0) {
            why = std::string("memory cannot be locked: ") + std::strerror(errno);
            ::munmap(p, sizes[k]);
            continue;
        }
        std::memset(p, 0, sizes[k]);
        a->base_ = static_cast<uint8_t*>(p);
        a->bytes_ = sizes[k];
        a->huge_ = kinds[k] != 0;
        if (place_dma(a->base_, a->bytes_, phys_of, a->layout_, why)) return a;
        ::munmap(p, sizes[k]);
        a->base_ = nullptr;
    }
    error = why;
    return nullptr;
}

DmaArena::~DmaArena() {
    if (base_) ::munmap(base_, bytes_);
}

}  // namespace kavro::host
