// What reaches the host's storage and when it is durable. Every host write,
// truncation, sync, rename and removal the programs' files make, and every
// write and flush of the simulated PC's images and block devices, goes
// through here and is told to one observer: null in the programs, a
// recorder in tests, which rebuilds from it what a power cut would leave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace kavro::platform {

enum class StorageOp : uint8_t {
    Write,     // `size` bytes of `data` at `offset` of the file `path`
    Truncate,  // the file cut (or grown) to `offset` bytes; a create truncates to 0
    Sync,      // fsync or fdatasync of the file: what it holds is durable
    Rename,    // `path` now stands at `to` (replacing it)
    Remove,    // `path` removed
    DirSync,   // fsync of the folder `path`: its renames and new names are durable
};

struct StorageEvent {
    StorageOp op = StorageOp::Write;
    const char* path = "";    // absolute
    const char* to = nullptr;  // Rename only
    uint64_t offset = 0;
    const void* data = nullptr;
    size_t size = 0;
    bool image = false;  // a disk image or block device of the simulated PC
    // 0 when the host took it, else its errno (a failed sync is told too).
    int error = 0;
};

using StorageObserver = void (*)(const StorageEvent& event);
// Sets the observer (null: none); returns the one it replaces.
StorageObserver set_storage_observer(StorageObserver observer);
bool storage_observed();
// Tells the observer, if any. `path` is made absolute from the current
// folder when it is relative.
void tell_storage(StorageEvent event);

// The durable steps themselves, each told to the observer. 0 when done,
// else -1 with errno set.
// Syncs the data of the host file behind an open descriptor.
int sync_fd(int fd, const char* path, bool image = false);
// Flushes a stream the program opened with dos_fopen and syncs its data.
int sync_file(FILE* f);
// Syncs a folder ("." for the current one), so that its renames and new
// names survive a power cut.
int sync_dir(const char* name);

}  // namespace kavro::platform
