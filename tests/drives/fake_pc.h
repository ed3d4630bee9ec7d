// A small fake PC for the drive and menu tests: ATA devices that answer
// IDENTIFY, SET FEATURES, SMART and the power commands on their taskfile,
// PCI devices, BIOS disks, serial ports with a power controller, APM. Every
// port write is recorded so that register sequences can be checked byte
// by byte.
#pragma once

#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/console.h"
#include "platform/hardware.h"
#include "platform/machine.h"

namespace kavro_test {

// Identification words of a plain ATA drive.
struct FakeDrive {
    // All three tables are held as the 256 words the data port hands out, so a test may patch
    // single words after construction.
    uint16_t identify[256] = {};
    uint16_t smart_data[256] = {};
    uint16_t smart_thresholds[256] = {};
    uint8_t smart_mid = 0x4F, smart_high = 0xC2;  // return-status registers
    bool atapi = false;             // rejects IDENTIFY DEVICE
    bool stuck_busy = false;        // status stays BSY
    bool smart_disabled = false;    // rejects every SMART sub-command
    bool rejects_idle = false;      // rejects IDLE IMMEDIATE
    // stuck_busy is tested first and wins over this value. The override holds for every other
    // status read, before and after a command.
    uint8_t status_override = 0;    // non-zero: the status register reads this
    uint8_t error_register = 0;

    static void put_text(uint16_t* words, int first, int last, const std::string& text) {
        for (int w = first; w <= last; ++w) {
            const size_t i = static_cast<size_t>(w - first) * 2;
            const uint8_t a = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
            const uint8_t b = i + 1 < text.size() ? static_cast<uint8_t>(text[i + 1]) : ' ';
            words[w] = static_cast<uint16_t>(a << 8 | b);
        }
    }
    FakeDrive(const std::string& model = "FAKE MODEL", const std::string& serial = "SN0001",
              uint32_t sectors = 1000000, uint16_t word88 = 0x203F) {
        put_text(identify, 27, 46, model);
        put_text(identify, 10, 19, serial);
        set_sectors(sectors);
        identify[53] = 0x0007;  // words 54-58, 64-70 and 88 valid
        identify[88] = word88;
    }
    void set_sectors(uint64_t sectors) {
        const uint32_t s28 = sectors > 0x0FFFFFFF ? 0x0FFFFFFF : static_cast<uint32_t>(sectors);
        identify[60] = static_cast<uint16_t>(s28 & 0xFFFF);
        identify[61] = static_cast<uint16_t>(s28 >> 16);
        for (int w = 100; w <= 103; ++w)
            identify[w] = static_cast<uint16_t>(sectors >> (16 * (w - 100)));
    }
    // SMART attribute k: number, current, worst, six raw bytes; threshold.
    void set_attribute(int k, uint8_t number, uint8_t current, uint8_t worst,
                       std::vector<uint8_t> raw, uint8_t threshold) {
        uint8_t* d = reinterpret_cast<uint8_t*>(smart_data);
        uint8_t* t = reinterpret_cast<uint8_t*>(smart_thresholds);
        uint8_t* e = d + 2 + 12 * k;
        std::memset(e, 0, 12);
        e[0] = number;
        e[3] = current;
        e[4] = worst;
        for (size_t i = 0; i < raw.size() && i < 6; ++i) e[5 + i] = raw[i];
        t[2 + 12 * k] = number;
        t[2 + 12 * k + 1] = threshold;
    }
};

struct PciDevice {
    uint32_t class_code;
    // Indexed by configuration offset: 0x10 is bars[0] and 0x24 is bars[5].
    uint32_t bars[6];
};

// Tests fill this by position in braces, so a new field belongs at the end.
struct BiosDisk {
    uint64_t sectors = 0;
    uint16_t flags = 0;
    uint16_t controller_base = 0;  // first word of the device parameter table, 0 none
    bool fixed_access = true;
    bool parameters_fail = false;  // function 48h ends with carry and status 01h
};

class FakePc : public kavro::platform::Machine {
public:
    struct Write {
        uint16_t port;
        uint32_t value;
        size_t reads_before = 0;  // byte reads made before it
        bool operator==(const Write& o) const { return port == o.port && value == o.value; }
    };
    std::vector<Write> writes;
    std::vector<std::pair<uint8_t, uint8_t>> serial_inits;
    std::vector<std::vector<uint16_t>> apm_calls;
    std::vector<uint16_t> reads;     // ports read, in order
    bool pci_bios = true;
    bool apm_accepts = true;
    std::vector<PciDevice> pci;
    std::map<uint8_t, BiosDisk> bios_disks;
    std::map<uint8_t, kavro::platform::BiosDiskIdentity> bios_identities;  // what the machine knows of them
    std::map<uint8_t, kavro::platform::BiosDiskHealth> bios_health;          // what the disks report of themselves
    std::map<uint16_t, bool> uarts;  // port -> a power controller hangs on it
    // What the machine says of writes to a disk, by (base, device); none
    // for any other.
    std::map<std::pair<uint16_t, uint8_t>, kavro::platform::WriteRefusal> refusals;
    // Simulated microseconds. Byte accesses and waits move it on, so a polling loop with a time
    // limit ends without real time passing.
    uint64_t now = 0;

