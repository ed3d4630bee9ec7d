// The disks of this host, as `kavro --scan` lists them, and the
// machine.toml it prints for them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/disk.h"

namespace kavro::host {

struct ScannedDisk {
    std::string name;        // sda
    std::string path;        // the path to put in machine.toml (by-id when there is one)
    std::string node;        // /dev/sda
    std::string model, serial, firmware;
    uint64_t sectors = 0;    // 512-byte sectors
    uint32_t logical = 512;  // logical sector size
    std::string transport;   // ata, usb, nvme, virtio, scsi, mmc, loop
    std::string driver;      // the controller's driver (ahci, ata_piix), when known
    std::string pci;         // the controller's PCI address, when known
    int ahci_port = -1;      // the port of an AHCI controller the disk is on
    bool removable = false;
    std::string in_use;      // what holds it (describe_use); empty: free
    // How it takes ATA commands, as IDENTIFY DEVICE found out (ata and usb).
    enum class Ata : uint8_t {
        Unasked,   // not probed, or it could not be opened
        Sat16,     // ATA PASS-THROUGH (16)
        Sat12,     // ATA PASS-THROUGH (12) only: 28-bit commands
        None,      // neither passes: a BIOS disk (ata_why says what it answered)
        NoAnswer,  // IDENTIFY DEVICE was not answered
    } ata = Ata::Unasked;
    std::string ata_why;
};

// Model, serial and firmware from the disk itself (IDENTIFY DEVICE, or an
// NVMe disk's Identify, which gives its size too), and how it takes ATA
// commands; false when it gave no identity. Scans in tests pass none, or a
// fake.
using IdentifyProbe = std::function<bool(const std::string& node, ScannedDisk& disk)>;

std::vector<ScannedDisk> scan_disks(const HostPaths& paths, const IdentifyProbe& probe);
// Asks a disk through SG_IO, or an NVMe namespace through its pass-through; read-only.
bool identify_probe(const std::string& node, ScannedDisk& disk);

// The machine.toml text for these disks: every entry commented out.
std::string scan_machine_toml(const std::vector<ScannedDisk>& disks);

}  // namespace kavro::host
