/*
 * Refuses whatever ata::alters_medium reports, so unknown opcodes must count as altering there.
 */
#include "host/guard.h"

#include "host/ata_commands.h"

namespace kavro::host {

bool WriteGuard::admits(const Taskfile& tf) { return !ata::alters_medium(tf); }

}  // namespace kavro::host
