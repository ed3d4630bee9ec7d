/*
 * Takes snapshots of PCI configuration headers from sysfs, recognizes controllers whose BARs
 * follow the IDE layout, and reads or writes the PCI command register. scan_pci fills the
 * snapshots, ide_layout judges one without touching the hardware again, and ranges() turns the
 * accepted channels into the port ranges to be granted. The command register functions open the
 * config file anew on each call, so a snapshot's command() does not follow a later write_command.
 */
#include "host/pci.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace kavro::host {

namespace fs = std::filesystem;

uint32_t PciFunction::dword(uint8_t offset) const {
    // 60 is the last offset with four bytes left in the 64-byte header; beyond it the answer is
    // all ones, as PCI gives for a register nobody answers.
    if (offset > sizeof config - 4) return 0xFFFFFFFF;
    return uint32_t{config[offset]} | uint32_t{config[offset + 1]} << 8 |
           uint32_t{config[offset + 2]} << 16 | uint32_t{config[offset + 3]} << 24;
}

std::vector<PciFunction> scan_pci(const std::string& sys) {
    std::vector<PciFunction> out;
    std::error_code ec;
    const fs::path root = fs::path(sys) / "bus/pci/devices";
    for (const auto& e : fs::directory_iterator(root, ec)) {
        const std::string name = e.path().filename().string();
        unsigned dom = 0, bus = 0, dev = 0, fn = 0;
        // %4x stops after four digits, so a longer domain such as 10000 fails at the colon and is
        // left out.
        if (std::sscanf(name.c_str(), "%4x:%2x:%2x.%1x", &dom, &bus, &dev, &fn) != 4) continue;
        if (dom != 0 || bus > 255 || dev > 31 || fn > 7) continue;
        PciFunction f;
        f.address = name;
        // The range checks above keep the fields from overlapping: 00:1f.2 becomes 1Fh << 3 | 2 =
        // FAh.
        f.bus_dev_fn = static_cast<uint16_t>(bus << 8 | dev << 3 | fn);
        const int fd = ::open((e.path() / "config").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        const ssize_t n = ::pread(fd, f.config, sizeof f.config, 0);
        ::close(fd);
        if (n != static_cast<ssize_t>(sizeof f.config)) continue;
        const fs::path drv = fs::read_symlink(e.path() / "driver", ec);
        if (!ec) f.driver = drv.filename().string();
        ec.clear();
        out.push_back(f);
    }
    std::sort(out.begin(), out.end(),
              [](const PciFunction& a, const PciFunction& b) { return a.bus_dev_fn < b.bus_dev_fn; });
    return out;
}

namespace {

bool io_bar(uint32_t bar, uint16_t& port) {
    if (!(bar & 1)) return false;
    port = static_cast<uint16_t>(bar & 0xFFFC);
    return true;
}

// Command block at `cmd_bar`, control block at `ctl_bar` (+2 is the device
// control register); legacy when the command BAR is 0 or the legacy address.
bool channel(uint32_t cmd_bar, uint32_t ctl_bar, uint16_t legacy, uint16_t legacy_ctl,
             IdeChannel& ch) {
    // Bit 0 marks I/O space, so 1F0h and 1F1h both count as legacy; the control BAR is then not
    // looked at.
    const uint32_t masked = cmd_bar & ~1u;
    if (masked == 0 || masked == legacy) {
        ch.command = legacy;
        ch.control = legacy_ctl;
        return true;
    }
    uint16_t c = 0, k = 0;
    if (!io_bar(cmd_bar, c) || !io_bar(ctl_bar, k) || c == 0 || k == 0) return false;
    ch.command = c;
    // A control BAR of C401h gives base C400h and the device control register at C402h.
    ch.control = static_cast<uint16_t>(k + 2);
    return true;
}

}  // namespace

bool ide_layout(const PciFunction& f, IdeController& out) {
    const uint32_t cls = f.class_code();
    const uint32_t sub = cls >> 8;
    if (sub != 0x0101 && sub != 0x0104 && sub != 0x0180) return false;
    // Filled apart from `out`, which stays untouched when the answer is false.
    IdeController c;
    c.function = f;
    if (!channel(f.dword(0x10), f.dword(0x14), kPrimaryCommand, kPrimaryControl, c.channels[0]) ||
        !channel(f.dword(0x18), f.dword(0x1C), kSecondaryCommand, kSecondaryControl, c.channels[1]))
        return false;
    // Outside the IDE class a legacy-looking BAR means some other layout.
    if (sub != kIdeSubclass && (c.channels[0].command == kPrimaryCommand || c.channels[1].command == kSecondaryCommand))
        return false;
    uint16_t bm = 0;
    // The bus-master BAR is optional: without it both channels keep 0 and ranges() lists no such
    // ports. C001h gives C000h for the primary and C008h for the secondary channel.
    if (io_bar(f.dword(0x20), bm) && bm != 0) {
        c.channels[0].busmaster = bm;
        c.channels[1].busmaster = static_cast<uint16_t>(bm + 8);
    }
    out = c;
    return true;
}

std::vector<PortRange> IdeController::ranges() const {
    std::vector<PortRange> r;
    static const char* const kName[2] = {"primary", "secondary"};
    for (int i = 0; i < 2; ++i) {
        const IdeChannel& ch = channels[i];
        const std::string who = function.address + " " + kName[i];
        r.push_back(PortRange{ch.command, 8, who + " command block"});
        r.push_back(PortRange{ch.control, 1, who + " device control"});
        if (ch.busmaster) r.push_back(PortRange{ch.busmaster, 8, who + " bus master"});
    }
    return r;
}

bool read_command(const std::string& sys, const std::string& address, uint16_t& value) {
    const fs::path p = fs::path(sys) / "bus/pci/devices" / address / "config";
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    uint8_t b[2] = {};
    const bool ok = fd >= 0 && ::pread(fd, b, 2, 4) == 2;
    if (fd >= 0) ::close(fd);
    value = static_cast<uint16_t>(b[0] | (b[1] << 8));
    return ok;
}

bool write_command(const std::string& sys, const std::string& address, uint16_t value,
                   std::string& error) {
    const fs::path p = fs::path(sys) / "bus/pci/devices" / address / "config";
    const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
    // Low byte first, and two bytes only: the status register follows at offset 6, and bits
    // written as 1 there would be cleared.
    const uint8_t b[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    if (fd < 0 || ::pwrite(fd, b, 2, 4) != 2) {
        // The message is built before close, which could change errno.
        error = address + ": the PCI command register cannot be written: " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    ::close(fd);
    return true;
}

}  // namespace kavro::host
