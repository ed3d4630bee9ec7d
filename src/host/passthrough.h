// A real ATA disk for pass-through: opened for the session and asked who it is.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "host/ata.h"

namespace kavro::host {

struct PassThroughDisk {
    std::shared_ptr<PassThroughDevice> device;
    dev_t id = 0;             // the block device's number (one disk, one number)
    uint16_t identify[256] = {};
    bool identified = false;  // the disk answered IDENTIFY DEVICE
    // Its own logical sector size (IDENTIFY's); `device` serves larger ones
    // as 512-byte sectors.
    uint32_t logical = 512;
    // The block layer's, 0 when it does not say. A bridge may show the host
    // sectors of another size than the disk behind it has.
    uint32_t kernel_logical = 0;
};

// Opens `path` (read-only unless `writable`; a disk in use is refused) and,
// with `identify`, sends IDENTIFY DEVICE: a disk that refuses ATA commands
// is an error naming what to do instead, one of larger sectors is served
// in 512-byte ones. Without `identify` the device is as the disk gives it:
// the caller, who knows the disk's sector size, calls serve_as_512. Returns
// false and `error`.
bool open_passthrough(const std::string& path, bool writable, bool identify, PassThroughDisk& out,
                      std::string& error);

class SatDevice;
// open_passthrough's IDENTIFY DEVICE through `dev`, which `out` then holds;
// false and `error` for a disk to give as a [[biosdisk]] instead.
bool identify_passed(const std::string& path, std::shared_ptr<SatDevice> dev, PassThroughDisk& out,
                     std::string& error);
// Sets `out.logical` and, for a disk of logical sectors larger than 512
// bytes, puts its device behind one that serves 512-byte sectors (and its
// IDENTIFY data in them). False and `error` for a size kavro cannot serve.
bool serve_as_512(const std::string& path, uint32_t logical, PassThroughDisk& out, std::string& error);

}  // namespace kavro::host
