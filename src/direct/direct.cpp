/*
 * Serves a program's port accesses, PCI BIOS, BIOS disk, serial, power and clock requests from the
 * real PC. A port access is offered first to the emulated AHCI channels, then to the state kept
 * for each IDE channel and the ttys standing in for UARTs, and reaches hardware only if the port
 * is granted. Byte writes to an IDE channel are mirrored in a taskfile, and IDENTIFY data are
 * copied as the program reads them; together they decide whether a command that may write goes
 * out. The clock also watches for lost controllers, and the shutdown stops the hardware before
 * giving it back, once.
 */
#include "direct/direct.h"

#include <time.h>

#include <cstdio>

#include "host/ata_commands.h"
#include "host/guard.h"
#include "host/nvme.h"
#include "platform/hardware.h"

namespace kavro::direct {

using namespace host;

namespace {

constexpr uint64_t kHeldCheckEveryUs = 1000000;
constexpr int kTakenStatus = 2;

// The start point of this clock is arbitrary, so only differences count. 2 s and 500000 ns give
// 2000500 us.
uint64_t monotonic_us() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000 + static_cast<uint64_t>(t.tv_nsec) / 1000;
}

// The sleep is relative and the kernel writes the time left back into t, so a sleep cut short by a
// signal goes on for the rest only. The remainder is taken before the multiplication, which keeps
// the nanoseconds below one second: 1500000 us is 1 s and 500000000 ns.
void sleep_for(uint64_t us) {
    timespec t{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000 * 1000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &t, &t) != 0) {
    }
}

}  // namespace

// No BIOS tables under Linux: the disks name no parameter table.
DirectMachine::DirectMachine(DirectParts parts) : BiosMachine(kFixedDiskAccess), parts_(std::move(parts)) {
    // Machine time starts at 0 when the machine is built. This and the default sleep have to be in
    // place before the AHCI channels below, which are given both functions.
    if (!parts_.clock_us) {
        const uint64_t start = monotonic_us();
        parts_.clock_us = [start] { return monotonic_us() - start; };
    }
    if (!parts_.sleep_us) parts_.sleep_us = sleep_for;
    for (const IdeController& c : parts_.controllers)
        for (const IdeChannel& r : c.channels) {
            Channel ch;
            ch.regs = r;
            ch.controller = c.function.address;
            channels_.push_back(ch);
            // As a PC's BIOS leaves a channel: interrupts not masked (nIEN
            // clear), whatever the driver that let go of it left there; the
            // bus master's interrupt bit follows the drive's interrupt.
            if (port_granted(parts_.granted, r.control, 1)) parts_.ports->out8(r.control, 0x00);
        }
    if (!parts_.ahci.empty())
        ahci_ = std::make_unique<AhciChannels>(parts_.ahci, parts_.dma, parts_.writable,
                                               AhciTime{parts_.clock_us, parts_.sleep_us}, parts_.granted, notes_);
}

DirectMachine::~DirectMachine() { shutdown(); }

// ---- ports ------------------------------------------------------------------

DirectMachine::Channel* DirectMachine::channel_of(uint16_t port, int& reg) {
    // With a command block at 1F0h, port 1F7h gives reg 7. A port of neither block, such as a
    // bus-master one, gives null and leaves reg as it was.
    for (Channel& ch : channels_) {
        if (port >= ch.regs.command && port < ch.regs.command + 8) {
            reg = port - ch.regs.command;
            return &ch;
        }
        if (port == ch.regs.control) {
            reg = 8;
            return &ch;
        }
    }
    return nullptr;
}

// An entry without a tty is a real UART: it is passed over here, and the access goes on to the
// granted port.
DirectSerial* DirectMachine::serial(uint16_t port, int& reg) {
    for (DirectSerial& s : parts_.serials)
        if (s.tty && port >= s.port && port < s.port + 8) {
            reg = port - s.port;
            return &s;
        }
    return nullptr;
}

// Being the source outweighs the writable list. The serial number is empty until the program has
// read a whole IDENTIFY from this position, so until then a drive on the list is refused too.
bool DirectMachine::may_write(const Channel& ch, int position) const {
    if (ch.source[position]) return false;
    return !ch.serial[position].empty() && parts_.writable.count(ch.serial[position]) != 0;
}

