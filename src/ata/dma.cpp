// Block transfers between two ATA drives: by bus-master DMA both ways, or a
// PIO read followed by a DMA write. The ATA side of the BIOS-disk transfers
// is the same DMA command, so it lives here too.
#include "ata/ata.h"
#include "ata/internal.h"

namespace kavro {

namespace {

constexpr uint16_t kRegionBytes = 0x8000;
// Top bit of an entry's flags word: the controller stops after the entry that carries it. It
// equals kRegionBytes in value alone.
constexpr uint16_t kPrdEnd = 0x8000;

// An entry is 8 bytes, little-endian: physical address, byte count, flags. Entry 1 thus starts at
// table + 8.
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
            // `df` decides the clean-up as well: dma_side resets the channel for timed_out but not
            // for fault.
            if (status_of(base) & kDF) return df == DeviceFault::is_fault ? Side::fault : Side::timed_out;
            if (status_of(base) & kDRDY) return Side::done;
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
    issue_command(base, command);
    return Side::done;
}

// Bus-master set-up over the table at `prd`, device select, registers,
// command and the bus master started: the transfer is then in flight.
Side dma_start(uint32_t wait, uint64_t sector, uint16_t bm, uint16_t base, uint8_t device, bool ext,
               bool to_memory, uint16_t sectors, DeviceFault df, uint32_t prd) {
    outportl(static_cast<uint16_t>(bm + 4), prd);
    outportb(static_cast<uint16_t>(bm + 2), 0x06);
    outportb(bm, 0x00);
    outportb(bm, to_memory ? 0x08 : 0x00);

    const uint8_t command = to_memory ? (ext ? 0x25 : 0xC8) : (ext ? 0x35 : 0xCA);
    const Side s = start_command(wait, sector, base, device, ext, sectors, command, df);
    if (s != Side::done) return s;
    if (!wait_bm_clear(wait, bm, kBmInterrupt)) return Side::timed_out;
    if (status_of(base) & kERR) return Side::fault;
    outportb(bm, to_memory ? 0x09 : 0x01);
    return Side::done;
}

// A started transfer up to its end, one look at a time, so that two on
// different channels can be watched together. Each stage has its own
// time-out from the moment it is entered, as the waits of one transfer.
// Per stage: neither BSY nor DRQ, ERR once the drive is no longer busy a
// fault.
struct InFlight {
    uint16_t bm = 0, base = 0;
    bool to_memory = false;
    uint8_t sata = 0;
    uint32_t wait = 0;
    uint8_t stage = 0;  // 0 drive done first (SATA read), 1 bus master idle, 2 drive done, 3 ended
    uint32_t since = 0;
    Side result = Side::done;

    void enter(uint8_t s) {
        stage = s;
        since = GetTime();
    }
    void end(Side s) {
        result = s;
        stage = 3;
    }
    bool expired() {
        ResultTime(GetTime(), since);
        return btime > wait;
    }
    void drive_done(uint8_t next) {
        const uint8_t st = status_of(base);
        if (!(st & kBSY)) {
            if (st & kERR) return end(Side::fault);
            if (!(st & kDRQ)) return next == 3 ? finish() : enter(next);
        }
        if (expired()) end(Side::timed_out);
    }
    void finish() {
        outportb(bm, 0x00);
        // A write the drive refused leaves nothing to flush: what it took of a
        // block that failed is written again sector by sector.
        if (!to_memory) dest_unflushed = 1;
        end(Side::done);
    }
    // True once the transfer has ended (`result` says how).
    bool look() {
        switch (stage) {
        case 0: drive_done(1); break;
        case 1:
            if (!(inportb(static_cast<uint16_t>(bm + 2)) & kBmActive))
                enter(2);
            else if (expired())
                end(Side::timed_out);
            break;
        case 2: drive_done(3); break;
        default: break;
        }
        return stage == 3;
    }
};

InFlight started(uint32_t wait, uint16_t bm, uint16_t base, bool to_memory, uint8_t sata) {
    InFlight f;
    f.bm = bm;
    f.base = base;
    f.to_memory = to_memory;
    f.sata = sata;
    f.wait = wait;
    f.enter(to_memory && sata ? 0 : 1);
    return f;
}

// A failed side: its channel reset after a time-out, its bus master stopped.
Side side_end(Side s, uint16_t bm, uint16_t base) {
    if (s == Side::timed_out) SoftReset(base);
    if (s != Side::done) outportb(bm, 0x00);
    return s;
}

Side dma_body(uint32_t wait, uint64_t sector, uint16_t bm, uint16_t base, uint8_t device, bool ext,
              bool to_memory, uint16_t sectors, uint8_t sata, DeviceFault df, uint32_t prd) {
    const Side s = dma_start(wait, sector, bm, base, device, ext, to_memory, sectors, df, prd);
    if (s != Side::done) return s;
    InFlight f = started(wait, bm, base, to_memory, sata);
    while (!f.look()) {
    }
    return f.result;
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
            settle_status(base);
        }
    }
    return Side::done;
}

