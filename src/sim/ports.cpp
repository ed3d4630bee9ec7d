// The simulated PC's port decoding: the channels' registers, the serial
// ports with the power relay; and the functions its PCI BIOS shows.
#include <algorithm>

#include "sim/machine_internal.h"

namespace kavro::sim {

namespace {

// Decodes the simulated PC's port accesses. One table, indexed by port number, says which channel,
// bus master or serial register owns a port; the map functions fill it and refuse a port that
// already has an owner. Reads and writes look the port up and go to the IDE model or the UART, and
// wider accesses are split until a byte, or a width with its own handling, is reached. Each access
// that reaches a register runs between sync() and access(), and access() is told whether anything
// changed. The relay hangs on a serial port's writes and switches a drive's power.
constexpr Nanos kCharTime = 1040 * kUs;  // one byte at 9600 baud

// The power relay's bytes on its serial line: a probe it answers, and the
// two that switch its drive.
constexpr uint8_t kRelayProbe = 0x69, kRelayPresent = 0x70, kRelayOff = 0x6D, kRelayOn = 0x6E;

// A wider access the ports take as two of half its width, low half first.
platform::PortWidth half_of(platform::PortWidth w) {
    return w == platform::PortWidth::dword ? platform::PortWidth::word : platform::PortWidth::byte;
}

}  // namespace

// ---- ports ------------------------------------------------------------------

bool SimMachine::map_channel(Channel* ch, uint16_t command_base, uint16_t control_port,
                             uint16_t bm_base) {
    // The table keeps the channel's position in ide.channels, not the pointer, so the channel must
    // be in that list before it is mapped.
    const uint16_t index = static_cast<uint16_t>(
        std::find_if(ide.channels.begin(), ide.channels.end(),
                     [ch](const std::unique_ptr<Channel>& c) { return c.get() == ch; }) -
        ide.channels.begin());
    // The port comes in as 32 bits so that a block running past FFFFh is refused instead of
    // wrapping to port 0: base FFFCh fails at register 4. Ports taken before a refusal stay taken.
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

// Claims eight ports from the base, so a UART at 3F8h owns 3F8h to 3FFh.
bool SimMachine::map_uart(size_t index) {
    const Uart& u = uarts[index];
    for (uint8_t r = 0; r < 8; ++r) {
        PortTarget& t = ports[uint32_t{u.port} + r];
        if (t.kind != PortTarget::None) return false;
        t = PortTarget{PortTarget::Serial, r, static_cast<uint16_t>(index)};
    }
    return true;
}

uint8_t SimMachine::read_port(uint16_t port) {
    bool changed = sync();
    const PortTarget t = ports[port];
    uint8_t v = 0xFF;
    switch (t.kind) {
    case PortTarget::None: break;
    case PortTarget::Command: {
        Channel& ch = *ide.channels[t.index];
        // Reading the data register moves a transfer on, so it counts as a change even when the
        // byte equals the last one.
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
    // A program polling a status that stays 80h reports a change on the first read only, unless
    // sync() or the data register gives another reason.
    if (v != last_read_[port]) {
        last_read_[port] = v;
        changed = true;
    }
    access(changed);
    return v;
}

void SimMachine::write_port(uint16_t port, uint8_t value) {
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
            // With a real line attached no answer is made up, yet the off and on bytes still
            // switch the simulated drive.
            if (value == kRelayProbe && !u.tty) {  // a relay on a real line answers for itself
                u.rx = kRelayPresent;
                u.rx_at = now() + kCharTime;
            } else if (value == kRelayOff) {
                ide.power(*u.relay, false);
            } else if (value == kRelayOn) {
                ide.power(*u.relay, true);
            }
        }
        break;
    }
    }
    access(true);
}

uint32_t SimMachine::in(uint16_t port, platform::PortWidth width) {
    if (width == platform::PortWidth::byte) return read_port(port);
    const PortTarget t = ports[port];
    // The data register is 16 bits wide: a word there must be one transfer, not a byte from it and
    // a byte from the register after it.
    if (width == platform::PortWidth::word && t.kind == PortTarget::Command && t.reg == 0) {
        sync();
        const uint16_t v = ide.read_data(*ide.channels[t.index]);
        access(true);
        return v;
    }
    const platform::PortWidth half = half_of(width);
    const unsigned bits = 8 * static_cast<unsigned>(half);
    // Read in a statement of its own, because the operands of | have no fixed order and port reads
    // have side effects.
    const uint32_t lo = in(port, half);
    return lo | in(static_cast<uint16_t>(port + static_cast<unsigned>(half)), half) << bits;
}

void SimMachine::out(uint16_t port, platform::PortWidth width, uint32_t value) {
    if (width == platform::PortWidth::byte) return write_port(port, static_cast<uint8_t>(value));
    const PortTarget t = ports[port];
    if (width == platform::PortWidth::word && t.kind == PortTarget::Command && t.reg == 0) {
        sync();
        ide.write_data(*ide.channels[t.index], static_cast<uint16_t>(value));
        access(true);
        return;
    }
    // The descriptor table address is handed over whole in one call; split, it would arrive as
    // four byte writes to the bus master registers.
    if (width == platform::PortWidth::dword && t.kind == PortTarget::BusMasterReg && t.reg == 4) {
        sync();
        ide.write_prd_address(*ide.channels[t.index], value);
        access(true);
        return;
    }
    const platform::PortWidth half = half_of(width);
    const unsigned bits = 8 * static_cast<unsigned>(half);
    // A dword 12345678h goes out as 5678h to the port, then 1234h to the port two above.
    out(port, half, value & ((1u << bits) - 1));
    out(static_cast<uint16_t>(port + static_cast<unsigned>(half)), half, value >> bits);
}

// ---- PCI BIOS ---------------------------------------------------------------

// Controller i is device i + 1 on bus 0.
std::vector<host::PciConfigSpace> SimMachine::pci_functions() const {
    std::vector<host::PciConfigSpace> all;
    // The device number sits above three function bits: controller 0 gives 08h, controller 1 gives
    // 10h.
    for (size_t i = 0; i < pci.size(); ++i)
        all.push_back(host::PciConfigSpace{static_cast<uint16_t>((i + 1) << 3), pci[i].config, sizeof pci[i].config});
    return all;
}

// ---- serial ports -----------------------------------------------------------

Uart* SimMachine::uart_at(uint16_t port) {
    for (Uart& u : uarts)
        if (u.port == port) return &u;
    return nullptr;
}

}  // namespace kavro::sim
