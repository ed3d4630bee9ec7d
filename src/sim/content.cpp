// Backing stores of the simulated disks: image files, generated data, nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "host/bios_services.h"
#include "platform/storage.h"
#include "sim/image_mover.h"
#include "sim/sim.h"
#include "sim/sim_internal.h"

namespace kavro::sim {

// Stops at the first part that comes back short, so the returned count is one unbroken stretch
// from `offset`. With two parts of 4096 bytes where the second yields 512, the result is 4608 and
// later parts stay untouched.
size_t Content::readv(uint64_t offset, const iovec* iov, int count) {
    size_t done = 0;
    for (int i = 0; i < count; ++i) {
        const size_t n = read(offset, static_cast<uint8_t*>(iov[i].iov_base), iov[i].iov_len);
        done += n;
        if (n < iov[i].iov_len) break;
        offset += iov[i].iov_len;
    }
    return done;
}

// The write side keeps the same rule as readv: nothing after a short part is attempted, so the
// caller can take `offset` plus the result as the first byte that was not written.
size_t Content::writev(uint64_t offset, const iovec* iov, int count) {
    size_t done = 0;
    for (int i = 0; i < count; ++i) {
        const size_t n = write(offset, static_cast<const uint8_t*>(iov[i].iov_base), iov[i].iov_len);
        done += n;
        if (n < iov[i].iov_len) break;
        offset += iov[i].iov_len;
    }
    return done;
}

namespace {

// One fault at a time for all images. It stays in force, with its countdown, until it is replaced
// or cleared.
ImageFault g_fault;
bool g_fault_set = false;

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// Returns how many of `len` bytes the host may be asked for. Images match by the tail of their
// name, and a fault on syncs or on the other direction lets everything through. `err` has a
// meaning only when the result is 0.
size_t image_fault_allows(const std::string& image, bool write, uint64_t offset, size_t len, int& err) {
    if (!g_fault_set || !ends_with(image, g_fault.image) || g_fault.syncs || g_fault.writes != write) return len;
    // Matching calls are let through until the count is used up. They count wherever they fall on
    // the image, even beyond the failing sector.
    if (g_fault.calls_ok > 0) {
        --g_fault.calls_ok;
        return len;
    }
    // The fault covers everything from this byte on. With from_sector 8 that is byte 4096: a
    // 1024-byte call at 3584 is cut to 512 bytes, and the follow-up at 4096 gets 0 and the error.
    const uint64_t from = g_fault.from_sector * 512;
    err = g_fault.error;
    if (offset >= from) return 0;
    return offset + len > from ? static_cast<size_t>(from - offset) : len;
}

bool image_fault_set() { return g_fault_set; }

// Counterpart of image_fault_allows for syncs. Both count down the same `calls_ok`, but a fault is
// either for syncs or for transfers, so only one of them ever uses it up.
bool image_sync_fails(const std::string& image, int& err) {
    if (!g_fault_set || !g_fault.syncs || !ends_with(image, g_fault.image)) return false;
    if (g_fault.calls_ok > 0) {
        --g_fault.calls_ok;
        return false;
    }
    err = g_fault.error;
    return true;
}

void set_image_fault(const ImageFault& fault) {
    g_fault = fault;
    g_fault_set = true;
}

void clear_image_fault() {
    g_fault = ImageFault{};
    g_fault_set = false;
}

// The splitmix64 step. Each operation in it can be undone, so two different inputs never give the
// same result; neighbouring sector numbers come out as unrelated values.
uint64_t mix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Fills 512 bytes as 64 words of 8 bytes. The content depends on nothing but `seed` and `lba`, so
// a sector can be generated again at any time instead of being stored.
void synthetic_sector(uint64_t seed, uint64_t lba, uint8_t* out) {
    // For a given seed, each sector number starts the generator from a different state, because
    // neither the xor nor mix64 can merge two of them.
    uint64_t s = mix64(seed * 0x100000001B3ull ^ lba);
    for (int i = 0; i < 64; ++i) {
        // xorshift64*: cheap, and every sector differs from its neighbours
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        const uint64_t v = s * 0x2545F4914F6CDD1Dull;
        std::memcpy(out + i * 8, &v, 8);
    }
}

namespace {

// Reads as zeros and accepts writes without keeping them, so a sector that was written still reads
// back as zeros.
class NullContent final : public Content {
public:
    size_t read(uint64_t, uint8_t* dst, size_t len) override {
        std::memset(dst, 0, len);
        return len;
    }
    size_t write(uint64_t, const uint8_t*, size_t len) override { return len; }
};

// A disk kept in a host file. The object owns `fd_`. Transfers take a direct vectored call where
// they can, and otherwise go through read and write, which apply the injected fault, retry and
// remember the first refusal.
class ImageContent final : public Content {
public:
    // `read_only_error`: why the image could not be opened for writing (0
    // when it was); every write to it is then refused with that reason.
    ImageContent(int fd, std::string name, std::string path, int read_only_error = 0)
        : fd_(fd), name_(std::move(name)), path_(std::move(path)), read_only_error_(read_only_error) {}
    ~ImageContent() override {
        // The thread exists only if enough was written to start it. It uses `fd_`, so it has to be
        // joined before the descriptor is closed.
        if (writeback_.joinable()) {
            {
                std::lock_guard<std::mutex> lock(wb_mutex_);
                // Set under the mutex, so the thread cannot miss it between testing its condition
                // and going to sleep.
                wb_stop_ = true;
            }
            wb_wake_.notify_one();
            writeback_.join();
        }
        ::close(fd_);
    }

