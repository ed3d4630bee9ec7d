// The QEMU PC from the tests' side: writes DIR/disks.toml, runs
// scripts/qemu-pc.sh on DIR and reads back what it left there.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/run_program.h"

namespace kavro_test {

struct QemuDisk {
    std::string name;        // serial in the guest, /dev/disk/by-name/NAME
    std::string bus = "ide"; // "ide", "ahci", "native" (QemuPc::native's controller), "usb" or "nvme"
    int at = 0;
    std::string image;       // in DIR
    std::string defects;     // in DIR, "" for none
    std::string model;
    bool mounted = false;    // formatted and mounted in the guest before kavro runs
    bool cache = false;      // a volatile write cache, lost at a power cut
    uint32_t cache_sectors = 0;  // > 0: the cache writes its oldest out beyond that many
    bool folder = false;     // kavro's working folder lies on this disk
    std::string usb{};       // on usb: "bot" (usb-storage) or "uas"
    int sector = 0;          // logical sector size (4096 on nvme); 0: 512
};

struct QemuPc {
    std::vector<QemuDisk> disks;
    std::string relay;       // disk the relay stand-in on COM2 switches, "" for none
    std::string without;     // kernel modules the guest leaves out ("ata_piix")
    std::string native;      // the "native" disks' controller: "cmd646" or "sii3112", "" the default
    std::string trace;       // QEMU trace events logged into DIR/qemu-trace.txt ("ide_ctrl_write")
    bool nbd_log = false;    // each disk's requests logged in DIR/NAME.nbd.log
    std::string args;        // kavro's arguments
    std::string script;      // a shell script run in the guest's folder instead of kavro
    std::string extra;       // host programs copied in with their libraries (e.g. "dd")
    uint32_t timeout_s = 600;
    // Set: writes and flushes are counted from kavro's start ("0"), and the
    // power is cut at disk NAME's N-th ("NAME:N"); DIR/power.txt has the counts.
    std::string cut;

    void write_disks_toml(const std::string& dir) const;
    // Runs the PC on `dir` (disks.toml is written first).
    ProgramRun run(const std::string& dir) const;
};

// DIR/faults.txt: failed reads per disk.
std::map<std::string, uint64_t> read_faults(const std::string& dir);
// The lines of DIR/relay.txt (probe, off, on).
std::vector<std::string> read_relay_log(const std::string& dir);
// DIR/power.txt: the writes and flushes counted, of `disk` or of all ("").
uint64_t read_power_events(const std::string& dir, const std::string& disk = "");
// Hex SHA-256 of a file, "" when it does not open.
std::string file_sha256(const std::string& path);

}  // namespace kavro_test
