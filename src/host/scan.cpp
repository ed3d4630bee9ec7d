/*
 * Lists the host's disks from sysfs and udev and writes them out as a machine.toml whose disk
 * entries are commented out. scan_disks builds a ScannedDisk for each block device it keeps:
 * transport_of must run before the probe, which picks NVMe or ATA by the transport, and sysfs
 * fills in the names where the probe fails. scan_machine_toml then works from those records alone,
 * with ata_way_line deciding whether a disk may be offered as a [[drive]]. disk_identity stands
 * apart and looks up a single device by its number.
 */
#include "host/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "host/ata_commands.h"
#include "host/sat.h"
#include "host/nvme.h"
#include "host/sgio.h"
#include "host/sysfs.h"

namespace kavro::host {

namespace fs = std::filesystem;

namespace {

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\0')) s.pop_back();
    size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    return s.substr(i);
}

// Matches at the start of the name only, so ram does not cover zram0, and mmcblk0 is not taken for
// md.
bool skipped(const std::string& name) {
    static const char* const kSkip[] = {"ram", "zram", "dm-", "md", "sr", "fd", "nbd"};
    for (const char* p : kSkip)
        if (name.rfind(p, 0) == 0) return true;
    return false;
}

std::string udev_value(const HostPaths& paths, const std::string& devno, const std::string& key) {
    std::ifstream in(fs::path(paths.udev) / ("b" + devno));
    std::string line;
    // The closing = keeps a key from matching a longer one: ID_SERIAL does not match
    // ID_SERIAL_SHORT. Without a udev file no line is read and the result is empty.
    const std::string want = "E:" + key + "=";
    while (std::getline(in, line))
        if (line.rfind(want, 0) == 0) return line.substr(want.size());
    return "";
}

// The most stable name udev made for the disk: by-id survives a power cycle
// that gives the disk another sdX name.
std::string stable_path(const HostPaths& paths, const std::string& node) {
    std::error_code ec;
    const fs::path target = fs::weakly_canonical(node, ec);
    static const char* const kPrefer[] = {"ata-", "nvme-", "usb-", "scsi-", "wwn-"};
    std::string best;
    int best_rank = 99;
    for (const auto& e : fs::directory_iterator(fs::path(paths.dev) / "disk/by-id", ec)) {
        std::error_code ec2;
        // Both ends are resolved before the comparison. A link to a partition, such as one ending
        // in -part1, leads to another node and drops out.
        if (fs::weakly_canonical(e.path(), ec2) != target || ec2) continue;
        const std::string n = e.path().filename().string();
        for (int r = 0; r < 5; ++r)
            if (n.rfind(kPrefer[r], 0) == 0 && r < best_rank) {
                best_rank = r;
                best = e.path().string();
            }
    }
    return best.empty() ? node : best;
}

void transport_of(const fs::path& block_dir, ScannedDisk& d) {
    std::error_code ec;
    const std::string p = fs::canonical(block_dir, ec).string();
    auto has = [&](const char* s) { return p.find(s) != std::string::npos; };
    // The tests run on the resolved sysfs folder, where the buses above the disk show as path
    // components. A loop device hangs on none and goes by its name; a path that matches nothing,
    // or could not be resolved, counts as scsi.
    if (d.name.rfind("loop", 0) == 0) {
        d.transport = "loop";
    } else if (has("/usb")) {
        d.transport = "usb";
    } else if (has("/nvme")) {
        d.transport = "nvme";
    } else if (has("/ata")) {
        d.transport = "ata";
    } else if (has("/virtio")) {
        d.transport = "virtio";
    } else if (has("/mmc")) {
        d.transport = "mmc";
    } else {
        d.transport = "scsi";
    }
    fs::path ata_port;  // the libata port folder (ataN) below the controller
    // Climbs from the disk towards the root and stops at the first PCI function with a driver, so
    // that a bridge further up is not taken for the controller. The digit test keeps out folders
    // such as ata_port.
    for (fs::path up = fs::canonical(block_dir, ec); !ec && up.has_parent_path() && up != up.parent_path();
         up = up.parent_path()) {
        const std::string name = up.filename().string();
        if (name.rfind("ata", 0) == 0 && name.size() > 3 && std::isdigit(static_cast<unsigned char>(name[3])))
            ata_port = up;
        const fs::path drv = up / "driver";
        if (name.rfind("0000:", 0) == 0 && fs::exists(drv, ec)) {
            d.driver = fs::canonical(drv, ec).filename().string();
            d.pci = name;
            break;
        }
    }
    // libata counts an HBA's ports from 1.
    if (d.driver != "ahci" || ata_port.empty()) return;
    // The number in ataN runs on over all controllers of the host, so the port comes from port_no,
    // which counts within one. A port_no of 3 gives AHCI port 2; text that is no number gives 0
    // and leaves ahci_port alone.
    const fs::path no = ata_port / "ata_port" / ata_port.filename() / "port_no";
    const long n = std::strtol(first_line(no).c_str(), nullptr, 10);
    if (n >= 1 && n <= 32) d.ahci_port = static_cast<int>(n - 1);
}

// Model and serial number as sysfs and udev give them for the disk whose
// sysfs folder is `dir`.
void sysfs_model_serial(const fs::path& dir, const HostPaths& paths, std::string& model, std::string& serial) {
    model = trim(first_line(dir / "device/model"));
    const std::string vendor = trim(first_line(dir / "device/vendor"));
    // libata fills in ATA as the vendor of its disks, and some buses give a number such as 0x1af4;
    // neither helps a reader. Otherwise Generic and Flash Disk become Generic Flash Disk, unless
    // the model starts with the vendor already.
    if (!vendor.empty() && vendor != "ATA" && vendor.rfind("0x", 0) != 0 && model.rfind(vendor, 0) != 0)
        model = model.empty() ? vendor : vendor + " " + model;
    serial = udev_value(paths, first_line(dir / "dev"), "ID_SERIAL_SHORT");
    if (serial.empty()) serial = trim(first_line(dir / "device/serial"));
    // Without udev, a disk behind a USB bridge has the serial of its USB device.
    std::error_code ec;
    // Stops at the nearest USB device even when it has no serial, so that a hub's or host
    // controller's is not shown as the disk's.
    for (fs::path up = fs::canonical(dir / "device", ec); serial.empty() && !ec && up != up.parent_path();
         up = up.parent_path())
        if (fs::exists(up / "idVendor", ec)) {
            serial = trim(first_line(up / "serial"));
            break;
        }
}

// What the probe found of the way for ATA commands, as one comment line
// ("" when there is nothing to say: an ordinary ATA disk), and whether a
// [[drive]] is offered.
std::string ata_way_line(const ScannedDisk& d, bool& drive) {
    using Ata = ScannedDisk::Ata;
    const bool usb = d.transport == "usb";
    drive = usb || d.transport == "ata";
    if (!drive) return "";
    const std::string bridge = usb ? "USB bridge: " : "";
    switch (d.ata) {
    case Ata::Sat16:
        return usb ? bridge + "passes ATA commands (ATA PASS-THROUGH 16): an ATA [[drive]] with SMART, or a [[biosdisk]]"
                   : "";
    case Ata::Sat12:
        // 28-bit commands end at about 128 GiB. A larger disk would be cut off there as a
        // [[drive]], so it is offered through the BIOS services alone.
        if (d.sectors > kSectors28) {
            drive = false;
            return bridge + "passes only 28-bit ATA commands (ATA PASS-THROUGH 12), short of this disk's end: "
                            "a [[biosdisk]] only";
        }
        return bridge + "passes ATA commands through ATA PASS-THROUGH 12 only (28-bit): an ATA [[drive]] with "
                        "SMART, or a [[biosdisk]]";
    case Ata::None:
        drive = false;
        return bridge + "passes no ATA commands (" + d.ata_why + "): a [[biosdisk]] only";
    // `drive` stays true: silence does not prove that the disk refuses commands.
    case Ata::NoAnswer:
        return bridge + "IDENTIFY DEVICE not answered within 5 s (a failing disk" +
               (usb ? ", or a bridge that hangs on ATA commands" : "") + "): try the [[drive]], else the [[biosdisk]]";
    case Ata::Unasked: break;
    }
    return usb ? "(a USB bridge may refuse ATA pass-through: then use [[biosdisk]])" : "";
}

std::string size_text(uint64_t sectors) {
    char buf[32];
    // 2048 sectors of 512 bytes make a MiB: 2097152 sectors are 1024 MiB and print as 1.0 GiB.
    const double mib = static_cast<double>(sectors) / 2048.0;
    if (mib < 1024)
        std::snprintf(buf, sizeof buf, "%.0f MiB", mib);
    else
        std::snprintf(buf, sizeof buf, "%.1f GiB", mib / 1024.0);
    return buf;
}

// Identify Controller and Identify Namespace, through the NVMe pass-through.
bool nvme_probe(const std::string& node, ScannedDisk& disk) {
    const int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    std::string unused;
    const std::unique_ptr<NvmeDisk> n = open_nvme(fd, unused);
    ::close(fd);  // the disk keeps a descriptor of its own
    if (!n) return false;
    const NvmeIdentity& id = n->identity();
    disk.model = id.model;
    disk.serial = id.serial;
    disk.firmware = id.firmware;
    // Kept in 512-byte units, as sysfs counts a disk's size: 1000 blocks of 4096 bytes are 8000
    // sectors.
    disk.sectors = id.blocks * (id.block_bytes / 512);
    disk.logical = id.block_bytes;
    return true;
}

}  // namespace