    // A count below `len` means the host refused the read, and the rest of `dst` is zeroed. The
    // end of the file is no failure: the missing part reads as zeros and the full `len` is
    // returned.
    size_t read(uint64_t offset, uint8_t* dst, size_t len) override {
        size_t done = 0;
        while (done < len) {
            // The offset, length and pointer all move on by `done`, so a call that was cut short
            // continues where it stopped. If a fault shortened it, the next turn meets the failing
            // sector itself and gets the error.
            ssize_t n = host_call(false, offset + done, len - done, [&](size_t want) {
                return ::pread(fd_, dst + done, want, static_cast<off_t>(offset + done));
            });
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                refused(false, errno, offset + done);
                std::memset(dst + done, 0, len - done);
                return done;
            }
            if (n == 0) break;
            done += static_cast<size_t>(n);
        }
        if (done < len) std::memset(dst + done, 0, len - done);  // past a short file
        return len;
    }
    // Returns the bytes that reached the host before the first refusal, which may be fewer than
    // `len`. Each piece is told to the storage observer as it succeeds, so the observer sees
    // exactly what was moved.
    size_t write(uint64_t offset, const uint8_t* src, size_t len) override {
        if (read_only_error_ != 0) {
            refused(true, read_only_error_, offset);
            return 0;
        }
        size_t done = 0;
        while (done < len) {
            ssize_t n = host_call(true, offset + done, len - done, [&](size_t want) {
                return ::pwrite(fd_, src + done, want, static_cast<off_t>(offset + done));
            });
            if (n < 0 && errno == EINTR) continue;
            // A write that moves nothing without an error counts as EIO, since repeating it could
            // loop for ever.
            if (n <= 0) {
                refused(true, n < 0 ? errno : EIO, offset + done);
                break;
            }
            tell_write(offset + done, src + done, static_cast<size_t>(n));
            done += static_cast<size_t>(n);
        }
        written(offset, done);
        return done;
    }
    // One system call per block transfer, straight into machine memory;
    // piece by piece when it falls short, so that what moved is known.
    size_t readv(uint64_t offset, const iovec* iov, int count) override {
        size_t total = 0;
        for (int i = 0; i < count; ++i) total += iov[i].iov_len;
        // The direct call passes by the fault hook, so an image with a fault set must go the slow
        // way for its calls to be counted and cut.
        if (!faulted()) {
            ssize_t n = ::preadv(fd_, iov, count, static_cast<off_t>(offset));
            // Anything but a full transfer is thrown away and read again from `offset`. The slow
            // path then sorts out interruption, the end of the file and real errors.
            if (n >= 0 && static_cast<size_t>(n) == total) return total;
        }
        return Content::readv(offset, iov, count);
    }
    size_t writev(uint64_t offset, const iovec* iov, int count) override {
        size_t total = 0;
        for (int i = 0; i < count; ++i) total += iov[i].iov_len;
        // An observer has to be told of the data piece by piece, and a read-only image has to
        // record its refusal; only Content::writev, through write, does either.
        if (!faulted() && read_only_error_ == 0 && !platform::storage_observed()) {
            ssize_t n = ::pwritev(fd_, iov, count, static_cast<off_t>(offset));
            // After a partial transfer the slow path starts over at `offset` and puts the same
            // bytes in the same places.
            if (n >= 0 && static_cast<size_t>(n) == total) {
                written(offset, total);
                return total;
            }
        }
        return Content::writev(offset, iov, count);
    }
    // Returns 0 or an errno value. An injected failure never reaches platform::sync_fd, so the
    // observer is told of it here.
    int sync() override {
        if (read_only_error_ != 0) return 0;  // nothing was ever written
        int err = 0;
        if (image_sync_fails(name_, err)) {
            platform::StorageEvent e;
            e.op = platform::StorageOp::Sync;
            e.path = path_.c_str();
            e.image = true;
            e.error = err;
            platform::tell_storage(e);
            return err;
        }
        return platform::sync_fd(fd_, path_.c_str(), true) == 0 ? 0 : errno;
    }
    // Empty as long as the host refused nothing; otherwise it describes the first refusal, however
    // many followed.
    std::string fault_report() const override {
        if (refusals_ == 0) return {};
        return host::refusal_report(name_, first_write_, first_sector_, first_error_);
    }
    // Device and inode numbers name the file itself, so two paths or links that lead to one image
    // can be recognised.
    bool file_identity(uint64_t& dev, uint64_t& ino) const override {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return false;
        dev = static_cast<uint64_t>(st.st_dev);
        ino = static_cast<uint64_t>(st.st_ino);
        return true;
    }

private:
    // Looks at the name only, not at the direction or whether syncs are meant. A fault that does
    // not concern this transfer merely costs it the direct path.
    bool faulted() const { return g_fault_set && ends_with(name_, g_fault.image); }

