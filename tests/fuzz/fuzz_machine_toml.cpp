// machine.toml as kavro and pitlog read it: the whole machine is built from
// it (images are made in the scratch folder), and its [console] and [viewer]
// tables are read as the fronts read them.
#include <string>
#include <toml++/toml.h>

#include "platform/fronts.h"
#include "scratch.h"
#include "sim/sim.h"

namespace {

// A machine may one day name real devices; the fuzzer must never reach one.
bool names_a_device(const toml::node& n) {
    if (const auto* s = n.as_string()) return s->get().find("dev") != std::string::npos;
    if (const auto* t = n.as_table()) {
        for (auto&& [key, value] : *t)
            if (names_a_device(value)) return true;
    }
    if (const auto* a = n.as_array()) {
        for (const toml::node& v : *a)
            if (names_a_device(v)) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kavro_fuzz::enter_scratch();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const toml::table doc = toml::parse(text);
        if (names_a_device(doc)) return -1;
    } catch (const toml::parse_error&) {
        // kavro must refuse it on its own
    }
    kavro_fuzz::clear_scratch();
    kavro_fuzz::write_input("machine.toml", data, size);
    {
        kavro::sim::LoadResult r = kavro::sim::load_machine_file("machine.toml");
        if (r.machine && !r.error.empty()) __builtin_trap();  // a machine and a problem at once
    }
    kavro::platform::FrontConfig console, viewer;
    std::string error;
    kavro::platform::read_console_config("machine.toml", console, error);
    kavro::platform::read_viewer_config("machine.toml", viewer, error);
    return 0;
}
