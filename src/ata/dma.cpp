// Block transfers between two ATA drives: by bus-master DMA both ways, or a
// PIO read followed by a DMA write. The ATA side of the BIOS-disk transfers
// is the same DMA command, so it lives here too.
#include "ata/ata.h"
#include "ata/internal.h"

namespace kavro {

namespace {

constexpr uint16_t kRegionBytes = 0x8000;
constexpr uint16_t kPrdEnd = 0x8000;

void put_prd(uint8_t* table, int entry, uint32_t phys, uint16_t bytes, uint16_t flags) {
    uint8_t* e = table + entry * 8;
    for (int i = 0; i < 4; ++i) e[i] = static_cast<uint8_t>(phys >> (8 * i));
    e[4] = static_cast<uint8_t>(bytes);
    e[5] = static_cast<uint8_t>(bytes >> 8);
    e[6] = static_cast<uint8_t>(flags);
    e[7] = static_cast<uint8_t>(flags >> 8);
}

uint8_t status_of(uint16_t base) { return inportb(static_cast<uint16_t>(base + 7)); }

// Waits for BSY clear; false on time-out.
bool wait_not_busy(uint32_t wait, uint16_t base) {
    start_wait();
    while (status_of(base) & kBSY)
        if (wait_expired(wait)) return false;
    return true;
}

// BSY clear, then DF, then DRDY, each on a fresh status read.
Side wait_device_ready(uint32_t wait, uint16_t base, DeviceFault df) {
    start_wait();
    for (;;) {
        if (!(status_of(base) & kBSY)) {
            if (status_of(base) & kDF) return df == DeviceFault::is_fault ? Side::fault : Side::timed_out;
            if (status_of(base) & kDRDY) return Side::done;
        }
        if (wait_expired(wait)) return Side::timed_out;
    }
}

// Neither BSY nor DRQ; ERR once the drive is no longer busy is a fault.
Side wait_drive_done(uint32_t wait, uint16_t base) {
    start_wait();
    for (;;) {
        const uint8_t st = status_of(base);
        if (!(st & kBSY)) {
            if (st & kERR) return Side::fault;
            if (!(st & kDRQ)) return Side::done;
        }
        if (wait_expired(wait)) return Side::timed_out;
    }
}

// Waits until the bus-master status has `bit` clear; false on time-out.
bool wait_bm_clear(uint32_t wait, uint16_t bm, uint8_t bit) {
    start_wait();
    while (inportb(static_cast<uint16_t>(bm + 2)) & bit)
        if (wait_expired(wait)) return false;
    return true;
}

// Device select, readiness, address, count and command byte.
Side start_command(uint32_t wait, uint64_t sector, uint16_t base, uint8_t device, bool ext,
                   uint16_t sectors, uint8_t command, DeviceFault df) {
    if (!wait_not_busy(wait, base)) return Side::timed_out;
    outportb(static_cast<uint16_t>(base + 6),
             ext ? device : static_cast<uint8_t>(device | static_cast<uint8_t>(sector >> 24)));
    const Side ready = wait_device_ready(wait, base, df);
    if (ready != Side::done) return ready;
    const uint8_t lo = static_cast<uint8_t>(sector);
    const uint8_t mid = static_cast<uint8_t>(sector >> 8);
    const uint8_t hi = static_cast<uint8_t>(sector >> 16);
    if (ext) {
        outportb(static_cast<uint16_t>(base + 2), static_cast<uint8_t>(sectors >> 8));
        outportb(static_cast<uint16_t>(base + 3), static_cast<uint8_t>(sector >> 24));
        outportb(static_cast<uint16_t>(base + 4), static_cast<uint8_t>(sector >> 32));
        outportb(static_cast<uint16_t>(base + 5), static_cast<uint8_t>(sector >> 40));
        outportb(static_cast<uint16_t>(base + 2), static_cast<uint8_t>(sectors));
    }
    outportb(static_cast<uint16_t>(base + 3), lo);
    outportb(static_cast<uint16_t>(base + 4), mid);
    outportb(static_cast<uint16_t>(base + 5), hi);
    if (!ext) outportb(static_cast<uint16_t>(base + 2), static_cast<uint8_t>(sectors));
    outportb(static_cast<uint16_t>(base + 7), command);
    return Side::done;
}

Side dma_body(uint32_t wait, uint64_t sector, uint16_t bm, uint16_t base, uint8_t device, bool ext,
              bool to_memory, uint16_t sectors, uint8_t sata, DeviceFault df) {
    outportl(static_cast<uint16_t>(bm + 4), prd_area().phys);
    outportb(static_cast<uint16_t>(bm + 2), 0x06);
    outportb(bm, 0x00);
    outportb(bm, to_memory ? 0x08 : 0x00);

    const uint8_t command = to_memory ? (ext ? 0x25 : 0xC8) : (ext ? 0x35 : 0xCA);
    Side s = start_command(wait, sector, base, device, ext, sectors, command, df);
    if (s != Side::done) return s;
    if (!wait_bm_clear(wait, bm, kBmInterrupt)) return Side::timed_out;
    if (status_of(base) & kERR) return Side::fault;
    outportb(bm, to_memory ? 0x09 : 0x01);
    if (to_memory && sata) {
        s = wait_drive_done(wait, base);
        if (s != Side::done) return s;
    }
    if (!wait_bm_clear(wait, bm, kBmActive)) return Side::timed_out;
    s = wait_drive_done(wait, base);
    if (s != Side::done) return s;
    outportb(bm, 0x00);
    // A write the drive refused leaves nothing to flush: what it took of a
    // block that failed is written again sector by sector.
    if (!to_memory) dest_unflushed = 1;
    return Side::done;
}

// The source by PIO into the four regions, sector by sector.
Side pio_read(uint32_t wait, uint64_t sector, uint16_t base, uint8_t device, bool ext) {
    Side s = start_command(wait, sector, base, device, ext, 256, ext ? 0x24 : 0x20,
                           DeviceFault::is_fault);
    if (s != Side::done) return s;
    for (int r = 0; r < 4; ++r) {
        uint8_t* region = dma_region(r).host;
        for (uint32_t offset = 0; offset < kRegionBytes; offset += 512) {
            if (!wait_not_busy(wait, base)) return Side::timed_out;
            if (status_of(base) & kERR) return Side::fault;
            start_wait();
            while (!(status_of(base) & kDRQ))
                if (wait_expired(wait)) return Side::timed_out;
            uint16_t* dst = reinterpret_cast<uint16_t*>(region + offset);
            insw(base, dst, 256);
        }
    }
    return Side::done;
}

void block_copy(bool ext, bool pio, uint32_t wait, uint64_t src_sector, uint64_t dst_sector,
                uint16_t src_bm, uint16_t src_base, uint8_t src_device, uint16_t dst_bm,
                uint16_t dst_base, uint8_t dst_device, uint8_t sata) {
    build_prd_block();
    error = 1;
    if (pio) {
        const Side s = pio_read(wait, src_sector, src_base, src_device, ext);
        if (s == Side::timed_out) SoftReset(src_base);
        if (s != Side::done) return;
    } else if (dma_side(wait, src_sector, src_bm, src_base, src_device, ext, true, 256, sata,
                        DeviceFault::is_fault) != Side::done) {
        return;
    }
    if (dma_side(wait, dst_sector, dst_bm, dst_base, dst_device, ext, false, 256, 0,
                 DeviceFault::is_fault) != Side::done)
        return;
    error = 0;
}

}  // namespace

void build_prd_block() {
    uint8_t* table = prd_area().host;
    static constexpr uint16_t flags[4] = {0x0008, 0x0010, 0x0018, kPrdEnd};
    for (int i = 0; i < 4; ++i) put_prd(table, i, dma_region(i).phys, kRegionBytes, flags[i]);
}

void build_prd_small(uint16_t sectors) {
    uint8_t* table = prd_area().host;
    if (sectors == 1) {
        put_prd(table, 0, dma_region(0).phys, 0x0200, kPrdEnd);
        return;
    }
    put_prd(table, 0, dma_region(0).phys, kRegionBytes, 0x0008);
    put_prd(table, 1, dma_region(1).phys, static_cast<uint16_t>((sectors - 64) * 512), kPrdEnd);
}

Side dma_side(uint32_t wait, uint64_t sector, uint16_t bm, uint16_t base, uint8_t device,
              bool ext, bool to_memory, uint16_t sectors, uint8_t sata, DeviceFault df) {
    const Side s = dma_body(wait, sector, bm, base, device, ext, to_memory, sectors, sata, df);
    if (s == Side::timed_out) SoftReset(base);
    if (s != Side::done) outportb(bm, 0x00);
    return s;
}

void CopySectorDMA(uint32_t wait, uint64_t src_sector, uint64_t dst_sector, uint16_t src_bm,
                   uint16_t src_base, uint8_t src_device, uint16_t dst_bm, uint16_t dst_base,
                   uint8_t dst_device, uint8_t sata) {
    block_copy(false, false, wait, src_sector, dst_sector, src_bm, src_base, src_device, dst_bm,
               dst_base, dst_device, sata);
}

void CopySectorDMA48(uint32_t wait, uint64_t src_sector, uint64_t dst_sector, uint16_t src_bm,
                     uint16_t src_base, uint8_t src_device, uint16_t dst_bm, uint16_t dst_base,
                     uint8_t dst_device, uint8_t sata) {
    block_copy(true, false, wait, src_sector, dst_sector, src_bm, src_base, src_device, dst_bm,
               dst_base, dst_device, sata);
}

void CopySectorPIO(uint32_t wait, uint64_t src_sector, uint64_t dst_sector, uint16_t src_base,
                   uint8_t src_device, uint16_t dst_bm, uint16_t dst_base, uint8_t dst_device) {
    block_copy(false, true, wait, src_sector, dst_sector, 0, src_base, src_device, dst_bm,
               dst_base, dst_device, 0);
}

void CopySectorPIO48(uint32_t wait, uint64_t src_sector, uint64_t dst_sector, uint16_t src_base,
                     uint8_t src_device, uint16_t dst_bm, uint16_t dst_base, uint8_t dst_device) {
    block_copy(true, true, wait, src_sector, dst_sector, 0, src_base, src_device, dst_bm,
               dst_base, dst_device, 0);
}

}  // namespace kavro