    // Attaches `drive` at command block `base`, 0 master / 1 slave.
    void attach(uint16_t base, int slave, FakeDrive* drive) { channels_[base].drive[slave] = drive; }
    // Puts the device control register of the channel at `base` at `port`
    // (a native channel's BAR1/BAR3 + 2) instead of base + 206h.
    void set_control(uint16_t base, uint16_t port) { channels_[base].control = port; }

    // Both ends of the port range are included, and the order of the writes is kept.
    std::vector<Write> writes_to(uint16_t first, uint16_t last) const {
        std::vector<Write> out;
        for (const Write& w : writes)
            if (w.port >= first && w.port <= last) out.push_back(w);
        return out;
    }
    // The (feature, count) pairs of every SET FEATURES sent to `base`.
    std::vector<std::pair<uint8_t, uint8_t>> set_features_sent(uint16_t base) const {
        // Replays the log and remembers the last feature and count written; a command byte of 0xEF
        // turns them into a pair. Writes of 03h to base + 1, 45h to base + 2 and EFh to base + 7
        // yield {3, 0x45}. The device select byte is not looked at, so master and slave share the
        // list.
        std::vector<std::pair<uint8_t, uint8_t>> out;
        uint8_t feature = 0, count = 0;
        for (const Write& w : writes) {
            if (w.port == base + 1) feature = static_cast<uint8_t>(w.value);
            if (w.port == base + 2) count = static_cast<uint8_t>(w.value);
            if (w.port == base + 7 && w.value == 0xEF) out.emplace_back(feature, count);
        }
        return out;
    }

    uint32_t in(uint16_t port, kavro::platform::PortWidth w) override {
        return w == kavro::platform::PortWidth::byte ? byte_in(port) : word_in(port);
    }
    void out(uint16_t port, kavro::platform::PortWidth w, uint32_t value) override {
        if (w == kavro::platform::PortWidth::byte) return byte_out(port, static_cast<uint8_t>(value));
        writes.push_back({port, value});
    }
    uint8_t byte_in(uint16_t port) {
        now += 20;
        reads.push_back(port);
        int reg = 0;
        if (Channel* c = channel_of(port, reg)) return channel_in(*c, reg);
        for (auto& [p, controller] : uarts) {
            if (port == p + 5) return static_cast<uint8_t>(0x20 | (reply_[p] ? 0x01 : 0));
            if (port == p) {
                const bool r = reply_[p];
                reply_[p] = false;
                return r && controller ? 0x70 : 0x00;
            }
        }
        return 0xFF;
    }
    uint16_t word_in(uint16_t port) {
        now += 1;
        int reg = 0;
        Channel* c = channel_of(port, reg);
        if (!c || port != c->base || c->data.empty()) return 0xFFFF;
        const uint16_t v = c->data.front();
        c->data.erase(c->data.begin());
        if (c->data.empty()) c->status = 0x50;
        return v;
    }
    void byte_out(uint16_t port, uint8_t value) {
        now += 20;
        writes.push_back({port, value, reads.size()});
        int reg = 0;
        if (Channel* c = channel_of(port, reg)) return channel_out(*c, reg, value);
        if (uarts.count(port) && value == 0x69) reply_[port] = true;
    }

    kavro::platform::PciPresence pci_bios_present() override {
        kavro::platform::PciPresence p;
        p.carry = !pci_bios;
        p.edx = pci_bios ? 0x20494350 : 0;
        return p;
    }
    bool pci_find_class(uint32_t class_code, uint16_t index, uint16_t& bdf) override {
        // `index` counts matches of this class only, not positions in `pci`. The address is built
        // from the position, though: the device at pci[2] becomes 0x10, function 0 of device 2 on
        // bus 0.
        uint16_t seen = 0;
        for (size_t i = 0; i < pci.size(); ++i) {
            if (pci[i].class_code != class_code) continue;
            if (seen++ == index) {
                bdf = static_cast<uint16_t>(i << 3);
                return true;
            }
        }
        return false;
    }
    bool pci_read_dword(uint16_t bdf, uint8_t offset, uint32_t& value) override {
        const size_t i = bdf >> 3;
        // Only the six BARs can be read. Any other offset fails and leaves `value` untouched; 0x18
        // reads bars[2].
        if (i >= pci.size() || offset < 0x10 || offset > 0x24) return false;
        value = pci[i].bars[(offset - 0x10) / 4];
        return true;
    }

