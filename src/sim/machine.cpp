// The simulated PC around its channels: the clock, machine memory, APM and
// the end of the run. Port decoding, PCI BIOS and the serial ports are in
// ports.cpp, the BIOS disks in bios_disks.cpp, the channels in ide/.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "platform/hardware.h"
#include "sim/machine_internal.h"

namespace kavro::sim {

namespace {

constexpr Nanos kMinQuantum = 100;      // one port cycle
constexpr Nanos kMaxQuantum = 1 * kMs;  // idle polling, grown 2x every 4 idle accesses
constexpr uint32_t kDmaSegment = 0x10000;

}  // namespace

SimMachine::SimMachine()
    : BiosMachine(kFixedDiskAccess | kParameterTables),
      host_start_(std::chrono::steady_clock::now()),
      last_read_(65536, 0),
      memory_(static_cast<uint8_t*>(std::aligned_alloc(4096, kMemEnd - kMemBase))) {
    std::memset(memory_.get(), 0, kMemEnd - kMemBase);
    ports.resize(65536);
    quantum_ = kMinQuantum;
}

SimMachine::~SimMachine() {
    drives.clear();  // before machine memory: a dropped transfer may still be moving into it
}

// ---- clock ------------------------------------------------------------------

Nanos SimMachine::now() {
    // In virtual mode reading the time does not move it. A loop that polls the time must go
    // through now_us() or a port access, or it would spin forever.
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
    // Asking for the time costs machine time like a port access does, so a loop that waits on this
    // value makes progress on the virtual clock.
    access(sync());
    return now() / kUs;
}

// Every port access asks whether a timer tick is due. The precise clock can
// cost a microsecond to read (a virtual PC's HPET); the kernel's coarse
// clock is the same clock as of its last timer interrupt and costs next to
// nothing.
bool SimMachine::surely_before(uint64_t us) {
    // True means the moment us has certainly not come yet; false only means it may have. The
    // virtual clock is cheap to read, so there the answer is just false.
    if (!host_clock) return false;
    // Worked out once. The slack is twice the coarse clock's resolution, to cover how far it can
    // lag behind the precise one. A failed query, or a resolution of zero or above 100 ms, gives
    // -1, which turns the shortcut off.
    static const int64_t slack_ns = [] {
        timespec r{};
        const int64_t res = clock_getres(CLOCK_MONOTONIC_COARSE, &r) == 0 ? r.tv_sec * 1000000000ll + r.tv_nsec : 0;
        return res > 0 && res <= static_cast<int64_t>(100 * kMs) ? 2 * res : int64_t{-1};
    }();
    timespec ts;
    if (slack_ns < 0 || clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return false;
    const int64_t start_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(host_start_.time_since_epoch()).count();
    // This is a late estimate of the time since the start. With a 4 ms resolution the slack is 8
    // ms: for us = 20000, a coarse reading of 11 ms gives 19 ms and true, while 12 ms gives 20 ms
    // and false. A negative result lies before the start and so before any us.
    const int64_t at_ns = ts.tv_sec * 1000000000ll + ts.tv_nsec - start_ns + slack_ns;
    return at_ns < 0 || static_cast<uint64_t>(at_ns) / kUs < us;
}

void SimMachine::wait_us(uint64_t us) {
    let_time_pass(us * kUs);
    sync();
}

void SimMachine::idle() { wait_us(10000); }

// ---- APM, power -------------------------------------------------------------

void SimMachine::switch_off() {
    // Set before terminate() so that shutdown() knows to print the message. The statistics are
    // also written before leaving.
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

// ---- memory, end ------------------------------------------------------------

uint8_t* SimMachine::phys(uint32_t address, uint64_t len) {
    // Addresses a whole range or nothing: null is returned when any part lies outside the memory.
    // The sum is taken in 64 bits, since a 32-bit one could wrap and let a range past the end
    // through.
    if (address < kMemBase || uint64_t{address} + len > kMemEnd) return nullptr;
    return memory_.get() + (address - kMemBase);
}

platform::DmaArea SimMachine::dma_region(int index) {
    if (index < 0 || index > 3) return platform::DmaArea{};
    const uint32_t p = kDmaPhys + static_cast<uint32_t>(index) * kDmaSegment;
    return platform::DmaArea{phys(p, kDmaSegment), p, kDmaSegment};
}

platform::DmaArea SimMachine::prd_area() {
    return platform::DmaArea{phys(kPrdPhys, kDmaSegment), kPrdPhys, kDmaSegment};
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

