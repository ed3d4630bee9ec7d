/*
 * Opens a disk for ATA pass-through and presents it with 512-byte sectors. open_passthrough opens
 * the node and notes the kernel's sector size; identify_passed probes the disk and refuses those
 * it cannot serve; serve_as_512 then puts an emulating device in front when the logical sectors
 * are larger. The result builds up in one PassThroughDisk, whose fields the later steps read, so
 * the order matters.
 */
#include "host/passthrough.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "host/ata_commands.h"
#include "host/ata_emulated.h"
#include "host/disk.h"
#include "host/sat.h"
#include "host/sgio.h"

namespace kavro::host {

namespace {

// The logical sector size the kernel found on the disk of `path` (a block
// device, or the SCSI generic node of one); 0 when it does not say.
uint32_t kernel_logical_bytes(const std::string& path) {
    namespace fs = std::filesystem;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    const std::string dev = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    fs::path queue;
    std::error_code ec;
    if (S_ISBLK(st.st_mode)) {
        // A partition has no queue directory of its own in sysfs, so it ends as 0.
        queue = fs::path("/sys/dev/block") / dev / "queue";
    } else if (S_ISCHR(st.st_mode)) {
        // A generic node leads to its block device through this directory's first entry. With ec,
        // a missing directory gives an empty loop instead of an exception.
        for (const auto& e : fs::directory_iterator(fs::path("/sys/dev/char") / dev / "device/block", ec)) {
            queue = e.path() / "queue";
            break;
        }
    }
    std::ifstream in(queue / "logical_block_size");
    uint32_t n = 0;
    return queue.empty() || !(in >> n) ? 0 : n;
}

}  // namespace

// Needs out.device set, and out.identify too if out.identified is. On failure the device is
// dropped, so no caller is left with one of the wrong sector size.
bool serve_as_512(const std::string& path, uint32_t logical, PassThroughDisk& out, std::string& error) {
    out.logical = logical;
    if (logical == 512) return true;
    error = sector_size_problem(path, logical);
    if (!error.empty()) {
        out.device.reset();
        return false;
    }
    auto e = std::make_shared<Emulated512Device>(out.device, logical);
    if (!e->ready()) {
        error = "out of memory";
        out.device.reset();
        return false;
    }
    out.device = std::move(e);
    // The identify data must agree with the emulated sectors, or a reader would still see the
    // native size.
    if (out.identified) identify_as_512(out.identify, logical);
    return true;
}

bool open_passthrough(const std::string& path, bool writable, bool identify, PassThroughDisk& out,
                      std::string& error) {
    dev_t id = 0;
    const int fd = open_disk(path, writable, O_NONBLOCK, id, error);
    if (fd < 0) return false;
    auto dev = std::make_shared<SatDevice>(std::make_unique<SgIoctl>(fd));
    out.id = id;
    out.kernel_logical = kernel_logical_bytes(path);
    // Without a probe the device is handed over bare: serve_as_512 is not run, and out.logical
    // stays as it was.
    if (!identify) {
        out.device = dev;
        return true;
    }
    return identify_passed(path, dev, out, error);
}

bool identify_passed(const std::string& path, std::shared_ptr<SatDevice> dev, PassThroughDisk& out,
                     std::string& error) {
    const AtaProbe p = probe_ata(*dev, 10000);
    if (p.kind == AtaProbe::NoAta) {
        error = path + " does not take ATA commands (" + p.reason + "): give it as a [[biosdisk]] instead";
        return false;
    }
    if (p.kind == AtaProbe::Ata) {
        const uint64_t sectors = ata::decode_identify(p.identify).sectors;
        // A 28-bit address reaches 2^28 sectors at most, 128 GiB at 512 bytes each; a larger disk
        // is refused rather than served in part.
        if (p.form == SatForm::Sat12 && sectors > kSectors28) {
            error = path + " takes ATA commands only through ATA PASS-THROUGH (12), whose 28-bit commands reach " +
                    std::to_string(kSectors28) + " of its " + std::to_string(sectors) +
                    " sectors: give it as a [[biosdisk]] instead";
            return false;
        }
        std::memcpy(out.identify, p.identify, sizeof out.identify);
        // Set before serve_as_512, which adapts the identify data only when this is true.
        out.identified = true;
        out.device = std::move(dev);
        return serve_as_512(path, identify_logical_bytes(out.identify), out, error);
    }
    // Without an answer it may be the failing disk itself; the program's own
    // waits will find out.
    out.device = std::move(dev);
    // With no identify data the kernel's size decides, so open_passthrough fills kernel_logical
    // before the probe; 0 falls back to 512.
    return serve_as_512(path, out.kernel_logical ? out.kernel_logical : 512, out, error);
}

}  // namespace kavro::host
