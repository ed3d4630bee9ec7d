// BIOS keyboard: codes, the type-ahead buffer, waiting with ticks going on.
#include <gtest/gtest.h>

#include "platform/console.h"
#include "platform/hardware.h"
#include "platform/fake_machine.h"

using namespace kavro::platform;
using kavro_test::FakeMachine;
using kavro_test::ProgramExit;

namespace {

// Checks the BIOS-style keyboard calls on the process-wide Keyboard, with FakeMachine as the
// clock. Keys are pushed straight into the buffer or by a small front while bioskey(0) waits, then
// peeked at or taken. No front is installed at first, so a test that needs one installs its own.
class Keys : public ::testing::Test {
protected:
    FakeMachine m;
    void SetUp() override {
        keyboard() = Keyboard{};
        install_machine(&m);
        install_front(nullptr);
    }
    void TearDown() override {
        install_front(nullptr);
        set_tick_handler(nullptr);
        install_machine(nullptr);
        set_exit_hook(nullptr);
    }
};

TEST_F(Keys, CharactersGetTheirUsScanCodes) {
    struct Case {
        char c;
        uint16_t code;
    };
    // Upper and lower case share the scan code in the high byte and differ in the character: y is
    // 0x1579, Y is 0x1559. Character 19 is Ctrl+S, on the scan code of S, 1F.
    const Case cases[] = {
        {'y', 0x1579}, {'Y', 0x1559}, {'n', 0x316E}, {'N', 0x314E}, {'a', 0x1E61},
        {'z', 0x2C7A}, {'0', 0x0B30}, {'1', 0x0231}, {'9', 0x0A39}, {' ', 0x3920},
        {'\r', 0x1C0D}, {27, 0x011B}, {'\t', 0x0F09}, {'\b', 0x0E08}, {'/', 0x352F},
        {'.', 0x342E}, {'-', 0x0C2D}, {'_', 0x0C5F}, {19, 0x1F13},
    };
    for (const Case& c : cases) EXPECT_EQ(key_code_for_char(c.c), c.code) << int(c.c);
}

TEST_F(Keys, PeekLeavesTheKeyQueuedAndReadTakesIt) {
    EXPECT_EQ(bioskey(1), 0);
    EXPECT_EQ(kbhit(), 0);
    keyboard().push(kKeyF2);
    keyboard().push(kKeyCtrlS, kShiftCtrl);
    keyboard().push(0x1579);
    EXPECT_EQ(bioskey(1), kKeyF2);
    EXPECT_EQ(bioskey(1), kKeyF2);
    EXPECT_EQ(kbhit(), 1);
    EXPECT_EQ(bioskey(0), kKeyF2);
    EXPECT_EQ(bioskey(2) & kShiftCtrl, 0);
    EXPECT_EQ(bioskey(0), kKeyCtrlS);
    EXPECT_EQ(bioskey(2) & kShiftCtrl, kShiftCtrl);
    EXPECT_EQ(getch(), 'y');
    EXPECT_EQ(bioskey(2), 0);
    // Only reads that remove a key count: two bioskey(0) calls and getch, not the peeks.
    EXPECT_EQ(keyboard().taken, 3u);
}

// Types one key after a while, like a slow operator.
struct SlowTypist : Front {
    int waits = 0;
    void pump() override {}
    void wait_key() override {
        // The key comes on the 50th wait, and idle still runs in that round, so time passes in all
        // 50.
        if (++waits == 50) keyboard().push(kKeyEnter);
        idle();
    }
};

int g_ticks = 0;
void count_tick() { ++g_ticks; }

TEST_F(Keys, WaitingForAKeyLetsTimePassWithTicks) {
    SlowTypist typist;
    install_front(&typist);
    g_ticks = 0;
    set_tick_handler(count_tick);
    EXPECT_EQ(bioskey(0), kKeyEnter);
    EXPECT_EQ(typist.waits, 50);
    EXPECT_GE(m.us, 50u * 10000u);
    // One tick for each whole kTickUs of machine time, none lost or doubled.
    EXPECT_EQ(g_ticks, static_cast<int>(m.us / kTickUs));
}

TEST_F(Keys, WaitWithNobodyToTypeEndsTheProgram) {
    // SetUp left no front, so no key can come; the hook turns the program's end into an exception
    // the test can catch.
    set_exit_hook(kavro_test::throw_exit);
    testing::internal::CaptureStderr();
    try {
        bioskey(0);
        FAIL() << "bioskey returned";
    } catch (const ProgramExit& e) {
        EXPECT_EQ(e.status, 3);
    }
    testing::internal::GetCapturedStderr();
}

}  // namespace
