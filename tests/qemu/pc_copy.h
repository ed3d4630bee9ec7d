// A copy session inside the QEMU PC by either back end: through ATA
// pass-through (QEMU's AHCI and PIIX IDE and the guest kernel's libata behind
// kavro's drives) or by kavro --direct (kavro's own register writes, PRD
// tables and bus master on QEMU's PIIX IDE, the controller taken from
// ata_piix). The fault plugin makes the listed sectors fail or hang, and the
// checker judges the destination image on the host.
#pragma once

#include <cstdint>
#include <string>

#include "qemu/qemu_pc.h"
#include "scenario/copy_scenario.h"

namespace kavro_test {

// kavro --direct on QEMU's PIIX IDE, or on its AHCI controller (direct_ahci).
enum class Backend { passthrough, direct, direct_ahci };

constexpr uint8_t kQemuReadError = 0x04;       // what QEMU's disks answer for any failed read
constexpr const char* kPiix = "0000:00:01.1";  // QEMU's PIIX IDE in the guest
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
    explicit PcCopy(Backend b)
        : backend(b), src_bus(b == Backend::direct ? "ide" : "ahci"), dst_bus(b == Backend::direct_ahci ? "ahci" : "ide"),
          dst_at(b == Backend::direct_ahci ? 1 : 2) {}

    Backend backend;
    CopyMachine m;
    QemuPc pc;
    std::string src_bus;
    std::string dst_bus;
    int src_at = 0;
    int dst_at;                // the destination's position on its bus
    bool src_writable = false; // machine.toml lets the source be written too
    bool dst_writable = true;
    bool dst_mounted = false;
    unsigned char dst_fill = 0;
    // Pass-through only: the destination an image file in kavro's folder, as
    // a BIOS disk; the relay stand-in on COM2, named in [[serial]] or not.
    bool dst_disk = true;
    bool relay = false;
    bool relay_names_src = false;
    // --direct only: the command the guest runs.
    std::string run_as = "kavro --direct";
    std::string src_hash;      // the source as prepare() made it

    bool direct() const { return backend != Backend::passthrough; }
    // --direct: the controller of the source, and the driver it has outside the session.
    std::string controller() const { return backend == Backend::direct_ahci ? kAhci : kPiix; }
    std::string driver() const { return backend == Backend::direct_ahci ? "ahci" : "ata_piix"; }
    std::string machine_toml() const;
    // --direct: a huge page for the bus master, kavro, then what the
    // controller's driver and the kernel's disks are afterwards.
    std::string guest_script() const;
    bool prepare(const std::string& tag, const std::string& defects);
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
    // --direct: the guest's driver had the source's controller before kavro
    // and has it again, with both disks.
    void expect_given_back() const;
};

}  // namespace kavro_test
