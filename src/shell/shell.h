// kavro's entry, the main menu and the timer-tick handler (live status line).
#pragma once

#include <cstdint>

#include "copy/copy.h"

namespace kavro {

// ---- main menu --------------------------------------------------------------

extern uint16_t menuitem, menu_name;  // highlighted entry (always equal)

int main_program();                   // installs the tick handler, runs mainer
[[noreturn]] void mainer();
void mode_C4350();
void init();
void menu_up();
void menu_down();
void AnlzReturn_value();

// ---- live status line ---------------------------------------------------------

extern uint16_t portin;
void get_out();
void get_status();
void status_cur0(uint8_t st, uint8_t prt);
void error_cur0(uint8_t st, uint8_t prt);

}  // namespace kavro
