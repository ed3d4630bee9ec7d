/*
 * Starts the menu on entry 0 and the port value at 0.
 */
#include "shell/shell.h"

namespace kavro {

uint16_t menuitem = 0, menu_name = 0;
uint16_t portin = 0;

}  // namespace kavro
