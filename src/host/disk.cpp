#include "host/disk.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "host/nvme.h"
#include "host/sysfs.h"
#include "host/sectors.h"
#include "platform/storage.h"

namespace kavro::host {

namespace fs = std::filesystem;

namespace {

constexpr size_t kAlign = 4096;
// 128 sectors a chunk; it has to stay a multiple of kAlign, because it is the size passed to
// aligned_alloc.
constexpr uint32_t kBounceBytes = 64 * 1024;

// "\040" and friends in mountinfo fields.
std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // The bound makes sure three characters follow the backslash. "/mnt/a\040b" becomes
        // "/mnt/a b"; a backslash too near the end is copied as it is.
        if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
            out += static_cast<char>(std::strtol(s.substr(i + 1, 3).c_str(), nullptr, 8));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

struct Member {
    std::string name;   // sda, sda1
    std::string dev;    // "8:1"
    fs::path dir;
};

// The whole disk of `rdev` and its partitions, from sysfs.
std::vector<Member> disk_members(dev_t rdev, const HostPaths& paths) {
    std::vector<Member> out;
    std::error_code ec;
    const fs::path link = fs::path(paths.sys) / "dev/block" /
                          (std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev)));
    fs::path dir = fs::canonical(link, ec);
    if (ec) return out;
    if (fs::exists(dir / "partition", ec)) dir = dir.parent_path();
    out.push_back(Member{dir.filename().string(), first_line(dir / "dev"), dir});
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (!e.is_directory(ec) || !fs::exists(e.path() / "partition", ec)) continue;
        out.push_back(Member{e.path().filename().string(), first_line(e.path() / "dev"), e.path()});
    }
    return out;
}

}  // namespace

// Looks at the whole disk even when `rdev` is one partition, so a mount of sda2 is also reported
// for sda1.
std::string describe_use(dev_t rdev, const HostPaths& paths) {
    const std::vector<Member> members = disk_members(rdev, paths);
    std::vector<std::string> uses;
    std::ifstream in(paths.mountinfo);
    std::string line;
    while (std::getline(in, line)) {
        // The third field is major:minor and the fifth the mount point, as in "36 25 8:1 / /mnt";
        // the rest of the line is not needed.
        std::istringstream f(line);
        std::string id, parent, devno, root, point;
        if (!(f >> id >> parent >> devno >> root >> point)) continue;
        for (const Member& m : members)
            if (m.dev == devno)
                uses.push_back(paths.dev + "/" + m.name + " mounted on " + unescape(point));
    }
    std::error_code ec;
    for (const Member& m : members)
        for (const auto& h : fs::directory_iterator(m.dir / "holders", ec))
            uses.push_back(paths.dev + "/" + m.name + " held by " + h.path().filename().string());
    std::string text;
    for (const std::string& u : uses) text += (text.empty() ? "" : ", ") + u;
    return text;
}

std::string holding_processes(dev_t rdev, const HostPaths& paths) {
    std::set<std::string> devs;
    for (const Member& m : disk_members(rdev, paths)) devs.insert(m.dev);
    if (devs.empty()) devs.insert(std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev)));
    std::string text;
    std::error_code ec;
    for (const auto& p : fs::directory_iterator(paths.proc, ec)) {
        const std::string pid = p.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec2;
        for (const auto& fd : fs::directory_iterator(p.path() / "fd", ec2)) {
            struct stat st {};
            if (::stat(fd.path().c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
            if (!devs.count(std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)))) continue;
            text += (text.empty() ? "" : ", ") + first_line(p.path() / "comm") + " (pid " + pid + ")";
            break;
        }
    }
    return text;
}

namespace {

// The block device behind a SCSI generic node, so that /dev/sg0 and
// /dev/sda count as one disk.
bool block_of_char(dev_t cdev, dev_t& out) {
    std::error_code ec;
    const fs::path dir = fs::path("/sys/dev/char") /
                         (std::to_string(major(cdev)) + ":" + std::to_string(minor(cdev))) /
                         "device/block";
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        unsigned ma = 0, mi = 0;
        if (std::sscanf(first_line(e.path() / "dev").c_str(), "%u:%u", &ma, &mi) == 2) {
            out = makedev(ma, mi);
            return true;
        }
    }
    return false;
}

}  // namespace