    // The host starts writing back the blocks the drive wrote while the
    // copy goes on, every few MiB, so that a sync finds little left to wait
    // for. Single sectors are left alone: their neighbours are written
    // next, and a page being written back makes those writes wait.
    void written(uint64_t offset, size_t n) {
        if (n < kBlockBytes) return;
        // A new batch starts at this block instead of stretching from wherever the previous one
        // lay.
        if (pending_bytes_ == 0) pending_lo_ = pending_hi_ = offset;
        pending_lo_ = std::min<uint64_t>(pending_lo_, offset);
        pending_hi_ = std::max<uint64_t>(pending_hi_, offset + n);
        pending_bytes_ += n;
        // 64 blocks of 64 KiB reach the 4 MiB mark. Bytes are counted as written, so rewriting the
        // same block counts again although the range does not grow.
        if (pending_bytes_ < kStartWriteback) return;
        pending_bytes_ = 0;
        {
            std::lock_guard<std::mutex> lock(wb_mutex_);
            // If the thread has not yet taken the last range, the two are merged into one span. 0
            // to 4 MiB and 8 to 12 MiB become 0 to 12 MiB; the gap does no harm, as only dirty
            // pages are queued.
            if (wb_lo_ == wb_hi_) {
                wb_lo_ = pending_lo_;
                wb_hi_ = pending_hi_;
            } else {
                wb_lo_ = std::min(wb_lo_, pending_lo_);
                wb_hi_ = std::max(wb_hi_, pending_hi_);
            }
        }
        // Started on the first full batch, so an image that is only read or lightly written never
        // has a thread.
        if (!writeback_.joinable()) writeback_ = std::thread([this] { start_writebacks(); });
        wb_wake_.notify_one();
    }

