/*
 * Gives a fuzz target a temporary folder as its working directory, so that the plain relative
 * names it uses land there. enter_scratch must run first: clear_scratch and the exit handler both
 * work on the path it stores.
 */
#include "scratch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/console.h"

namespace kavro_fuzz {

namespace fs = std::filesystem;

namespace {
std::string scratch;
}

void enter_scratch() {
    std::string pattern = (fs::temp_directory_path() / "kavro-fuzz-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so the string must be writable and holds the real path
    // afterwards.
    if (!mkdtemp(pattern.data())) std::abort();
    scratch = pattern;
    if (::chdir(scratch.c_str()) != 0) std::abort();
    kavro::platform::set_drive_root(scratch);
    clear_scratch();
    // The folder goes when the fuzzer ends.
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(scratch, ec);
    });
}

void clear_scratch() {
    std::error_code ec;
    // The mkdir calls below use relative names, so the working directory must be the scratch
    // folder again first.
    fs::current_path(scratch, ec);
    for (const auto& e : fs::directory_iterator(scratch, ec)) fs::remove_all(e.path(), ec);
    ::mkdir("series", 0755);
    ::mkdir("configs", 0755);
}

void write_input(const std::string& name, const uint8_t* data, size_t size) {
    std::ofstream f(name, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

std::string read_back(const std::string& name) {
    std::ifstream f(name, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace kavro_fuzz