// The second block buffer: the upper halves of the four regions, with its
// own table beside the first, so that one block can be written while the
// next is read.
constexpr uint32_t kSecondPrd = 0x800;

bool second_set_fits() {
    if (prd_area().bytes < 2 * kSecondPrd) return false;
    for (int i = 0; i < 4; ++i)
        if (dma_region(i).bytes < 2u * kRegionBytes) return false;
    return true;
}

// Set 1's table; an upper half that crosses a 64 KB physical boundary (the
// bus master's limit for one entry) takes two entries.
uint32_t build_prd_second() {
    uint8_t* table = prd_area().host + kSecondPrd;
    int entry = 0;
    for (int i = 0; i < 4; ++i) {
        const uint32_t phys = dma_region(i).phys + kRegionBytes;
        const uint32_t to_boundary = 0x10000 - (phys & 0xFFFF);
        const bool last = i == 3;
        if (to_boundary < kRegionBytes) {
            put_prd(table, entry++, phys, static_cast<uint16_t>(to_boundary), 0);
            put_prd(table, entry++, phys + to_boundary, static_cast<uint16_t>(kRegionBytes - to_boundary),
                    last ? kPrdEnd : 0);
        } else {
            put_prd(table, entry++, phys, kRegionBytes, last ? kPrdEnd : 0);
        }
    }
    return prd_area().phys + kSecondPrd;
}

// The block read ahead while the one before it was written, and how its
// read ended. Only the block copy that asks for exactly this block with the
// same drive takes it; anything else forgets it.
struct ReadAhead {
    bool held = false;
    uint64_t sector = 0;
    bool ext = false;
    uint16_t bm = 0, base = 0;
    uint8_t device = 0, sata = 0;
    uint8_t set = 0;
    Side result = Side::done;
};
ReadAhead ahead;

// Builds the table of a set; its physical address.
uint32_t prd_of_set(uint8_t set) {
    if (set == 0) {
        build_prd_block();
        return prd_area().phys;
    }
    return build_prd_second();
}