int open_disk(const std::string& path, bool writable, int flags, dev_t& rdev, std::string& error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return -1;
    }
    const int access = writable ? O_RDWR : O_RDONLY;
    if (S_ISBLK(st.st_mode)) {
        rdev = st.st_rdev;
        const int fd = ::open(path.c_str(), access | O_EXCL | O_CLOEXEC | flags);
        if (fd >= 0) return fd;
        const int e = errno;
        if (e == EBUSY) {
            const std::string use = describe_use(st.st_rdev);
            if (!use.empty()) {
                error = path + " is in use (" + use + "): unmount it first; kavro does not take a disk in use";
            } else {
                // Nothing mounted: a program holds it for itself (another
                // copy, a partitioner).
                const std::string who = holding_processes(st.st_rdev);
                error = path + " is in use by another process" + (who.empty() ? "" : " (" + who + ")") +
                        ": end it first; kavro does not take a disk in use";
            }
        } else {
            error = "cannot open " + path + ": " + std::strerror(e);
        }
        return -1;
    }
    if (S_ISCHR(st.st_mode)) {
        rdev = st.st_rdev;
        dev_t block = 0;
        if (block_of_char(st.st_rdev, block)) {
            rdev = block;
            const std::string use = describe_use(block);
            if (!use.empty()) {
                error = path + " is in use (" + use + "): unmount it first; kavro does not take a disk in use";
                return -1;
            }
        }
        const int fd = ::open(path.c_str(), access | O_CLOEXEC | (flags & O_NONBLOCK));
        if (fd < 0) error = "cannot open " + path + ": " + std::strerror(errno);
        return fd;
    }
    error = path + " is not a disk device";
    return -1;
}

bool device_number(const std::string& path, dev_t& out) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !(S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode))) return false;
    out = st.st_rdev;
    if (S_ISCHR(st.st_mode)) block_of_char(st.st_rdev, out);
    return true;
}

IoStatus io_status_of(int err) {
    switch (err) {
    case 0: return IoStatus::Ok;
    // Linux reports a medium error as ENODATA and a failed integrity check as EILSEQ; EIO is its
    // general I/O error.
    case EIO:
    case ENODATA:
    case EILSEQ: return IoStatus::MediaError;
    case ENODEV:
    case ENXIO:
    case ETIMEDOUT:
    case ENOMEDIUM:
    case ENOLINK: return IoStatus::NoAnswer;
    default: return IoStatus::Failed;
    }
}

bool block_geometry(int fd, uint64_t& bytes, uint32_t& logical, std::string& error) {
    uint64_t size = 0;
    int ss = 0;
    // BLKGETSIZE64 fills a 64-bit byte count and BLKSSZGET an int, so the types of these locals
    // matter. The outputs change only when both calls succeed.
    if (::ioctl(fd, BLKGETSIZE64, &size) != 0 || ::ioctl(fd, BLKSSZGET, &ss) != 0) {
        error = std::string("cannot read the size: ") + std::strerror(errno);
        return false;
    }
    bytes = size;
    logical = static_cast<uint32_t>(ss);
    return true;
}

