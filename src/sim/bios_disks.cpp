// The simulated PC's BIOS disks (INT 13h extensions): their parameter
// tables, reads and writes through the fault model and timing of their
// disk, and syncs.
#include <cerrno>
#include <cstring>

#include "platform/storage.h"
#include "sim/machine_internal.h"

namespace kavro::sim {

namespace {

// Serves a simulated PC's BIOS disk calls. place_bios_tables() lays out one parameter table per
// disk in bios_area_ and stores its far address in the disk, from where describe() hands it out
// and bios_word() can read the table back. Reads and writes first collect the defects near the
// request, then move data through either a host block device or the image content, and finally
// update the disk's counters and head position and advance simulated time. Sync follows the same
// split between block device and content. Results are BIOS status bytes, with 0 for success.
constexpr Nanos kBiosCallOverhead = 50 * kUs;
// A multiple of 16, so each table starts on a segment boundary and its far address has offset 0.
constexpr uint32_t kBiosTablePhys = 0xF0100;
constexpr size_t kBiosTables = 16, kBiosTableBytes = 16;

// The device parameter table a BIOS disk's 48h result points at.
constexpr uint8_t kDpteDevice = 0xE0;        // byte 4: the device register, LBA, master
constexpr uint8_t kDpteIrq = 14;             // byte 6
constexpr uint16_t kDpteLba = 0x0010;        // bytes 10-11: the option flags
constexpr uint8_t kDpteRevision = 0x11;      // byte 14
constexpr uint16_t kLegacyControlOffset = 0x206;  // a legacy channel's control register from its base

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// BIOS status of a failing read, from the drive's error register.
uint8_t bios_status(uint8_t error) {
    namespace st = host::bios_status;
    using namespace host::ata;
    // The first matching bit wins, so an error register with both kUnc and kAbrt set reports an
    // uncorrectable sector. With none of the four set, the controller is blamed.
    if (error & kUnc) return st::kUncorrectable;
    if (error & kIdnf) return st::kNotFound;
    if (error & kAmnf) return st::kAddressMark;
    if (error & kAbrt) return st::kBadCommand;  // the drive refused the command
    return st::kControllerFailure;
}

}  // namespace

// ---- BIOS disks -------------------------------------------------------------

void SimMachine::place_bios_tables() {
    // The table names the control register of the channel at `base` where
    // the machine has one (base + 206h when no channel of its sits there).
    auto control_of = [this](uint16_t base) -> uint16_t {
        const PortTarget& at = ports[base];
        if (at.kind != PortTarget::Command || at.reg != 0) return static_cast<uint16_t>(base + kLegacyControlOffset);
        // The control port is matched by channel index, and 0 is returned if the channel has none.
        // The 32-bit counter can pass FFFFh, where a 16-bit one would wrap and never end the loop.
        for (uint32_t p = 0; p < ports.size(); ++p)
            if (ports[p].kind == PortTarget::Control && ports[p].index == at.index)
                return static_cast<uint16_t>(p);
        return 0;
    };
    // Disks past the sixteenth get no table, which keeps the writes within the table space.
    for (size_t i = 0; i < biosdisks.size() && i < kBiosTables; ++i) {
        uint8_t* t = bios_area_ + i * kBiosTableBytes;
        const uint16_t base = biosdisks[i]->desc.device_base;
        std::memset(t, 0, kBiosTableBytes);
        put16(t, base);
        put16(t + 2, base ? control_of(base) : 0);
        t[4] = kDpteDevice;
        t[6] = kDpteIrq;
        put16(t + 10, kDpteLba);
        t[14] = kDpteRevision;
        uint8_t sum = 0;
        for (size_t b = 0; b + 1 < kBiosTableBytes; ++b) sum = static_cast<uint8_t>(sum + t[b]);
        // Makes all 16 bytes add up to 0 modulo 256. With base 1F0h and control port 3F6h the
        // first 15 bytes sum to F9h, so this byte becomes 07h.
        t[kBiosTableBytes - 1] = static_cast<uint8_t>(-sum);
        // A disk without a base port still has its table filled in, but its far address is left
        // untouched.
        if (base) {
            const uint32_t at = kBiosTablePhys + static_cast<uint32_t>(i * kBiosTableBytes);
            // The second table, at F0110h, becomes F011:0000, stored as F0110000h.
            biosdisks[i]->table = (at >> 4) << 16 | (at & 0xF);  // segment:offset
        }
    }
}

BiosDisk* SimMachine::bios_disk(uint8_t drive) {
    for (const auto& b : biosdisks)
        if (b->desc.number == drive) return b.get();
    return nullptr;
}

uint8_t* SimMachine::packet_buffer(const host::DiskPacket& k) { return phys(k.linear(), k.bytes()); }

uint16_t SimMachine::bios_word(uint32_t p) {
    // The tables live in bios_area_, so their addresses are served from there before phys() is
    // asked.
    if (p >= kBiosTablePhys && p + 2 <= kBiosTablePhys + sizeof bios_area_) {
        const uint8_t* q = bios_area_ + (p - kBiosTablePhys);
        return static_cast<uint16_t>(q[0] | (q[1] << 8));
    }
    if (const uint8_t* q = phys(p, 2)) return static_cast<uint16_t>(q[0] | (q[1] << 8));
    return 0xFFFF;
}

// The table address is only meaningful once place_bios_tables() has run.
void BiosDisk::describe(host::DriveParameters& p) const {
    p.removable = desc.removable;
    p.table = table;
}

// Costs the call overhead alone: no seek, and the head and counters stay as they were.
uint8_t BiosDisk::past_end() {
    machine->let_time_pass(kBiosCallOverhead);
    return host::bios_status::kNotFound;
}

uint8_t BiosDisk::read(const host::DiskPacket& k, uint8_t* dst) {
    std::vector<const Defect*> near;
    disk.defects_in(k.lba, k.count, near);
    Nanos t = kBiosCallOverhead + disk.seek_time(k.lba);
    // With no defects nearby the scan is skipped. Otherwise each sector's extra delay adds up in t
    // until one fails.
    for (uint64_t i = 0; i < k.count && !near.empty(); ++i) {
        const SectorOutcome o = disk.read_outcome(k.lba + i, near);
        t += static_cast<Nanos>(o.slow_ms) * kMs;
        if (o.kind != SectorOutcome::Ok) {
            // A failing read transfers nothing.
            t += static_cast<Nanos>(disk.model.fail_ms) * kMs;
            ++disk.failed_reads;
            disk.failed_ms += disk.model.fail_ms;
            // The head ends just past the bad sector, while media time covers only the good ones
            // before it. If sector 103 fails in a read from 100, i is 3 and the head goes to 104.
            disk.head = k.lba + i + 1;
            machine->let_time_pass(t + disk.media_time(i));
            return o.kind == SectorOutcome::Hang ? host::bios_status::kTimeout : bios_status(o.error);
        }
    }
    if (block) {
        int err = 0;
        // The fault model answers in bytes; dividing by 512 gives the whole sectors host_read may
        // transfer.
        const uint64_t allowed = image_fault_allows(image_name(desc.content), false, k.lba * 512, k.bytes(), err);
        const uint8_t status =
            host::host_read(*block, refusal, k.lba, k.count, dst, static_cast<uint32_t>(allowed / 512), err);
        if (status) {
            ++disk.failed_reads;
            return status;
        }
        // A real disk took its own time.
        if (!machine->host_clock) machine->let_time_pass(t + disk.media_time(k.count));
    } else {
        const uint64_t want = uint64_t{k.count} * 512;
        const uint64_t got = disk.content->read(k.lba * 512, dst, want);
        if (got < want) {
            // The image's host disk failed the read: an uncorrectable sector.
            ++disk.failed_reads;
            // Only whole sectors count: 1300 bytes out of 2048 make two sectors read, with the
            // head left after the third.
            disk.sectors_read += got / 512;
            disk.head = k.lba + got / 512 + 1;
            machine->let_time_pass(t + disk.media_time(got / 512));
            return bios_status(host::ata::kUnc);
        }
        machine->let_time_pass(t + disk.media_time(k.count));
    }
    disk.sectors_read += k.count;
    disk.head = k.lba + k.count;
    return 0;
}

uint8_t BiosDisk::write(const host::DiskPacket& k, const uint8_t* src) {
    std::vector<const Defect*> near;
    disk.defects_in(k.lba, k.count, near);
    // Counts the sectors before the first one that refuses the write. Those are still written:
    // with 8 requested and the fourth bad, good is 3, three sectors are stored and the call ends
    // in a write fault.
    uint64_t good = k.count;
    for (uint64_t i = 0; i < k.count && !near.empty(); ++i)
        if (disk.write_fails(k.lba + i, near)) {
            good = i;
            break;
        }
    // Must stay ahead of both write paths, so that a protected disk's data, counters and head are
    // unchanged.
    if (guarded || !desc.writable) return host::bios_status::kWriteProtected;
    if (block) {
        int err = 0;
        const uint64_t allowed = image_fault_allows(image_name(desc.content), true, k.lba * 512, good * 512, err);
        uint32_t moved = 0;
        const uint8_t status = host::host_write(*block, refusal, k.lba, static_cast<uint32_t>(good), src,
                                                static_cast<uint32_t>(allowed / 512), moved, err);
        // These two statuses end the call with no counters or head updated. Any other outcome is
        // judged by how many sectors moved.
        if (status == host::bios_status::kTimeout || status == host::bios_status::kNotFound) return status;
        good = moved;
    } else if (good) {
        // What the image's host disk does not take is a write fault.
        good = disk.content->write(k.lba * 512, src, good * 512) / 512;
    }
    disk.sectors_written += good;
    // Only sectors actually written are reported to the defect model, so this must follow the
    // final value of good.
    if (!near.empty()) disk.note_written(k.lba, good, near);
    disk.head = k.lba + good;
    if (!block || !machine->host_clock)
        machine->let_time_pass(kBiosCallOverhead + disk.seek_time(k.lba) + disk.media_time(good));
    return good == k.count ? host::bios_status::kOk : host::bios_status::kWriteFault;
}

uint8_t BiosDisk::sync() {
    if (guarded || !desc.writable) return 0;  // never written
    if (disk.flush_defect) {
        machine->let_time_pass(kBiosCallOverhead);
        if (disk.flush_defect->kind != DefectKind::FlushHang) return host::sync_status(EIO);
        // errno is set alongside the status, so a caller can also see the hang as a timeout.
        errno = ETIMEDOUT;
        return host::bios_status::kTimeout;
    }
    int err = 0;
    if (block) {
        // An injected failure skips the real sync, so the storage event is raised here with the
        // injected error.
        if (image_sync_fails(image_name(desc.content), err)) {
            platform::StorageEvent e;
            e.op = platform::StorageOp::Sync;
            e.path = block->path().c_str();
            e.image = true;
            e.error = err;
            platform::tell_storage(e);
        } else {
            err = block->sync();
        }
    } else if (disk.content) {
        err = disk.content->sync();
    }
    return host::sync_status(err);
}

}  // namespace kavro::sim
