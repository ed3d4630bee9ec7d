/*
 * Tests get_out, which takes keys and redraws the drive's register indicators while a copy is
 * running. The fixture puts the globals and the screen into the state of a running copy; each test
 * then sets keys or a register value, calls get_out and looks at flags, cells and port reads. With
 * already_copy at 0 the routine leaves both keyboard and ports alone. The last test installs it as
 * the tick handler instead of calling it.
 */
#include <algorithm>
#include <string>

#include "shell/shell_fixture.h"

using namespace kavro;
using namespace kavro_test;

namespace {

// The status line of a running copy: a source on 1F0h, the indicator
// memory as the copy session leaves it before the first refresh.
class StatusLineTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        base0 = 0x1F0;
        device0 = 0xE0;
        PCI_REG0 = 0xC000;
        exit_bit = 0;
        reread_bit = 0;
        already_copy = 1;
        std::fill(std::begin(status_cur), std::end(status_cur), 0);
        std::fill(std::begin(error_cur), std::end(error_cur), 0);
        status_cur[1] = status_cur[3] = 2;
        for (int i = 0; i < 8; ++i) {
            // The cell array counts from 0 and screen_attr from 1, so cells[47][i * 5 + 1] is the
            // cell that status_cell(i) reads at column i * 5 + 2, row 48.
            screen().cells[47][i * 5 + 1] = {0xDB, 0x78};
            screen().cells[47][i * 5 + 42] = {0xDB, 0x78};
        }
    }
    static uint8_t status_cell(int i) { return screen_attr(i * 5 + 2, 48); }
    static uint8_t error_cell(int i) { return screen_attr(i * 5 + 43, 48); }
    int reads_of(uint16_t port) const {
        return static_cast<int>(std::count(pc.reads.begin(), pc.reads.end(), port));
    }
};

TEST_F(StatusLineTest, EscStopsTheCopyOnce) {
    keyboard().push(kKeyEsc);
    keyboard().push(kKeyEsc);
    get_out();
    EXPECT_EQ(exit_bit, 1);
    EXPECT_EQ(already_copy, 0);
    EXPECT_EQ(reread_bit, 0);
    EXPECT_EQ(key, kKeyEsc);
    // Idle now: the second Esc stays queued.
    exit_bit = 0;
    get_out();
    EXPECT_EQ(exit_bit, 0);
    EXPECT_EQ(keyboard().buffer.size(), 1u);
}

TEST_F(StatusLineTest, EscDuringAZoneReReadAlsoEndsTheReRead) {
    // The value 2 stands for the re-read here. Esc has to pass it on to reread_bit and then set
    // exit_bit to 1, whereas a plain copy leaves reread_bit at 0.
    exit_bit = 2;
    keyboard().push(kKeyEsc);
    get_out();
    EXPECT_EQ(reread_bit, 2);
    EXPECT_EQ(exit_bit, 1);
}

TEST_F(StatusLineTest, OtherKeysAreConsumedWithoutEffect) {
    keyboard().push(key_code_for_char('a'));
    get_out();
    EXPECT_TRUE(keyboard().buffer.empty());
    EXPECT_EQ(exit_bit, 0);
    EXPECT_EQ(already_copy, 1);
}

TEST_F(StatusLineTest, IdleOutsideACopy) {
    already_copy = 0;
    keyboard().push(kKeyEsc);
    get_out();
    EXPECT_EQ(keyboard().buffer.size(), 1u);
    EXPECT_EQ(exit_bit, 0);
    EXPECT_TRUE(pc.reads.empty());
}

TEST_F(StatusLineTest, IndicatorsFollowTheRegisters) {
    // Indicator i shows bit 7 - i, so 50h, with bits 6 and 4 set, lights cells 1 and 3.
    source.status_override = 0x50;
    get_out();
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(status_cell(i), (i == 1 || i == 3) ? 0x0A : 0x78) << i;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(error_cell(i), 0x78) << i;
    // While ERR is clear the error register must not be read at all. The read list keeps growing
    // through the test, so the later counts of 1 are totals.
    EXPECT_EQ(reads_of(0x1F1), 0);

    source.status_override = 0x51;
    source.error_register = 0x40;
    get_out();
    EXPECT_EQ(status_cell(7), 0x0C);  // ERR red
    EXPECT_EQ(error_cell(1), 0x0C);   // UNC red
    EXPECT_EQ(error_cell(0), 0x78);
    EXPECT_EQ(reads_of(0x1F1), 1);

    // ERR with BSY: the error register is not read, its cells go grey.
    source.status_override = 0xD1;
    get_out();
    EXPECT_EQ(status_cell(0), 0x0A);
    EXPECT_EQ(error_cell(1), 0x78);
    EXPECT_EQ(reads_of(0x1F1), 1);
    EXPECT_EQ(portin, 0);
}

TEST_F(StatusLineTest, UnchangedIndicatorsAreNotRedrawn) {
    source.status_override = 0x50;
    get_out();
    // The X is a marker: it survives as long as the cell is not redrawn, and it gives way to the
    // block once the indicator's bit changes.
    screen().cells[47][6] = {'X', 0x07};
    get_out();
    EXPECT_EQ(screen().cells[47][6].ch, 'X');
    source.status_override = 0x10;  // DRD goes off
    get_out();
    EXPECT_EQ(screen().cells[47][6].ch, 0xDB);
    EXPECT_EQ(screen().cells[47][6].attr, 0x78);
}

TEST_F(StatusLineTest, CursorAndAttributeSurviveTheHandler) {
    gotoxy(33, 12);
    textattr(0x1E);
    // 58h turns on one more indicator, so the handler has to draw. As it also runs from the timer
    // tick, it must put cursor and attribute back or it would disturb whatever the program is
    // printing.
    source.status_override = 0x58;
    get_out();
    EXPECT_EQ(wherex(), 33);
    EXPECT_EQ(wherey(), 12);
    EXPECT_EQ(screen().attr, 0x1E);
}

TEST_F(StatusLineTest, BiosDiskSourceShowsNothing) {
    base0 = 0x80;
    PCI_REG0 = 0;
    get_out();
    EXPECT_TRUE(pc.reads.empty());
    EXPECT_EQ(status_cell(1), 0x78);
}

TEST_F(StatusLineTest, RunsOnTheTimerTick) {
    set_tick_handler(get_out);
    keyboard().push(kKeyEsc);
    // Nothing here calls get_out directly; the flag can change only if the ticks that pass during
    // the delay run the handler.
    delay(200);
    EXPECT_EQ(exit_bit, 1);
}

}  // namespace