// True means that model, serial and firmware were filled in; after false scan_disks takes them
// from sysfs. What an ATA probe learned about the way for commands stays in disk.ata in both
// cases.
bool identify_probe(const std::string& node, ScannedDisk& disk) {
    if (disk.transport == "nvme") return nvme_probe(node, disk);
    const int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    SatDevice dev(std::make_unique<SgIoctl>(fd));
    // ata_way_line tells the user 5 s for a disk that did not answer; the two must change
    // together.
    const AtaProbe p = probe_ata(dev, 5000);
    using Ata = ScannedDisk::Ata;
    switch (p.kind) {
    case AtaProbe::NoAnswer: disk.ata = Ata::NoAnswer; return false;
    case AtaProbe::NoAta:
        disk.ata = Ata::None;
        disk.ata_why = p.reason;
        return false;
    case AtaProbe::Ata: break;
    }
    disk.ata = p.form == SatForm::Sat12 ? Ata::Sat12 : Ata::Sat16;
    const ata::IdentifyInfo info = ata::decode_identify(p.identify);
    disk.serial = info.serial;
    disk.firmware = info.firmware;
    disk.model = info.model;
    return true;
}

bool disk_identity(dev_t rdev, const HostPaths& paths, DiskIdentity& out) {
    std::error_code ec;
    fs::path dir = fs::canonical(fs::path(paths.sys) / "dev/block" /
                                     (std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev))),
                                 ec);
    if (ec) return false;
    // A partition's folder lies inside its disk's: for sda1 the parent is sda, whose model, serial
    // and node name are wanted.
    if (fs::exists(dir / "partition", ec)) dir = dir.parent_path();
    sysfs_model_serial(dir, paths, out.model, out.serial);
    out.where = paths.dev + "/" + dir.filename().string();
    return true;
}

