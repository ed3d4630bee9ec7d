// The simulated PC: building it from a machine description or as the demo.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/fronts.h"
#include "platform/machine.h"

namespace kavro::sim {

struct LoadResult {
    std::unique_ptr<platform::Machine> machine;
    platform::FrontConfig console;
    std::string error;  // "file:line: problem"; empty on success
};

// Builds the machine that `path` (machine.toml) describes; relative image
// and defect-list names are taken from the file's directory.
LoadResult load_machine_file(const std::string& path);
// The built-in demo machine.
LoadResult demo_machine();

// Writes what drive `name` of a simulated machine holds (its content, none
// of its defects) to the image file `path`: a [[drive]] by its name, a BIOS
// disk as "bios80" ... False with `error` when there is no such drive or the
// file cannot be written.
bool write_drive_image(platform::Machine& machine, const std::string& name, const std::string& path,
                       std::string& error);

// The power fails: every drive's write cache loses what it holds (what a
// FLUSH CACHE had not yet written out), as after a cut mid-copy. For tests;
// false when `machine` is no simulated PC.
bool power_cut(platform::Machine& machine);

// An image file whose host disk stops taking writes (or giving reads), as a
// full or failing disk does, for tests. Applies to images whose name, as
// the description gives it, ends in `image`.
struct ImageFault {
    std::string image;
    bool writes = true;           // writes fail; false: reads fail
    bool syncs = false;           // only syncs fail (fdatasync), reads and writes go through
    uint64_t calls_ok = 0;        // host calls of that kind that still go through
    uint64_t from_sector = 0;     // then what reaches this sector fails, the part before it moves
    int error = ENOSPC;
};
void set_image_fault(const ImageFault& fault);
void clear_image_fault();

}  // namespace kavro::sim
