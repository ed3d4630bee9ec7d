// pitlog: the defect table viewer.
#pragma once

#include <cstdint>
#include <cstdio>

namespace pitlog {

// Runs the viewer; returns only through kavro::platform::terminate.
int main_program();

}  // namespace pitlog
