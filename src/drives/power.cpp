// The source's spindle, the serial power controller and machine power.
#include "drives/drives.h"
#include "platform/console.h"

namespace kavro {

namespace {

constexpr uint8_t kProbe = 0x69, kPresent = 0x70, kPowerOn = 0x6E;
constexpr uint8_t kLsrDataReady = 0x01, kLsrTxEmpty = 0x20;

// Both spindle calls run through here. Returns 1 for a busy channel, 2 for a drive not ready once
// selected, 3 for no completion and 4 for a reported error; `done` replaces the wait text on
// success alone.
uint8_t spindle_command(uint16_t base, uint16_t device, uint8_t command, const char* done) {
    gotoxy(4, MENU_ITEMS + 28);
    textattr(0x1F);
    cprintf("Wait...                                           ");
    ReadyBSY(PowerWaitTime, base);
    if (error != 0) return 1;
    outportb(base + 6, static_cast<uint8_t>(device));
    ReadyDevice(PowerWaitTime, base);
    if (error != 0) return 2;
    issue_command(base, command);
    ReadyBSY0(PowerWaitTime, base);
    if (error != 0) return error == 2 ? 4 : 3;
    gotoxy(4, MENU_ITEMS + 28);
    cprintf("%s", done);
    return 0;
}

}  // namespace

uint8_t stop_shp(uint16_t base, uint16_t device) {
    return spindle_command(base, device, 0xE0, "Engine switched off              ");
}

uint8_t start_shp(uint16_t base, uint16_t device) {
    return spindle_command(base, device, 0xE1, "Engine switched on               ");
}

uint8_t init_COM(uint16_t port) {
    bios_serial_init(0, 0xE3);
    bios_serial_init(1, 0xE3);
    delay(100);
    // The controller must answer the probe with kPresent before kPowerOn is sent, so a silent port
    // or a different answer ends in 1 with nothing switched.
    if ((inportb(port + 5) & kLsrTxEmpty) == 0) return 1;
    outportb(port, kProbe);
    delay(100);
    if ((inportb(port + 5) & kLsrDataReady) == 0) return 1;
    if (inportb(port) != kPresent) return 1;
    delay(100);
    outportb(port, kPowerOn);
    return 0;
}

void power_off() {
    if (apm_call(0x5301, 0x0000, 0x0000) && apm_call(0x530E, 0x0000, 0x0102))
        apm_call(0x5307, 0x0001, 0x0003);
    // Still running: APM is missing or refused.
    exit_program(0);
}

}  // namespace kavro
