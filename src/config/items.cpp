// The 21 items of the options editor: how each line is drawn and how each
// item edits its setting (toggles, read-command choices, numbers, a name).
#include <cstdio>
#include <cstring>

#include "config/config.h"
#include "config/editor_parts.h"
#include "platform/console.h"

namespace kavro {

namespace {

// The kind decides which key codes leave an item, which hint it shows and how its value is drawn,
// so a new kind needs a branch in is_leaving_key, begin_item and draw_option_item.
enum class Kind : uint8_t { number, toggle, choice, name };

struct Item {
    int row;
    const char* text;  // the line's text after its key label
    Kind kind;
};

// Indexed by panel and by item - 1, so [2][1] is item 2 of panel 2. Slots with row 0 and a null
// text only fill up the array, and drawing has to stop before them because put_item_text hands the
// text straight on. The texts holding %llu are used as formats there, so their number of %llu must
// match the arguments.
const Item kItems[kPanels][6] = {
    {{8, " Starting sector: ", Kind::number},
     {10, " Ending sector (%llu): ", Kind::number},
     {12, " To write on dest. disk in a range from %llu up to %llu ", Kind::toggle},
     {14, " Reverse cloning (ending sector -> starting sector): ", Kind::toggle},
     {18, " Ignore defects of the last series: ", Kind::toggle},
     {20, " Turn computer off after the end of copying: ", Kind::toggle}},
    {{8, " Use of hardware retries:               ", Kind::choice},
     {10, " Without the use of hardware retries:   ", Kind::choice},
     {12, " Read without check of the control sum: ", Kind::choice},
     {14, " Read with pre-verification:            ", Kind::choice},
     {18, " Read only in PIO mode: ", Kind::toggle},
     {0, nullptr, Kind::toggle}},
    {{8, " Number of attempts made to read on bad sector(s): ", Kind::number},
     {10, " Size of jump in case of bad sector(s): ", Kind::number},
     {12, " At loss of readiness temporarily turn disk power on/off, sec: ", Kind::number},
     {16, " Detailed analysis of IDE controller: ", Kind::toggle},
     {0, nullptr, Kind::toggle},
     {0, nullptr, Kind::toggle}},
    {{8, " Time needed for block reading, sec.: ", Kind::number},
     {10, " Time for sector reading (in fault situations), sec.: ", Kind::number},
     {12, " Expectation of readiness after switching disk power ON: ", Kind::number},
     {0, nullptr, Kind::toggle},
     {0, nullptr, Kind::toggle},
     {0, nullptr, Kind::toggle}},
    {{8, " Log-file of series name: ", Kind::name},
     {10, " In case of bad sector(s), write buffer file.512: ", Kind::toggle},
     {12, " To save error log (for copying in more than one series): ", Kind::toggle},
     {0, nullptr, Kind::toggle},
     {0, nullptr, Kind::toggle},
     {0, nullptr, Kind::toggle}},
};

constexpr int kHintRow = 43;
// Last column inside the frame: draw_option_panel puts the left edge at 2, 74 blanks at 3 to 76
// and the right edge at 77. Clearing a value that starts at column c therefore takes 77 - c
// blanks.
constexpr int kLastEntryColumn = 76;

// The jump item's value when the jump adapts, and its hint.
constexpr const char* kJumpAutoText = "auto";
constexpr const char* kJumpAutoHint = " For auto jump use [Space] ";

bool is_jump_item(uint8_t panel, int item) { return panel == 2 && item == 2; }

// Bounds of the number items.
enum class Bound : uint8_t { none, below_default_size, up_to_default_size, wait_seconds };

// The upper bound is checked at each digit, but at_least_one only before and after the editing,
// since a number passes through 0 while it is being retyped.
struct NumberRule {
    Bound bound;
    bool at_least_one;
};

NumberRule number_rule(uint8_t panel, int item) {
    // The start must lie below default_size while the end may equal it: with a default_size of
    // 1000 the highest start is 999 and the highest end 1000.
    if (panel == 0) return {item == 1 ? Bound::below_default_size : Bound::up_to_default_size, false};
    if (panel == 2 && item == 2) return {Bound::up_to_default_size, false};
    if (panel == 2 && item == 3) return {Bound::none, false};
    if (panel == 3) return {Bound::wait_seconds, true};
    return {Bound::none, true};  // attempts
}

uint64_t number_value(uint8_t panel, int item) {
    // Panel and item are joined into one decimal label, so 23 is item 3 of panel 2. Item numbers
    // stop at 6, which keeps the labels apart; the default stands for 33 here and for 43 in the
    // toggle functions.
    switch (panel * 10 + item) {
        case 1: return current_sector;
        case 2: return size;
        case 21: return retries;
        case 22: return jump1;
        case 23: return power_off_sec;
        case 31: return CopyBlockWaitTime;
        case 32: return CopyOneWaitTime;
        default: return ReadyWaitTime;
    }
}

// The sector items take 64 bits; every other item keeps within 32 bits.
void set_number_value(uint8_t panel, int item, uint64_t v) {
    const uint32_t v32 = static_cast<uint32_t>(v);
    switch (panel * 10 + item) {
        case 1: current_sector = v; break;
        case 2: size = v; break;
        case 21: retries = v32; break;
        // Storing any jump, even 0, ends the automatic mode. A caller that wants "auto" has to set
        // jump_auto after this call.
        case 22:
            jump1 = v32;
            jump_auto = 0;
            break;
        case 23: power_off_sec = v32; break;
        case 31: CopyBlockWaitTime = v32; break;
        case 32: CopyOneWaitTime = v32; break;
        default: ReadyWaitTime = v32; break;
    }
}

// The on/off state of a toggle item.
bool toggle_on(uint8_t panel, int item) {
    switch (panel * 10 + item) {
        // This toggle has no flag of its own: sector_shl holds the distance itself, and 0 means
        // off. Switching it on copies current_sector, so with a start of 0 it would stay off.
        case 3: return sector_shl != 0;
        case 4: return reverse_bit != 0;
        case 5: return pitlog_ignore_bit != 0;
        case 6: return after_turn_off_bit != 0;
        case 15: return only_PIO_copy_bit != 0;
        case 24: return SATA != 0;
        // The name doubles as the switch: the word "none" is off, and any other name counts as on.
        case 42: return std::strcmp(ASCII_file, "none") != 0;
        default: return new_session != 0;
    }
}

void set_text(char* field, const char* text) {
    // Clearing all 30 bytes and copying at most 29 keeps the last byte 0, which strncpy alone
    // would not do for a longer text.
    std::memset(field, 0, 30);
    std::strncpy(field, text, 29);
}

void flip_toggle(uint8_t panel, int item) {
    switch (panel * 10 + item) {
        case 3: sector_shl = sector_shl == 0 ? current_sector : 0; break;
        case 4: reverse_bit = reverse_bit == 0 ? 1 : 0; break;
        case 5: pitlog_ignore_bit = pitlog_ignore_bit == 0 ? 1 : 0; break;
        case 6: after_turn_off_bit = after_turn_off_bit == 0 ? 1 : 0; break;
        case 15: only_PIO_copy_bit = only_PIO_copy_bit == 0 ? 1 : 0; break;
        case 24: SATA = SATA == 0 ? 1 : 0; break;
        case 42: set_text(ASCII_file, std::strcmp(ASCII_file, "none") == 0 ? "file.512" : "none"); break;
        // Off is 0, but on has two values: 2 when chk_series is 0, otherwise 1. Item 5 of panel 0
        // is available only at 1, so switching on with 2 leaves it dimmed.
        default: new_session = new_session != 0 ? 0 : (chk_series != 0 ? 1 : 2); break;
    }
}

// The range line of a disk past sector FFFFFFFFh when its numbers leave the
// usual words no room: the numbers in full, the words shorter, so that the
// line still ends inside the frame.
constexpr const char* kWideRangeText = " To write on dest. disk %llu-%llu ";
constexpr int kRangeTextColumn = 9;   // after " [F3]" from column 4
constexpr int kRangeValueWidth = 5;   // ": " and "on " or "off"

// The item text, with the numbers of the two lines that carry some.
void put_item_text(uint8_t panel, int item, bool available) {
    const char* text = kItems[panel][item - 1].text;
    if (panel == 0 && item == 2) {
        cprintf(text, static_cast<unsigned long long>(default_size));
    } else if (panel == 0 && item == 3) {
        // With the shift possible the range is counted from 0: a start of 100 and an end of 1000
        // show 0 to 900. Otherwise the source's own numbers are shown. The subtraction cannot
        // wrap, as available implies current_sector < size.
        const uint64_t a = available ? 0 : current_sector;
        const uint64_t b = available ? size - current_sector : size;
        char line[96];
        std::snprintf(line, sizeof line, text, static_cast<unsigned long long>(a),
                      static_cast<unsigned long long>(b));
        const bool wide = a > 0xFFFFFFFFull || b > 0xFFFFFFFFull;
        // The long wording takes 48 characters besides its numbers, so 9 + 48 + digits + 5 passes
        // 77 once the two numbers have more than 15 digits together. 0 and 5000000000 have 11 and
        // keep the long words.
        if (wide && kRangeTextColumn + static_cast<int>(std::strlen(line)) + kRangeValueWidth > kLastEntryColumn + 1)
            std::snprintf(line, sizeof line, kWideRangeText, static_cast<unsigned long long>(a),
                          static_cast<unsigned long long>(b));
        cputs(line);
    } else {
        cputs(text);
    }
}

// The item being edited and the column where its value starts.
struct Editing {
    uint8_t panel;
    int item;
    Kind kind;
    int value_col;
};

int item_row(const Editing& e) { return kItems[e.panel][e.item - 1].row; }

void write_hint(const char* text) {
    textattr(25);
    gotoxy(4, kHintRow);
    cputs(text);
}

// Marks the editor as active, draws the line highlighted and remembers where its value begins. For
// toggles and choices the cursor is placed here; run_number and run_log_name place it themselves,
// as it depends on their text.
Editing begin_item(uint8_t panel, int item) {
    Editing e{panel, item, kItems[panel][item - 1].kind, 0};
    if (e.kind == Kind::toggle) write_hint(" For change value use [Space] ");
    if (e.kind == Kind::choice) write_hint(" For select commands of reading use [Space] ");
    option0 = 1;
    option_slide(option_select);
    _setcursortype(1);
    e.value_col = draw_option_item(panel, item, true);
    if (e.kind == Kind::toggle || e.kind == Kind::choice) gotoxy(e.value_col, kItems[panel][item - 1].row);
    return e;
}

bool is_function_key_of_panel(uint8_t panel, uint16_t code) {
    int n = option_fkey_number(code);
    // The lower test matters because option_fkey_number answers 0 for a code that is no function
    // key.
    return n >= 1 && n <= kPanelRange[panel];
}

// Toggles and choices compare whole key codes; numbers and the name take
// Enter, Esc and Tab by their character codes.
bool is_leaving_key(const Editing& e, uint16_t code) {
    bool by_char = e.kind == Kind::number || e.kind == Kind::name;
    uint8_t c = static_cast<uint8_t>(code & 0xFF);
    if (by_char ? (c == 13 || c == 27 || c == 9)
                : (code == kKeyEnter || code == kKeyEsc || code == kKeyTab))
        return true;
    if (code == kKeyDown || code == kKeyUp || code == kKeyRight) return true;
    // On panel 0 the left arrow does not end the editing; on the other panels it does.
    if (code == kKeyLeft) return e.panel != 0;
    return is_function_key_of_panel(e.panel, code);
}

// The item a Tab or down arrow hands over to; 0 where the panel ends.
int item_below(uint8_t panel, int item) {
    if (item >= kPanelItems[panel]) return 0;
    // Item 4 is unavailable when real_SATA is set, so the panel ends at item 3. The next line does
    // the same for item 3 of panel 4 while chk_series is set.
    if (panel == 2 && item == 3 && real_SATA != 0) return 0;
    if (panel == 4 && item == 2 && chk_series != 0) return 0;
    return item + 1;
}

// The item an up arrow hands over to; 0 at the top.
int item_above(uint8_t panel, int item) {
    if (item <= 1) return 0;
    // Going up skips a dimmed line: from item 4 to item 2 when the range toggle is unavailable,
    // and from item 6 to item 4 unless new_session is 1.
    if (panel == 0 && item == 4) return option_item_available(0, 3) ? 3 : 2;
    if (panel == 0 && item == 6) return new_session == 1 ? 5 : 4;
    return item - 1;
}

// Ends an edit using the global key. A move to a neighbour is passed on by replacing key with that
// item's function key code, so Down on item 1 leaves the code of F2 in it. At the end of a panel
// key stays as typed.
void finish_item(const Editing& e) {
    bool tab = e.kind == Kind::number || e.kind == Kind::name ? (key & 0xFF) == 9 : key == kKeyTab;
    bool handed = false;
    if (tab || key == kKeyDown || key == kKeyUp) {
        int next = key == kKeyUp ? item_above(e.panel, e.item) : item_below(e.panel, e.item);
        if (next != 0) {
            key = option_fkey(next);
            handed = true;
        }
    }
    // Tab keeps the editor active for every kind, but arrows do so only from toggles and choices.
    // An arrow out of a number or the name passes the next item on and still clears option0.
    bool keep_editing = handed && (tab || e.kind == Kind::toggle || e.kind == Kind::choice);
    if (!keep_editing) {
        option0 = 0;
        option_slide(option_select);
    }
    // Esc is used up here, so that whoever reads key next does not act on it a second time.
    if (key == kKeyEsc) key = 0;

    if (e.panel == 0 && e.item <= 2)
        draw_option_panel();  // the range line depends on both sector numbers
    else
        draw_option_item(e.panel, e.item, false);
    if (e.kind == Kind::toggle || e.kind == Kind::choice || is_jump_item(e.panel, e.item)) {
        textattr(25);
        gotoxy(4, kHintRow);
        // Redrawing the panel reaches only down to row 41, so the hint on row 43 has to be blanked
        // separately.
        put_run(' ', 72);
    }
}

void run_toggle(uint8_t panel, int item) {
    Editing e = begin_item(panel, item);
    for (;;) {
        key = static_cast<uint16_t>(bioskey(0));
        if (is_leaving_key(e, key)) break;
        if (key == kKeySpace) {
            // The setting changes at once. Esc leaves with the last state just as Enter does,
            // since no earlier value is kept.
            flip_toggle(panel, item);
            draw_option_item(panel, item, true);
            gotoxy(e.value_col, item_row(e));
        }
    }
    finish_item(e);
}

void run_choice(int item) {
    Editing e = begin_item(1, item);
    for (;;) {
        key = static_cast<uint16_t>(bioskey(0));
        if (is_leaving_key(e, key)) break;
        if (key == kKeySpace) {
            // Items 1 to 4 stand for read_command 0 to 3, the same mapping draw_option_item uses
            // for its mark.
            read_command = static_cast<int16_t>(item - 1);
            // The whole panel is redrawn to remove the mark from the former choice, then this line
            // again because the panel draws it without highlight. The panel drawn is
            // option_select, so that must be 1 here.
            draw_option_panel();
            draw_option_item(1, item, true);
            gotoxy(e.value_col, item_row(e));
        }
    }
    finish_item(e);
}

// The two sector items are bound by the disk alone; no other item carries a
// value past 32 bits.
bool within_bound(Bound bound, bool sector_item, uint64_t v) {
    // set_number_value cuts these items to 32 bits, so 4294967296 would be stored as 0 if it were
    // let through.
    if (v > 0xFFFFFFFFull && !sector_item) return false;
    if (v > kMaxSectors) return false;
    switch (bound) {
        case Bound::below_default_size: return v < default_size;
        case Bound::up_to_default_size: return v <= default_size;
        case Bound::wait_seconds: return v <= kMaxWaitSeconds;  // x 100 during a copy
        case Bound::none: break;
    }
    return true;
}

void run_number(uint8_t panel, int item) {
    NumberRule rule = number_rule(panel, item);
    const bool shifted = sector_shl != 0;
    // A stored 0 is raised before the line is drawn, so the editor opens showing 1.
    if (rule.at_least_one && number_value(panel, item) == 0) set_number_value(panel, item, 1);
    const bool jump_item = is_jump_item(panel, item);
    if (jump_item) write_hint(kJumpAutoHint);
    Editing e = begin_item(panel, item);
    int row = item_row(e);
    uint64_t v = number_value(panel, item);

    textattr(15);
    gotoxy(e.value_col, row);
    if (panel == 2 && item == 3 && v == 0)
        cputs("0    ");  // over the "off" of a switched-off power cycle
    else if (jump_item && jump_auto != 0)
        cputs(kJumpAutoText);
    else
        cprintf("%llu", static_cast<unsigned long long>(v));
    // With the cursor on the value's first column Backspace does nothing either, since it acts
    // only to the right of that column.
    if (v == 0) gotoxy(e.value_col, row);  // the first digit replaces the "0"

    for (;;) {
        key = static_cast<uint16_t>(bioskey(0));
        if (is_leaving_key(e, key)) break;
        uint8_t c = static_cast<uint8_t>(key & 0xFF);
        if (jump_item && (key == kKeySpace || (jump_auto != 0 && (c == 8 || (c >= '0' && c <= '9'))))) {
            // Space switches between a number and "auto"; a digit or a
            // Backspace over "auto" starts a number again.
            const bool to_auto = key == kKeySpace && jump_auto == 0;
            set_number_value(panel, item, 0);
            v = 0;
            // Must follow set_number_value, which clears jump_auto for this item.
            jump_auto = to_auto ? 1 : 0;
            textattr(15);
            gotoxy(e.value_col, row);
            put_run(' ', kLastEntryColumn + 1 - e.value_col);
            gotoxy(e.value_col, row);
            cputs(to_auto ? kJumpAutoText : "0");
            gotoxy(e.value_col, row);
            // A digit goes on to the code below as the first one of a new number: v is 0 and the
            // cursor stands on the "0", so 7 gives 7. Space and Backspace are finished here.
            if (c == 8 || key == kKeySpace) continue;
        }
        int x = wherex();
        if (c == 8) {
            if (x > e.value_col) {
                gotoxy(x - 1, row);
                textattr(15);
                putch(' ');
                gotoxy(x - 1, row);
                // Dropping the last digit keeps the value in step with the screen: 128 becomes 12,
                // and erasing a single digit leaves 0.
                v /= 10;
                set_number_value(panel, item, v);
            }
        } else if (c >= '0' && c <= '9') {
            const uint64_t next = v * 10 + static_cast<uint64_t>(c - '0');
            // v is tested as well as next, because for a very large v the product could wrap round
            // to a small number that passes the bound. A refused digit changes neither screen nor
            // value: with a limit of 1000, a 0 after 100 is taken and a further 0 is not.
            if (x <= kLastEntryColumn && v <= kMaxSectors && within_bound(rule.bound, panel == 0, next)) {
                textattr(15);
                putch(c);
                v = next;
                set_number_value(panel, item, v);
            }
        }
    }
    // Backspace or a typed 0 may have left 0 behind, which is raised again on the way out.
    if (rule.at_least_one && number_value(panel, item) == 0) set_number_value(panel, item, 1);
    // A shift that is on follows the new start, so the destination still
    // begins at sector 0; a start of 0 switches it off.
    if (panel == 0 && item == 1 && shifted) sector_shl = current_sector;
    // Comes last because it redraws the line, or for a sector item the whole panel, from the
    // corrected settings.
    finish_item(e);
}

void run_log_name() {
    Editing e = begin_item(4, 1);
    int row = item_row(e);
    // The cursor starts behind the last character, because typing appends to log_file and
    // Backspace shortens it, both in place.
    gotoxy(e.value_col + static_cast<int>(std::strlen(log_file)), row);
    for (;;) {
        key = static_cast<uint16_t>(bioskey(0));
        if (is_leaving_key(e, key)) break;
        uint8_t c = static_cast<uint8_t>(key & 0xFF);
        int x = wherex();
        size_t len = std::strlen(log_file);
        if (c == 8) {
            if (x > e.value_col && len > 0) {
                gotoxy(x - 1, row);
                textattr(10);
                putch(' ');
                gotoxy(x - 1, row);
                // The name may be empty while it is edited; it is checked only after the loop,
                // before finish_item draws it again.
                log_file[len - 1] = 0;
            }
        } else if (file_name_char(c) && x <= kLastEntryColumn && len < 29) {
            textattr(10);
            putch(c);
            log_file[len] = static_cast<char>(c);
            log_file[len + 1] = 0;
        }
    }
    // An empty name means no log; "." and ".." would name a directory.
    if (!safe_file_name(log_file)) set_text(log_file, "none");
    finish_item(e);
}

}  // namespace

// Neighbouring function keys differ by 1 in the high byte: F3 is kKeyF1 + 0x200, and
// option_fkey_number turns that back into (0x200 >> 8) + 1 = 3.
uint16_t option_fkey(int n) { return static_cast<uint16_t>(kKeyF1 + (n - 1) * 0x100); }

int option_fkey_number(uint16_t code) {
    // A function key has a zero low byte, so a code with a character in it gives 0 even if its
    // high byte lies in the range.
    if ((code & 0xFF) != 0 || code < kKeyF1 || code > kKeyF6) return 0;
    return ((code - kKeyF1) >> 8) + 1;
}

bool option_item_available(uint8_t panel, int item) {
    switch (panel * 10 + item) {
        // A shift needs a start above 0 and below the end; put_item_text relies on this for its
        // subtraction.
        case 3: return current_sector != 0 && current_sector < size;
        case 5: return new_session == 1;
        case 24: return real_SATA == 0;
        case 43: return chk_series == 0;
        default: return true;
    }
}

// Draws one line from the current settings and returns the column where the value begins, which
// begin_item keeps for placing the cursor. The column comes from wherex after the text, as texts
// with numbers vary in length.
int draw_option_item(uint8_t panel, int item, bool highlighted) {
    const Item& it = kItems[panel][item - 1];
    bool available = option_item_available(panel, item);
    gotoxy(4, it.row);
    if (!available) {
        textattr(15);
        lowvideo();
        cprintf(" [F%d]", item);
        put_item_text(panel, item, false);
        int col = wherex();
        // A dimmed line shows a fixed word instead of its setting: pitlog_ignore_bit may be 1
        // while this says "off". The dimmed range line gets no word at all.
        if (panel == 0 && item == 5) cputs("off");
        if (panel == 2 && item == 4) cputs("off");
        if (panel == 4 && item == 3) cputs("on ");
        return col;
    }
    textattr(15);
    putch(' ');
    textattr(highlighted ? 79 : 26);
    cprintf("[F%d]", item);
    textattr(15);
    put_item_text(panel, item, true);
    if (panel == 0 && item == 3) cputs(": ");
    int col = wherex();
    switch (it.kind) {
        case Kind::number:
            textattr(10);
            if (panel == 2 && item == 3 && power_off_sec == 0) {
                cputs("off");
            } else if (is_jump_item(panel, item)) {
                // Blanks to the frame first: "auto" may replace a longer number.
                textattr(15);
                // The text of this line ends before column 49, so 28 blanks clear columns 49 to 76
                // and leave the frame at 77 alone.
                put_run(' ', kLastEntryColumn + 1 - col);
                gotoxy(col, it.row);
                textattr(10);
                if (jump_auto != 0)
                    cputs(kJumpAutoText);
                else
                    cprintf("%llu", static_cast<unsigned long long>(jump1));
            } else
                cprintf("%llu", static_cast<unsigned long long>(number_value(panel, item)));
            break;
        case Kind::toggle:
            textattr(10);
            cputs(toggle_on(panel, item) ? "on " : "off");
            break;
        case Kind::choice:
            if (read_command == item - 1) {
                textattr(79);
                cputs("[X]");
            } else {
                textattr(15);
                cputs("[ ]");
            }
            break;
        case Kind::name:
            textattr(10);
            cprintf("%.29s", log_file);
            break;
    }
    return col;
}

// Repaints everything from the settings, including the inside of the frame, so the items must come
// after the blanks. No line is highlighted; a caller still editing draws its own line again.
void draw_option_panel() {
    textattr(15);
    for (int row = 6; row <= 39; ++row) {
        gotoxy(2, row);
        putch(0xB3);
        put_run(' ', 74);
        putch(0xB3);
    }
    gotoxy(2, 40);
    putch(0xC0);
    put_run(0xC4, 74);
    putch(0xD9);
    textcolor(0);
    for (int row = 7; row <= 40; ++row) {
        gotoxy(78, row);
        put_run(0xDB, 2);
    }
    gotoxy(8, 41);
    put_run(0xDF, 71);
    putch(0xDB);

    for (int item = 1; item <= kPanelItems[option_select]; ++item)
        draw_option_item(option_select, item, false);

    gotoxy(4, 37);
    textattr(15);
    putch(' ');
    textattr(26);
    cputs("[CTRL+S]");
    textattr(9);
    cputs(" Press for start copy ");
}

// The digit before F is the panel and the one after it the item. Each call stays in its key loop
// until a leaving key and returns with key set by finish_item for the next step.
void change_option_0F1() { run_number(0, 1); }
void change_option_0F2() { run_number(0, 2); }
void change_option_0F3() { run_toggle(0, 3); }
void change_option_0F4() { run_toggle(0, 4); }
void change_option_0F5() { run_toggle(0, 5); }
void change_option_0F6() { run_toggle(0, 6); }
void change_option_1F1() { run_choice(1); }
void change_option_1F2() { run_choice(2); }
void change_option_1F3() { run_choice(3); }
void change_option_1F4() { run_choice(4); }
void change_option_1F5() { run_toggle(1, 5); }
void change_option_2F1() { run_number(2, 1); }
void change_option_2F2() { run_number(2, 2); }
void change_option_2F3() { run_number(2, 3); }
void change_option_2F4() { run_toggle(2, 4); }
void change_option_3F1() { run_number(3, 1); }
void change_option_3F2() { run_number(3, 2); }
void change_option_3F3() { run_number(3, 3); }
void change_option_4F1() { run_log_name(); }
void change_option_4F2() { run_toggle(4, 2); }
void change_option_4F3() { run_toggle(4, 3); }

}  // namespace kavro
