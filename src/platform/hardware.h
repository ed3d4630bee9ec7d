// Machine services the program takes from the PC, its BIOS and the clock.
// Every call is a polling point: a timer tick that has come due (every
// 1/18.2 s of machine time) runs the installed tick handler first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/machine.h"

namespace kavro::platform {

// I/O ports.
uint8_t inportb(uint16_t port);
uint16_t inport(uint16_t port);
void outportb(uint16_t port, uint8_t value);
void outport(uint16_t port, uint16_t value);
void outportl(uint16_t port, uint32_t value);
void insw(uint16_t port, uint16_t* dst, size_t count);

// PCI BIOS.
PciPresence pci_bios_present();
bool pci_find_class(uint32_t class_code, uint16_t index, uint16_t& bus_dev_fn);
bool pci_read_dword(uint16_t bus_dev_fn, uint8_t offset, uint32_t& value);

// BIOS disk extensions.
EddCheck edd_check(uint8_t drive);
uint8_t edd_get_parameters(uint8_t drive, uint8_t* result, bool& carry);
uint8_t edd_read(uint8_t drive, const uint8_t* packet);
uint8_t edd_write(uint8_t drive, const uint8_t* packet);
// Makes the BIOS disk's writes so far durable (see Machine::bios_disk_sync).
uint8_t bios_disk_sync(uint8_t drive);
uint16_t peek16(uint16_t segment, uint16_t offset);
// What stands behind a BIOS disk, as the machine knows it; false: nothing.
bool bios_disk_identity(uint8_t drive, BiosDiskIdentity& out);
// The health the disk behind a BIOS disk reports; false: none.
bool bios_disk_health(uint8_t drive, BiosDiskHealth& out);

// BIOS serial service, APM.
void bios_serial_init(uint8_t port_index, uint8_t params);
bool apm_call(uint16_t ax, uint16_t bx, uint16_t cx);

// Time of day as the operating system gives it: it advances with the
// 18.2 Hz tick and restarts at midnight.
DosTime time_of_day();
// Waits at least `ms` milliseconds; ticks keep coming meanwhile.
void delay(uint16_t ms);
// Machine time in microseconds (for the fronts and the sim, not the program).
uint64_t machine_us();
// Lets a little machine time pass while the program waits for a key, with
// the ticks that come due meanwhile.
void idle();

// Timer tick (the INT 1Ch vector): returns the handler it replaces. One tick
// is 1/18.2 s; ticks that came due before a handler is set are not replayed.
constexpr uint64_t kTickUs = 54925;
using TickHandler = void (*)();
TickHandler set_tick_handler(TickHandler handler);
TickHandler get_tick_handler();
// Runs the tick handler for every tick that has come due.
void poll_tick();

// The disk chosen as source: the machine refuses every write to it for the
// rest of the run (a BIOS disk: `base` holds its drive number, REG 0).
void guard_source(uint16_t base, uint8_t device, uint16_t REG);

// Whether the machine would refuse every write to this disk (a BIOS disk:
// `base` holds its drive number, REG 0), and why.
WriteRefusal write_refusal(uint16_t base, uint8_t device, uint16_t REG);

// DMA memory: the four 64 KB block-buffer segments and the PRD area.
DmaArea dma_region(int index);
DmaArea prd_area();

// The one way the program ends: restores the screen and the tick vector.
// Tests replace the final step with set_exit_hook so that a whole program
// run can end inside a test with a known status.
[[noreturn]] void terminate(int status);
using ExitHook = void (*)(int status);  // must not return (throw or longjmp)
void set_exit_hook(ExitHook hook);
// Work done on every exit before the hook or exit(): front restore etc.
using CleanupHook = void (*)();
void add_cleanup(CleanupHook hook);

}  // namespace kavro::platform

namespace kavro {
using namespace kavro::platform;
}
