// The simulated PC around its channels: port decoding, PCI BIOS, BIOS disks,
// serial ports with the power relay, APM, machine memory and the clock.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "platform/hardware.h"
#include "platform/storage.h"
#include "sim/machine_internal.h"

namespace kavro::sim {

namespace {

constexpr Nanos kMinQuantum = 100;      // one port cycle
constexpr Nanos kMaxQuantum = 1 * kMs;  // idle polling, grown 2x every 4 idle accesses
constexpr Nanos kBiosCallOverhead = 50 * kUs;
constexpr Nanos kCharTime = 1040 * kUs;  // one byte at 9600 baud
constexpr uint32_t kBiosTablePhys = 0xF0100;

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// The file name an image or blank content names, for the fault hook.
std::string image_name(const ContentSpec& content) { return content.image_file() ? content.arg : std::string(); }

// BIOS status of a failing read, from the drive's error register.
uint8_t bios_status(uint8_t error) {
    namespace st = host::bios_status;
    if (error & 0x40) return st::kUncorrectable;
    if (error & 0x10) return st::kNotFound;
    if (error & 0x01) return st::kAddressMark;
    if (error & 0x04) return st::kBadCommand;  // the drive refused the command
    return st::kControllerFailure;
}

}  // namespace

SimMachine::SimMachine()
    : host_start_(std::chrono::steady_clock::now()),
      last_read_(65536, 0),
      memory_(static_cast<uint8_t*>(std::aligned_alloc(4096, kMemEnd - kMemBase))) {
    std::memset(memory_.get(), 0, kMemEnd - kMemBase);
    ports.resize(65536);
    quantum_ = kMinQuantum;
}

SimMachine::~SimMachine() = default;

// ---- clock ------------------------------------------------------------------

Nanos SimMachine::now() {
    if (!host_clock) return virtual_now_;
    return static_cast<Nanos>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now() - host_start_)
                                  .count());
}

Nanos SimMachine::next_event() const {
    Nanos next = ide.next_event();
    for (const Uart& u : uarts) next = std::min(next, u.rx_at);
    return next;
}

// Every access costs machine time; idle polling costs more and more, but
// never steps over the next device event, so every run lands on the same times.
void SimMachine::access(bool changed) {
    if (host_clock) return;
    // A disk's own work takes no modelled time: the clock waits for its answer.
    if (ide.outside_time()) return;
    if (changed) {
        quantum_ = kMinQuantum;
        idle_accesses_ = 0;
    } else if (++idle_accesses_ >= 4) {
        idle_accesses_ = 0;
        quantum_ = std::min(quantum_ * 2, kMaxQuantum);
    }
    Nanos step = quantum_;
    const Nanos next = next_event();
    if (next != kNever && next > virtual_now_ && next - virtual_now_ < step)
        step = next - virtual_now_;
    virtual_now_ += step;
}

bool SimMachine::sync() {
    bool changed = ide.sync();
    // The host's clock can be dear to read (a virtual PC's HPET): only when a byte is due.
    for (Uart& u : uarts) {
        if (u.rx_at != kNever && now() >= u.rx_at) {
            u.rx_at = kNever;
            u.have_rx = true;
            changed = true;
        }
    }
    return changed;
}

void SimMachine::let_time_pass(Nanos ns) {
    if (host_clock) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
    } else {
        virtual_now_ += ns;
        quantum_ = kMinQuantum;
        idle_accesses_ = 0;
    }
}

uint64_t SimMachine::now_us() {
    access(sync());
    return now() / kUs;
}