    kavro::platform::EddCheck edd_check(uint8_t drive) override {
        kavro::platform::EddCheck r;
        auto it = bios_disks.find(drive);
        if (it == bios_disks.end()) return r;
        r.carry = false;
        r.bx = 0xAA55;
        r.cx = static_cast<uint16_t>((it->second.fixed_access ? 1 : 0) | 4);
        return r;
    }
    uint8_t edd_get_parameters(uint8_t drive, uint8_t* result, bool& carry) override {
        auto it = bios_disks.find(drive);
        carry = it == bios_disks.end() || it->second.parameters_fail;
        if (carry) return 1;
        const BiosDisk& d = it->second;
        result[2] = static_cast<uint8_t>(d.flags);
        result[3] = static_cast<uint8_t>(d.flags >> 8);
        for (int i = 0; i < 8; ++i) result[0x10 + i] = static_cast<uint8_t>(d.sectors >> (8 * i));
        const uint16_t off = d.controller_base ? static_cast<uint16_t>(drive * 0x10) : 0xFFFF;
        const uint16_t seg = d.controller_base ? 0x9000 : 0xFFFF;
        result[0x1A] = static_cast<uint8_t>(off);
        result[0x1B] = static_cast<uint8_t>(off >> 8);
        result[0x1C] = static_cast<uint8_t>(seg);
        result[0x1D] = static_cast<uint8_t>(seg >> 8);
        return 0;
    }
    bool bios_disk_identity(uint8_t drive, kavro::platform::BiosDiskIdentity& out) override {
        auto it = bios_identities.find(drive);
        if (it == bios_identities.end()) return false;
        out = it->second;
        return true;
    }
    bool bios_disk_health(uint8_t drive, kavro::platform::BiosDiskHealth& out) override {
        auto it = bios_health.find(drive);
        if (it == bios_health.end()) return false;
        out = it->second;
        return true;
    }
    uint8_t edd_read(uint8_t, const uint8_t*) override { return 1; }
    uint8_t edd_write(uint8_t, const uint8_t*) override { return 1; }
    uint16_t peek16(uint16_t segment, uint16_t offset) override {
        if (segment == 0x9000) {
            auto it = bios_disks.find(static_cast<uint8_t>(offset / 0x10));
            if (it != bios_disks.end()) return it->second.controller_base;
        }
        return 0;
    }
    void serial_init(uint8_t port_index, uint8_t params) override {
        serial_inits.emplace_back(port_index, params);
    }
    bool apm_call(uint16_t ax, uint16_t bx, uint16_t cx) override {
        apm_calls.push_back({ax, bx, cx});
        return apm_accepts;
    }
    kavro::platform::WriteRefusal write_refusal(uint16_t base, uint8_t device, bool) override {
        auto it = refusals.find({base, device});
        return it == refusals.end() ? kavro::platform::WriteRefusal::none : it->second;
    }
    uint64_t now_us() override { return now; }
    void wait_us(uint64_t us) override { now += us; }
    kavro::platform::DmaArea dma_region(int) override { return {}; }
    kavro::platform::DmaArea prd_area() override { return {}; }

private:
    // Both drives of a channel share one register set, status and data queue; `selected` decides
    // whose answers are used.
    struct Channel {
        uint16_t base = 0;
        uint16_t control = 0;  // 0: base + 206h
        FakeDrive* drive[2] = {nullptr, nullptr};
        int selected = 0;
        uint8_t regs[8] = {};
        uint8_t status = 0x50;
        uint8_t error = 0;
        std::vector<uint16_t> data;
    };
    std::map<uint16_t, Channel> channels_;
    std::map<uint16_t, bool> reply_;

