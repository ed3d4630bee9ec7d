// A simulated drive's content written out as an image file, so that a copy
// can be compared with its source by any tool (cmp, a checker).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "sim/machine_internal.h"
#include "sim/sim.h"

namespace kavro::sim {

namespace {

// Since pwrite may take fewer bytes than asked, pointer, length and offset advance together until
// nothing is left. An interrupted call is repeated with the same values, and a result of 0 ends
// the loop as a failure instead of spinning.
bool write_all(int fd, const uint8_t* p, size_t len, uint64_t offset) {
    while (len > 0) {
        const ssize_t n = ::pwrite(fd, p, len, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

}  // namespace

bool write_drive_image(platform::Machine& machine, const std::string& name, const std::string& path,
                       std::string& error) {
    // The cast gives null for a machine that is not simulated; disk then stays null and the error
    // lists "none".
    auto* m = dynamic_cast<SimMachine*>(&machine);
    Disk* disk = nullptr;
    std::string names;
    if (m) {
        for (auto& d : m->drives) {
            if (d->disk.name == name) disk = &d->disk;
            names += (names.empty() ? "" : ", ") + d->disk.name;
        }
        for (auto& b : m->biosdisks) {
            if (b->disk.name == name) disk = &b->disk;
            names += (names.empty() ? "" : ", ") + b->disk.name;
        }
    }
    if (!disk) {
        error = "no drive " + name + " (the machine has: " + (names.empty() ? "none" : names) + ")";
        return false;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    constexpr size_t kChunk = 2048 * 512;
    std::vector<uint8_t> buf(kChunk);
    const uint64_t bytes = disk->sectors * 512;
    // The last round is cut to what remains: 2100000 sectors make 1025 chunks of 2048 sectors and
    // a final one of 800, which is 409600 bytes.
    for (uint64_t at = 0; at < bytes; at += kChunk) {
        const size_t n = bytes - at < kChunk ? static_cast<size_t>(bytes - at) : kChunk;
        // The content as it stands, without the drive's defects.
        if (disk->content->read(at, buf.data(), n) != n) {
            error = "cannot read drive " + name + " at sector " + std::to_string(at / 512);
            ::close(fd);
            return false;
        }
        if (!write_all(fd, buf.data(), n, at)) {
            error = "cannot write " + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
    }
    // Some write errors come to light at close, so its result decides between success and failure
    // too.
    if (::close(fd) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace kavro::sim