std::unique_ptr<BlockDisk> BlockDisk::open(const std::string& path, Mode mode, uint64_t sectors,
                                           std::string& error) {
    std::unique_ptr<BlockDisk> d(new BlockDisk());
    d->path_ = path;  // made absolute once opened
    d->writable_ = mode != Mode::ReadOnly;
    const int access = d->writable_ ? O_RDWR : O_RDONLY;
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists && S_ISBLK(st.st_mode)) {
        if (mode == Mode::Blank) {
            error = path + " is a block device: name it as device:" + path;
            return nullptr;
        }
        dev_t rdev = 0;
        d->fd_ = open_disk(path, d->writable_, O_DIRECT, rdev, error);
        if (d->fd_ < 0) return nullptr;
        d->device_ = d->direct_ = true;
        d->id_ = rdev;
        uint64_t bytes = 0;
        uint32_t logical = 0;
        if (!block_geometry(d->fd_, bytes, logical, error)) {
            error = path + ": " + error;
            return nullptr;
        }
        error = sector_size_problem(path, logical);
        if (!error.empty()) return nullptr;
        d->logical_ = logical;
        if (logical != 512) {
            d->emulated_ = std::make_unique<Emulated512>(logical);
            if (!d->emulated_->ready()) {
                error = "out of memory";
                return nullptr;
            }
        }
        d->sectors_ = bytes / logical * (logical / 512);
        disk_identity(rdev, HostPaths{}, d->identity_);
        // An NVMe disk that does not answer Identify, or has other than
        // 512-byte blocks, stays on the block layer.
        std::string unused;
        std::unique_ptr<NvmeDisk> n = open_nvme(d->fd_, unused);
        if (n && n->identity().block_bytes == 512) d->attach_nvme(std::move(n));
    } else {
        if (exists && !S_ISREG(st.st_mode)) {
            error = path + " is neither an image file nor a block device";
            return nullptr;
        }
        if (!exists && mode != Mode::Blank) {
            error = "cannot open image " + path + ": " + std::strerror(ENOENT);
            return nullptr;
        }
        if (!exists && sectors == 0) {
            error = "blank image " + path + " needs sectors";
            return nullptr;
        }
        const int create = mode == Mode::Blank ? O_CREAT : 0;
        d->fd_ = ::open(path.c_str(), access | create | O_CLOEXEC | O_DIRECT, 0644);
        d->direct_ = d->fd_ >= 0;
        if (d->fd_ < 0 && errno == EINVAL)  // a file system without direct I/O
            d->fd_ = ::open(path.c_str(), access | create | O_CLOEXEC, 0644);
        if (d->fd_ < 0) {
            error = "cannot open image " + path + ": " + std::strerror(errno);
            return nullptr;
        }
        if (::fstat(d->fd_, &st) != 0) {
            error = "cannot open image " + path + ": " + std::strerror(errno);
            return nullptr;
        }
        uint64_t have = static_cast<uint64_t>(st.st_size) / 512;
        if (mode == Mode::Blank && sectors > have) {
            if (::ftruncate(d->fd_, static_cast<off_t>(sectors * 512)) != 0) {
                error = "cannot size blank image " + path + ": " + std::strerror(errno);
                return nullptr;
            }
            have = sectors;
        }
        if (have == 0) {
            error = "image " + path + " holds no sector";
            return nullptr;
        }
        d->sectors_ = have;
        d->identity_.where = fs::path(path).filename().string();
    }
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        d->path_ = real;  // for the storage observer: the program's folder moves
        std::free(real);
    }
    d->bounce_ = static_cast<uint8_t*>(std::aligned_alloc(kAlign, kBounceBytes));
    if (!d->bounce_) {
        error = "out of memory";
        return nullptr;
    }
    return d;
}

void bios_identity_of(const BlockDisk& disk, platform::BiosDiskIdentity& out) {
    const DiskIdentity& id = disk.identity();
    std::snprintf(out.model, sizeof out.model, "%s", id.model.c_str());
    std::snprintf(out.serial, sizeof out.serial, "%s", id.serial.c_str());
    std::snprintf(out.where, sizeof out.where, "%s", id.where.c_str());
    out.device = disk.is_device();
}

BlockDisk::~BlockDisk() {
    nvme_.reset();  // its worker lets go of its own descriptor
    if (fd_ >= 0) ::close(fd_);
    std::free(bounce_);
}

void BlockDisk::attach_nvme(std::unique_ptr<NvmeDisk> disk) {
    nvme_ = std::move(disk);
    const NvmeIdentity& id = nvme_->identity();
    if (!id.model.empty()) identity_.model = id.model;
    if (!id.serial.empty()) identity_.serial = id.serial;
    // The smaller of the two sizes: nothing past what both say is there.
    if (id.blocks != 0 && id.blocks < sectors_) sectors_ = id.blocks;
}

