// The option items: moving between them, toggles, the read-command
// choices, numbers with their bounds and the log-file name.
#include <cstring>
#include <string>

#include "config/editor_fixture.h"

namespace kavro_test {
namespace {

using namespace kavro;
using platform::kKeyDown;
using platform::kKeyEnter;
using platform::kKeyEsc;
using platform::kKeyF1;
using platform::kKeyF2;
using platform::kKeyF3;
using platform::kKeyF4;
using platform::kKeyF5;
using platform::kKeyLeft;
using platform::kKeyRight;
using platform::kKeySpace;
using platform::kKeyTab;
using platform::kKeyUp;

// Test fixture for the option items. A test queues keys, runs the editor over them, then reads the
// settings and the text screen. Settings are globals, so tests with several cases call fresh()
// between them.
class OptionItemsTest : public EditorTest {
protected:
    // The editor on `panel` with two ATA disks and the sectors 0-5000.
    void open_on(uint8_t panel) {
        choose_two_ata_disks();
        option_select = panel;
    }
};

// Each case checks the end state of a key sequence four ways: the panel, the highlighted line,
// option0 and the cursor type, so a move that updates only some of them fails.
TEST_F(OptionItemsTest, MovingBetweenItems) {
    struct Case {
        const char* what;
        uint8_t panel;
        // A plain function pointer: only lambdas without captures convert to it, so a setup can
        // change nothing but globals.
        void (*setup)();
        std::initializer_list<uint16_t> keys;
        int row;  // item line being edited, 0 for none
        uint8_t panel_after;
    };
    auto none = [] {};
    // Items that cannot apply are skipped. With start 0 the shift item F3 gives way to F4 (row
    // 14), and in a new series F5 gives way to F6 (row 20). So Tab visits F1, F2, F4 and F6, the
    // fifth Tab ends editing and the sixth is back on row 8. With start 1000 and new_session 1
    // nothing is skipped, and the sixth Tab reaches row 20.
    const Case cases[] = {
        {"start 0: F3 edits F4", 0, none, {kKeyF3}, 14, 0},
        {"start 0: Tab from F2 lands on F4", 0, none, {kKeyF2, kKeyTab}, 14, 0},
        {"start 1000: Tab from F2 lands on F3", 0, [] { current_sector = 1000; }, {kKeyF2, kKeyTab}, 12, 0},
        {"continued series: Tab walks F1 to F6", 0, [] { current_sector = 1000; new_session = 1; },
         {kKeyTab, kKeyTab, kKeyTab, kKeyTab, kKeyTab, kKeyTab}, 20, 0},
        {"new series: F5 edits F6", 0, none, {kKeyF5}, 20, 0},
        {"Tab from the last item ends editing", 0, none, {kKeyTab, kKeyTab, kKeyTab, kKeyTab, kKeyTab}, 0, 0},
        {"the next Tab starts again at F1", 0, none,
         {kKeyTab, kKeyTab, kKeyTab, kKeyTab, kKeyTab, kKeyTab}, 8, 0},
        {"down enters F1", 0, none, {kKeyDown}, 8, 0},
        {"up enters Copying F6", 0, none, {kKeyUp}, 20, 0},
        {"new series: up from F6 goes to F4", 0, none, {kKeyUp, kKeyUp}, 14, 0},
        {"continued series: up from F6 goes to F5", 0, [] { new_session = 1; }, {kKeyUp, kKeyUp}, 18, 0},
        {"start 0: up from F4 goes to F2", 0, none, {kKeyF4, kKeyUp}, 10, 0},
        {"up from F1 ends editing", 0, none, {kKeyF1, kKeyUp}, 0, 0},
        {"a function key moves to its item", 0, none, {kKeyF4, kKeyF1}, 8, 0},
        {"Enter ends editing", 0, none, {kKeyF4, kKeyEnter}, 0, 0},
        {"left inside a Copying item is ignored", 0, none, {kKeyF4, kKeyLeft}, 14, 0},
        {"right inside an item changes the panel", 0, none, {kKeyF4, kKeyRight}, 0, 1},
        {"left inside a Files item changes the panel", 4, none, {kKeyF2, kKeyLeft}, 0, 3},
        {"reading commands: up enters F4", 1, none, {kKeyUp}, 14, 1},
        {"reading commands: Tab from F4 reaches F5", 1, none, {kKeyUp, kKeyTab}, 18, 1},
        {"reading commands: Tab from F5 ends editing", 1, none, {kKeyUp, kKeyTab, kKeyTab}, 0, 1},
        {"reading commands: F5 enters its item", 1, none, {kKeyF5}, 18, 1},
        {"reading commands: F5 inside a choice is ignored", 1, none, {kKeyF1, kKeyF5}, 8, 1},
        {"defects: up enters F4", 2, none, {kKeyUp}, 16, 2},
        {"defects: F4 out of reach with a special controller", 2, [] { real_SATA = 1; }, {kKeyUp}, 0, 2},
        {"defects: Tab from F3 ends with a special controller", 2, [] { real_SATA = 1; }, {kKeyF3, kKeyTab}, 0, 2},
        {"time-outs: up enters F3", 3, none, {kKeyUp}, 12, 3},
        {"time-outs: down from F3 ends editing", 3, none, {kKeyUp, kKeyDown}, 0, 3},
        {"files: Tab from F2 reaches F3", 4, none, {kKeyF2, kKeyTab}, 12, 4},
        {"files: Tab from F2 ends while a series exists", 4, [] { chk_series = 1; }, {kKeyF2, kKeyTab}, 0, 4},
        {"files: F3 out of reach while a series exists", 4, [] { chk_series = 1; }, {kKeyF3}, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        open_on(c.panel);
        // The setup comes after open_on, so its values replace the opening state of 0-5000 instead
        // of being overwritten by it.
        c.setup();
        keys(c.keys);
        // False means the queued keys ran out with the editor still open, so the screen can be
        // examined as the last key left it.
        EXPECT_FALSE(run(option_clone_func));
        EXPECT_EQ(option_select, c.panel_after);
        EXPECT_EQ(highlighted_item_row(), c.row);
        EXPECT_EQ(option0, c.row != 0 ? 1 : 0);
        // The selected tab's name: 15 while an item is edited, else 79.
        int col = 3;
        // A tab starts at column 3 plus the length of each name before it and one separating cell.
        // With names of 8 and 6 letters before it, the third tab would start at 3 + 9 + 7 = 19.
        for (int i = 0; i < c.panel_after; ++i) col += static_cast<int>(std::strlen(option_names[i])) + 1;
        EXPECT_EQ(attr(col, 4), c.row != 0 ? 15 : 79);
        EXPECT_EQ(platform::screen().cursor_type, c.row != 0 ? 1 : 0);
    }
}

// Esc works in two steps: the first leaves the item, and only the next one leaves the editor. One
// item of each kind is tried, since toggles, numbers, choices and names each take keys in their
// own way.
TEST_F(OptionItemsTest, EscInsideAnItemEndsOnlyThatItem) {
    struct Case {
        const char* what;
        uint8_t panel;
        uint16_t item;
    };
    const Case cases[] = {{"a toggle", 0, kKeyF4},
                          {"a number", 0, kKeyF1},
                          {"a choice", 1, kKeyF2},
                          {"the name", 4, kKeyF1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        open_on(c.panel);
        keys({c.item, kKeyEsc});
        EXPECT_FALSE(run(option_clone_func));
        EXPECT_EQ(option0, 0);
        EXPECT_EQ(highlighted_item_row(), 0);
        // Leaving the editor with Esc clears base0, as the second half shows, so the kept 0x1F0
        // proves that the first Esc went no further than the item.
        EXPECT_EQ(base0, 0x1F0);
        EXPECT_EQ(text(4, 43, 20), std::string(20, ' '));

        fresh();
        open_on(c.panel);
        // The two Escs are run from a fresh state, not added to the run above, so both are handled
        // within one editor session.
        keys({c.item, kKeyEsc, kKeyEsc});
        EXPECT_TRUE(run(option_clone_func));
        EXPECT_EQ(base0, 0);
    }
}

// Each case runs twice: once stopping while the item is still edited, to see the hint and the
// cursor, and once with Enter added, to see the line redrawn and the setting kept.
TEST_F(OptionItemsTest, TogglesSwitchTheirSetting) {
    struct Case {
        const char* what;
        uint8_t panel;
        uint16_t item;
        int spaces;
        void (*setup)();
        bool (*check)();
    };
    auto none = [] {};
    // The settings do not all go from 0 to 1. The shift takes the value of the starting sector
    // (1000), the ignore-defects bit goes to 0 on the first Space, and the series file alternates
    // between 0 and 2. F3 and F5 on panel 0 need their setups, because they are skipped with start
    // 0 or in a new series.
    const Case cases[] = {
        {"destination shift on", 0, kKeyF3, 1, [] { current_sector = 1000; }, [] { return sector_shl == 1000; }},
        {"destination shift off", 0, kKeyF3, 2, [] { current_sector = 1000; }, [] { return sector_shl == 0; }},
        {"reverse", 0, kKeyF4, 1, none, [] { return reverse_bit == 1; }},
        {"reverse twice", 0, kKeyF4, 2, none, [] { return reverse_bit == 0; }},
        {"ignore defects", 0, kKeyF5, 1, [] { new_session = 1; }, [] { return pitlog_ignore_bit == 0; }},
        {"turn off", 0, kKeyF6, 1, none, [] { return after_turn_off_bit == 1; }},
        {"PIO only", 1, kKeyF5, 1, none, [] { return only_PIO_copy_bit == 1; }},
        {"IDE analysis", 2, kKeyF4, 1, none, [] { return SATA == 1; }},
        {"buffer file on", 4, kKeyF2, 1, none, [] { return std::strcmp(ASCII_file, "file.512") == 0; }},
        {"buffer file off", 4, kKeyF2, 2, none, [] { return std::strcmp(ASCII_file, "none") == 0; }},
        {"series file on for a new series", 4, kKeyF3, 1, [] { new_session = 0; }, [] { return new_session == 2; }},
        {"series file off", 4, kKeyF3, 1, [] { new_session = 2; }, [] { return new_session == 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        open_on(c.panel);
        c.setup();
        keys({c.item});
        for (int i = 0; i < c.spaces; ++i) keys({kKeySpace});
        EXPECT_FALSE(run(option_clone_func));
        EXPECT_TRUE(c.check());
        EXPECT_EQ(text(4, 43, 30), " For change value use [Space] ");
        EXPECT_EQ(attr(4, 43), 25);
        // The row is taken from the screen and kept for the second run, where no line is
        // highlighted any more and it could not be found this way.
        int row = highlighted_item_row();
        EXPECT_NE(row, 0);
        // The value stands where the cursor is, in the line's value colour.
        std::string value = text(platform::wherex(), row, 3);
        // Three cells are read, so "on" must come with a trailing blank; without it, switching
        // from "off" would leave "onf" on the screen.
        EXPECT_TRUE(value == "on " || value == "off") << value;
        EXPECT_EQ(attr(platform::wherex(), row), 10);

        // Leaving redraws the line in its normal form and blanks the hint.
        fresh();
        open_on(c.panel);
        c.setup();
        keys({c.item});
        for (int i = 0; i < c.spaces; ++i) keys({kKeySpace});
        keys({kKeyEnter});
        EXPECT_FALSE(run(option_clone_func));
        EXPECT_TRUE(c.check());
        EXPECT_EQ(text(4, 43, 30), std::string(30, ' '));
        EXPECT_EQ(attr(5, row), 26);
        EXPECT_EQ(highlighted_item_row(), 0);
    }
}

// The upper end of the range is the ending sector less the starting one: 5000 - 1000 = 4000 here,
// and 5000 - 2500 = 2500 below.
TEST_F(OptionItemsTest, DestinationShiftLineFollowsTheRange) {
    open_on(0);
    current_sector = 1000;
    keys({kKeyF3, kKeySpace});
    EXPECT_FALSE(run(option_clone_func));
    EXPECT_EQ(text(4, 12, 63), " [F3] To write on dest. disk in a range from 0 up to 4000 : on ");
    EXPECT_EQ(attr(5, 12), 79);
    EXPECT_EQ(attr(10, 12), 15);
    // The text starts at column 4 and the value stands 60 cells into it, hence column 64. Key
    // label, words and value have separate colours while the item is edited.
    EXPECT_EQ(attr(64, 12), 10);

    // Typing the starting sector redraws the range line once it is left.
    fresh();
    open_on(0);
    // The Tab enters F1, the first item. The range line had no on/off value while the start was 0,
    // so ": off" shows that the line was built anew for the typed start.
    type(std::string(1, '\t') + "2500\r");
    EXPECT_FALSE(run(option_clone_func));
    EXPECT_EQ(current_sector, 2500u);
    EXPECT_EQ(text(4, 12, 63), " [F3] To write on dest. disk in a range from 0 up to 2500 : off");
    EXPECT_EQ(attr(5, 12), 26);
}

// A shift that is on equals the starting sector, so changing the start must move it along. A shift
// of 0 means off and must stay 0 whatever start is typed.
TEST_F(OptionItemsTest, TheShiftFollowsTheStartingSector) {
    struct Case {
        const char* what;
        uint32_t shift_before;
        const char* typed;  // into Copying F1, which holds 1000
        uint32_t start, shift;
        const char* line;
    };
    // The four Backspaces delete the 1000 already in the field. The range line then shows 5000
    // less the new start: 3000 for 2000, and 4500 for 500. With start 0 there is nothing to shift,
    // so the shift is cleared and the on/off value goes from the line.
    const Case cases[] = {
        {"a later start", 1000, "\b\b\b\b2000\r", 2000, 2000,
         " [F3] To write on dest. disk in a range from 0 up to 3000 : on "},
        {"an earlier start", 1000, "\b\b\b\b500\r", 500, 500,
         " [F3] To write on dest. disk in a range from 0 up to 4500 : on "},
        {"a start of 0 switches it off", 1000, "\b\b\b\b\r", 0, 0,
         " [F3] To write on dest. disk in a range from 0 up to 5000 "},
        {"a shift that is off stays off", 0, "\b\b\b\b2000\r", 2000, 0,
         " [F3] To write on dest. disk in a range from 0 up to 3000 : off"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        open_on(0);
        current_sector = 1000;
        sector_shl = c.shift_before;
        keys({kKeyF1});
        type(c.typed);
        EXPECT_FALSE(run(option_clone_func));
        EXPECT_EQ(current_sector, c.start);
        EXPECT_EQ(sector_shl, c.shift);
        // Only as many cells as the expected line has are compared; what follows it on the row is
        // not checked.
        EXPECT_EQ(text(4, 12, static_cast<int>(std::strlen(c.line))), c.line);
    }
}

// The choices exclude each other: read_command holds the index counted from 0, so F3 gives 2 and
// F4 gives 3, and marking one line must clear the mark on another.
TEST_F(OptionItemsTest, ReadCommandChoicesMoveTheMark) {
    open_on(1);
    keys({kKeyF3, kKeySpace});
    EXPECT_FALSE(run(option_clone_func));
    EXPECT_EQ(read_command, 2);
    EXPECT_EQ(text(4, 43, 44), " For select commands of reading use [Space] ");
    EXPECT_EQ(text(4, 12, 48), " [F3] Read without check of the control sum: [X]");
    EXPECT_EQ(attr(5, 12), 79);
    EXPECT_EQ(attr(46, 12), 15);
    EXPECT_EQ(attr(49, 12), 79);
    EXPECT_EQ(text(4, 8, 48), " [F1] Use of hardware retries:               [ ]");
    // The box has its own colour: 79 on the marked line, 15 on the others. It follows the choice
    // and not the editing, so F4 keeps 79 below after Enter while its label goes back to 26.
    EXPECT_EQ(attr(49, 8), 15);
    EXPECT_EQ(attr(5, 8), 26);

    // Tab hands over to F4 still editing; Enter ends it.
    fresh();
    open_on(1);
    keys({kKeyF3, kKeySpace, kKeyTab, kKeySpace, kKeyEnter});
    EXPECT_FALSE(run(option_clone_func));
    EXPECT_EQ(option0, 0);
    EXPECT_EQ(read_command, 3);
    EXPECT_EQ(text(4, 14, 48), " [F4] Read with pre-verification:            [X]");
    EXPECT_EQ(text(49, 12, 3), "[ ]");
    EXPECT_EQ(attr(49, 14), 79);
    EXPECT_EQ(attr(5, 14), 26);
}

// Bounds are checked digit by digit: a digit that would take the value out of range is dropped and
// the number so far is kept. Typing 5000 as a start that must be below 5000 therefore leaves 500.
TEST_F(OptionItemsTest, NumbersKeepTheirBounds) {
    struct Case {
        const char* what;
        uint8_t panel;
        uint16_t item;
        void (*setup)();
        const char* typed;
        // Getters return 64 bits so that sector numbers and 32-bit settings can share one table
        // and one comparison.
        uint64_t (*value)();
        uint64_t expected;
    };
    auto none = [] {};
    // current_sector and size are returned unchanged, so they must themselves be uint64_t for the
    // lambdas to convert to the pointer type. The 32-bit settings are widened in braces, which
    // would reject a narrowing conversion.
    auto start = [] { return current_sector; };
    auto end = [] { return size; };
    auto attempts = [] { return uint64_t{retries}; };
    auto jump = [] { return uint64_t{jump1}; };
    auto power = [] { return uint64_t{power_off_sec}; };
    auto block = [] { return uint64_t{CopyBlockWaitTime}; };
    auto sector = [] { return uint64_t{CopyOneWaitTime}; };
    auto ready = [] { return uint64_t{ReadyWaitTime}; };
    // The 32-bit limit must be tested before multiplying: 429496729 takes a 5 but not a 6, which
    // would make 4294967296. Time-outs stop earlier, as they are counted in hundredths: 42949672 *
    // 100 = 4294967200 still fits, 42949673 * 100 = 4294967300 does not. Attempts and time-outs
    // left empty become 1, while a power cycle of 0 is valid and means off.
    const Case cases[] = {
        {"start below the largest ending sector", 0, kKeyF1, none, "4999\r", start, 4999},
        {"start equal to it is refused", 0, kKeyF1, none, "5000\r", start, 500},
        {"start with all digits deleted", 0, kKeyF1, [] { current_sector = 1234; }, "\b\b\b\b\r", start, 0},
        {"backspace on the first column", 0, kKeyF1, none, "\b\b7\r", start, 7},
        {"end up to the largest ending sector", 0, kKeyF2, none, "\b\b\b\b5000\r", end, 5000},
        {"end past it is refused", 0, kKeyF2, none, "\b\b\b\b50001\r", end, 5000},
        {"non-digits are ignored", 0, kKeyF2, none, "\b\b\b\b4a-2 \r", end, 42},
        {"attempts 0 become 1", 2, kKeyF1, [] { retries = 0; }, "\r", attempts, 1},
        {"attempts deleted become 1", 2, kKeyF1, [] { retries = 12; }, "\b\b\r", attempts, 1},
        {"attempts typed", 2, kKeyF1, none, "\b25\r", attempts, 25},
        {"jump up to the largest ending sector", 2, kKeyF2, none, "6000\r", jump, 600},
        {"power cycle from off", 2, kKeyF3, [] { power_off_sec = 0; }, "7\r", power, 7},
        {"power cycle switched off", 2, kKeyF3, none, "\b\r", power, 0},
        {"the column limit", 2, kKeyF3, [] { power_off_sec = 0; }, "123456\r", power, 12345},
        {"the largest 32-bit value", 2, kKeyF1, none, "\b4294967295\r", attempts, 4294967295u},
        {"no digit past 32 bits", 2, kKeyF1, none, "\b42949672950\r", attempts, 4294967295u},
        {"no carry past 32 bits", 2, kKeyF1, none, "\b4294967296\r", attempts, 429496729},
        // A time-out's hundredths must still fit 32 bits during the copy.
        {"the longest block time-out", 3, kKeyF1, none, "\b42949672\r", block, 42949672},
        {"no block time-out past it", 3, kKeyF1, none, "\b42949673\r", block, 4294967},
        {"no sector time-out past it", 3, kKeyF2, none, "\b\b429496729\r", sector, 42949672},
        {"no readiness time-out past it", 3, kKeyF3, none, "\b\b4294967295\r", ready, 42949672},
        {"a time-out deleted becomes 1", 3, kKeyF2, none, "\b\b\r", sector, 1},
        {"a time-out typed", 3, kKeyF3, none, "\b\b90\r", ready, 90},
        {"Esc keeps what was typed", 3, kKeyF3, none, "\b\b5\x1b", ready, 5},
        {"Tab keeps what was typed", 3, kKeyF2, none, "\b\b8\t", sector, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        open_on(c.panel);
        c.setup();
        keys({c.item});
        type(c.typed);
        EXPECT_FALSE(run(option_clone_func));
        EXPECT_EQ(c.value(), c.expected);
        // This holds for the case ending in Esc too: the key closes the item, keeps the typed
        // value and leaves the editor open.
        EXPECT_EQ(base0, 0x1F0);
    }
}

// Processing of defects F2 also takes "auto", the jump that adapts: Space
// switches between it and a number, a digit or Backspace over it starts a
// number again.
TEST_F(OptionItemsTest, JumpAfterDefectTakesAuto) {
    // The label is 45 cells long and starts at column 4, which gives 49.
    constexpr int kValueCol = 49;  // after " [F2] Size of jump in case of bad sector(s): "
    struct Case {
        const char* what;
        void (*setup)();
        const char* typed;    // after F2
        bool left;            // the item was left (Enter)
        uint8_t auto_after;
        uint32_t jump_after;
        const char* shown;    // 8 cells from the value column
    };
    auto none = [] {};
    auto was_auto = [] { jump_auto = 1; };
    // jump_auto and jump1 go together: auto sets the number to 0, and going back to a number
    // starts from that 0, so "72" over auto gives 72. Eight cells are compared because "auto" is
    // shorter than a number such as 123456, whose last digits must be blanked.
    const Case cases[] = {
        {"Space switches to auto", none, " ", false, 1, 0, "auto    "},
        {"auto stays when the item is left", none, " \r", true, 1, 0, "auto    "},
        {"a longer number leaves no digits behind", [] { jump1 = 123456; }, " ", false, 1, 0, "auto    "},
        {"Space over auto gives a number", was_auto, " ", false, 0, 0, "0       "},
        {"a digit over auto starts a number", was_auto, "72\r", true, 0, 72, "72      "},
        {"Backspace over auto gives 0", was_auto, "\b", false, 0, 0, "0       "},
        {"auto shown when the item is entered", was_auto, "", false, 1, 0, "auto    "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        open_on(2);
        c.setup();
        keys({kKeyF2});
        type(c.typed);
        EXPECT_FALSE(run(option_clone_func));
        EXPECT_EQ(jump_auto, c.auto_after);
        EXPECT_EQ(jump1, c.jump_after);
        EXPECT_EQ(text(kValueCol, 10, 8), c.shown);
        // Entering the item gives the value colour 15 and shows the hint; Enter restores colour 10
        // and blanks the hint, whether the value is auto or a number.
        EXPECT_EQ(attr(kValueCol, 10), c.left ? 10 : 15);
        EXPECT_EQ(text(4, 43, 27), c.left ? std::string(27, ' ') : " For auto jump use [Space] ");
    }
    // Drawn so with the panel.
    fresh();
    open_on(2);
    jump_auto = 1;
    // No keys are queued, so this sees only the first drawing of the panel, not a redraw caused by
    // editing.
    EXPECT_FALSE(run(option_clone_func));
    EXPECT_EQ(text(4, 10, 53), " [F2] Size of jump in case of bad sector(s): auto    ");
    // Esc from the editor sets it back to a jump of 0.
    fresh();
    open_on(2);
    jump_auto = 1;
    keys({kKeyEsc});
    EXPECT_TRUE(run(option_clone_func));
    EXPECT_EQ(jump_auto, 0);
}

// A disk past sector FFFFFFFFh: its sector items take numbers up to its
// last sector; every other item, and a smaller disk's sectors, stay within
// their old bounds.
TEST_F(OptionItemsTest, SectorNumbersOfALargeDisk) {
    // The numbers lie on both sides of 2^32, so a value cut to 32 bits anywhere between key and
    // setting would show up as a wrong result.
    struct Case {
        const char* what;
        uint64_t last_sector;
        uint16_t item;
        const char* typed;
        uint64_t start, end;
    } cases[] = {
        {"start past 2^32", 6442450943ull, kKeyF1, "4294967296\r", 4294967296ull, 6442450943ull},
        {"start just below the end", 6442450943ull, kKeyF1, "6442450942\r", 6442450942ull, 6442450943ull},
        {"start equal to the end is refused", 6442450943ull, kKeyF1, "6442450943\r", 644245094ull, 6442450943ull},
        {"end up to the last sector", 6442450943ull, kKeyF2, "\b\b\b\b\b\b\b\b\b\b6442450943\r", 0, 6442450943ull},
        {"end past it is refused", 6442450943ull, kKeyF2, "\b\b\b\b\b\b\b\b\b\b6442450944\r", 0, 644245094ull},
        {"the largest disk", 0xFFFFFFFFFFFFull, kKeyF2, "\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b281474976710655\r", 0,
         0xFFFFFFFFFFFFull},
        {"a small disk still refuses past its last", 4294967294ull, kKeyF2, "\b\b\b\b\b\b\b\b\b\b4294967295\r", 0,
         429496729ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        open_on(0);
        // Both are set to describe the same disk. F2 edits size itself, which passes through 0
        // while its digits are deleted, so the limit cannot be read from it during typing.
        size = default_size = c.last_sector;
        keys({c.item});
        type(c.typed);
        EXPECT_FALSE(run(option_clone_func));
        EXPECT_EQ(current_sector, c.start);
        EXPECT_EQ(size, c.end);
    }
    // Attempts keep their 32-bit bound on a large disk too.
    fresh();
    open_on(2);
    // The last sector is above 4294967296, so the disk's own limit would let that number pass; the
    // dropped last digit shows that attempts are held to 32 bits instead.
    size = default_size = 6442450943ull;
    keys({kKeyF1});
    type("\b4294967296\r");
    EXPECT_FALSE(run(option_clone_func));
    EXPECT_EQ(retries, 429496729u);
}

// The range line keeps its row and its words while they fit; a large
// disk's numbers that leave them no room inside the frame get shorter words.
TEST_F(OptionItemsTest, RangeLineOfALargeDiskStaysInsideTheFrame) {
    open_on(0);
    size = default_size = 6442450943ull;
    current_sector = 4294967296ull;
    keys({kKeyF3, kKeySpace});
    EXPECT_FALSE(run(option_clone_func));
    // 6442450943 - 4294967296 = 2147483647. With ten digits the full wording takes 69 of the 73
    // cells, and the other four must be blank.
    EXPECT_EQ(text(4, 12, 73), " [F3] To write on dest. disk in a range from 0 up to 2147483647 : on " + std::string(4, ' '));

    fresh();
    open_on(0);
    size = default_size = 0xFFFFFFFFFFFFull;
    current_sector = 4294967296ull;
    keys({kKeyF3, kKeySpace});
    EXPECT_FALSE(run(option_clone_func));
    // 281474976710655 - 4294967296 = 281470681743359. Its fifteen digits would make the full
    // wording 74 cells, one more than the 73 compared, so the short form is used and the rest of
    // the row is blanked.
    EXPECT_EQ(text(4, 12, 73), " [F3] To write on dest. disk 0-281470681743359 : on " + std::string(21, ' '));
    // There is no fresh() before this run: it starts from the shift switched on by the last one,
    // so a single Space turns it off.
    keys({kKeyF3, kKeySpace});
    EXPECT_FALSE(run(option_clone_func));
    EXPECT_EQ(text(4, 12, 73), " [F3] To write on dest. disk 0-281470681743359 : off" + std::string(21, ' '));
}

TEST_F(OptionItemsTest, NumberEntryScreen) {
    // Attempts 0 are shown as 1 as soon as the item is entered.
    open_on(2);
    retries = 0;
    keys({kKeyF1});
    EXPECT_FALSE(run(option_clone_func));
    EXPECT_EQ(retries, 1u);
    EXPECT_EQ(text(4, 8, 58), " [F1] Number of attempts made to read on bad sector(s): 1 ");
    EXPECT_EQ(attr(5, 8), 79);
    EXPECT_EQ(attr(60, 8), 15);
    // The value begins at column 60, and the cursor stands just behind its one digit.
    EXPECT_EQ(platform::wherex(), 61);
    EXPECT_EQ(platform::screen().cursor_type, 1);

    // A switched-off power cycle: "0" replaces "off" and takes the cursor.
    fresh();
    open_on(2);
    power_off_sec = 0;
    keys({kKeyF3});
    EXPECT_FALSE(run(option_clone_func));
    EXPECT_EQ(text(72, 12, 5), "0    ");
    EXPECT_EQ(attr(72, 12), 15);
    // Here the cursor stands on the 0 and not behind it, so the first digit typed takes its place.
    EXPECT_EQ(platform::wherex(), 72);
    fresh();
    open_on(2);
    power_off_sec = 0;
    keys({kKeyF3, kKeyEnter});
    EXPECT_FALSE(run(option_clone_func));
    EXPECT_EQ(text(72, 12, 5), "off  ");
    EXPECT_EQ(attr(72, 12), 10);

    // Backspace blanks the digit it drops.
    fresh();
    open_on(3);
    CopyOneWaitTime = 123;
    keys({kKeyF2});
    type("\b");
    EXPECT_FALSE(run(option_clone_func));
    EXPECT_EQ(CopyOneWaitTime, 12u);
    // 123 fills columns 63 to 65. After the Backspace column 65 is blank and holds the cursor,
    // ready for the next digit.
    EXPECT_EQ(text(63, 10, 4), "12  ");
    EXPECT_EQ(platform::wherex(), 65);
}

// Names are filtered while typed and checked again when the item is left. Separators, blanks and
// control characters are dropped one by one, while an empty name or ".." ends up as "none".
TEST_F(OptionItemsTest, LogFileName) {
    struct Case {
        const char* what;
        const char* typed;
        const char* stored;
    };
    // The field opens holding the four letters of "none", and typing adds to them. Without these
    // Backspaces a name would be appended, as the "none2" case shows.
    const std::string none_gone = "\b\b\b\b";
    const std::string long_name = none_gone + std::string(35, 'x') + "\r";
    const std::string with_separators = none_gone + "a/b\\c\r";
    const std::string typed_name = none_gone + "run.log\r";
    const std::string emptied = none_gone + "\r";
    const std::string dots = none_gone + "..\r";
    // The hex escape ends at the dot, which is not a hex digit; a letter from a to f right after
    // it would be read as part of the character code.
    const std::string blanks = none_gone + "my run\x7f.log\r";
    const std::string esc = none_gone + "\x1b";
    // The table keeps bare pointers from c_str(), so the strings are named locals that outlive it.
    // Temporaries built inside the table would leave the pointers dangling.
    const Case cases[] = {
        {"a name", typed_name.c_str(), "run.log"},
        {"an empty name is none", emptied.c_str(), "none"},
        {"an empty name left with Esc is none", esc.c_str(), "none"},
        {"29 characters at most", long_name.c_str(), "xxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
        {"no directory separators", with_separators.c_str(), "abc"},
        {"a directory name is no log", dots.c_str(), "none"},
        {"appended to the name shown", "2\r", "none2"},
        // The name is one word of the configuration file.
        {"no blanks or control characters", blanks.c_str(), "myrun.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        open_on(4);
        keys({kKeyF1});
        type(c.typed);
        EXPECT_FALSE(run(option_clone_func));
        EXPECT_STREQ(log_file, c.stored);
        // The screen must show the name as stored, not as typed: an emptied field shows "none"
        // again once the item is left.
        EXPECT_EQ(text(35, 8, static_cast<int>(std::strlen(c.stored))), c.stored);
        EXPECT_EQ(attr(35, 8), 10);
    }
}

TEST_F(OptionItemsTest, TypedNamesComeBackFromTheSavedConfiguration) {
    // A log name typed with a blank would split its word in the file and
    // cost the fields after it, the series flag among them.
    open_on(4);
    // With a series present F3 cannot be entered on this panel, and new_session has to be 0 for
    // the Space to turn it into 2.
    chk_series = 0;
    new_session = 0;
    keys({kKeyF1});
    type("\b\b\b\bmy log\r");
    // Each Enter closes its item before the next function key. Afterwards the series flag is 2 and
    // the buffer file is "file.512", two values that the reload must bring back.
    keys({kKeyF3, kKeySpace, kKeyEnter, kKeyF2, kKeySpace, kKeyEnter});
    ctrl_s();
    // The y answers the question, and the Backspaces clear the name already in the field before
    // the new one is typed.
    type("y\b\b\b\bround.cfg\r");
    ASSERT_TRUE(run(option_clone_func));
    EXPECT_EQ(ext1, 3);
    EXPECT_EQ(new_session, 2);
    // A copy is needed because log_file is overwritten by the reset and the load below.
    const std::string log = log_file;
    save_config_file();

    // Settings are put back and the series flag is cleared, so the values checked at the end can
    // only have come from the file.
    reset_copy_settings(1);
    new_session = 0;
    // The configuration is loaded by its bare name, so the current directory must be configs at
    // that moment; afterwards it goes back to the root.
    ASSERT_EQ(platform::chdir("configs"), 0);
    load_config_file("round.cfg");
    platform::chdir("\\");
    EXPECT_STREQ(config_file, "round.cfg");
    // The typed "my log" lost its blank on entry, so the name is a single word and the file gives
    // it back unchanged, with the later fields in their places.
    EXPECT_EQ(log_file, log);
    EXPECT_STREQ(ASCII_file, "file.512");
    EXPECT_EQ(new_session, 2);
}

}  // namespace
}  // namespace kavro_test