// Judges the command by the mirrored registers, which must therefore be complete before the
// command byte. What the guard does not admit goes out only to a drive that may be written.
void DirectMachine::command(Channel& ch, uint8_t value) {
    ch.tf.command = value;
    const int position = (ch.tf.device & ata::kDeviceDev) ? 1 : 0;
    if (!WriteGuard::admits(ch.tf) && !may_write(ch, position)) {
        // Ends here, as a drive that aborts it would end it.
        ch.refused = true;
        // No data will come for a refused command, so words read after it must not be taken for
        // IDENTIFY data.
        ch.identify = -1;
        return;
    }
    // Set before the command goes out: the count restarts at 0, so an IDENTIFY read halfway
    // earlier leaves nothing in the new one.
    ch.refused = false;
    ch.identify = value == ata::kIdentify ? position : -1;
    ch.word_count = 0;
    parts_.ports->out8(static_cast<uint16_t>(ch.regs.command + 7), value);
}

// The old serial number stays until word 256 arrives, then is replaced in one step. Setting
// identify to -1 there also keeps word_count inside the array, as further words are ignored.
void DirectMachine::took_word(Channel& ch, uint16_t w) {
    if (ch.identify < 0) return;
    ch.words[ch.word_count++] = w;
    if (ch.word_count < 256) return;
    ch.serial[ch.identify] = ata::decode_identify(ch.words).serial;
    ch.identify = -1;
}

uint32_t DirectMachine::in(uint16_t port, platform::PortWidth width) {
    using platform::PortWidth;
    if (ahci_ && ahci_->owns(port)) {
        if (width == PortWidth::byte) return ahci_->in8(port);
        if (width == PortWidth::word) return ahci_->in16(port);
        return ahci_->in16(port) | uint32_t{ahci_->in16(static_cast<uint16_t>(port + 2))} << 16;
    }
    int reg = 0;
    Channel* ch = channel_of(port, reg);
    if (width == PortWidth::byte) {
        // The drive never saw the refused command, so its own status would tell of an earlier one.
        // Status and alternate status show an error and the error register shows ABRT; other
        // registers are still read from the port.
        if (ch && ch->refused) {
            if (reg == 7 || reg == 8) return ata::kStatusError;
            if (reg == 1) return ata::kAbrt;
        }
        int uart_reg = 0;
        if (DirectSerial* s = serial(port, uart_reg)) return s->read(static_cast<uint8_t>(uart_reg));
    }
    const uint16_t bytes = static_cast<uint16_t>(width);
    // A port not granted reads as an empty bus, all ones in the width asked: FFh for a byte, FFFFh
    // for a word. The hardware is not touched.
    if (!port_granted(parts_.granted, port, bytes)) return 0xFFFFFFFFu >> (32 - 8 * bytes);
    const uint32_t v = parts_.ports->in(port, width);
    if (ch && reg == 0 && width == PortWidth::word) took_word(*ch, static_cast<uint16_t>(v));
    return v;
}

void DirectMachine::ins16(uint16_t port, uint16_t* dst, size_t count) {
    if (ahci_ && ahci_->owns(port)) {
        for (size_t i = 0; i < count; ++i) dst[i] = ahci_->in16(port);
        return;
    }
    if (!port_granted(parts_.granted, port, 2)) {
        for (size_t i = 0; i < count; ++i) dst[i] = 0xFFFF;
        return;
    }
    // The block is read in one go and looked at afterwards. Words beyond the 256 of an IDENTIFY,
    // or of any other command, fall through took_word() without effect.
    parts_.ports->ins16(port, dst, count);
    int reg = 0;
    if (Channel* ch = channel_of(port, reg); ch && reg == 0)
        for (size_t i = 0; i < count; ++i) took_word(*ch, dst[i]);
}

void DirectMachine::out(uint16_t port, platform::PortWidth width, uint32_t value) {
    using platform::PortWidth;
    if (ahci_ && ahci_->owns(port)) {
        if (width == PortWidth::byte) return ahci_->out8(port, static_cast<uint8_t>(value));
        if (width == PortWidth::word) return ahci_->out16(port, static_cast<uint16_t>(value));
        return ahci_->out32(port, value);
    }
    if (width == PortWidth::byte) {
        const uint8_t b = static_cast<uint8_t>(value);
        int reg = 0;
        if (Channel* ch = channel_of(port, reg)) {
            switch (reg) {
            // Each write pushes the previous value into the hob half, as the drive's own registers
            // do for 48-bit commands. Count written as 01h, then 00h, leaves count_hob 1 and count
            // 0: 256 sectors. The byte then goes on to the port, so drive and mirror agree.
            case 1: ch->tf.feature_hob = ch->tf.feature; ch->tf.feature = b; break;
            case 2: ch->tf.count_hob = ch->tf.count; ch->tf.count = b; break;
            case 3: case 4: case 5:
                ch->tf.lba_hob[reg - 3] = ch->tf.lba[reg - 3];
                ch->tf.lba[reg - 3] = b;
                break;
            // Selecting a drive ends the local refusal, so the status read next is the real one.
            case 6: ch->tf.device = b; ch->refused = false; break;
            // Returns at once because command() does the port write itself; falling through would
            // send a refused command after all.
            case 7: command(*ch, b); return;
            // A write to device control, such as a soft reset, ends both a refusal and an IDENTIFY
            // being read.
            case 8: ch->refused = false; ch->identify = -1; break;
            default: break;
            }
        }
        if (DirectSerial* s = serial(port, reg)) {
            s->write(static_cast<uint8_t>(reg), b);
            return;
        }
    }
    // A write to a port not granted is dropped without a sign to the program.
    if (!port_granted(parts_.granted, port, static_cast<uint16_t>(width))) return;
    parts_.ports->out(port, width, value);
}

