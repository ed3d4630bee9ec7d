// The kernel's views of the host as text (sysfs, /proc).
#pragma once

#include <string>

namespace kavro::host {

// The first line of a file, without its newline; empty when it does not open.
std::string first_line(const std::string& path);

}  // namespace kavro::host
