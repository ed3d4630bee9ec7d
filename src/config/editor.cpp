// The options editor: its screen, the tab strip, the panel change, the
// dispatch to the item routines and the save question before a copy.
#include <cstring>

#include "config/config.h"
#include "config/editor_parts.h"
#include "platform/console.h"

namespace kavro {

namespace {

// Runs the options screen until the operator starts the copy or backs out. option_clone_func
// paints the screen once, then reads one key per turn into the shared `key`. dispatch_panel_keys
// passes that key to the item routines, which leave in `key` whatever should happen next, so one
// key press can end an item and still turn the panel. The panel shown lives in option_select, the
// editing state in option0, and ext1 decides between a single tab and five. Both endings return
// nothing, so a caller can tell them apart only by the shared settings left behind.
constexpr uint8_t kBoxTopLeft = 0xDA, kBoxTopRight = 0xBF, kBoxBottomLeft = 0xC0,
                  kBoxBottomRight = 0xD9, kBoxHorizontal = 0xC4, kBoxVertical = 0xB3,
                  kBoxTeeDown = 0xC2;

using ItemRoutine = void (*)();
// Indexed by panel and by item number minus one. dispatch_panel_keys stops at kPanelItems and so
// does not reach the nullptr entries; a larger count there needs a routine here.
const ItemRoutine kItemRoutines[kPanels][6] = {
    {change_option_0F1, change_option_0F2, change_option_0F3, change_option_0F4,
     change_option_0F5, change_option_0F6},
    {change_option_1F1, change_option_1F2, change_option_1F3, change_option_1F4,
     change_option_1F5, nullptr},
    {change_option_2F1, change_option_2F2, change_option_2F3, change_option_2F4, nullptr, nullptr},
    {change_option_3F1, change_option_3F2, change_option_3F3, nullptr, nullptr, nullptr},
    {change_option_4F1, change_option_4F2, change_option_4F3, nullptr, nullptr, nullptr},
};

// The item that the up arrow enters from outside an item.
constexpr int kUpArrowItem[kPanels] = {6, 4, 4, 3, 3};

// One zero register is enough: tab 1 is then dimmed and the left and right arrows step over panel
// 1.
bool commands_panel_out_of_reach() { return PCI_REG0 == 0 || PCI_REG1 == 0; }

// Column of the separator right of the last tab.
constexpr int kTabEnd = 70;

// Used while ext1 is 1. The frame is built for a first name of 7 characters: borders in columns 2
// and 10, then 66 dashes and a corner in column 77, where the panel frame has its right border.
void draw_single_tab() {
    textattr(15);
    gotoxy(2, 3);
    putch(kBoxTopLeft);
    put_run(kBoxHorizontal, 7);
    putch(kBoxTopRight);
    gotoxy(2, 4);
    putch(kBoxVertical);
    // The highlight marks where the keys go: on the tab while no item is edited, on the item's own
    // label once option0 is set.
    textattr(option0 ? 15 : 79);
    cputs(option_names[0]);
    textattr(15);
    putch(kBoxVertical);
    gotoxy(2, 5);
    putch(kBoxVertical);
    put_run(' ', 7);
    putch(kBoxBottomLeft);
    put_run(kBoxHorizontal, 76 - 10);
    putch(kBoxTopRight);
}

// Neighbouring tabs share one border column, so each separator is drawn with the tab to its right.
// The one after the selected tab is that tab's closing corner and takes its bright colour.
void draw_tab_row3(int s) {
    gotoxy(2, 3);
    for (int i = 0; i < kPanels; ++i) {
        int len = static_cast<int>(std::strlen(option_names[i]));
        if (i == s) {
            textattr(15);
            putch(kBoxTopLeft);
            put_run(kBoxHorizontal, len);
        } else {
            textattr(i == s + 1 ? 15 : 9);
            if (i == s + 1)
                putch(kBoxTopRight);
            else
                putch(i == 0 ? kBoxTopLeft : kBoxTeeDown);
            textattr(9);
            put_run(kBoxHorizontal, len);
        }
    }
    // No tab follows the last one, so its closing corner is drawn here, bright when the last tab
    // is the selected one.
    textattr(s == kPanels - 1 ? 15 : 9);
    putch(kBoxTopRight);
}

void draw_tab_row4(int s) {
    gotoxy(2, 4);
    // Five names need six borders; the extra turn draws the last border and leaves before it would
    // index option_names[5].
    for (int i = 0; i <= kPanels; ++i) {
        textattr(i == s || i == s + 1 ? 15 : 9);
        putch(kBoxVertical);
        if (i == kPanels) break;
        int attr = i == s ? (option0 ? 15 : 79) : 9;
        textattr(attr);
        if (i == 1 && commands_panel_out_of_reach()) lowvideo();
        cputs(option_names[i]);
    }
}

void draw_tab_row5(int s) {
    textattr(15);
    gotoxy(2, 5);
    // With the first tab selected, its left side runs straight down into the panel frame, so a
    // plain vertical replaces the corner.
    putch(s == 0 ? kBoxVertical : kBoxTopLeft);
    for (int i = 0; i < kPanels; ++i) {
        int len = static_cast<int>(std::strlen(option_names[i]));
        // Blanks under the selected tab open it towards the panel; the dashes close the others
        // off.
        put_run(i == s ? ' ' : kBoxHorizontal, len);
        // the separator right of tab i
        if (i == s)
            putch(kBoxBottomLeft);
        else if (i + 1 == s)
            putch(kBoxBottomRight);
        else
            putch(kBoxHorizontal);
    }
    put_run(kBoxHorizontal, 76 - kTabEnd);
    putch(kBoxTopRight);
}

void draw_editor_screen() {
    textattr(31);
    clrscr();
    // The blanks after the disk line end in column 80 of row 50 and scroll
    // the screen up: the disk line stands on row 49 between black rows.
    textattr(10);
    gotoxy(1, 49);
    put_run(' ', 80);
    print_disk_names();
    textattr(10);
    put_run(' ', 80 - wherex() + 1);

    // Must come after the disk line, whose last blank scrolls the whole screen; anything painted
    // earlier would move up a row.
    print_option_menu();
    _setcursortype(0);

    textattr(15);
    gotoxy(1, 1);
    put_run(' ', 80);
    if (new_session == 1) {
        gotoxy(60, 1);
        cprintf("Series: %.19s ", pitlog_name);
    } else {
        gotoxy(70, 1);
        cputs("New series ");
    }
    textattr(31);
    gotoxy(4, 45);
    cputs(" Use [F1], [F2].., [Tab] or [\x19] [\x18] for moving in menu; ");
    gotoxy(4, 46);
    put_run(' ', 28);
    cputs("[\x1A] [\x1B] for change panels ");
}

// The items of the panel, one function key after another; an item that
// hands back the next item's key is followed at once by that item.
void dispatch_panel_keys() {
    uint8_t p = option_select;
    do {
        // Counting upwards lets a key rewritten to the next item match later in the same pass.
        // After a step back, for example from F4 to F2, the outer loop makes another pass.
        for (int n = 1; n <= kPanelItems[p]; ++n) {
            if (key != option_fkey(n)) continue;
            // An item that cannot be edited passes its key on, so F3 with a starting sector of 0
            // opens item 4. These skips lead downwards only; item_above does its own skipping for
            // the up arrow.
            if (p == 0 && n == 3 && !option_item_available(0, 3)) {
                key = option_fkey(4);
                continue;
            }
            if (p == 0 && n == 5 && new_session != 1) {
                key = option_fkey(6);
                continue;
            }
            // Both are the last item of their panel, so there is nothing to pass the key on to and
            // it is dropped.
            if ((p == 2 && n == 4 && real_SATA != 0) || (p == 4 && n == 3 && chk_series != 0)) {
                key = 0;
                continue;
            }
            kItemRoutines[p][n - 1]();
        }
    } while (option_fkey_number(key) >= 1 && option_fkey_number(key) <= kPanelRange[p]);
}

constexpr int kNameRow = 27;
constexpr int kNameLastCol = 54;

// The configuration menu lists 8.3 names: up to 8 characters, then a dot
// and up to 3 more. True when `c` may follow `name` within such a name.
bool fits_short_name(const char* name, uint8_t c) {
    // The range test also keeps 0 away from strchr, which would find it as the string's
    // terminator.
    if (c <= 32 || c >= 127 || std::strchr("\"*+,/:;<=>?[\\]|", c) != nullptr) return false;
    const char* dot = std::strchr(name, '.');
    const size_t len = std::strlen(name);
    if (c == '.') return dot == nullptr && len > 0;
    // With "DISK.CF" two characters follow the dot, so one more is accepted and the next refused.
    // Without a dot, the ninth character is refused but a dot still fits.
    if (dot == nullptr) return len < 8;
    return std::strlen(dot + 1) < 3;
}

// The name starts in column `first`. Returns true when the operator ended
// it with Esc.
bool config_name_entry(int first) {
    for (;;) {
        uint16_t code = static_cast<uint16_t>(bioskey(0));
        if (code == kKeyUp || code == kKeyDown || code == kKeyLeft || code == kKeyRight) continue;
        uint8_t c = static_cast<uint8_t>(code & 0xFF);
        size_t len = std::strlen(config_file);
        int x = wherex();
        if (c == 13) {
            // No usable name: nothing can be saved.
            if (!safe_file_name(config_file)) ext1 = 1;
            return false;
        }
        if (c == 27) return true;
        if (c == 8) {
            if (x > first && len > 0) {
                gotoxy(x - 1, kNameRow);
                textattr(26);
                putch(' ');
                gotoxy(x - 1, kNameRow);
                config_file[len - 1] = 0;
            }
        } else if (fits_short_name(config_file, c) && x <= kNameLastCol && len < 19) {
            textattr(26);
            putch(c);
            config_file[len] = static_cast<char>(c);
            config_file[len + 1] = 0;
        }
    }
}

// Returns true when the operator ended it with Esc.
bool save_question() {
    textattr(26);
    gotoxy(24, 23);
    putch(0xC9);
    put_run(0xCD, 30);
    putch(0xBB);
    for (int row = 24; row <= 28; ++row) {
        gotoxy(24, row);
        putch(0xBA);
        if (row == 25) {
            cputs(" Save configuration Y/N: ");
            // The prompt ends before column 50, so 54 - 50 + 1 = 5 blanks fill columns 50 to 54
            // and the border lands in column 55.
            put_run(' ', 54 - wherex() + 1);
        } else {
            put_run(' ', 30);
        }
        putch(0xBA);
    }
    gotoxy(24, 29);
    putch(0xC8);
    put_run(0xCD, 30);
    putch(0xBC);
    gotoxy(50, 25);
    _setcursortype(1);

    bool escaped = false;
    for (;;) {
        uint16_t code = static_cast<uint16_t>(bioskey(0));
        // Whole key codes are compared, in upper and lower case; keys other than Y, N and Esc
        // leave the question open.
        if (code == 0x1559 || code == 0x1579) {
            ext1 = 3;
            textattr(26);
            putch('Y');
            gotoxy(25, kNameRow);
            textattr(31);
            cputs(" Name: ");
            textattr(26);
            int first = wherex();
            cprintf("%.19s", config_file);
            escaped = config_name_entry(first);
            break;
        }
        if (code == 0x314E || code == 0x316E) {
            ext1 = 1;
            textattr(26);
            putch('N');
            break;
        }
        if (code == kKeyEsc) {
            escaped = true;
            break;
        }
    }
    _setcursortype(0);
    return escaped;
}

// Resets the disks, the range and the copy settings before returning, so nothing chosen in this
// editor stays behind.
void leave_with_esc() {
    textattr(31);
    clrscr();
    Build_info();
    clear_disk_selection();
    reset_copy_settings(2);
}

}  // namespace

void put_run(uint8_t ch, int n) {
    for (int i = 0; i < n; ++i) putch(ch);
}

bool file_name_char(uint8_t c) { return c > 32 && c < 127 && c != '/' && c != '\\'; }

void print_disk_names() {
    auto print_disk = [](const char* name, const char* serial) {
        // Only the name is shortened, so the serial still tells two disks of one model apart. A
        // 25-character name with a 12-character serial exceeds 30 together and is cut to 18.
        int name_len = static_cast<int>(strnlen(name, 39));
        int serial_len = static_cast<int>(strnlen(serial, 39));
        if (name_len + serial_len > 30) name_len = serial_len >= 30 ? 0 : 30 - serial_len;
        textattr(15);
        cprintf("%.*s", name_len, name);
        cprintf(" %.39s", serial);
    };
    gotoxy(1, 50);
    textattr(10);
    cputs(" From: ");
    print_disk(hdd1_name, hdd1_sn);
    textattr(10);
    cputs(" To: ");
    print_disk(hdd2_name, hdd2_sn);
}

// Also called whenever option0 changes, because the tab's highlight depends on it. It hides the
// cursor, so begin_item must switch the cursor on after this call.
void option_slide(uint8_t panel) {
    if (ext1 == 1) {
        draw_single_tab();
    } else {
        draw_tab_row3(panel);
        draw_tab_row4(panel);
        draw_tab_row5(panel);
    }
    _setcursortype(0);
}

void print_option_menu() {
    option_slide(option_select);
    draw_option_panel();
    // Wipes the hint row under the frame, including an input error left there by an earlier start
    // attempt.
    textattr(25);
    gotoxy(4, 43);
    put_run(' ', 72);
}

void option_clone_func() {
    // Forces panel 2 whatever was shown before; with a single tab option_select is left alone.
    if (commands_panel_out_of_reach() && ext1 != 1) option_select = 2;
    draw_editor_screen();

    for (;;) {
        key = static_cast<uint16_t>(bioskey(0));
        modifiers = static_cast<int16_t>(bioskey(2));

        if (key == kKeyCtrlS && (modifiers & kShiftCtrl) != 0) {
            // An equal start and end is refused too: 1000 and 1000 leave no sector to copy. The
            // items check against the disk size only, so this is where the two are compared.
            if (current_sector < size) {
                if (ext1 == 1 || !save_question()) return;  // the copy starts
                // Esc in the question returns to the editor; the repaint removes the box, and
                // clearing `key` keeps the rest of the turn from acting on it.
                print_option_menu();
                _setcursortype(0);
                key = 0;
            } else {
                gotoxy(4, 43);
                textattr(28);
                cputs(" Input error: starting sector value is bigger than ending ");
            }
        }

        if (key == kKeyTab || key == kKeyDown)
            key = kKeyF1;
        else if (key == kKeyUp)
            key = option_fkey(kUpArrowItem[option_select]);

        dispatch_panel_keys();

        // Also sees an arrow that has just ended an item, since the item routines leave it in
        // `key`. With a single tab there is no other panel to go to.
        if (key == kKeyRight && ext1 != 1) {
            option_select = option_select == 4 ? 0 : option_select + 1;
            if (option_select == 1 && commands_panel_out_of_reach()) option_select = 2;
            print_option_menu();
            _setcursortype(0);
        } else if (key == kKeyLeft && ext1 != 1) {
            option_select = option_select == 0 ? 4 : option_select - 1;
            if (option_select == 1 && commands_panel_out_of_reach()) option_select = 0;
            print_option_menu();
            _setcursortype(0);
        }

        // Esc pressed inside an item does not get here, because finish_item has set `key` to 0 by
        // then.
        if (key == kKeyEsc) {
            leave_with_esc();
            return;
        }
    }
}

}  // namespace kavro
