#include "host/sysfs.h"

#include <fstream>

namespace kavro::host {

std::string first_line(const std::string& path) {
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    return s;
}

}  // namespace kavro::host
