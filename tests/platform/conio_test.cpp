// The conio rules the screen layouts rely on.
#include <gtest/gtest.h>

#include <string>

#include "platform/console.h"
#include "platform/hardware.h"
#include "platform/fake_machine.h"

using namespace kavro::platform;

namespace {

// Pins down how text output, cursor moves and attributes change the 80 by 50 cell grid behind
// screen(). The tests write through the conio calls and then read cells, row text, cursor and mode
// back from screen(), with ch and at turning 1-based column and row into 0-based indexes. The last
// tests cover the copy of dos_printf text that goes to standard output, which a front can hold
// back, and the conversion between CP437 bytes and UTF-8. Screen and keyboard are globals, so
// SetUp replaces them with fresh ones and removes any front.
class Conio : public ::testing::Test {
protected:
    void SetUp() override {
        install_front(nullptr);
        screen() = Screen{};
        keyboard() = Keyboard{};
    }
    static uint8_t ch(int x, int y) { return screen().cells[y - 1][x - 1].ch; }
    static uint8_t at(int x, int y) { return screen().cells[y - 1][x - 1].attr; }
};

TEST_F(Conio, CharacterInColumn80MovesToColumn1OfNextRow) {
    // 'a' and 'b' fill columns 79 and 80. The wrap happens as soon as 'b' is written, so 'c' lands
    // at (1, 4) and leaves the cursor in column 2.
    gotoxy(79, 3);
    cputs("abc");
    EXPECT_EQ(ch(79, 3), 'a');
    EXPECT_EQ(ch(80, 3), 'b');
    EXPECT_EQ(ch(1, 4), 'c');
    EXPECT_EQ(wherex(), 2);
    EXPECT_EQ(wherey(), 4);
}

TEST_F(Conio, EightyCharactersOnRow50ScrollTheScreen) {
    gotoxy(1, 1);
    cputs("top");
    gotoxy(1, 2);
    cputs("second");
    textattr(0x1F);
    gotoxy(1, 50);
    // The 80th character moves the cursor past row 50, which scrolls at once without waiting for
    // an 81st. So the x's end up on row 49, "top" is gone and "second" is on row 1.
    cprintf("%s", std::string(80, 'x').c_str());
    EXPECT_EQ(screen().row_text(1).substr(0, 6), "second");
    EXPECT_EQ(screen().row_text(49), std::string(80, 'x'));
    EXPECT_EQ(screen().row_text(50), std::string(80, ' '));
    EXPECT_EQ(at(1, 50), 0x1F);  // the new row is blank in the current attribute
    EXPECT_EQ(at(80, 50), 0x1F);
    EXPECT_EQ(wherex(), 1);
    EXPECT_EQ(wherey(), 50);
}

TEST_F(Conio, NewlineKeepsTheColumnAndReturnGoesToColumn1) {
    gotoxy(10, 5);
    // After "ab" the cursor is in column 12 and "\n" only moves it down, so "cd" starts at (12,
    // 6). It takes the "\r" to bring "ef" back to column 1.
    cprintf("ab\ncd\r\nef");
    EXPECT_EQ(ch(10, 5), 'a');
    EXPECT_EQ(ch(11, 5), 'b');
    EXPECT_EQ(ch(12, 6), 'c');
    EXPECT_EQ(ch(13, 6), 'd');
    EXPECT_EQ(ch(1, 7), 'e');
    EXPECT_EQ(ch(2, 7), 'f');
    EXPECT_EQ(wherex(), 3);
    EXPECT_EQ(wherey(), 7);
}

TEST_F(Conio, NewlineOnRow50Scrolls) {
    gotoxy(5, 50);
    // The line feed scrolls instead of moving down: 'z' goes up to row 49 while the cursor stays
    // on row 50, in column 6.
    cputs("z\n");
    EXPECT_EQ(ch(5, 49), 'z');
    EXPECT_EQ(wherex(), 6);
    EXPECT_EQ(wherey(), 50);
}

TEST_F(Conio, CprintfTakesPrintfConversionsAndTheCurrentAttribute) {
    textattr(0x4E);
    gotoxy(1, 1);
    int n = cprintf("%5d|%-4s|%02X|%lu", 42, "ab", 0xAu, 4000000000ul);
    const std::string want = "   42|ab  |0A|4000000000";
    EXPECT_EQ(n, static_cast<int>(want.size()));
    EXPECT_EQ(screen().row_text(1).substr(0, want.size()), want);
    EXPECT_EQ(at(1, 1), 0x4E);
    EXPECT_EQ(at(static_cast<int>(want.size()), 1), 0x4E);
    // The cell after the text still has the attribute of a fresh screen, so textattr colours only
    // what is written after it.
    EXPECT_EQ(at(static_cast<int>(want.size()) + 1, 1), 0x07);
    // Longer than any small buffer.
    gotoxy(1, 10);
    // 700 characters are eight full rows, 10 to 17, and 60 more on row 18.
    cprintf("%s", std::string(700, 'q').c_str());
    EXPECT_EQ(ch(80, 17), 'q');
    EXPECT_EQ(ch(60, 18), 'q');
    EXPECT_EQ(ch(61, 18), ' ');
    // More than the whole screen: it scrolls 13 times.
    gotoxy(1, 1);
    // 5000 characters are 62 full rows and 40 more, so the text ends on a 63rd row and 63 - 50 =
    // 13 rows scroll off. The return value still counts all the characters, not just those left on
    // the screen.
    EXPECT_EQ(cprintf("%s", std::string(5000, 'w').c_str()), 5000);
    EXPECT_EQ(screen().row_text(1), std::string(80, 'w'));
    EXPECT_EQ(screen().row_text(50), std::string(40, 'w') + std::string(40, ' '));
    EXPECT_EQ(wherex(), 41);
    EXPECT_EQ(wherey(), 50);
}

TEST_F(Conio, AttributeRoutines) {
    struct Case {
        int start;
        void (*apply)();
        int want;
    };
    // The low four bits are the text colour and the high four the background. textcolor and
    // textbackground replace their own half and keep the other: 0x4E becomes 0x4A or 0x1E.
    // lowvideo clears bit 3 and highvideo sets it, so 0x17 passes through lowvideo unchanged.
    const Case cases[] = {
        {0x1F, [] { textcolor(0); }, 0x10},     // shadow keeps the background
        {0xCF, [] { textcolor(0); }, 0xC0},     // bright background kept too
        {0x0F, [] { lowvideo(); }, 0x07},       // 15 shows as 7
        {0x7F, [] { lowvideo(); }, 0x77},
        {0x17, [] { lowvideo(); }, 0x17},
        {0x17, [] { highvideo(); }, 0x1F},
        {0x4E, [] { textbackground(1); }, 0x1E},
        {0x4E, [] { textcolor(10); }, 0x4A},
    };
    for (const Case& c : cases) {
        textattr(c.start);
        c.apply();
        EXPECT_EQ(screen().attr, c.want) << "from " << c.start;
    }
}

TEST_F(Conio, ClrscrAndClreolBlankInTheCurrentAttribute) {
    gotoxy(1, 1);
    cputs("hello");
    gotoxy(30, 30);
    textattr(0x70);
    clrscr();
    EXPECT_EQ(wherex(), 1);
    EXPECT_EQ(wherey(), 1);
    EXPECT_EQ(screen().row_text(1), std::string(80, ' '));
    EXPECT_EQ(at(80, 50), 0x70);
    textattr(0x1F);
    cputs("abcdef");
    gotoxy(3, 1);
    // Blanks from the cursor's own column to column 80 and leaves the cursor where it is: of
    // "abcdef" only "ab" remains.
    clreol();
    EXPECT_EQ(screen().row_text(1).substr(0, 3), "ab ");
    EXPECT_EQ(at(3, 1), 0x1F);
    EXPECT_EQ(at(80, 1), 0x1F);
    EXPECT_EQ(wherex(), 3);
}

TEST_F(Conio, GotoxyOutsideTheScreenIsIgnored) {
    gotoxy(7, 8);
    gotoxy(81, 1);
    gotoxy(1, 51);
    // A bad column drops the whole call; the valid row 3 is not taken either.
    gotoxy(0, 3);
    EXPECT_EQ(wherex(), 7);
    EXPECT_EQ(wherey(), 8);
}

TEST_F(Conio, TextModeIsKeptAndRestored) {
    text_info ti;
    gettextinfo(&ti);
    const int oldmode = ti.currmode;
    EXPECT_EQ(oldmode, C80);
    textattr(0x1F);
    // Setting a mode also puts the attribute back to 0x07, so the 0x1F set just before is gone.
    textmode(C4350);
    gettextinfo(&ti);
    EXPECT_EQ(ti.currmode, C4350);
    EXPECT_EQ(ti.screenwidth, 80);
    EXPECT_EQ(ti.screenheight, 50);
    EXPECT_EQ(ti.attribute, 0x07);
    gotoxy(4, 9);
    textattr(0x2A);
    // text_info is a snapshot, so it has to be fetched again after the cursor and attribute
    // change.
    gettextinfo(&ti);
    EXPECT_EQ(ti.curx, 4);
    EXPECT_EQ(ti.cury, 9);
    EXPECT_EQ(ti.attribute, 0x2A);
    textmode(oldmode);
    EXPECT_EQ(screen().mode, C80);
}

TEST_F(Conio, CursorType) {
    _setcursortype(0);
    EXPECT_EQ(screen().cursor_type, 0);
    _setcursortype(1);
    EXPECT_EQ(screen().cursor_type, 1);
}

TEST_F(Conio, DosPrintfFollowsTheTtyRulesAndReachesStandardOutput) {
    textattr(0x0C);
    gotoxy(10, 5);
    testing::internal::CaptureStdout();
    // Unlike in cprintf, "\n" here also returns to column 1, so the second line starts at (1, 6)
    // and not at (12, 6). Standard output gets the bytes as written, with no "\r" added.
    dos_printf("ab\nError code %i: x", 3);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "ab\nError code 3: x");
    EXPECT_EQ(ch(10, 5), 'a');
    EXPECT_EQ(screen().row_text(6).substr(0, 17), "Error code 3: x  ");
    EXPECT_EQ(at(1, 6), 0x0C);
}

