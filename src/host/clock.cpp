#include "host/clock.h"

#include <time.h>

namespace kavro::host {

uint32_t local_time_of_day() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    tm lt{};
    localtime_r(&t.tv_sec, &lt);
    return static_cast<uint32_t>((lt.tm_hour * 60 + lt.tm_min) * 6000 + lt.tm_sec * 100 +
                                 t.tv_nsec / 10000000);
}

}  // namespace kavro::host