// Every port access asks whether a timer tick is due. The precise clock can
// cost a microsecond to read (a virtual PC's HPET); the kernel's coarse
// clock is the same clock as of its last timer interrupt and costs next to
// nothing.
bool SimMachine::surely_before(uint64_t us) {
    if (!host_clock) return false;
    static const int64_t slack_ns = [] {
        timespec r{};
        const int64_t res = clock_getres(CLOCK_MONOTONIC_COARSE, &r) == 0 ? r.tv_sec * 1000000000ll + r.tv_nsec : 0;
        return res > 0 && res <= static_cast<int64_t>(100 * kMs) ? 2 * res : int64_t{-1};
    }();
    timespec ts;
    if (slack_ns < 0 || clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return false;
    const int64_t start_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(host_start_.time_since_epoch()).count();
    const int64_t at_ns = ts.tv_sec * 1000000000ll + ts.tv_nsec - start_ns + slack_ns;
    return at_ns < 0 || static_cast<uint64_t>(at_ns) / kUs < us;
}

void SimMachine::wait_us(uint64_t us) {
    let_time_pass(us * kUs);
    sync();
}

void SimMachine::idle() { wait_us(10000); }

// ---- ports ------------------------------------------------------------------

bool SimMachine::map_channel(Channel* ch, uint16_t command_base, uint16_t control_port,
                             uint16_t bm_base) {
    const uint16_t index = static_cast<uint16_t>(
        std::find_if(ide.channels.begin(), ide.channels.end(),
                     [ch](const std::unique_ptr<Channel>& c) { return c.get() == ch; }) -
        ide.channels.begin());
    auto take = [&](uint32_t port, PortTarget::Kind kind, uint8_t reg) {
        if (port > 0xFFFF || ports[port].kind != PortTarget::None) return false;
        ports[port] = PortTarget{kind, reg, index};
        return true;
    };
    for (uint8_t r = 0; r < 8; ++r)
        if (!take(uint32_t{command_base} + r, PortTarget::Command, r)) return false;
    // Only where the controller has it: base + 206h is that register on a
    // legacy channel alone.
    if (control_port && !take(control_port, PortTarget::Control, 0)) return false;
    if (bm_base) {
        ch->bm.present = true;
        for (uint8_t r = 0; r < 8; ++r)
            if (!take(uint32_t{bm_base} + r, PortTarget::BusMasterReg, r)) return false;
    }
    return true;
}

bool SimMachine::map_uart(size_t index) {
    const Uart& u = uarts[index];
    for (uint8_t r = 0; r < 8; ++r) {
        PortTarget& t = ports[uint32_t{u.port} + r];
        if (t.kind != PortTarget::None) return false;
        t = PortTarget{PortTarget::Serial, r, static_cast<uint16_t>(index)};
    }
    return true;
}

uint8_t SimMachine::in8(uint16_t port) {
    bool changed = sync();
    const PortTarget t = ports[port];
    uint8_t v = 0xFF;
    switch (t.kind) {
    case PortTarget::None: break;
    case PortTarget::Command: {
        Channel& ch = *ide.channels[t.index];
        if (t.reg == 0) {
            v = static_cast<uint8_t>(ide.read_data(ch));
            changed = true;
        } else {
            v = ide.read_command_block(ch, t.reg);
        }
        break;
    }
    case PortTarget::Control: v = ide.read_command_block(*ide.channels[t.index], 7); break;
    case PortTarget::BusMasterReg: v = ide.read_bm(*ide.channels[t.index], t.reg); break;
    case PortTarget::Serial: {
        v = uarts[t.index].read(t.reg);
        break;
    }
    }
    if (v != last_read_[port]) {
        last_read_[port] = v;
        changed = true;
    }
    access(changed);
    return v;
}

uint16_t SimMachine::in16(uint16_t port) {
    const PortTarget t = ports[port];
    if (t.kind == PortTarget::Command && t.reg == 0) {
        sync();
        const uint16_t v = ide.read_data(*ide.channels[t.index]);
        access(true);
        return v;
    }
    const uint8_t lo = in8(port);
    return static_cast<uint16_t>(lo | (in8(static_cast<uint16_t>(port + 1)) << 8));
}

void SimMachine::ins16(uint16_t port, uint16_t* dst, size_t count) {
    for (size_t i = 0; i < count; ++i) dst[i] = in16(port);
}

void SimMachine::out8(uint16_t port, uint8_t value) {
    sync();
    const PortTarget t = ports[port];
    switch (t.kind) {
    case PortTarget::None: break;
    case PortTarget::Command:
        if (t.reg == 0)
            ide.write_data(*ide.channels[t.index], value);
        else
            ide.write_command_block(*ide.channels[t.index], t.reg, value);
        break;
    case PortTarget::Control: ide.write_control(*ide.channels[t.index], value); break;
    case PortTarget::BusMasterReg: ide.write_bm(*ide.channels[t.index], t.reg, value); break;
    case PortTarget::Serial: {
        Uart& u = uarts[t.index];
        if (u.write(t.reg, value) && u.relay) {
            if (value == 0x69 && !u.tty) {  // a relay on a real line answers for itself
                u.rx = 0x70;
                u.rx_at = now() + kCharTime;
            } else if (value == 0x6D) {
                ide.power(*u.relay, false);
            } else if (value == 0x6E) {
                ide.power(*u.relay, true);
            }
        }
        break;
    }
    }
    access(true);
}

void SimMachine::out16(uint16_t port, uint16_t value) {
    const PortTarget t = ports[port];
    if (t.kind == PortTarget::Command && t.reg == 0) {
        sync();
        ide.write_data(*ide.channels[t.index], value);
        access(true);
        return;
    }
    out8(port, static_cast<uint8_t>(value));
    out8(static_cast<uint16_t>(port + 1), static_cast<uint8_t>(value >> 8));
}

void SimMachine::out32(uint16_t port, uint32_t value) {
    const PortTarget t = ports[port];
    if (t.kind == PortTarget::BusMasterReg && t.reg == 4) {
        sync();
        ide.write_prd_address(*ide.channels[t.index], value);
        access(true);
        return;
    }
    out16(port, static_cast<uint16_t>(value));
    out16(static_cast<uint16_t>(port + 2), static_cast<uint16_t>(value >> 16));
}

// ---- PCI BIOS ---------------------------------------------------------------

platform::PciPresence SimMachine::pci_bios_present() {
    access(true);
    if (!pci_bios) return platform::PciPresence{true, 0};
    return platform::PciPresence{false, 0x20494350};
}

bool SimMachine::pci_find_class(uint32_t class_code, uint16_t index, uint16_t& bus_dev_fn) {
    access(true);
    if (!pci_bios) return false;
    uint16_t seen = 0;
    for (size_t i = 0; i < pci.size(); ++i) {
        if (pci[i].class_code != (class_code & 0xFFFFFF)) continue;
        if (seen++ == index) {
            bus_dev_fn = static_cast<uint16_t>((i + 1) << 3);  // bus 0, device i + 1
            return true;
        }
    }
    return false;
}

bool SimMachine::pci_read_dword(uint16_t bus_dev_fn, uint8_t offset, uint32_t& value) {
    access(true);
    if (!pci_bios || (offset & 3) || (bus_dev_fn >> 8) != 0 || (bus_dev_fn & 7) != 0) return false;
    const size_t dev = bus_dev_fn >> 3;
    if (dev == 0 || dev > pci.size()) return false;
    const uint8_t* c = pci[dev - 1].config + offset;
    value = static_cast<uint32_t>(c[0] | (c[1] << 8) | (c[2] << 16)) | (uint32_t{c[3]} << 24);
    return true;
}

// ---- BIOS disks -------------------------------------------------------------

void SimMachine::place_bios_tables() {
    // The table names the control register of the channel at `base` where
    // the machine has one (base + 206h when no channel of its sits there).
    auto control_of = [this](uint16_t base) -> uint16_t {
        const PortTarget& at = ports[base];
        if (at.kind != PortTarget::Command || at.reg != 0) return static_cast<uint16_t>(base + 0x206);
        for (uint32_t p = 0; p < ports.size(); ++p)
            if (ports[p].kind == PortTarget::Control && ports[p].index == at.index)
                return static_cast<uint16_t>(p);
        return 0;
    };
    for (size_t i = 0; i < biosdisks.size() && i < 16; ++i) {
        uint8_t* t = bios_area_ + i * 16;
        const uint16_t base = biosdisks[i]->desc.device_base;
        std::memset(t, 0, 16);
        put16(t, base);
        put16(t + 2, base ? control_of(base) : 0);
        t[4] = 0xE0;
        t[6] = 14;
        put16(t + 10, 0x0010);  // LBA
        t[14] = 0x11;
        uint8_t sum = 0;
        for (int b = 0; b < 15; ++b) sum = static_cast<uint8_t>(sum + t[b]);
        t[15] = static_cast<uint8_t>(-sum);
    }
}

namespace {
BiosDisk* find_bios(std::vector<std::unique_ptr<BiosDisk>>& disks, uint8_t number, size_t* at) {
    for (size_t i = 0; i < disks.size(); ++i)
        if (disks[i]->desc.number == number) {
            if (at) *at = i;
            return disks[i].get();
        }
    return nullptr;
}
}  // namespace

platform::EddCheck SimMachine::edd_check(uint8_t drive) {
    access(true);
    if (!find_bios(biosdisks, drive, nullptr)) return platform::EddCheck{true, 0, 0};
    return platform::EddCheck{false, 0xAA55, 0x0005};  // fixed-disk access, parameter table
}

uint8_t SimMachine::edd_get_parameters(uint8_t drive, uint8_t* result, bool& carry) {
    access(true);
    size_t at = 0;
    BiosDisk* b = find_bios(biosdisks, drive, &at);
    carry = true;
    if (!b) return host::bios_status::kBadCommand;
    host::DriveParameters p;
    p.sectors = b->disk.sectors;
    p.removable = b->desc.removable;
    if (b->desc.device_base && at < 16) {
        const uint32_t table = kBiosTablePhys + static_cast<uint32_t>(at) * 16;
        p.table = (table >> 4) << 16 | (table & 0xF);
    }
    return host::put_drive_parameters(p, result, carry);
}

bool SimMachine::bios_disk_identity(uint8_t drive, platform::BiosDiskIdentity& out) {
    BiosDisk* b = find_bios(biosdisks, drive, nullptr);
    if (!b || !b->block) return false;  // generated content is nowhere
    host::bios_identity_of(*b->block, out);
    return true;
}

uint16_t SimMachine::peek16(uint16_t segment, uint16_t offset) {
    access(true);
    const uint32_t p = uint32_t{segment} * 16 + offset;
    if (p >= kBiosTablePhys && p + 2 <= kBiosTablePhys + sizeof bios_area_) {
        const uint8_t* q = bios_area_ + (p - kBiosTablePhys);
        return static_cast<uint16_t>(q[0] | (q[1] << 8));
    }
    if (const uint8_t* q = phys(p, 2)) return static_cast<uint16_t>(q[0] | (q[1] << 8));
    return 0xFFFF;
}

// The checks of a disk call before the medium: `buffer` set to go on, else
// the status that ends it (0 for a call of no sectors).
uint8_t SimMachine::disk_call(uint8_t drive, const uint8_t* packet, BiosDisk*& b, host::DiskPacket& k,
                              uint8_t*& buffer) {
    access(true);
    buffer = nullptr;
    b = find_bios(biosdisks, drive, nullptr);
    if (!b || !host::decode_packet(packet, k)) return host::bios_status::kBadCommand;
    ++b->disk.commands;
    if (k.count == 0) return host::bios_status::kOk;
    uint8_t* at = phys(k.linear(), k.bytes());
    if (!at) return host::bios_status::kBadCommand;
    if (!k.within(b->disk.sectors)) {
        let_time_pass(kBiosCallOverhead);
        return host::bios_status::kNotFound;
    }
    buffer = at;
    return host::bios_status::kOk;
}

uint8_t SimMachine::edd_read(uint8_t drive, const uint8_t* packet) {
    BiosDisk* b = nullptr;
    host::DiskPacket k;
    uint8_t* dst = nullptr;
    if (const uint8_t status = disk_call(drive, packet, b, k, dst); !dst) return status;
    Disk& disk = b->disk;
    std::vector<const Defect*> near;
    disk.defects_in(k.lba, k.count, near);
    Nanos t = kBiosCallOverhead + disk.seek_time(k.lba);
    for (uint64_t i = 0; i < k.count && !near.empty(); ++i) {
        const SectorOutcome o = disk.read_outcome(k.lba + i, near);
        t += static_cast<Nanos>(o.slow_ms) * kMs;
        if (o.kind != SectorOutcome::Ok) {
            // A failing read transfers nothing.
            t += static_cast<Nanos>(disk.model.fail_ms) * kMs;
            ++disk.failed_reads;
            disk.failed_ms += disk.model.fail_ms;
            disk.head = k.lba + i + 1;
            let_time_pass(t + disk.media_time(i));
            return o.kind == SectorOutcome::Hang ? host::bios_status::kTimeout : bios_status(o.error);
        }
    }
    if (b->block) {
        int err = 0;
        const uint64_t allowed = image_fault_allows(image_name(b->desc.content), false, k.lba * 512, k.bytes(), err);
        const uint8_t status =
            host::host_read(*b->block, b->refusal, k.lba, k.count, dst, static_cast<uint32_t>(allowed / 512), err);
        if (status) {
            ++disk.failed_reads;
            return status;
        }
        if (!host_clock) let_time_pass(t + disk.media_time(k.count));  // a real disk took its own time
    } else {
        const uint64_t want = uint64_t{k.count} * 512;
        const uint64_t got = disk.content->read(k.lba * 512, dst, want);
        if (got < want) {
            // The image's host disk failed the read: an uncorrectable sector.
            ++disk.failed_reads;
            disk.sectors_read += got / 512;
            disk.head = k.lba + got / 512 + 1;
            let_time_pass(t + disk.media_time(got / 512));
            return bios_status(0x40);
        }
        let_time_pass(t + disk.media_time(k.count));
    }
    disk.sectors_read += k.count;
    disk.head = k.lba + k.count;
    return 0;
}

uint8_t SimMachine::edd_write(uint8_t drive, const uint8_t* packet) {
    BiosDisk* b = nullptr;
    host::DiskPacket k;
    uint8_t* src = nullptr;
    if (const uint8_t status = disk_call(drive, packet, b, k, src); !src) return status;
    Disk& disk = b->disk;
    std::vector<const Defect*> near;
    disk.defects_in(k.lba, k.count, near);
    uint64_t good = k.count;
    for (uint64_t i = 0; i < k.count && !near.empty(); ++i)
        if (disk.write_fails(k.lba + i, near)) {
            good = i;
            break;
        }
    if (b->guarded || !b->desc.writable) return host::bios_status::kWriteProtected;
    if (b->block) {
        int err = 0;
        const uint64_t allowed = image_fault_allows(image_name(b->desc.content), true, k.lba * 512, good * 512, err);
        uint32_t moved = 0;
        const uint8_t status = host::host_write(*b->block, b->refusal, k.lba, static_cast<uint32_t>(good), src,
                                                static_cast<uint32_t>(allowed / 512), moved, err);
        if (status == host::bios_status::kTimeout || status == host::bios_status::kNotFound) return status;
        good = moved;
    } else if (good) {
        // What the image's host disk does not take is a write fault.
        good = disk.content->write(k.lba * 512, src, good * 512) / 512;
    }
    disk.sectors_written += good;
    if (!near.empty()) disk.note_written(k.lba, good, near);
    disk.head = k.lba + good;
    if (!b->block || !host_clock) let_time_pass(kBiosCallOverhead + disk.seek_time(k.lba) + disk.media_time(good));
    return good == k.count ? host::bios_status::kOk : host::bios_status::kWriteFault;
}

bool power_cut(platform::Machine& machine) {
    auto* m = dynamic_cast<SimMachine*>(&machine);
    if (!m) return false;
    for (auto& d : m->drives) {
        if (d->disk.content) d->disk.content->power_cut();
        d->disk.flush_defect = nullptr;
    }
    for (auto& b : m->biosdisks) {
        if (b->disk.content) b->disk.content->power_cut();
        b->disk.flush_defect = nullptr;
    }
    return true;
}

uint8_t SimMachine::bios_disk_sync(uint8_t drive) {
    access(true);
    BiosDisk* b = find_bios(biosdisks, drive, nullptr);
    if (!b) return host::bios_status::kBadCommand;
    if (b->guarded || !b->desc.writable) return 0;  // never written
    Disk& disk = b->disk;
    if (disk.flush_defect) {
        let_time_pass(kBiosCallOverhead);
        if (disk.flush_defect->kind != DefectKind::FlushHang) return host::sync_status(EIO);
        errno = ETIMEDOUT;
        return host::bios_status::kTimeout;
    }
    int err = 0;
    if (b->block) {
        if (image_sync_fails(image_name(b->desc.content), err)) {
            platform::StorageEvent e;
            e.op = platform::StorageOp::Sync;
            e.path = b->block->path().c_str();
            e.image = true;
            e.error = err;
            platform::tell_storage(e);
        } else {
            err = b->block->sync();
        }
    } else if (b->disk.content) {
        err = b->disk.content->sync();
    }
    return host::sync_status(err);
}

// ---- serial, APM --------------------------------------------------------------

void SimMachine::serial_init(uint8_t port_index, uint8_t params) {
    access(true);
    const uint16_t port = host::com_port(port_index);
    for (Uart& u : uarts)
        if (port && u.port == port) u.init(params);
}

bool SimMachine::apm_call(uint16_t ax, uint16_t bx, uint16_t cx) {
    access(true);
    return apm && apm_bios_.call(ax, bx, cx, [this] { switch_off(); });
}

void SimMachine::switch_off() {
    switched_off_ = true;
    write_stats();
    // The platform's exit restores the screen and then shuts the installed
    // machine down; the message goes out there, where the terminal shows it.
    if (platform::installed_machine() != this) say_switched_off();
    platform::terminate(0);
}

void SimMachine::say_switched_off() {
    if (told_off_) return;
    told_off_ = true;
    std::fputs("Machine switched off\n", stderr);
    std::fflush(stderr);
}

// ---- memory, end ------------------------------------------------------------

uint8_t* SimMachine::phys(uint32_t address, uint64_t len) {
    if (address < kMemBase || uint64_t{address} + len > kMemEnd) return nullptr;
    return memory_.get() + (address - kMemBase);
}

platform::DmaArea SimMachine::dma_region(int index) {
    if (index < 0 || index > 3) return platform::DmaArea{};
    const uint32_t p = kDmaPhys + static_cast<uint32_t>(index) * 0x10000;
    return platform::DmaArea{phys(p, 0x10000), p, 0x10000};
}

platform::DmaArea SimMachine::prd_area() {
    return platform::DmaArea{phys(kPrdPhys, 0x10000), kPrdPhys, 0x10000};
}

// The statistics file: one line per drive (BIOS disks as "biosNN"),
//   NAME commands N failed_reads N failed_ms N read N written N
// (failed_ms: machine time the failing reads took; read/written: sectors),
// then "# machine_ms N", the machine time at the end.
void SimMachine::shutdown() {
    write_stats();
    if (switched_off_) say_switched_off();
    // An image its host disk refused is said once the screen is given back.
    for (const auto& d : drives) say_refused(d->disk);
    for (const auto& b : biosdisks) {
        say_refused(b->disk);
        host::say_refusal(image_name(b->desc.content), b->refusal);
    }
}

void SimMachine::say_refused(const Disk& disk) {
    const std::string report = disk.content ? disk.content->fault_report() : std::string();
    if (report.empty()) return;
    std::fprintf(stderr, "%s\n", report.c_str());
    std::fflush(stderr);
}

void SimMachine::write_stats() {
    if (stats_written_ || stats_path.empty()) return;
    stats_written_ = true;
    std::FILE* f = std::fopen(stats_path.c_str(), "w");
    if (!f) {
        std::fprintf(stderr, "%s: cannot write the statistics: %s\n", stats_path.c_str(), std::strerror(errno));
        return;
    }
    auto line = [f](const std::string& name, uint64_t commands, const Disk& d) {
        std::fprintf(f, "%s commands %llu failed_reads %llu failed_ms %llu read %llu written %llu\n",
                     name.c_str(), static_cast<unsigned long long>(commands),
                     static_cast<unsigned long long>(d.failed_reads),
                     static_cast<unsigned long long>(d.failed_ms),
                     static_cast<unsigned long long>(d.sectors_read),
                     static_cast<unsigned long long>(d.sectors_written));
    };
    for (const auto& d : drives) line(d->desc.name, d->commands, d->disk);
    for (const auto& b : biosdisks) {
        char name[16];
        std::snprintf(name, sizeof name, "bios%02x", b->desc.number);
        line(name, b->disk.commands, b->disk);
    }
    std::fprintf(f, "# machine_ms %llu\n", static_cast<unsigned long long>(now() / kMs));
    const bool refused = std::ferror(f) != 0;
    if (std::fclose(f) != 0 || refused)
        std::fprintf(stderr, "%s: the statistics were not written in full: %s\n", stats_path.c_str(),
                     std::strerror(errno));
}

}  // namespace kavro::sim