// Holds the terminal the way the full-screen front does.
struct HoldingFront : Front {
    bool holding = true;
    int mode_changes = 0;
    void pump() override {}
    void wait_key() override {}
    void mode_changed() override { ++mode_changes; }
    // Gives the terminal back: from here on owns_terminal() is false and held text may go out.
    void stop() override { holding = false; }
    bool owns_terminal() const override { return holding; }
};

TEST_F(Conio, DosPrintfWaitsForTheTerminalToBeGivenBack) {
    HoldingFront front;
    install_front(&front);
    textmode(C4350);
    EXPECT_EQ(front.mode_changes, 1);
    set_exit_hook(kavro_test::throw_exit);
    // Two captures split the output in time: the first must stay empty while the front holds the
    // terminal, the second gets the text once terminate has stopped the front. The text has to be
    // out before the exit hook, as the throw ends terminate.
    testing::internal::CaptureStdout();
    dos_printf("This program must be run in DOS mode\n\n");
    const std::string while_held = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    try {
        terminate(1);
    } catch (const kavro_test::ProgramExit&) {
    }
    const std::string after = testing::internal::GetCapturedStdout();
    set_exit_hook(nullptr);
    install_front(nullptr);
    EXPECT_EQ(while_held, "");
    EXPECT_EQ(after, "This program must be run in DOS mode\n\n");
    EXPECT_TRUE(screen().contains("This program must be run in DOS mode"));
}