std::vector<ScannedDisk> scan_disks(const HostPaths& paths, const IdentifyProbe& probe) {
    std::vector<ScannedDisk> out;
    std::error_code ec;
    std::vector<fs::path> dirs;
    for (const auto& e : fs::directory_iterator(fs::path(paths.sys) / "block", ec)) dirs.push_back(e.path());
    // Directory order is not defined; sorting makes the entries, and with them the numbers and
    // positions given in scan_machine_toml, repeatable. It goes by text: sdaa comes before sdb.
    std::sort(dirs.begin(), dirs.end());
    for (const fs::path& dir : dirs) {
        ScannedDisk d;
        d.name = dir.filename().string();
        if (skipped(d.name)) continue;
        d.sectors = std::strtoull(first_line(dir / "size").c_str(), nullptr, 10);
        if (d.sectors == 0) continue;  // no medium, or a loop device with nothing behind it
        const std::string ls = first_line(dir / "queue/logical_block_size");
        if (!ls.empty()) d.logical = static_cast<uint32_t>(std::strtoul(ls.c_str(), nullptr, 10));
        d.removable = first_line(dir / "removable") == "1";
        d.node = paths.dev + "/" + d.name;
        d.path = stable_path(paths, d.node);
        const std::string devno = first_line(dir / "dev");
        transport_of(dir, d);
        const bool ata_way = d.transport == "ata" || d.transport == "usb" || d.transport == "nvme";
        // Sysfs fills in the names when no probe was given, when the transport has no way for ATA
        // or NVMe commands, or when the probe fails. The order of the tests keeps an empty probe
        // from being called.
        if (!(probe && ata_way && probe(d.node, d))) {
            sysfs_model_serial(dir, paths, d.model, d.serial);
            d.firmware = trim(first_line(dir / "device/rev"));
        }
        unsigned ma = 0, mi = 0;
        if (std::sscanf(devno.c_str(), "%u:%u", &ma, &mi) == 2) d.in_use = describe_use(makedev(ma, mi), paths);
        out.push_back(d);
    }
    return out;
}

