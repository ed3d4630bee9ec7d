// The storage seam: the durable steps and their observer.
#include "platform/storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/internal.h"

namespace kavro::platform {

namespace {

StorageObserver g_observer = nullptr;

// Joins text without resolving it: "a.img" in /w gives "/w/a.img", "." gives "/w", and a current
// folder of "/" gets no second slash. If the current folder can't be read, the path stays
// relative.
std::string absolute(const char* path) {
    if (!path || path[0] == '/') return path ? path : "";
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return path;
    std::string p = cwd;
    if (std::string(path) == ".") return p;
    if (p != "/") p += '/';
    return p + path;
}

}  // namespace

StorageObserver set_storage_observer(StorageObserver observer) {
    const StorageObserver old = g_observer;
    g_observer = observer;
    return old;
}

bool storage_observed() { return g_observer != nullptr; }

void tell_storage(StorageEvent event) {
    if (!g_observer) return;
    // The sync functions report failure through errno, which getcwd or the observer may change.
    // The strings made below live until this call returns, so an observer that keeps a path must
    // copy it.
    const int saved = errno;
    const std::string path = absolute(event.path);
    const std::string to = event.to ? absolute(event.to) : std::string();
    event.path = path.c_str();
    if (event.to) event.to = to.c_str();
    g_observer(event);
    errno = saved;
}

int sync_fd(int fd, const char* path, bool image) {
    int r = ::fdatasync(fd);
    while (r != 0 && errno == EINTR) r = ::fdatasync(fd);
    StorageEvent e;
    e.op = StorageOp::Sync;
    e.path = path;
    e.image = image;
    e.error = r == 0 ? 0 : errno;
    tell_storage(e);
    return r;
}

int sync_file(FILE* f) {
    if (!f) {
        errno = EBADF;
        return -1;
    }
    // Bytes still in the stream's buffer are unknown to the kernel, so syncing without this flush
    // would miss them.
    if (std::fflush(f) != 0) return -1;
    int fd = -1;
    const char* path = nullptr;
    if (!host_file_of(f, fd, path)) {
        errno = EBADF;
        return -1;
    }
    return sync_fd(fd, path);
}

int sync_dir(const char* name) {
    const char* dir = name && name[0] ? name : ".";
    const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int r = ::fsync(fd);
    while (r != 0 && errno == EINTR) r = ::fsync(fd);
    // Taken before close, which may set errno itself; it is put back at the end, as 0 after
    // success.
    const int err = r == 0 ? 0 : errno;
    ::close(fd);
    StorageEvent e;
    e.op = StorageOp::DirSync;
    e.path = dir;
    e.error = err;
    tell_storage(e);
    errno = err;
    return r;
}

}  // namespace kavro::platform