TEST_F(Conio, Cp437GlyphsRoundTripThroughUtf8) {
    EXPECT_EQ(cp437_to_utf8(0xDB), "\u2588");
    EXPECT_EQ(cp437_to_utf8(0xB0), "\u2591");
    EXPECT_EQ(cp437_to_utf8(0xDF), "\u2580");
    EXPECT_EQ(cp437_to_utf8(0xC9), "\u2554");
    EXPECT_EQ(cp437_to_utf8(0x18), "\u2191");
    EXPECT_EQ(cp437_to_utf8(0x1B), "\u2190");
    EXPECT_EQ(cp437_to_utf8(0x10), "\u25BA");
    EXPECT_EQ(cp437_to_utf8(0x11), "\u25C4");
    EXPECT_EQ(cp437_to_utf8(0xFF), "\u00A0");
    std::string all;
    // Code 0 is left out; codes 1 to 31 take part because cp437_to_utf8 gives them glyphs, such as
    // an up arrow for 0x18.
    for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
    // Control codes come back as themselves when written as ASCII, and as
    // their glyph codes when written as glyphs.
    EXPECT_EQ(utf8_to_cp437(cp437_to_utf8(all)), all);
    EXPECT_EQ(utf8_to_cp437("a\n"), "a\n");
    // A character with no CP437 code gives one '?' however many bytes it has (three here), while
    // the two bytes of the cut-off sequence below give one each.
    EXPECT_EQ(utf8_to_cp437("\u20AC"), "?");
    EXPECT_EQ(utf8_to_cp437("\xE2\x96"), "??");  // cut off
}

TEST_F(Conio, ScreenContainsUtf8Text) {
    gotoxy(40, 20);
    // The bytes are raw CP437, whereas contains() takes UTF-8. The space before "Disk" is needed:
    // a 'D' right after \xDB would be read as one more hex digit.
    cputs("\xDB\xDB Disk \x18");
    EXPECT_TRUE(screen().contains("\u2588\u2588 Disk \u2191"));
    EXPECT_FALSE(screen().contains("Disk \u2193"));
    EXPECT_FALSE(screen().contains("Disk  "
                                   "x"));
}

}  // namespace
