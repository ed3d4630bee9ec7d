// The modelled media as the server of an emulated drive: content, defects
// and timing of a disk that exists only in the simulated PC (the drive's
// `disk`).
#pragma once

#include <memory>

#include "ide/server.h"

namespace kavro::sim {

std::unique_ptr<ide::MediaServer> modelled_media();

}  // namespace kavro::sim
