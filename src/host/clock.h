// This host's wall clock, as a PC's clock shows it.
#pragma once

#include <cstdint>

namespace kavro::host {

// Hundredths of a second since local midnight, now.
uint32_t local_time_of_day();

}  // namespace kavro::host
