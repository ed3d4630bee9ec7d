// What every fuzz target shares: a scratch folder of its own, entered once,
// where each input is written as the file the program would read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kavro_fuzz {

// Makes and enters a fresh folder (with series/ and configs/) and makes it
// the drive's root.
void enter_scratch();
// Empties the scratch folder again (series/ and configs/ stay, empty).
void clear_scratch();
void write_input(const std::string& name, const uint8_t* data, size_t size);
std::string read_back(const std::string& name);

}  // namespace kavro_fuzz
