// Machine time: what the channels' events, the servers' timing and the
// machines' clocks are counted in.
#pragma once

#include <cstdint>

namespace kavro::ide {

using Nanos = uint64_t;
constexpr Nanos kUs = 1000;
constexpr Nanos kMs = 1000 * kUs;
constexpr Nanos kNever = ~Nanos{0};

}  // namespace kavro::ide