// An emulated channel has a master only, so position 1 is empty there. An unknown base and a drive
// not yet identified give an empty string as well.
std::string DirectMachine::serial_at(uint16_t command_base, int position) const {
    if (ahci_ && ahci_->has_channel(command_base)) return position == 0 ? ahci_->serial_at(command_base) : "";
    for (const Channel& ch : channels_)
        if (ch.regs.command == command_base) return ch.serial[position & 1];
    return "";
}

// For a BIOS disk, base carries the drive number instead of a port. Nothing here takes the mark
// off again.
void DirectMachine::guard_source(uint16_t base, uint8_t device, bool bios_disk) {
    if (bios_disk) {
        if (DirectBiosDisk* b = this->bios_disk(static_cast<uint8_t>(base))) b->guarded = true;
        return;
    }
    if (ahci_ && ahci_->has_channel(base)) {
        if (!(device & ata::kDeviceDev)) ahci_->guard_source(base);
        return;
    }
    // Bit 4 of the device register is the position: E0h marks the master, F0h the slave.
    for (Channel& ch : channels_)
        if (ch.regs.command == base) ch.source[(device >> 4) & 1] = true;
}

// Tells in advance what command() would decide, since both ask may_write(). The source is reported
// before a missing permission, and a disk or channel not found here gives none.
platform::WriteRefusal DirectMachine::write_refusal(uint16_t base, uint8_t device, bool bios_disk) {
    using platform::WriteRefusal;
    if (bios_disk) {
        const DirectBiosDisk* b = this->bios_disk(static_cast<uint8_t>(base));
        if (!b) return WriteRefusal::none;
        if (b->guarded) return WriteRefusal::source;
        return b->refuses_writes() ? WriteRefusal::not_writable : WriteRefusal::none;
    }
    if (ahci_ && ahci_->has_channel(base))
        return device & ata::kDeviceDev ? WriteRefusal::none : ahci_->write_refusal(base);
    const int position = (device >> 4) & 1;
    for (const Channel& ch : channels_)
        if (ch.regs.command == base) {
            if (ch.source[position]) return WriteRefusal::source;
            return may_write(ch, position) ? WriteRefusal::none : WriteRefusal::not_writable;
        }
    return WriteRefusal::none;
}

// ---- PCI BIOS -----------------------------------------------------------------

// The controllers taken, then the emulated ones of the AHCI ports.
std::vector<host::PciConfigSpace> DirectMachine::pci_functions() const {
    std::vector<host::PciConfigSpace> all;
    auto add = [&all](const PciFunction& f) { all.push_back({f.bus_dev_fn, f.config, sizeof f.config}); };
    for (const IdeController& c : parts_.controllers) add(c.function);
    if (ahci_)
        for (const PciFunction& f : ahci_->functions()) add(f);
    return all;
}

// ---- BIOS disks -----------------------------------------------------------------

DirectBiosDisk* DirectMachine::bios_disk(uint8_t drive) {
    // An entry whose disk is not open counts as no drive at all.
    for (DirectBiosDisk& b : parts_.biosdisks)
        if (b.number == drive && b.disk) return &b;
    return nullptr;
}

// The packet's buffer is a real-mode segment:offset; the program derives
// the segment from a region's physical address, so it names that region.
// Two segments alike in those 16 bits cannot be told apart: neither is served.
uint8_t* DirectMachine::packet_buffer(const DiskPacket& k) {
    const platform::DmaArea* named = nullptr;
    for (const platform::DmaArea& a : parts_.dma.segments) {
        if (!a.host || real_mode_segment(a.phys) != k.segment) continue;
        if (named) return nullptr;
        named = &a;
    }
    // The sum is made in 32 bits so that it cannot wrap: offset F000h with 2000h bytes ends at
    // 11000h, past a 64 KB region, where 16 bits would give 1000h and pass.
    if (!named || uint32_t{k.offset} + k.bytes() > named->bytes) return nullptr;
    return named->host + k.offset;
}