    // Starting writeback takes the kernel's time of queueing every page (a
    // few per cent of a healthy copy's wall time): a thread of its own does
    // it, as the kernel's flusher would, and the drive goes on meanwhile. A
    // sync waits for this writeback as for any other, so nothing is claimed
    // durable that is not.
    void start_writebacks() {
        std::unique_lock<std::mutex> lock(wb_mutex_);
        for (;;) {
            // The condition is tested before sleeping, so a range handed over before the thread
            // got here is not missed.
            wb_wake_.wait(lock, [this] { return wb_stop_ || wb_lo_ != wb_hi_; });
            // A range still waiting is dropped. Its data has already been passed to the kernel by
            // the writes, so only the early start is lost.
            if (wb_stop_) return;
            const uint64_t lo = wb_lo_, hi = wb_hi_;
            // Emptied before the lock is released, so a range that arrives during the system call
            // is kept as new work.
            wb_lo_ = wb_hi_ = 0;
            // The call runs without the lock; otherwise written() would wait for it and hold up
            // the drive.
            lock.unlock();
            ::sync_file_range(fd_, static_cast<off_t>(lo), static_cast<off_t>(hi - lo), SYNC_FILE_RANGE_WRITE);
            lock.lock();
        }
    }

    void tell_write(uint64_t offset, const uint8_t* data, size_t n) const {
        if (!platform::storage_observed()) return;
        platform::StorageEvent e;
        e.op = platform::StorageOp::Write;
        e.path = path_.c_str();
        e.offset = offset;
        e.data = data;
        e.size = n;
        e.image = true;
        platform::tell_storage(e);
    }

    // One host read or write of `len` bytes at `offset`, through the fault
    // hook: a call it refuses fails with its error before the host sees
    // it; one that reaches its first failing sector is cut short there.
    template <class Call>
    ssize_t host_call(bool write, uint64_t offset, size_t len, Call call) {
        // `len` must not be 0 on entry, because 0 is how the hook reports a refusal. Setting errno
        // and returning -1 makes an injected fault look like a failed system call to read and
        // write.
        int err = 0;
        len = image_fault_allows(name_, write, offset, len, err);
        if (len == 0) {
            errno = err;
            return -1;
        }
        return call(len);
    }

    void refused(bool write, int err, uint64_t offset) {
        // Only the first refusal is kept in detail; the later ones are merely counted.
        if (refusals_++ == 0) {
            first_write_ = write;
            first_error_ = err;
            first_sector_ = offset / 512;
        }
    }

    static constexpr size_t kBlockBytes = 64 << 10;
    static constexpr uint64_t kStartWriteback = 4 << 20;
    // The pending fields belong to the writing side and need no lock. The `wb_` fields are shared
    // with the thread and are touched under `wb_mutex_`.
    uint64_t pending_lo_ = 0, pending_hi_ = 0, pending_bytes_ = 0;  // blocks not yet sent to writeback
    std::thread writeback_;
    std::mutex wb_mutex_;
    std::condition_variable wb_wake_;
    uint64_t wb_lo_ = 0, wb_hi_ = 0;  // the range the thread is to start next, empty when lo == hi
    bool wb_stop_ = false;
    int fd_;
    std::string name_;
    std::string path_;  // as the host opened it
    int read_only_error_;
    uint64_t refusals_ = 0;
    bool first_write_ = false;
    int first_error_ = 0;
    uint64_t first_sector_ = 0;
};

// Generated sectors; what is written lands in an overlay and reads back.
class SyntheticContent final : public Content {
public:
    explicit SyntheticContent(uint64_t seed) : seed_(seed) {}

