// Pieces shared by the configuration menu, the options editor and its items
// (private to config/).
#pragma once

#include <cstdint>

namespace kavro {

constexpr int kPanels = 5;
// Items per panel, and the function keys that stay in a panel (Commands of
// reading keeps F5 outside its range: it is reached only by moving down).
constexpr int kPanelItems[kPanels] = {6, 5, 4, 3, 3};
constexpr int kPanelRange[kPanels] = {6, 4, 4, 3, 3};

// Function key F1..F6 for n = 1..6; 0 for a key that is none of them.
uint16_t option_fkey(int n);
int option_fkey_number(uint16_t code);

bool option_item_available(uint8_t panel, int item);
// Draws one item line; returns the column where its value starts.
int draw_option_item(uint8_t panel, int item, bool highlighted);
// The frame of the panel `option_select`, its items and the [CTRL+S] line.
void draw_option_panel();

// A character the operator may type into a file name: printable, no blank
// (the name is one word of the configuration file) and no directory
// separator, so that a name stays inside its directory.
bool file_name_char(uint8_t c);

void put_run(uint8_t ch, int n);

}  // namespace kavro