void block_copy(bool ext, bool pio, uint32_t wait, uint64_t src_sector, uint64_t dst_sector,
                uint16_t src_bm, uint16_t src_base, uint8_t src_device, uint16_t dst_bm,
                uint16_t dst_base, uint8_t dst_device, uint8_t sata) {
    const uint64_t next = next_block;
    next_block = kNoNextBlock;
    const ReadAhead took = ahead;
    ahead.held = false;
    error = 1;
    const bool mine = !pio && took.held && took.sector == src_sector && took.ext == ext &&
                      took.bm == src_bm && took.base == src_base && took.device == src_device &&
                      took.sata == sata;
    uint8_t set = 0;  // where the block being copied lies
    if (mine) {
        // Its read already ran: a failure is this block's failure, as if read now.
        if (took.result != Side::done) return;
        set = took.set;
    } else {
        build_prd_block();
        if (pio) {
            const Side s = pio_read(wait, src_sector, src_base, src_device, ext);
            if (s == Side::timed_out) SoftReset(src_base);
            if (s != Side::done) return;
        } else if (dma_side(wait, src_sector, src_bm, src_base, src_device, ext, true, 256, sata,
                            DeviceFault::is_fault) != Side::done) {
            return;
        }
    }
    const bool overlap = !pio && overlap_copy != 0 && next != kNoNextBlock && src_bm != dst_bm &&
                         src_base != dst_base && second_set_fits();
    const uint32_t write_prd = mine ? prd_of_set(set) : prd_area().phys;
    if (!overlap) {
        const Side w = dma_body(wait, dst_sector, dst_bm, dst_base, dst_device, ext, false, 256, 0,
                                DeviceFault::is_fault, write_prd);
        if (side_end(w, dst_bm, dst_base) == Side::done) error = 0;
        return;
    }
    const uint8_t other = set ^ 1;
    const uint32_t read_prd = prd_of_set(other);
    Side w = dma_start(wait, dst_sector, dst_bm, dst_base, dst_device, ext, false, 256,
                       DeviceFault::is_fault, write_prd);
    InFlight wf = started(wait, dst_bm, dst_base, false, 0);
    if (w != Side::done) wf.end(w);
    // The next block's read starts only behind a write under way, and not
    // once the operator has stopped the copy: the walk will not come to it.
    InFlight rf;
    rf.stage = 3;
    bool reading = false;
    if (w == Side::done && exit_bit == 0) {
        const Side r = dma_start(wait, next, src_bm, src_base, src_device, ext, true, 256,
                                 DeviceFault::is_fault, read_prd);
        rf = started(wait, src_bm, src_base, true, sata);
        if (r != Side::done) rf.end(r);
        reading = true;
    }
    bool write_ended = wf.stage == 3, read_ended = rf.stage == 3;
    while (!write_ended || !read_ended) {
        if (!write_ended) write_ended = wf.look();
        if (!read_ended) read_ended = rf.look();
    }
    const Side written = side_end(wf.result, dst_bm, dst_base);
    if (reading) {
        const Side r = side_end(rf.result, src_bm, src_base);
        // A block whose write failed is written again sector by sector
        // through the first set's regions: a block read ahead into them is
        // dropped. A failed read holds nothing to lose, and is kept, so that
        // the disk is not asked for it twice.
        if (written == Side::done || other == 1 || r != Side::done)
            ahead = ReadAhead{true, next, ext, src_bm, src_base, src_device, sata, other, r};
    }
    if (written != Side::done) return;
    error = 0;
}

}  // namespace

void build_prd_block() {
    uint8_t* table = prd_area().host;
    static constexpr uint16_t flags[4] = {0x0008, 0x0010, 0x0018, kPrdEnd};
    // Each entry has its own physical address, so the regions need not adjoin. The last entry
    // alone carries kPrdEnd.
    for (int i = 0; i < 4; ++i) put_prd(table, i, dma_region(i).phys, kRegionBytes, flags[i]);
}

void build_prd_small(uint16_t sectors) {
    uint8_t* table = prd_area().host;
    if (sectors == 1) {
        put_prd(table, 0, dma_region(0).phys, 0x0200, kPrdEnd);
        return;
    }
    put_prd(table, 0, dma_region(0).phys, kRegionBytes, 0x0008);
    // For 127 sectors this is 63 * 512 = 7E00h bytes. `sectors` must be above 64 here: 64 would
    // give 0, which a PRD entry takes as 64 KB.
    put_prd(table, 1, dma_region(1).phys, static_cast<uint16_t>((sectors - 64) * 512), kPrdEnd);
}

Side dma_side(uint32_t wait, uint64_t sector, uint16_t bm, uint16_t base, uint8_t device,
              bool ext, bool to_memory, uint16_t sectors, uint8_t sata, DeviceFault df) {
    return side_end(dma_body(wait, sector, bm, base, device, ext, to_memory, sectors, sata, df,
                             prd_area().phys),
                    bm, base);
}

uint64_t next_block = kNoNextBlock;
uint8_t overlap_copy = 1;

void drop_next_block() {
    next_block = kNoNextBlock;
    ahead.held = false;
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
    // A PIO read uses neither the source's bus-master port nor `sata`, so both are passed as 0.
    block_copy(false, true, wait, src_sector, dst_sector, 0, src_base, src_device, dst_bm,
               dst_base, dst_device, 0);
}

void CopySectorPIO48(uint32_t wait, uint64_t src_sector, uint64_t dst_sector, uint16_t src_base,
                     uint8_t src_device, uint16_t dst_bm, uint16_t dst_base, uint8_t dst_device) {
    block_copy(true, true, wait, src_sector, dst_sector, 0, src_base, src_device, dst_bm,
               dst_base, dst_device, 0);
}

}  // namespace kavro
