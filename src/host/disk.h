// Disks of this host: opening one for the session (mounted ones refused),
// what holds it, and sector I/O on block devices and image files with
// O_DIRECT.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "host/sectors.h"
#include "platform/machine.h"

namespace kavro::host {

// Where the kernel's views of the host live; tests point them at a tree of
// their own.
struct HostPaths {
    std::string sys = "/sys";
    std::string mountinfo = "/proc/self/mountinfo";
    std::string udev = "/run/udev/data";
    std::string dev = "/dev";
    std::string proc = "/proc";
};

// What keeps the disk `rdev` (a whole disk or a partition) busy: "/dev/sdb1
// mounted on /mnt", "held by dm-0", or empty when nothing is known to.
std::string describe_use(dev_t rdev, const HostPaths& paths = HostPaths{});
// The processes that hold the disk `rdev` or one of its partitions open:
// "ddrescue (pid 812), ...", or empty when none is seen.
std::string holding_processes(dev_t rdev, const HostPaths& paths = HostPaths{});

// Opens a block device for the session: read-only unless `writable`, with
// O_EXCL so that a mounted disk (or one with a mounted partition) is
// refused and cannot be mounted while kavro holds it. `flags` are added
// (O_DIRECT, O_NONBLOCK). Returns the descriptor, or -1 and `error` naming
// the mount. `rdev` gets the device number.
int open_disk(const std::string& path, bool writable, int flags, dev_t& rdev, std::string& error);

// What a disk is, as the host knows it: its model ("SanDisk Cruzer Blade")
// and serial number where the disk gives them, and where it is: the
// kernel's node of a device ("/dev/sdc"), or an image's file name.
struct DiskIdentity {
    std::string model, serial, where;
};
// The identity of the block device `rdev` (or of the whole disk of a
// partition) from sysfs and udev's data; false when sysfs does not know it.
bool disk_identity(dev_t rdev, const HostPaths& paths, DiskIdentity& out);

class NvmeDisk;

// A disk reached through the block layer: a block device or an image file,
// read and written with O_DIRECT where the file system allows it. A device
// with 4096-byte logical sectors is seen as one of 512-byte sectors.
class BlockDisk : private NativeSectors {
public:
    enum class Mode : uint8_t { ReadOnly, ReadWrite, Blank };
    // Opens `path`; Blank creates a sparse image of `sectors` when missing
    // (0: an existing one keeps its size). Returns null and `error`.
    static std::unique_ptr<BlockDisk> open(const std::string& path, Mode mode, uint64_t sectors,
                                           std::string& error);
    ~BlockDisk() override;
    BlockDisk(const BlockDisk&) = delete;
    BlockDisk& operator=(const BlockDisk&) = delete;

    uint64_t sectors() const { return sectors_; }  // of 512 bytes
    uint32_t logical() const { return logical_; }  // the device's own sector size
    bool is_device() const { return device_; }
    bool direct() const { return direct_; }
    bool writable() const { return writable_; }
    dev_t id() const { return id_; }
    const DiskIdentity& identity() const { return identity_; }
    const std::string& path() const { return path_; }  // absolute

    IoStatus read(uint64_t lba, uint32_t count, uint8_t* dst);
    IoStatus write(uint64_t lba, uint32_t count, const uint8_t* src);
    // An NVMe namespace's reads and writes go as its own I/O commands; open
    // attaches it (tests attach a fake), taking its identity and size.
    NvmeDisk* nvme() const { return nvme_.get(); }
    void attach_nvme(std::unique_ptr<NvmeDisk> disk);
    // Makes what was written durable (fdatasync: the file's data and the
    // device's write cache); 0, or the errno of the failure.
    int sync();

private:
    BlockDisk() = default;
    IoStatus transfer(bool write, uint64_t lba, uint32_t count, uint8_t* buf);
    IoStatus nvme_transfer(bool write, uint64_t lba, uint32_t count, uint8_t* buf);
    // `n` bytes at `off`, in as many calls as the kernel needs.
    IoStatus move(bool write, uint64_t off, size_t n, uint8_t* buf);
    IoStatus read_native(uint64_t first, uint32_t count, uint8_t* buf) override;
    IoStatus write_native(uint64_t first, uint32_t count, const uint8_t* buf) override;
    int fd_ = -1;
    std::string path_;
    uint64_t sectors_ = 0;
    bool device_ = false, direct_ = false, writable_ = false;
    dev_t id_ = 0;
    DiskIdentity identity_;
    uint8_t* bounce_ = nullptr;  // aligned, for callers' buffers that are not
    std::unique_ptr<NvmeDisk> nvme_;
    uint32_t logical_ = 512;
    std::unique_ptr<Emulated512> emulated_;  // logical sectors larger than 512 bytes
};

// The BIOS disk service's account of `disk`: its identity, each text cut
// to its field.
void bios_identity_of(const BlockDisk& disk, platform::BiosDiskIdentity& out);

// The device number of the disk a path names (after links), for telling
// two names of one disk apart; false when the path names no device.
bool device_number(const std::string& path, dev_t& out);

// The logical sector size a block device reports, and its size in bytes.
bool block_geometry(int fd, uint64_t& bytes, uint32_t& logical, std::string& error);

}  // namespace kavro::host
