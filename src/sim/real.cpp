// Building the parts of the machine that stand for real devices: drives
// passed through to a disk, BIOS disks on the block layer.
#include <unistd.h>

#include <cerrno>

#include "host/ata_commands.h"
#include "sim/machine_internal.h"

namespace kavro::sim {

namespace {

// Connects drives and BIOS disks to what the host offers, and keeps one real disk from standing in
// two places. Both attach functions share the `seen` list: they look a device up by its path's
// number before opening and by the opened disk's id afterwards, and add it once accepted. The new
// server or block disk is handed over last, so a failed attach leaves none behind.
bool named_twice(uint64_t id, const RealDisks& seen, const std::string& path, std::string& problem) {
    for (const auto& [other, label] : seen)
        if (other == id) {
            problem = path + " is the same disk as " + label + ": a disk can stand in one place only";
            return true;
        }
    return false;
}

}  // namespace

bool attach_real_drive(SimDrive& drive, RealDisks& seen, std::string& problem) {
    DriveSpec& d = drive.desc;
    const std::string path = d.content.path_in(d.dir);
    if (path.empty()) {
        problem = "device content needs a path: device:/dev/sdX";
        return false;
    }
    dev_t number = 0;
    // A path whose number cannot be had is no error here; the check after opening still covers it.
    if (host::device_number(path, number) && named_twice(number, seen, path, problem)) return false;
    auto p = std::make_unique<PassedDisk>();
    p->path = path;
    p->given_writable = d.writable;
    if (!open_device(path, d.writable, true, p->disk, problem)) return false;
    if (named_twice(p->disk.id, seen, path, problem)) return false;
    seen.emplace_back(p->disk.id, "drive " + d.name);
    p->data.resize(kPassCapacity);
    p->worker = std::make_unique<host::CommandWorker>(p->disk.device, kPassCapacity);
    // Without identify data the description's own model, size and UDMA mode stand, and ecc_bytes
    // keeps its default of 4.
    if (p->disk.identified) {
        const host::ata::IdentifyInfo id = host::ata::decode_identify(p->disk.identify);
        d.model = id.model;
        d.serial = id.serial;
        d.firmware = id.firmware;
        drive.disk.sectors = id.sectors;
        p->ecc_bytes = id.ecc_bytes;
        drive.udma_selected = id.udma_selected;
        d.udma = id.udma_supported < 0 ? 0 : id.udma_supported;
    }
    drive.server = std::move(p);
    return true;
}

bool attach_block_disk(BiosDisk& b, RealDisks& seen, std::string& problem) {
    const BiosDiskSpec& d = b.desc;
    const bool device = d.content.device();
    if (!device && !d.content.image_file()) return true;  // generated
    const std::string path = d.content.path_in(d.dir);
    if (path.empty()) {
        problem = "device content needs a path: device:/dev/sdX";
        return false;
    }
    dev_t number = 0;
    // Images skip the duplicate check and are not listed in `seen`.
    if (device && host::device_number(path, number) && named_twice(number, seen, path, problem)) return false;
    using Mode = host::BlockDisk::Mode;
    std::unique_ptr<host::BlockDisk> disk = host::BlockDisk::open(path, d.writable ? Mode::ReadWrite : Mode::ReadOnly, 0, problem);
    // Only an image this user may not write is retried read-only. A device, or an image that
    // failed for another reason, keeps its error, so a disk described as writable does not quietly
    // lose its writes.
    if (!disk && !device && d.writable && (::access(path.c_str(), W_OK) != 0)) {
        disk = host::BlockDisk::open(path, Mode::ReadOnly, 0, problem);  // a read-only image stays one
    }
    if (!disk) return false;
    if (device) {
        if (!disk->is_device()) {
            problem = path + " is not a block device: give an image file as image:" + path;
            return false;
        }
        if (named_twice(disk->id(), seen, path, problem)) return false;
        char label[32];
        std::snprintf(label, sizeof label, "biosdisk 0x%02X", d.number);
        seen.emplace_back(disk->id(), label);
        b.disk.sectors = disk->sectors();
    }
    b.block = std::move(disk);
    return true;
}

}  // namespace kavro::sim