std::string scan_machine_toml(const std::vector<ScannedDisk>& disks) {
    std::string t =
        "# machine.toml for this host, written by kavro --scan.\n"
        "# Uncomment one source and one destination, then run kavro here.\n"
        "# A [[drive]] is an ATA disk driven at the register level (commands\n"
        "# passed through); a [[biosdisk]] is any disk, or an image file\n"
        "# (content = \"image:/path/case.img\", or \"blank:/path/case.img\" with\n"
        "# sectors = N), reached through the BIOS disk services. Give\n"
        "# writable = true to the destination only (its \"##writable\" line, both\n"
        "# \"#\" removed): the source is never written.\n"
        "# A disk in use (mounted, or held by LVM/RAID) is refused.\n"
        "clock = \"host\"\n\n"
        "[[controller]]\nname = \"ide0\"\nclass = 0x01018A\n"
        "bars = [0x1F1, 0x3F5, 0x171, 0x375, 0xC001]\n";
    // Counts disks by transport without asking ata_way_line, so ide1 may appear though fewer than
    // five drives are offered in the end. ide0 alone has places for four.
    size_t ata = 0;
    for (const ScannedDisk& d : disks) ata += d.transport == "ata" || d.transport == "usb";
    if (ata > 4)
        t += "\n[[controller]]\nname = \"ide1\"\nclass = 0x010185\n"
             "bars = [0xD001, 0xD401, 0xC801, 0xCC01, 0xB001]\n";
    static const char* const kAt[8] = {
        "ide0 primary master", "ide0 primary slave", "ide0 secondary master", "ide0 secondary slave",
        "ide1 primary master", "ide1 primary slave", "ide1 secondary master", "ide1 secondary slave"};
    size_t position = 0;
    unsigned number = 0x80;
    for (const ScannedDisk& d : disks) {
        char head[512];
        // Where kavro --direct finds it, when it is on an AHCI port: on the
        // disk's own line, which scripts take as the start of its entry.
        const std::string port =
            d.ahci_port < 0 ? "" : "; kavro --direct: AHCI port " + std::to_string(d.ahci_port) + " of " + d.pci;
        // The strings made inside the call live until snprintf returns, so their c_str pointers
        // hold. Text past the 511 characters of `head` is cut.
        std::snprintf(head, sizeof head, "\n# %s: %s, serial %s, %s (%llu sectors), %s%s%s%s, %s%s\n",
                      d.node.c_str(), d.model.empty() ? "(no model)" : d.model.c_str(),
                      d.serial.empty() ? "unknown" : d.serial.c_str(), size_text(d.sectors).c_str(),
                      static_cast<unsigned long long>(d.sectors), d.transport.c_str(),
                      d.driver.empty() ? "" : " (", d.driver.c_str(), d.driver.empty() ? "" : ")",
                      d.in_use.empty() ? "not mounted" : ("IN USE: " + d.in_use + ", kavro refuses it").c_str(),
                      port.c_str());
        t += head;
        if (d.transport == "nvme")
            t += "# (NVMe: a [[biosdisk]] whose reads and writes go as NVMe commands, its health log as SMART)\n";
        if (d.logical != 512)
            t += "# its logical sectors are " + std::to_string(d.logical) + " bytes: kavro works on each as " +
                 std::to_string(d.logical / 512) + " sectors of 512 bytes\n";
        // Uncommenting a block leaves its writable line a comment: only the
        // destination's is meant to lose its second "#". A disk in use is
        // refused anyway and is offered none.
        const std::string writable =
            d.in_use.empty() ? "##writable = true   # the destination only: remove both \"#\" there\n" : "";
        bool pass = false;
        const std::string way = ata_way_line(d, pass);
        if (!way.empty()) t += "# " + way + "\n";
        // kAt has eight places. A disk that is refused a [[drive]] uses none, and disks past the
        // eighth place still get their [[biosdisk]].
        if (pass && position < 8) {
            t += "#[[drive]]\n#name = \"" + d.name + "\"\n#at = \"" + kAt[position++] + "\"\n#content = \"device:" +
                 d.path + "\"\n" + writable + "#\n";
        }
        // The counter is wider than a byte, so it can reach 100h and stop there instead of
        // wrapping to 0; 80h to FFh serve 128 disks.
        if (number <= 0xFF) {
            char num[8];
            std::snprintf(num, sizeof num, "0x%02X", number++);
            t += std::string("#[[biosdisk]]\n#number = ") + num + "\n#content = \"device:" + d.path + "\"\n" +
                 writable;
        }
    }
    t += "\n# A power relay for the source on a serial port of this host:\n"
         "#[[serial]]\n#port = 0x3F8\n#device = \"/dev/ttyUSB0\"\n#relay = \"NAME\"   # the [[drive]] it powers\n";
    return t;
}

}  // namespace kavro::host
