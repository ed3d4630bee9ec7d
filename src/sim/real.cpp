// Building the parts of the machine that stand for real devices: drives
// passed through to a disk, BIOS disks on the block layer.
#include <unistd.h>

#include <cerrno>

#include "sim/machine_internal.h"

namespace kavro::sim {

namespace {

std::string ata_text(const uint16_t* id, int first, int words) {
    std::string s;
    for (int w = first; w < first + words; ++w) {
        s += static_cast<char>(id[w] >> 8);
        s += static_cast<char>(id[w] & 0xFF);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    return s.substr(i);
}

bool named_twice(uint64_t id, const RealDisks& seen, const std::string& path, std::string& problem) {
    for (const auto& [other, label] : seen)
        if (other == id) {
            problem = path + " is the same disk as " + label + ": a disk can stand in one place only";
            return true;
        }
    return false;
}

}  // namespace

bool attach_real_drive(AtaDrive& drive, RealDisks& seen, std::string& problem) {
    DriveSpec& d = drive.desc;
    const std::string path = d.content.path_in(d.dir);
    if (path.empty()) {
        problem = "device content needs a path: device:/dev/sdX";
        return false;
    }
    dev_t number = 0;
    if (host::device_number(path, number) && named_twice(number, seen, path, problem)) return false;
    auto p = std::make_unique<PassDrive>();
    p->path = path;
    p->writable = d.writable;
    if (!open_device(path, d.writable, true, p->disk, problem)) return false;
    if (named_twice(p->disk.id, seen, path, problem)) return false;
    seen.emplace_back(p->disk.id, "drive " + d.name);
    p->data.resize(kPassCapacity);
    p->worker = std::make_unique<host::CommandWorker>(p->disk.device, kPassCapacity);
    if (p->disk.identified) {
        const uint16_t* id = p->disk.identify;
        d.model = ata_text(id, 27, 20);
        d.serial = ata_text(id, 10, 10);
        d.firmware = ata_text(id, 23, 4);
        uint64_t n = 0;
        for (int i = 3; i >= 0; --i) n = (n << 16) | id[100 + i];
        if (!(id[83] & 0x0400) || n == 0) n = (uint32_t{id[61]} << 16) | id[60];
        drive.disk.sectors = n;
        if (id[22] >= 1 && id[22] <= 64) p->ecc_bytes = id[22];
        drive.udma_selected = -1;
        for (int m = 6; m >= 0; --m)
            if (id[88] & (0x100 << m)) drive.udma_selected = m;
        d.udma = 0;
        for (int m = 6; m >= 0; --m)
            if (id[88] & (1 << m)) {
                d.udma = m;
                break;
            }
    }
    drive.pass = std::move(p);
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
    if (device && host::device_number(path, number) && named_twice(number, seen, path, problem)) return false;
    using Mode = host::BlockDisk::Mode;
    std::unique_ptr<host::BlockDisk> disk = host::BlockDisk::open(path, d.writable ? Mode::ReadWrite : Mode::ReadOnly, 0, problem);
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
