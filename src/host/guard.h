// The write guard in front of a source: only commands that leave the disk
// as it is reach it; every other opcode ends locally with ABRT.
#pragma once

#include "host/ata.h"

namespace kavro::host {

class WriteGuard {
public:
    // True when the command cannot alter the disk's data, its capacity,
    // its security state or its firmware. An allowlist: an opcode or
    // sub-code the command table does not name is refused, so no new
    // command slips past.
    static bool admits(const Taskfile& tf);
};

}  // namespace kavro::host
