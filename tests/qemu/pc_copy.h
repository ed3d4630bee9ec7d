// A copy session inside the QEMU PC by either back end: through ATA
// pass-through (QEMU's AHCI and PIIX IDE and the guest kernel's libata behind
// kavro's drives; a USB source, whose QEMU bridge passes no ATA commands, is
// a BIOS disk on the block layer) or by kavro --direct (kavro's own register writes, PRD
// tables and bus master on QEMU's PIIX IDE, the controller taken from
// ata_piix). Both disks can lie on a native-mode PCI IDE controller instead
// (cmd646-ide or sii3112, their drivers pata_cmd64x and sata_sil). The fault
// plugin makes the listed sectors fail or hang, and the checker judges the
// destination image on the host.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "qemu/qemu_pc.h"
#include "scenario/copy_scenario.h"

namespace kavro_test {

// kavro --direct on QEMU's PIIX IDE, or on its AHCI controller (direct_ahci).
enum class Backend { passthrough, direct, direct_ahci };

constexpr uint8_t kQemuReadError = 0x04;       // what QEMU's disks answer for any failed read
constexpr uint8_t kBiosReadError = 0x80;       // the record of a BIOS disk's failed read (10h)
constexpr const char* kPiix = "0000:00:01.1";  // QEMU's PIIX IDE in the guest
constexpr const char* kNative = "0000:00:08.0"; // the native-mode controller, where there is one
// QEMU's AHCI controller with the scenario's disks; the PC's results disk is
// on a second one, which kavro is never given.
constexpr const char* kAhci = "0000:00:03.0";

constexpr const char* kScattered =
    "# scattered damage and one short band\n"
    "1000 unc\n"
    "4321 idnf\n"
    "9000-9015 unc\n"
    "15000 abrt\n"
    "19990 unc\n";
constexpr uint64_t kScatteredBad = 20;

struct PcCopy {
    // `native`: "cmd646" or "sii3112" puts both disks on that controller.
    explicit PcCopy(Backend b, std::string native = "")
        : backend(b), native(std::move(native)),
          src_bus(!this->native.empty() ? "native" : b == Backend::direct ? "ide" : "ahci"),
          dst_bus(b == Backend::direct_ahci ? "ahci" : "ide"), dst_at(b == Backend::direct_ahci ? 1 : 2) {}

    Backend backend;
    std::string native;
    CopyMachine m;
    QemuPc pc;
    std::string src_bus;       // kavro --direct drives IDE-layout and AHCI controllers
    // The destination's bus: "ide" is the native controller's where there is
    // one; pass-through only: "nvme" makes that disk a [[biosdisk]] on an NVMe
    // controller, reached through kavro's NVMe commands.
    std::string dst_bus;
    std::string src_usb;       // src_bus "usb": "bot" or "uas"
    int src_at = 0;
    int dst_at;                // the destination's position on its bus
    // Pass-through only: the destination a USB disk of this kind ("bot",
    // "uas"), a BIOS disk as QEMU's bridges pass no ATA commands.
    std::string dst_usb;
    bool src_writable = false; // machine.toml lets the source be written too
    bool dst_writable = true;
    bool dst_mounted = false;
    unsigned char dst_fill = 0;
    // Pass-through only: the destination an image file in kavro's folder, as
    // a BIOS disk; the relay stand-in on COM2, named in [[serial]] or not.
    bool dst_disk = true;
    // Pass-through only: 4096 gives the disk 4 KiB logical sectors (on
    // "nvme" or "usb": QEMU's IDE disks have 512-byte ones only).
    int src_sector = 512, dst_sector = 512;
    bool relay = false;
    bool relay_names_src = false;
    // --direct only: the command the guest runs.
    std::string run_as = "kavro --direct";
    std::string src_hash;      // the source as prepare() made it

    bool direct() const { return backend != Backend::passthrough; }
    std::string machine_toml() const;
    // --direct: the source's controller in the guest, and the driver it has
    // outside the session.
    std::string controller() const {
        return !native.empty() ? kNative : backend == Backend::direct_ahci ? kAhci : kPiix;
    }
    std::string driver() const {
        if (!native.empty()) return native == "cmd646" ? "pata_cmd64x" : "sata_sil";
        return backend == Backend::direct_ahci ? "ahci" : "ata_piix";
    }
    // --direct: a huge page for the bus master, kavro, then what the
    // controller's driver and the kernel's disks are afterwards; its PCI
    // command register before, while kavro holds it, and after.
    std::string guest_script() const;
    bool prepare(const std::string& tag, const std::string& defects);
    bool usb_source() const { return src_bus == "usb"; }
    bool usb_destination() const { return dst_disk && !dst_usb.empty(); }
    // Disks the guest's kernel serves as block devices: [[biosdisk]]s.
    bool bios_source() const { return usb_source() || src_bus == "nvme"; }
    bool bios_destination() const { return dst_disk && (usb_destination() || dst_bus == "nvme"); }
    CopySettings settings(const EditorChoices& c) const;
    // A session, with the menu and the screens after the source's and the
    // destination's selection dumped on the way (menu.txt, chosen-src.txt,
    // chosen-dst.txt).
    ProgramRun session(bool continued, const EditorChoices& c);
    // A run's output with the folder's name and last screen, for a failure message.
    std::string said(const ProgramRun& r) const { return r.out + r.err + m.screen_text(); }
    uint64_t failed_reads(const std::string& disk) const;
    // Requests of `bytes` a disk served (its nbd log, pc.nbd_log): 128 KB
    // ones are whole DMA blocks.
    size_t requests(const std::string& disk, const std::string& kind, uint32_t bytes) const;
    void expect_source_unwritten() const;
    // --direct: the controller's driver had it before kavro and has it again,
    // with both disks; kavro held it with its interrupt disabled (command
    // register bit 10) and gave the register back as it found it.
    void expect_given_back() const;
};

}  // namespace kavro_test
