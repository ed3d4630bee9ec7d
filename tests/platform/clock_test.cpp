// Timer tick at polling points, delay, time of day, the exit path.
#include <gtest/gtest.h>

#include <vector>

#include "platform/console.h"
#include "platform/hardware.h"
#include "platform/fake_machine.h"

using namespace kavro::platform;
using kavro_test::FakeMachine;
using kavro_test::ProgramExit;

namespace {

// Checks ticks, delay, time of day and terminate() against a FakeMachine whose time the tests set
// by hand. The fixture installs that machine and then record_tick as the handler; a port access or
// a time_of_day() call then runs the ticks that have come due. The handler logs the machine time
// in g_tick_times and its nesting in g_depth and g_max_depth. These variables, like the installed
// machine, handler, front and exit hook, are global to the process, so the fixture puts them back
// between tests.
std::vector<uint64_t> g_tick_times;
int g_depth = 0, g_max_depth = 0;

void record_tick() {
    ++g_depth;
    if (g_depth > g_max_depth) g_max_depth = g_depth;
    g_tick_times.push_back(machine_us());
    // A port read is itself a polling point, so if the platform did not guard against it this call
    // would start the handler again and g_max_depth would reach 2.
    inportb(0x1F7);  // the real handler reads the source's registers
    --g_depth;
}

class Clock : public ::testing::Test {
protected:
    FakeMachine m;
    void SetUp() override {
        install_front(nullptr);
        g_tick_times.clear();
        g_depth = g_max_depth = 0;
        install_machine(&m);
        // Comes after install_machine because ticks count from the clock as it stands when the
        // handler is set.
        set_tick_handler(record_tick);
    }
    void TearDown() override {
        // m dies with the fixture, so the handler and the machine are detached first.
        set_tick_handler(nullptr);
        install_machine(nullptr);
        set_exit_hook(nullptr);
    }
};

TEST_F(Clock, PollingPointRunsTheHandlerOncePerDueTick) {
    m.us = kTickUs - 1;
    inportb(0x1F7);
    EXPECT_EQ(g_tick_times.size(), 0u);
    // Three ticks are due at once and one polling point runs all three. The 5 us left over are not
    // lost or rounded up, so one more kTickUs below makes exactly one more tick due.
    m.us = 3 * kTickUs + 5;
    outportb(0x1F6, 0xE0);
    EXPECT_EQ(g_tick_times.size(), 3u);
    inport(0x1F0);
    time_of_day();
    EXPECT_EQ(g_tick_times.size(), 3u);
    m.us += kTickUs;
    time_of_day();
    EXPECT_EQ(g_tick_times.size(), 4u);
    EXPECT_EQ(g_max_depth, 1);  // the handler's own port reads do not nest
}

// Where the machine can tell cheaply that no tick is due, polling points
// leave its clock alone; ticks and the time of day come as before.
TEST_F(Clock, PollingPointsReadTheClockOnlyWhenATickMayBeDue) {
    m.cheap_clock = true;
    m.start_hundredths = 0;
    // Reads made during SetUp do not count. The check on the counter comes before the first tick,
    // since record_tick reads the clock itself.
    m.clock_reads = 0;
    for (int i = 0; i < 1000; ++i) inportb(0x1F7);
    m.us = kTickUs - 1;
    for (int i = 0; i < 1000; ++i) outportb(0x1F6, 0xE0);
    EXPECT_EQ(m.clock_reads, 0);
    EXPECT_EQ(g_tick_times.size(), 0u);
    m.us = 2 * kTickUs;
    inportb(0x1F7);
    EXPECT_EQ(g_tick_times.size(), 2u);
    const DosTime t = time_of_day();
    EXPECT_EQ(t.hundredths, 2 * kTickUs / 10000);
    m.us = 3 * kTickUs;
    EXPECT_EQ(time_of_day().hundredths, 3 * kTickUs / 10000);
    EXPECT_EQ(g_tick_times.size(), 3u);
}

TEST_F(Clock, HandlerSetLateGetsNoBacklogAndTheOldOneIsReturned) {
    set_tick_handler(nullptr);
    // A hundred ticks pass with no handler set; had they been saved up, the first read after
    // setting one would run it 100 times.
    m.us = 100 * kTickUs;
    inportb(0x1F7);
    EXPECT_EQ(set_tick_handler(record_tick), nullptr);
    inportb(0x1F7);
    EXPECT_EQ(g_tick_times.size(), 0u);
    m.us += kTickUs;
    inportb(0x1F7);
    EXPECT_EQ(g_tick_times.size(), 1u);
    EXPECT_EQ(get_tick_handler(), &record_tick);
}

TEST_F(Clock, SlowHandlerDoesNotSnowball) {
    // The handler reads a port too, so three runs of it cost nine more ticks on top of the outer
    // read's three. Making all of those up would let the batches grow without end; the bound of 4
    // holds only if ticks that pass while the handler runs are let go.
    m.port_cost_us = 3 * kTickUs;  // every port read lets three ticks pass
    for (int i = 0; i < 10; ++i) {
        const size_t before = g_tick_times.size();
        inportb(0x1F7);
        const size_t ran = g_tick_times.size() - before;
        EXPECT_GE(ran, 3u) << "read " << i;
        EXPECT_LE(ran, 4u) << "read " << i;
    }
}

TEST_F(Clock, DelayLetsTimePassWithTicksOnTime) {
    const uint64_t start = m.us;
    delay(1000);
    EXPECT_GE(m.us - start, 1000000u);
    EXPECT_LT(m.us - start, 1000000u + kTickUs);
    EXPECT_EQ(g_tick_times.size(), 18u);
    // delay has to stop at each due time: a single wait of one second would log all 18 ticks at
    // its end. The times are exact because port_cost_us is 0.
    for (size_t i = 0; i < g_tick_times.size(); ++i)
        EXPECT_EQ(g_tick_times[i], (i + 1) * kTickUs) << "tick " << i;
    delay(100);
    EXPECT_GE(m.us - start, 1100000u);
    EXPECT_EQ(g_tick_times.size(), 20u);
}

TEST_F(Clock, TimeOfDayAdvancesInWholeTicks) {
    struct Case {
        uint32_t start;
        uint64_t us;
        DosTime want;
    };
    const uint32_t noonish = ((12 * 60 + 34) * 60 + 56) * 100 + 78;
    // Whole ticks are summed before the cut to hundredths, so three ticks give 16, not three times
    // 5. A day has 8640000 hundredths: 8639990 + 16 wraps to 6, while 8639990 + 5 is still
    // 23:59:59.95.
    const Case cases[] = {
        {0, 0, {0, 0, 0, 0}},
        {0, kTickUs - 1, {0, 0, 0, 0}},
        {0, kTickUs, {0, 0, 0, 5}},
        {0, 2 * kTickUs, {0, 0, 0, 10}},
        {0, 3 * kTickUs + 100, {0, 0, 0, 16}},
        {0, 1000000, {0, 0, 0, 98}},  // 18 ticks in one second
        {noonish, 0, {12, 34, 56, 78}},
        {8639990, 3 * kTickUs, {0, 0, 0, 6}},  // midnight passed
        {8639990, kTickUs, {23, 59, 59, 95}},
    };
    for (const Case& c : cases) {
        m.start_hundredths = c.start;
        m.us = c.us;
        DosTime t = time_of_day();
        EXPECT_EQ(t.hour, c.want.hour) << c.start << " " << c.us;
        EXPECT_EQ(t.minute, c.want.minute) << c.start << " " << c.us;
        EXPECT_EQ(t.second, c.want.second) << c.start << " " << c.us;
        EXPECT_EQ(t.hundredths, c.want.hundredths) << c.start << " " << c.us;
    }
}

TEST_F(Clock, WithoutAMachineTheClockMovesOnlyByWaiting) {
    install_machine(nullptr);
    // Set again so that ticks count from the clock used without a machine.
    set_tick_handler(record_tick);
    const uint64_t start = machine_us();
    inportb(0x1F7);
    EXPECT_EQ(inportb(0x1F7), 0xFF);  // nothing on the bus
    EXPECT_EQ(machine_us(), start);
    delay(1000);
    EXPECT_GE(machine_us() - start, 1000000u);
    EXPECT_GE(g_tick_times.size(), 18u);
    EXPECT_TRUE(pci_bios_present().carry);
}

int g_cleanups = 0;
void count_cleanup() { ++g_cleanups; }

struct StopCounter : Front {
    int stops = 0;
    void pump() override {}
    void wait_key() override {}
    void stop() override { ++stops; }
};

TEST_F(Clock, TerminateRunsTheCleanupThenTheExitHook) {
    StopCounter front;
    install_front(&front);
    g_cleanups = 0;
    add_cleanup(count_cleanup);
    add_cleanup(count_cleanup);  // once is enough
    // The hook throws to bring control back into the test. The throw leaves terminate at once, so
    // the counts below also show that the cleanup, the front's stop and the machine's shutdown
    // came before the hook.
    set_exit_hook(kavro_test::throw_exit);
    try {
        terminate(7);
        FAIL() << "terminate returned";
    } catch (const ProgramExit& e) {
        EXPECT_EQ(e.status, 7);
    }
    EXPECT_EQ(g_cleanups, 1);
    EXPECT_EQ(front.stops, 1);
    EXPECT_EQ(m.shutdowns, 1);
    // front is a local, so it is taken out before it goes away.
    install_front(nullptr);
}

}  // namespace
