// A previous series as "Continue a series" reads it: the map is marked from
// it and the walk splits its zones at the new range. The walk runs as after
// Esc, so that no drive is needed: every record goes to the new series file.
// Input: disk size, range start and end (4 bytes each, most significant
// first), a direction byte, then the series file.
#include <cstring>
#include <string>

#include "copy/copy.h"
#include "platform/console.h"
#include "scratch.h"

namespace {

uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kavro_fuzz::enter_scratch();
    kavro::platform::install_front(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 13) return -1;
    using namespace kavro;
    kavro_fuzz::write_input("series/PREV.000", data + 13, size - 13);
    std::remove("series/PREV.001");
    default_size = be32(data);
    if (default_size == 0xFFFFFFFFu) default_size = 0xFFFFFFFEu;
    uint32_t a = be32(data + 4) % (default_size + 1), b = be32(data + 8) % (default_size + 1);
    reverse_bit = data[12] & 1;
    if ((reverse_bit == 0) == (a > b)) std::swap(a, b);
    begin_sector = a;
    end_sector = b;
    std::strcpy(pitlog_name2, "series/PREV.000");
    std::strcpy(kavro::pitlog_name, "series/PREV.001");
    create_series_file(kavro::pitlog_name, reverse_bit ? kRecordReverse : kRecordForward);
    new_session = 1;
    pitlog_ignore_bit = 1;
    exit_bit = 1;
    current_errors = 0;
    temp = 0;
    error_ck = 0;
    map_geometry();
    if (mark_from_previous_series()) continued_walk();
    if (pitlog0) std::fclose(pitlog0);
    pitlog0 = nullptr;
    exit_bit = 0;
    return 0;
}
