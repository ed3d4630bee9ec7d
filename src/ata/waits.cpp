// The time base and the status waits that frame every ATA command.
#include "ata/ata.h"
#include "ata/internal.h"

namespace kavro {

uint32_t wait_start = 0;

// Counts hundredths since midnight: 01:02:03.04 gives 62 * 6000 + 304 = 372304. The result also
// overwrites btime, so a difference held there must be read before the next call.
uint32_t GetTime() {
    const DosTime t = time_of_day();
    btime = (static_cast<uint32_t>(t.hour) * 60 + t.minute) * 6000 +
            static_cast<uint32_t>(t.second) * 100 + t.hundredths;
    return btime;
}

void ResultTime(uint32_t now, uint32_t then) {
    btime = now - then;
    // A smaller reading means midnight passed: from 50 before the day's end to 100 after its
    // start, the wrapped difference plus one day gives 150.
    if (now < then) btime += kDayHundredths;
}

namespace {

enum class Wait : uint8_t { bsy, bsy0, device, drq };

// The loop shared by the four waits; the variant's test follows BSY clear.
void ready_wait(Wait kind, uint32_t timeout, uint16_t base) {
    const uint16_t status = static_cast<uint16_t>(base + 7);
    start_wait();
    for (;;) {
        if (wait_expired(timeout)) {
            error = 1;
            return;
        }
        // A stop request leaves error as an earlier wait set it, so callers test exit_bit first.
        if (exit_bit == 1) return;
        if (inportb(status) & kBSY) continue;
        switch (kind) {
        case Wait::bsy:
            error = 0;
            return;
        case Wait::bsy0:
            error = (inportb(status) & kERR) ? 2 : 0;
            return;
        case Wait::device:
            if (exit_bit == 1) return;
            // A device fault ends the wait at once, with the same code as a time-out.
            if (inportb(status) & kDF) {
                error = 1;
                return;
            }
            if (!(inportb(status) & kDRDY)) continue;
            error = 0;
            return;
        case Wait::drq:
            if (exit_bit == 1) return;
            // ERR is tested before DRQ, so a sector offered together with an error reports 2;
            // ReadSector then decides whether to take it.
            if (inportb(status) & kERR) {
                error = 2;
                return;
            }
            if (!(inportb(status) & kDRQ)) continue;
            error = 0;
            return;
        }
    }
}

}  // namespace

void ReadyBSY(uint32_t timeout, uint16_t base) { ready_wait(Wait::bsy, timeout, base); }
void ReadyBSY0(uint32_t timeout, uint16_t base) { ready_wait(Wait::bsy0, timeout, base); }
void ReadyDevice(uint32_t timeout, uint16_t base) { ready_wait(Wait::device, timeout, base); }
void ReadyDRQ(uint32_t timeout, uint16_t base) { ready_wait(Wait::drq, timeout, base); }

void set_control_port(uint16_t base, uint16_t port) {
    for (int i = 0; i < control_count; ++i) {
        if (control_bases[i] != base) continue;
        control_ports[i] = port;
        return;
    }
    // With the table full the base is not stored, and control_port answers with its default.
    if (control_count >= kMaxChannels) return;
    control_bases[control_count] = base;
    control_ports[control_count] = port;
    ++control_count;
}

uint16_t control_port(uint16_t base) {
    for (int i = 0; i < control_count; ++i)
        if (control_bases[i] == base) return control_ports[i];
    // For base 0x1F0 this gives 0x3F6.
    return static_cast<uint16_t>(base + 0x206);
}

// The value is dropped: the read gives the drive time to raise BSY, and the alternate status
// leaves a pending interrupt alone.
void settle_status(uint16_t base) { inportb(control_port(base)); }

void issue_command(uint16_t base, uint8_t command) {
    outportb(static_cast<uint16_t>(base + 7), command);
    settle_status(base);
}

void SoftReset(uint16_t base) {
    const uint16_t control = control_port(base);
    // SRST set, then cleared, resets both drives of the channel; BSY is not awaited here.
    outportb(control, 0x04);
    outportb(control, 0x00);
    settle_status(base);
}

}  // namespace kavro