IoStatus BlockDisk::read(uint64_t lba, uint32_t count, uint8_t* dst) {
    return nvme_ ? nvme_transfer(false, lba, count, dst) : transfer(false, lba, count, dst);
}

IoStatus BlockDisk::write(uint64_t lba, uint32_t count, const uint8_t* src) {
    if (!writable_) return IoStatus::Failed;
    uint8_t* buf = const_cast<uint8_t*>(src);
    return nvme_ ? nvme_transfer(true, lba, count, buf) : transfer(true, lba, count, buf);
}

IoStatus BlockDisk::nvme_transfer(bool write, uint64_t lba, uint32_t count, uint8_t* buf) {
    if (lba >= sectors_ || count > sectors_ - lba) return IoStatus::PastEnd;
    for (uint32_t done = 0, n; done < count; done += n) {
        n = std::min<uint32_t>(count - done, NvmeDisk::kMaxBytes / 512);
        uint8_t* at = buf + uint64_t{done} * 512;
        const IoStatus s = write ? nvme_->write(lba + done, n, at) : nvme_->read(lba + done, n, at);
        if (s != IoStatus::Ok) return s;
    }
    return IoStatus::Ok;
}

int BlockDisk::sync() {
    if (!writable_) return 0;
    return platform::sync_fd(fd_, path_.c_str(), true) == 0 ? 0 : errno;
}

IoStatus BlockDisk::transfer(bool write, uint64_t lba, uint32_t count, uint8_t* buf) {
    if (lba >= sectors_ || count > sectors_ - lba) return IoStatus::PastEnd;
    if (emulated_) return write ? emulated_->write(*this, lba, count, buf) : emulated_->read(*this, lba, count, buf);
    const bool aligned = !direct_ || reinterpret_cast<uintptr_t>(buf) % kAlign == 0;
    uint64_t done = 0;
    const uint64_t total = uint64_t{count} * 512;
    while (done < total) {
        uint8_t* at = buf + done;
        size_t n = static_cast<size_t>(total - done);
        if (!aligned) {
            n = std::min<size_t>(n, kBounceBytes);
            if (write) std::memcpy(bounce_, at, n);
        }
        const IoStatus s = move(write, lba * 512 + done, n, aligned ? at : bounce_);
        if (s != IoStatus::Ok) return s;
        if (!aligned && !write) std::memcpy(at, bounce_, n);
        done += n;
    }
    return IoStatus::Ok;
}

IoStatus BlockDisk::read_native(uint64_t first, uint32_t count, uint8_t* buf) {
    return move(false, first * logical_, size_t{count} * logical_, buf);
}

IoStatus BlockDisk::write_native(uint64_t first, uint32_t count, const uint8_t* buf) {
    return move(true, first * logical_, size_t{count} * logical_, const_cast<uint8_t*>(buf));
}

IoStatus BlockDisk::move(bool write, uint64_t off, size_t n, uint8_t* buf) {
    size_t done = 0;
    while (done < n) {
        uint8_t* at = buf + done;
        const off_t where = static_cast<off_t>(off + done);
        const ssize_t r = write ? ::pwrite(fd_, at, n - done, where) : ::pread(fd_, at, n - done, where);
        if (r < 0) {
            if (errno == EINTR) continue;
            return io_status_of(errno);
        }
        if (r == 0) return IoStatus::PastEnd;  // the disk ended early
        if (write && platform::storage_observed()) {
            platform::StorageEvent e;
            e.op = platform::StorageOp::Write;
            e.path = path_.c_str();
            e.offset = static_cast<uint64_t>(where);
            e.data = at;
            e.size = static_cast<size_t>(r);
            e.image = true;
            platform::tell_storage(e);
        }
        done += static_cast<size_t>(r);
        if (direct_ && r % logical_ != 0) return IoStatus::PastEnd;
    }
    return IoStatus::Ok;
}

}  // namespace kavro::host