    size_t read(uint64_t offset, uint8_t* dst, size_t len) override {
        const size_t all = len;
        uint8_t sector[512];
        while (len > 0) {
            const uint64_t lba = offset / 512;
            const size_t at = offset % 512;
            // Each turn handles at most the rest of one sector. 1000 bytes at offset 700 go as 324
            // bytes from sector 1 at 188, all 512 of sector 2, and 164 of sector 3.
            const size_t n = len < 512 - at ? len : 512 - at;
            auto it = overlay_.find(lba);
            if (it != overlay_.end()) {
                std::memcpy(dst, it->second.data() + at, n);
            } else if (at == 0 && n == 512) {
                synthetic_sector(seed_, lba, dst);
            } else {
                synthetic_sector(seed_, lba, sector);
                std::memcpy(dst, sector + at, n);
            }
            dst += n;
            offset += n;
            len -= n;
        }
        return all;
    }
    size_t write(uint64_t offset, const uint8_t* src, size_t len) override {
        const size_t all = len;
        while (len > 0) {
            const uint64_t lba = offset / 512;
            const size_t at = offset % 512;
            const size_t n = len < 512 - at ? len : 512 - at;
            auto it = overlay_.find(lba);
            if (it == overlay_.end()) {
                it = overlay_.emplace(lba, std::array<uint8_t, 512>{}).first;
                // The generated content goes in first, so a write to part of a sector leaves its
                // other bytes reading as before.
                synthetic_sector(seed_, lba, it->second.data());
            }
            std::memcpy(it->second.data() + at, src, n);
            src += n;
            offset += n;
            len -= n;
        }
        return all;
    }

private:
    uint64_t seed_;
    // Holds each sector ever written, 512 bytes apiece, and is never trimmed.
    std::unordered_map<uint64_t, std::array<uint8_t, 512>> overlay_;
};

// The drive's cache: whole sectors by number, written out in order.
class WriteCache final : public Content {
public:
    WriteCache(std::unique_ptr<Content> inner, uint64_t sectors)
        : inner_(std::move(inner)), limit_(sectors == 0 ? 1 : sectors) {}

    size_t read(uint64_t offset, uint8_t* dst, size_t len) override {
        // The inner content fills the buffer first and the held sectors are laid over it, as they
        // are newer. The count returned is that of the inner read.
        const size_t got = inner_->read(offset, dst, len);
        if (held_.empty()) return got;
        const uint64_t first = offset / 512, last = (offset + len - 1) / 512;
        for (auto it = held_.lower_bound(first); it != held_.end() && it->first <= last; ++it) {
            const uint64_t at = it->first * 512;
            // The overlap of the held sector with the request. For 600 bytes at offset 1000,
            // sector 1 spans 512 to 1024, so 24 bytes are copied from its byte 488 to the start of
            // `dst`.
            const uint64_t from = std::max<uint64_t>(at, offset), to = std::min<uint64_t>(at + 512, offset + len);
            std::memcpy(dst + (from - offset), it->second.data() + (from - at), static_cast<size_t>(to - from));
        }
        return got;
    }
    size_t write(uint64_t offset, const uint8_t* src, size_t len) override {
        if (offset % 512 != 0 || len % 512 != 0) {
            // Only whole sectors are held; anything else goes through.
            write_out();
            return inner_->write(offset, src, len);
        }
        for (size_t done = 0; done < len; done += 512) {
            // A sector written again replaces its held copy and takes no further room.
            auto& sector = held_[(offset + done) / 512];
            std::memcpy(sector.data(), src + done, 512);
        }
        // Checked after the whole request is held, so the cache can exceed its limit for a moment.
        // If writing out fails, the request is reported as not written at all.
        if (held_.size() >= limit_ && write_out() != 0) return 0;
        return len;
    }
    int sync() override {
        // The held sectors have to reach the inner content before its sync, or the sync would not
        // cover them. When that fails, the inner sync is skipped and the error returned.
        const int err = write_out();
        return err != 0 ? err : inner_->sync();
    }
    void power_cut() override {
        // What was held is lost without being written, as in a volatile drive cache.
        held_.clear();
        inner_->power_cut();
    }
    uint64_t held_sectors() const override { return held_.size(); }
    std::string fault_report() const override { return inner_->fault_report(); }
    bool file_identity(uint64_t& dev, uint64_t& ino) const override { return inner_->file_identity(dev, ino); }

private:
    // Runs of consecutive sectors go out in one write each.
    int write_out() {
        std::vector<uint8_t> run;
        uint64_t start = 0;
        auto put = [&]() -> bool {
            if (run.empty()) return true;
            const bool ok = inner_->write(start * 512, run.data(), run.size()) == run.size();
            run.clear();
            return ok;
        };
        int err = 0;
        for (const auto& [lba, data] : held_) {
            // The map is in sector order, so a run ends where the next number is not the expected
            // one. Sectors 10, 11, 12 and 20 go out as 1536 bytes at offset 5120 and 512 bytes at
            // 10240.
            if (!run.empty() && lba != start + run.size() / 512 && !put()) err = EIO;
            if (run.empty()) start = lba;
            run.insert(run.end(), data.begin(), data.end());
        }
        if (!put()) err = EIO;
        held_.clear();
        return err;
    }