    // The channel a port belongs to; `reg` is the offset in its command
    // block, or 206h for its device control register.
    Channel* channel_of(uint16_t port, int& reg) {
        for (auto& [base, c] : channels_) {
            // attach and set_control create the map entry without filling `base`, so it is set
            // here on each visit, before in16 relies on it.
            c.base = base;
            reg = port - base;
            if (port >= base && port <= base + 7) return &c;
            // Computed in 32 bits so that a high base cannot wrap round to a low port. Base 0x1F0
            // gives 0x3F6.
            const uint32_t control = c.control ? c.control : uint32_t{base} + 0x206;
            reg = 0x206;
            if (port == control) return &c;
        }
        return nullptr;
    }
    uint8_t channel_in(Channel& c, int reg) {
        FakeDrive* d = c.drive[c.selected];
        // The alternate status at the control port gives the same answer as the status register.
        if (reg == 0x206) reg = 7;
        // A position without a drive reads 0xFF in every register, which a prober sees as status
        // 0xFF.
        if (!d) return 0xFF;
        if (reg == 7) {
            if (d->stuck_busy) return 0xD0;
            if (d->status_override) return d->status_override;
            return c.status;
        }
        if (reg == 1) return d->error_register ? d->error_register : c.error;
        return c.regs[reg];
    }
    void finish(Channel& c, bool ok) {
        // 0x51 is the ready status with the error bit added; the error code 0x04 means the command
        // was aborted.
        c.status = ok ? 0x50 : 0x51;
        c.error = ok ? 0 : 0x04;
    }
    void channel_out(Channel& c, int reg, uint8_t v) {
        // A soft reset selects the master again.
        if (reg == 0x206) {
            if (v & 0x04) c.selected = 0;
            return;
        }
        // Registers are stored even when no drive is selected, since both positions of a channel
        // listen to them.
        c.regs[reg] = v;
        // Bit 4 picks the drive: 0xE0 the master, 0xF0 the slave.
        if (reg == 6) c.selected = (v & 0x10) ? 1 : 0;
        if (reg != 7) return;
        FakeDrive* d = c.drive[c.selected];
        if (!d) return;
        // A new command throws away words the last one left unread, so they cannot be taken for
        // its own data.
        c.data.clear();
        switch (v) {
        case 0xEC:
            if (d->atapi) return finish(c, false);
            c.data.assign(d->identify, d->identify + 256);
            // 0x58 is ready with DRQ: 256 words wait at the data port.
            c.status = 0x58;
            return;
        case 0xEF:
            return finish(c, true);
        case 0xB0:
            // SMART commands need the key 4Fh/C2h in the two cylinder registers. Missing it aborts
            // the command just as disabled SMART does.
            if (d->smart_disabled || c.regs[4] != 0x4F || c.regs[5] != 0xC2) return finish(c, false);
            if (c.regs[1] == 0xD0 || c.regs[1] == 0xD1) {
                const uint16_t* src = c.regs[1] == 0xD0 ? d->smart_data : d->smart_thresholds;
                c.data.assign(src, src + 256);
                c.status = 0x58;
                return;
            }
            if (c.regs[1] == 0xDA) {
                // The answer replaces the key in the registers, so after a drive reports other
                // values the caller must write 4Fh/C2h again before the next SMART command.
                c.regs[4] = d->smart_mid;
                c.regs[5] = d->smart_high;
            }
            return finish(c, true);
        case 0xE0:
            return finish(c, true);
        case 0xE1:
            return finish(c, !d->rejects_idle);
        default:
            return finish(c, false);
        }
    }
};

// Ends a routine that leaves the program, with the status it gave.
struct ProgramExit {
    int status;
};
// Throwing unwinds to the test, which can catch ProgramExit and check the status; a hook that
// returned would let the routine run on past its exit.
inline void throw_exit(int status) { throw ProgramExit{status}; }

// Installs a fresh machine and a clear screen and keyboard for one test.
struct PcFixtureState {
    static void reset_console() {
        kavro::platform::Screen& s = kavro::platform::screen();
        // Assigns through the reference, so the one shared screen is reset in place.
        s = kavro::platform::Screen{};
        kavro::platform::keyboard().buffer.clear();
        kavro::platform::set_exit_hook(throw_exit);
    }
};

// Text of the screen at col, row (1-based), n cells, as CP437 bytes.
inline std::string screen_text(int col, int row, int n) {
    // The column is turned 0-based for substr, which cuts at the end of the row and throws if
    // `col` lies beyond it.
    return kavro::platform::screen().row_text(row).substr(static_cast<size_t>(col - 1),
                                                          static_cast<size_t>(n));
}
// `left`, `n` times `fill`, `right`: a framed screen line.
inline std::string framed(char left, char fill, int n, char right) {
    // `n` counts the fill alone, so the result is n + 2 cells wide: 29 gives the 31 cells of a
    // panel line.
    std::string s(static_cast<size_t>(n) + 2, fill);
    s.front() = left;
    s.back() = right;
    return s;
}
inline uint8_t screen_attr(int col, int row) {
    return kavro::platform::screen().cells[row - 1][col - 1].attr;
}

}  // namespace kavro_test
