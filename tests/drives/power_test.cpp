/*
 * Checks the drive and serial power commands, power-off, program exit and the start banner against
 * the fixture's simulated PC. A test sets up ports or a FakeDrive, calls one routine, then
 * compares the recorded port writes, the return code and the screen's text and colours. Waits are
 * measured on pc.now, which counts microseconds. power_off and exit_program leave by throwing
 * ProgramExit, so a test must catch it to read the status.
 */
#include <string>

#include "drives/drives_fixture.h"

using namespace kavro;
using namespace kavro_test;

namespace {

class PowerTest : public PcTest {
protected:
    void SetUp() override {
        PcTest::SetUp();
        MENU_ITEMS = 8;
    }
};

TEST_F(PowerTest, ControllerOnTheSecondPortOnly) {
    pc.uarts[0x3F8] = false;  // a UART without the controller
    pc.uarts[0x2F8] = true;
    EXPECT_EQ(init_COM(0x3F8), 1);
    EXPECT_TRUE(pc.writes_to(0x2F8, 0x2F8).empty());
    // Taken after the failed probe, so that only the successful call's three waits count: 3 x
    // 100000 us = 300000.
    const uint64_t before = pc.now;
    EXPECT_EQ(init_COM(0x2F8), 0);
    const std::vector<FakePc::Write> want = {{0x2F8, 0x69}, {0x2F8, 0x6E}};
    EXPECT_EQ(pc.writes_to(0x2F8, 0x2FF), want);
    // 100 ms before the probe, after it, and before switching on.
    EXPECT_GE(pc.now - before, 300000u);
    // Each init_COM call leaves the same two entries, whichever port it was given and whether or
    // not it succeeded; two calls make four.
    const std::vector<std::pair<uint8_t, uint8_t>> inits = {{0, 0xE3}, {1, 0xE3}, {0, 0xE3}, {1, 0xE3}};
    EXPECT_EQ(pc.serial_inits, inits);
}

TEST_F(PowerTest, NoUartAnywhere) {
    for (uint16_t port : {0x3F8, 0x2F8, 0x3E8, 0x2E8}) EXPECT_EQ(init_COM(port), 1) << port;
    // Registers float at FFh: the probe goes out and the "reply" is FFh.
    EXPECT_EQ(pc.writes.size(), 4u);
    // Four ports and four writes, all 69h: without the right reply 6Eh is not sent.
    for (const auto& w : pc.writes) EXPECT_EQ(w.value, 0x69u);
}

TEST_F(PowerTest, SpindleCommands) {
    FakeDrive d;
    pc.attach(0x1F0, 0, &d);
    EXPECT_EQ(stop_shp(0x1F0, 0xE0), 0);
    // The first E0h goes to the device register and selects the master; the second is the ATA
    // command STANDBY IMMEDIATE. Only the port tells them apart.
    const std::vector<FakePc::Write> stop = {{0x1F6, 0xE0}, {0x1F7, 0xE0}};
    EXPECT_EQ(pc.writes, stop);
    EXPECT_EQ(screen_text(4, 36, 33), "Engine switched off              ");
    EXPECT_EQ(screen_attr(4, 36), 0x1F);

    pc.writes.clear();
    EXPECT_EQ(start_shp(0x1F0, 0xE0), 0);
    const std::vector<FakePc::Write> start = {{0x1F6, 0xE0}, {0x1F7, 0xE1}};
    EXPECT_EQ(pc.writes, start);
    // One letter shorter than "switched off", so the padding must also wipe the last "f" of the
    // message before.
    EXPECT_EQ(screen_text(4, 36, 33), "Engine switched on               ");

    d.rejects_idle = true;
    EXPECT_EQ(start_shp(0x1F0, 0xE0), 4);
    EXPECT_EQ(screen_text(4, 36, 50), "Wait..." + std::string(43, ' '));
}

TEST_F(PowerTest, BusySourceTimesOutWithPowerWaitTime) {
    FakeDrive d;
    d.stuck_busy = true;
    pc.attach(0x1F0, 0, &d);
    // The unit is 10 ms: 300 must give at least 3000000 us, and the upper bound leaves 200 ms for
    // polling.
    PowerWaitTime = 300;
    const uint64_t before = pc.now;
    EXPECT_EQ(stop_shp(0x1F0, 0xE0), 1);
    EXPECT_GE(pc.now - before, 3000000u);
    EXPECT_LT(pc.now - before, 3200000u);
    // The busy wait comes before the drive is selected, so a timeout leaves the registers
    // untouched.
    EXPECT_TRUE(pc.writes.empty());
}

TEST_F(PowerTest, PowerOffThroughApm) {
    set_tick_handler(nullptr);
    oldfunc = nullptr;
    int status = -1;
    pc.apm_accepts = false;
    try {
        power_off();
    } catch (const ProgramExit& e) {
        status = e.status;
    }
    EXPECT_EQ(status, 0);
    ASSERT_EQ(pc.apm_calls.size(), 1u);  // nothing after a refused connect
    EXPECT_EQ(pc.apm_calls[0], (std::vector<uint16_t>{0x5301, 0, 0}));

    pc.apm_calls.clear();
    pc.apm_accepts = true;
    try {
        power_off();
    } catch (const ProgramExit& e) {
        status = e.status;
    }
    // Each entry is AX, BX, CX: connect, announce APM 1.2 (0102h), then set all devices (1) to off
    // (3).
    const std::vector<std::vector<uint16_t>> want = {{0x5301, 0, 0}, {0x530E, 0, 0x0102},
                                                     {0x5307, 1, 3}};
    EXPECT_EQ(pc.apm_calls, want);
}

TEST_F(PowerTest, ExitRestoresModeAndTickHandler) {
    // Static, so that the lambda needs no capture and still converts to a plain function pointer.
    static int ticks = 0;
    oldfunc = [] { ++ticks; };
    oldmode = C80;
    // Mode and handler are made to differ from the saved ones, or the checks below would pass
    // without any restoring.
    textmode(C4350);
    set_tick_handler(nullptr);
    int status = -1;
    try {
        exit_program(1);
    } catch (const ProgramExit& e) {
        status = e.status;
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(screen().mode, C80);
    EXPECT_EQ(get_tick_handler(), oldfunc);
    set_tick_handler(nullptr);
}

TEST_F(PowerTest, Banner) {
    textattr(0x1A);
    clrscr();
    Build_info();
    EXPECT_EQ(screen_text(4, 6, 25), std::string(24, '\xC4') + " ");
    EXPECT_EQ(screen_text(4, 7, 18), "Merilon build C240");
    EXPECT_EQ(screen_attr(4, 7), 0x1A);
    // "Merilon" fills columns 4 to 10 in the caller's 1Ah; column 11 is the first cell after it.
    EXPECT_EQ(screen_attr(11, 7), 0x1F);
    EXPECT_EQ(screen_attr(4, 8), 0x1F);
    EXPECT_EQ(screen_text(4, 10, 40), "Advanced Hard Drive Duplication Software");
    EXPECT_EQ(screen_attr(4, 10), 0x19);
    EXPECT_EQ(screen().attr, 0x1F);
}

}  // namespace
