// PCI functions of this host as sysfs shows them, the IDE register layout of
// a disk controller among them, and its command register.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/ports.h"

namespace kavro::host {

// Offsets of the configuration header, and the command register's bits.
namespace pci_config {
constexpr uint8_t kVendor = 0x00, kDevice = 0x02, kCommand = 0x04, kStatus = 0x06, kRevision = 0x08;
constexpr uint8_t kClass = 0x09, kBar0 = 0x10, kBarBytes = 4, kSubsystemVendor = 0x2C;
constexpr uint8_t kInterruptLine = 0x3C, kInterruptPin = 0x3D;
constexpr uint16_t kIoSpace = 0x0001, kBusMaster = 0x0004;
}  // namespace pci_config

// Class code >> 8 of an IDE controller; its interface byte has one bit per
// channel in native mode.
constexpr uint32_t kIdeSubclass = 0x0101;
constexpr uint8_t kPrimaryNative = 0x01, kSecondaryNative = 0x04;

// The legacy channels' ports.
constexpr uint16_t kPrimaryCommand = 0x1F0, kPrimaryControl = 0x3F6;
constexpr uint16_t kSecondaryCommand = 0x170, kSecondaryControl = 0x376;

struct PciFunction {
    std::string address;      // 0000:00:01.1
    uint16_t bus_dev_fn = 0;  // bus << 8 | device << 3 | function
    uint8_t config[64] = {};  // the standard header
    std::string driver;       // bound driver, empty when none

    uint32_t dword(uint8_t offset) const;
    uint32_t class_code() const { return dword(0x08) >> 8; }  // class, subclass, interface
    uint16_t command() const { return static_cast<uint16_t>(dword(0x04) & 0xFFFF); }
};

// Every function of PCI domain 0 under `sys`/bus/pci/devices, in
// bus/device/function order. Functions whose header cannot be read are left out.
std::vector<PciFunction> scan_pci(const std::string& sys);

// One ATA channel of a controller: command block, the register at which its
// device control lies, and its bus-master registers (0: none).
struct IdeChannel {
    uint16_t command = 0;
    uint16_t control = 0;
    uint16_t busmaster = 0;
};

// A mass-storage function the program can drive at the register level: an
// IDE controller, or a RAID or other mass-storage function whose BARs 0-4
// are I/O space in the IDE layout. A channel is at the legacy address when
// its command-block BAR is 0 or names 1F0h/170h, as the discovery reads it.
struct IdeController {
    PciFunction function;
    IdeChannel channels[2];
    std::vector<PortRange> ranges() const;
};

// False when `f` is no such controller.
bool ide_layout(const PciFunction& f, IdeController& out);

// An AHCI controller: its ports are driven through the registers at BAR5.
constexpr uint32_t kAhciClass = 0x010601;
constexpr int kAhciBar = 5;

// Reads the command register through sysfs; false when it cannot.
bool read_command(const std::string& sys, const std::string& address, uint16_t& value);

// Writes the command register through sysfs; false and `error`.
bool write_command(const std::string& sys, const std::string& address, uint16_t value,
                   std::string& error);

}  // namespace kavro::host
