// The machine services, dispatched to the installed Machine. Every call is a
// polling point for the timer tick, the way the real interrupt would have
// cut into any of them.
#include "platform/hardware.h"

#include <cstdlib>
#include <vector>

#include "platform/console.h"
#include "platform/internal.h"

namespace kavro::platform {

namespace {

Machine* g_machine = nullptr;
TickHandler g_tick = nullptr;
uint64_t g_ticks_seen = 0;   // ticks delivered (or skipped) so far
bool g_in_tick = false;
uint64_t g_own_us = 0;       // the clock when no machine is installed
ExitHook g_exit_hook = nullptr;
std::vector<CleanupHook>& cleanups() {
    static std::vector<CleanupHook> hooks;
    return hooks;
}
bool g_terminating = false;

constexpr uint32_t kDayHundredths = 8640000;
constexpr uint64_t kIdleUs = 10000;

uint64_t g_last_tick = 0;      // the tick count at the last reading of the clock

void pass_time(uint64_t us) {
    if (g_machine)
        g_machine->wait_us(us);
    else
        g_own_us += us;
}

}  // namespace

void install_machine(Machine* machine) {
    g_machine = machine;
    g_last_tick = machine_us() / kTickUs;
    g_ticks_seen = g_last_tick;
}

Machine* installed_machine() { return g_machine; }

uint64_t machine_us() { return g_machine ? g_machine->now_us() : g_own_us; }

namespace {

// Whole ticks of machine time; the clock is read only when the next tick
// may have come.
uint64_t ticks_now() {
    if (g_machine && g_machine->surely_before((g_last_tick + 1) * kTickUs)) return g_last_tick;
    g_last_tick = machine_us() / kTickUs;
    return g_last_tick;
}

}  // namespace

void poll_tick() {
    if (g_in_tick) return;
    if (pending_signal != 0) {
        int sig = pending_signal;
        pending_signal = 0;
        terminate(128 + sig);
    }
    const uint64_t due = ticks_now();
    if (due <= g_ticks_seen) return;
    struct Guard {  // reset also when a test's exit hook unwinds through here
        Guard() { g_in_tick = true; }
        ~Guard() { g_in_tick = false; }
    } guard;
    pump_front();
    while (g_ticks_seen < due) {
        ++g_ticks_seen;
        if (g_tick) g_tick();
    }
    // Of the ticks that came due while the handler ran, one stays pending,
    // as with the interrupt controller; so a slow handler cannot snowball.
    const uint64_t after = ticks_now();
    if (after > g_ticks_seen + 1) g_ticks_seen = after - 1;
}

TickHandler set_tick_handler(TickHandler handler) {
    TickHandler old = g_tick;
    g_tick = handler;
    g_ticks_seen = ticks_now();
    return old;
}

TickHandler get_tick_handler() { return g_tick; }

// ---- ports ----------------------------------------------------------------
// Without a machine nothing answers: the bus floats.

uint8_t inportb(uint16_t port) {
    uint8_t v = g_machine ? g_machine->in8(port) : 0xFF;
    poll_tick();
    return v;
}

uint16_t inport(uint16_t port) {
    uint16_t v = g_machine ? g_machine->in16(port) : 0xFFFF;
    poll_tick();
    return v;
}

void outportb(uint16_t port, uint8_t value) {
    if (g_machine) g_machine->out8(port, value);
    poll_tick();
}

void outport(uint16_t port, uint16_t value) {
    if (g_machine) g_machine->out16(port, value);
    poll_tick();
}

void outportl(uint16_t port, uint32_t value) {
    if (g_machine) g_machine->out32(port, value);
    poll_tick();
}

void insw(uint16_t port, uint16_t* dst, size_t count) {
    if (g_machine) {
        g_machine->ins16(port, dst, count);
    } else {
        for (size_t i = 0; i < count; ++i) dst[i] = 0xFFFF;
    }
    poll_tick();
}

// ---- BIOS -----------------------------------------------------------------

PciPresence pci_bios_present() {
    PciPresence r = g_machine ? g_machine->pci_bios_present() : PciPresence{};
    poll_tick();
    return r;
}

bool pci_find_class(uint32_t class_code, uint16_t index, uint16_t& bus_dev_fn) {
    bool ok = g_machine && g_machine->pci_find_class(class_code, index, bus_dev_fn);
    poll_tick();
    return ok;
}

bool pci_read_dword(uint16_t bus_dev_fn, uint8_t offset, uint32_t& value) {
    bool ok = g_machine && g_machine->pci_read_dword(bus_dev_fn, offset, value);
    poll_tick();
    return ok;
}

EddCheck edd_check(uint8_t drive) {
    EddCheck r = g_machine ? g_machine->edd_check(drive) : EddCheck{};
    poll_tick();
    return r;
}

uint8_t edd_get_parameters(uint8_t drive, uint8_t* result, bool& carry) {
    uint8_t ah = 0x01;
    carry = true;
    if (g_machine) ah = g_machine->edd_get_parameters(drive, result, carry);
    poll_tick();
    return ah;
}

bool bios_disk_identity(uint8_t drive, BiosDiskIdentity& out) {
    out = BiosDiskIdentity{};
    const bool known = g_machine && g_machine->bios_disk_identity(drive, out);
    poll_tick();
    return known;
}

bool bios_disk_health(uint8_t drive, BiosDiskHealth& out) {
    out = BiosDiskHealth{};
    const bool known = g_machine && g_machine->bios_disk_health(drive, out);
    poll_tick();
    return known && out.known;
}

uint8_t edd_read(uint8_t drive, const uint8_t* packet) {
    uint8_t ah = g_machine ? g_machine->edd_read(drive, packet) : 0x01;
    poll_tick();
    return ah;
}

uint8_t edd_write(uint8_t drive, const uint8_t* packet) {
    uint8_t ah = g_machine ? g_machine->edd_write(drive, packet) : 0x01;
    poll_tick();
    return ah;
}

uint8_t bios_disk_sync(uint8_t drive) {
    uint8_t ah = g_machine ? g_machine->bios_disk_sync(drive) : 0x01;
    poll_tick();
    return ah;
}

uint16_t peek16(uint16_t segment, uint16_t offset) {
    uint16_t v = g_machine ? g_machine->peek16(segment, offset) : 0;
    poll_tick();
    return v;
}

void bios_serial_init(uint8_t port_index, uint8_t params) {
    if (g_machine) g_machine->serial_init(port_index, params);
    poll_tick();
}

bool apm_call(uint16_t ax, uint16_t bx, uint16_t cx) {
    bool ok = g_machine && g_machine->apm_call(ax, bx, cx);
    poll_tick();
    return ok;
}

// ---- time -----------------------------------------------------------------

DosTime time_of_day() {
    poll_tick();
    // The clock counts whole ticks, so it advances in steps of ~5.5 hundredths.
    const uint64_t ticks = ticks_now();
    const uint64_t start = g_machine ? g_machine->start_time_of_day() : 0;
    const uint32_t t = static_cast<uint32_t>((start + ticks * kTickUs / 10000) % kDayHundredths);
    DosTime d;
    d.hour = static_cast<uint8_t>(t / 360000);
    d.minute = static_cast<uint8_t>(t / 6000 % 60);
    d.second = static_cast<uint8_t>(t / 100 % 60);
    d.hundredths = static_cast<uint8_t>(t % 100);
    return d;
}

void delay(uint16_t ms) {
    const uint64_t end = machine_us() + static_cast<uint64_t>(ms) * 1000;
    // Step from tick to tick so that the handler runs on time meanwhile.
    for (uint64_t now = machine_us(); now < end; now = machine_us()) {
        uint64_t next_tick = (now / kTickUs + 1) * kTickUs;
        pass_time((next_tick < end ? next_tick : end) - now);
        poll_tick();
    }
    poll_tick();
}

void idle() {
    if (g_machine)
        g_machine->idle();
    else
        g_own_us += kIdleUs;
    poll_tick();
}

// ---- memory ---------------------------------------------------------------

void guard_source(uint16_t base, uint8_t device, uint16_t REG) {
    if (g_machine) g_machine->guard_source(base, device, REG == 0);
}

WriteRefusal write_refusal(uint16_t base, uint8_t device, uint16_t REG) {
    return g_machine ? g_machine->write_refusal(base, device, REG == 0) : WriteRefusal::none;
}

DmaArea dma_region(int index) { return g_machine ? g_machine->dma_region(index) : DmaArea{}; }

DmaArea prd_area() { return g_machine ? g_machine->prd_area() : DmaArea{}; }

// ---- the end --------------------------------------------------------------

void set_exit_hook(ExitHook hook) { g_exit_hook = hook; }

void add_cleanup(CleanupHook hook) {
    for (CleanupHook h : cleanups())
        if (h == hook) return;
    cleanups().push_back(hook);
}

void terminate(int status) {
    // A cleanup step that ends the program itself must not run the rest twice.
    if (!g_terminating) {
        g_terminating = true;
        const bool was_in_tick = g_in_tick;
        g_in_tick = true;  // no more ticks once the end has begun
        for (auto it = cleanups().rbegin(); it != cleanups().rend(); ++it) (*it)();
        if (Front* f = installed_front()) f->stop();
        if (g_machine) g_machine->shutdown();
        flush_dos_output();
        g_in_tick = was_in_tick;
        g_terminating = false;
    }
    if (g_exit_hook) g_exit_hook(status);
    close_dos_files();
    std::exit(status);
}

}  // namespace kavro::platform
