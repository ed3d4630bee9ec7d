// The simulated PC: building it from a machine description or as the demo.
#pragma once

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

}  // namespace kavro::sim
