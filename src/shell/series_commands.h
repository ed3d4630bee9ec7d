// The two series commands of the main menu, kept apart from the menu
// itself: they hand over to the configuration menu and the copy session.
#pragma once

#include <cstdint>

namespace kavro {

// Lines 1 and 2 of startup.cfg again: a session leaves pitlog_name holding
// "series/" + name, a continued series needs the bare name.
void reread_series_lines();
// Series mode and the SATA wait rule for the chosen source.
void prepare_series(uint8_t mode);
// One series in `mode` (0 new, 1 continued): configuration menu, then the
// copy session unless the operator cancelled.
void begin_series(uint8_t mode);

}  // namespace kavro