    std::unique_ptr<Content> inner_;
    uint64_t limit_;
    std::map<uint64_t, std::array<uint8_t, 512>> held_;
};

// Base 0 lets the prefix choose: "0x10" is 16 and "010" is octal 8. errno is cleared first because
// strtoull sets it on overflow but never resets it.
bool parse_u64(const std::string& s, uint64_t& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    v = std::strtoull(s.c_str(), &end, 0);
    return errno == 0 && end && *end == '\0' && s[0] != '-';
}

}  // namespace

std::unique_ptr<Content> with_write_cache(std::unique_ptr<Content> inner, uint64_t sectors) {
    return std::make_unique<WriteCache>(std::move(inner), sectors);
}

// `sectors` goes both ways: a nonzero value is the size asked for, and 0 means that an image file
// supplies its own. On failure the result is null and `error` says why.
std::unique_ptr<Content> open_content(const ContentSpec& desc, const std::string& dir,
                                      uint64_t& sectors, std::string& error) {
    using Kind = ContentSpec::Kind;
    error.clear();
    if (desc.kind == Kind::Null) {
        if (sectors == 0) error = "content \"null\" needs sectors";
        return error.empty() ? std::make_unique<NullContent>() : nullptr;
    }
    const std::string& arg = desc.arg;
    if (desc.kind == Kind::Synthetic) {
        uint64_t seed = 0;
        if (!parse_u64(arg, seed)) {
            error = "bad synthetic seed \"" + arg + "\"";
            return nullptr;
        }
        if (sectors == 0) {
            error = "synthetic content needs sectors";
            return nullptr;
        }
        return std::make_unique<SyntheticContent>(seed);
    }
    if (!desc.image_file() || arg.empty()) {
        error = "bad content \"" + desc.text + "\"";
        return nullptr;
    }
    // Images are the user's own and often on other disks: any path, a
    // relative one taken from the description's folder.
    const std::string path = desc.path_in(dir);
    int fd = -1;
    int read_only_error = 0;
    if (desc.kind == Kind::Image) {
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        // Only a refusal of write access leads to the second attempt. Other errors, such as a
        // missing file, are reported below.
        if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
            // A source the user keeps read-only is read; writes to it fail
            // as the drive's write faults.
            read_only_error = errno;
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        }
    } else {
        // Tested before opening, since O_CREAT would otherwise leave an empty file behind for a
        // disk whose size nobody gave.
        if (sectors == 0 && ::access(path.c_str(), F_OK) != 0) {
            error = "blank image \"" + arg + "\" needs sectors";
            return nullptr;
        }
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    }
    if (fd < 0) {
        error = "cannot open image \"" + arg + "\": " + std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    // The size and the positioned reads rely on a regular file; a directory or device is turned
    // away.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "cannot open image \"" + arg + "\": not a regular file";
        ::close(fd);
        return nullptr;
    }
    // Counts whole sectors only: a file of 1300 bytes has 2, and the last 276 bytes are not part
    // of the disk.
    const uint64_t have = static_cast<uint64_t>(st.st_size) / 512;
    if (desc.kind == Kind::Image) {
        if (sectors == 0) sectors = have;
        if (sectors == 0 || have < sectors) {
            ::close(fd);
            error = "image \"" + arg + "\" is smaller than its sectors";
            return nullptr;
        }
    } else {
        if (sectors == 0) sectors = have;
        // a blank disk reads zeros where nothing was written: grow it sparsely
        if (static_cast<uint64_t>(st.st_size) < sectors * 512 &&
            ::ftruncate(fd, static_cast<off_t>(sectors * 512)) != 0) {
            error = "cannot size blank image \"" + arg + "\": " + std::strerror(errno);
            ::close(fd);
            return nullptr;
        }
    }
    // Named absolutely for the storage observer: the program's folder moves.
    char* real = ::realpath(path.c_str(), nullptr);
    const std::string host_path = real ? real : path;
    std::free(real);
    // From here on the content object owns `fd` and closes it. It gets the name as given, for
    // faults and reports, and the host path for the observer.
    return std::make_unique<ImageContent>(fd, arg, host_path, read_only_error);
}

}  // namespace kavro::sim