// ---- serial, APM ------------------------------------------------------------------

DirectSerial* DirectMachine::uart_at(uint16_t port) {
    // Matches the base address only, unlike serial(), which covers all eight registers.
    for (DirectSerial& s : parts_.serials)
        if (s.tty && s.port == port) return &s;
    return nullptr;
}

// What the BIOS does: divisor latch, then the line settings.
void DirectMachine::init_own_uart(uint16_t port, uint8_t params) {
    static const uint16_t kBaud[8] = {110, 150, 300, 600, 1200, 2400, 4800, 9600};
    for (const DirectSerial& s : parts_.serials) {
        if (s.port != port) continue;
        // The top three bits of params choose the speed, the low five are the line settings. E3h
        // is 9600 baud, divisor 12, and 03h for the line.
        const uint16_t divisor = static_cast<uint16_t>(115200 / kBaud[params >> 5]);
        // 80h turns the first two registers into the divisor latch. The last write has that bit
        // clear, which turns them back into data and interrupt enable, so it has to come after
        // both divisor bytes.
        out8(static_cast<uint16_t>(port + 3), 0x80);
        out8(port, static_cast<uint8_t>(divisor));
        out8(static_cast<uint16_t>(port + 1), static_cast<uint8_t>(divisor >> 8));
        out8(static_cast<uint16_t>(port + 3), static_cast<uint8_t>(params & 0x1F));
        return;
    }
}

// A refusal is remembered here and told to the user at shutdown.
bool DirectMachine::apm_answers() {
    if (!parts_.allow_power_off) power_refused_ = true;
    return parts_.allow_power_off;
}

void DirectMachine::switch_off() {
    // The controllers are stopped and given back first, as nothing can be relied on to run once
    // the power goes.
    shutdown();
    if (parts_.power_off) parts_.power_off();
}

// ---- time, memory, end -----------------------------------------------------------------

// Every clock reading is a polling point: a controller that something else
// took during the session (its driver bound again, its I/O or bus mastering
// switched off) ends the run there, before kavro drives ports it no longer has.
uint64_t DirectMachine::now_us() {
    const uint64_t t = parts_.clock_us();
    // The first reading checks at once, as next_check_us_ starts at 0; after a check at 5000000
    // the next is due at 6000000. Once the controllers are released there is nothing left to
    // check.
    if (parts_.held_check && !released_ && t >= next_check_us_) {
        next_check_us_ = t + kHeldCheckEveryUs;
        // Kept in the member before the run ends, because shutdown() reads it to decide whether
        // the ports may still be touched.
        taken_ = parts_.held_check();
        if (!taken_.empty()) platform::terminate(kTakenStatus);
    }
    return t;
}

void DirectMachine::wait_us(uint64_t us) { parts_.sleep_us(us); }

platform::DmaArea DirectMachine::dma_region(int index) {
    // An index outside 0 to 3 gives an empty area instead of reading past the segments.
    if (index < 0 || index > 3) return platform::DmaArea{};
    return parts_.dma.segments[index];
}

platform::DmaArea DirectMachine::prd_area() { return parts_.dma.prd; }

void DirectMachine::shutdown() {
    // switch_off() and the destructor both come here, so the flag is set before any work and a
    // second call does nothing.
    if (released_) return;
    released_ = true;
    // The bus masters stop before the drivers take the controllers back;
    // ports something else has taken are left alone.
    for (const Channel& ch : channels_)
        if (taken_.empty() && ch.regs.busmaster && port_granted(parts_.granted, ch.regs.busmaster, 1))
            parts_.ports->out8(ch.regs.busmaster, 0x00);
    // The AHCI ports stop while their controllers are still held, so this must stay ahead of
    // release().
    if (ahci_ && taken_.empty()) ahci_->stop();
    if (parts_.release) parts_.release();
    // Messages wait until the controllers are back, so the release does not depend on stderr.
    if (!taken_.empty()) {
        std::fprintf(stderr, "kavro: %s\n", taken_.c_str());
        std::fflush(stderr);
    }
    for (const DirectBiosDisk& b : parts_.biosdisks)
        if (b.disk) b.say_refusal();
    if (power_refused_) {
        std::fputs("kavro: the PC was not switched off: machine.toml does not say allow_power_off = true\n",
                   stderr);
        std::fflush(stderr);
    }
}

}  // namespace kavro::direct
