// Memory the bus masters of a real PC can reach: locked, physically
// contiguous where it has to be, below 4 GiB, with its physical addresses
// read from /proc/self/pagemap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/machine.h"

namespace kavro::host {

constexpr size_t kPageBytes = 4096;
constexpr uint32_t kSegmentBytes = 0x10000;
constexpr uint32_t kPrdBytes = 0x1000;

// The physical address of the page at `page` (page-aligned); false when the
// kernel does not say (no page, or no right to know).
using PhysOf = std::function<bool(const uint8_t* page, uint64_t& phys)>;

// The segment value a real-mode program gives for memory at `phys`: the
// only name a BIOS disk address packet has for a buffer.
constexpr uint16_t real_mode_segment(uint32_t phys) { return static_cast<uint16_t>(phys >> 4); }

// Where the four segments and the descriptor area lie in a block of locked
// memory. Each segment is physically contiguous, below 4 GiB, its 32 KB
// data region does not cross a 64 KB physical boundary, and no two have the
// same real-mode segment value.
struct DmaLayout {
    platform::DmaArea segments[4];
    platform::DmaArea prd;
    // The other pages below 4 GiB, one a page: the AHCI ports' structures.
    std::vector<platform::DmaArea> spare;
};

// Places the areas inside [base, base + bytes) (page-aligned) from the pages'
// physical addresses. False and `error` when they do not fit.
bool place_dma(uint8_t* base, size_t bytes, const PhysOf& phys_of, DmaLayout& out,
               std::string& error);

// Reads /proc/self/pagemap.
bool pagemap_phys(const uint8_t* page, uint64_t& phys);

class DmaArena {
public:
    // A huge page (hugetlbfs) first, then enough locked ordinary pages.
    // Null and `error` (one line) when neither gives what the bus masters need.
    static std::unique_ptr<DmaArena> open(const PhysOf& phys_of, std::string& error);
    ~DmaArena();
    DmaArena(const DmaArena&) = delete;
    DmaArena& operator=(const DmaArena&) = delete;

    const DmaLayout& layout() const { return layout_; }
    bool huge() const { return huge_; }

private:
    DmaArena() = default;
    uint8_t* base_ = nullptr;
    size_t bytes_ = 0;
    bool huge_ = false;
    DmaLayout layout_;
};

}  // namespace kavro::host
