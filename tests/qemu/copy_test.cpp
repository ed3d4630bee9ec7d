// Copies inside the QEMU PC that each back end must pass alike: through ATA
// pass-through and by kavro --direct, with the disks on QEMU's PIIX IDE (AHCI
// for pass-through's source) or on a native-mode PCI IDE controller. No
// scenario may alter the source, and --direct gives the controller back to
// its driver when kavro ends.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <set>
#include <sstream>

#include "qemu/pc_copy.h"

namespace kavro_test {
namespace {

struct BackendRow {
    Backend backend;
    const char* name;
    // A sector that answers only after hang_ms, read with this sector time-out
    // (0: the default 10 s). Through pass-through the time-out ends each read
    // of it; --direct ends it with a soft reset of the channel, so a shorter
    // time-out shows it sooner.
    uint32_t hang_ms;
    uint32_t sector_timeout_s;
    const char* native = "";  // the disks' native-mode controller, "" for none
};
void PrintTo(const BackendRow& r, std::ostream* os) { *os << r.name; }

class QemuCopy : public ::testing::TestWithParam<BackendRow> {
protected:
    PcCopy p{GetParam().backend, GetParam().native};
    bool direct() const { return p.direct(); }
    std::string tag(const std::string& what) const {
        const Backend b = GetParam().backend;
        return std::string(b == Backend::direct ? "qemu-direct-" : b == Backend::direct_ahci ? "qemu-ahci-" : "qemu-") +
               GetParam().native + (*GetParam().native ? "-" : "") + what;
    }
};

// Esc while a slow block is read (1.5 s, inside the block time-out), then a
// continuation that copies the rest; under --direct the second run takes the
// real PC from machine.toml's base = "host" alone.
TEST_P(QemuCopy, EscThenContinueTheSeries) {
    ASSERT_TRUE(p.prepare(tag("esc"), std::string(kScattered) + "5000 slow ms=1500\n"));
    EditorChoices first;
    first.during_copy = {"sleep 50", "Esc"};
    const ProgramRun run1 = p.session(false, first);
    ASSERT_EQ(run1.status, 1) << p.said(run1);
    const CheckResult r1 = p.m.check(p.settings(first));
    EXPECT_TRUE(r1.ok()) << r1.summary();
    EXPECT_FALSE(r1.all_readable_copied()) << "the copy ended before Esc: " << r1.summary();
    EXPECT_GT(r1.listed_jumped, 0u) << r1.summary();
    if (direct()) p.expect_given_back();

    p.run_as = "kavro";  // --direct: the second run without the option
    EditorChoices next;
    next.series_file = false;
    const ProgramRun run2 = p.session(true, next);
    ASSERT_EQ(run2.status, 1) << p.said(run2);
    const CheckResult r2 = p.m.check(p.settings(next));
    EXPECT_TRUE(r2.ok()) << r2.summary() << p.m.screen_text();
    EXPECT_TRUE(r2.all_readable_copied()) << r2.summary();
    p.expect_source_unwritten();
    if (direct()) p.expect_given_back();
    p.m.clean_up();
}

// A hanging sector and no relay: each read of it is ended, and the copy goes
// on to the end.
TEST_P(QemuCopy, HangingSectorWithoutRelay) {
    // kavro stops the port before its COMRESET, as AHCI requires; QEMU 7.2
    // unmaps the command list when a port stops under a command and crashes
    // when that command ends (given while the port still runs, the COMRESET
    // waits for the hung read to end: 4.0 s after a 2 s time-out of a 6 s
    // hang, measured once).
    if (GetParam().backend == Backend::direct_ahci)
        GTEST_SKIP() << "QEMU's AHCI cannot have a port stopped under a command";
    if (direct()) p.pc.trace = "ide_ctrl_write,ide_exec_cmd";
    ASSERT_TRUE(p.prepare(tag("hang"), "1000 unc\n6000 hang ms=" + std::to_string(GetParam().hang_ms) + "\n"));
    EditorChoices c;
    c.sector_timeout_s = GetParam().sector_timeout_s;
    c.log_file = "copy.log";
    const ProgramRun run = p.session(false, c);
    ASSERT_EQ(run.status, 1) << p.said(run);
    const CheckResult r = p.m.check(p.settings(c));
    EXPECT_TRUE(r.ok()) << r.summary() << p.m.screen_text();
    // The hang is listed, and the copy went on: nothing past the sectors a
    // stalled drive may fail is left out.
    bool hang_listed = false;
    for (const SeriesRecord& rec : read_series(p.m.current_series()).records) {
        hang_listed |= rec.lo <= 6000 && rec.hi >= 6000;
        EXPECT_LT(rec.lo, 6000u + 512u) << "left out: " << rec.lo << "-" << rec.hi;
    }
    EXPECT_TRUE(hang_listed) << r.summary();
    if (direct()) {
        // Ended by kavro's soft reset at the device control register of the
        // channel its reads went to (on a native controller QEMU takes it only
        // at offset 2 of the control block, BAR1 or BAR3): SRST alone, 04h,
        // which the kernel's resets (with bit 3) never write.
        std::map<std::string, int> commands;
        std::set<std::string> reset;
        std::istringstream in(read_file(p.m.dir + "/qemu-trace.txt"));
        for (std::string line; std::getline(in, line);) {
            const size_t at = line.find("bus 0x");
            if (at == std::string::npos) continue;
            const std::string bus = line.substr(at + 4, line.find_first_of(";, ", at + 4) - at - 4);
            if (line.rfind("ide_exec_cmd", 0) == 0) ++commands[bus];
            if (line.rfind("ide_ctrl_write", 0) == 0 && line.find("val 0x04;") != std::string::npos) reset.insert(bus);
        }
        std::string busiest;
        for (const auto& [bus, n] : commands)
            if (busiest.empty() || n > commands[busiest]) busiest = bus;
        EXPECT_TRUE(!busiest.empty() && reset.count(busiest)) << "reads on bus " << busiest << ", resets on " << reset.size();
    }
    p.expect_source_unwritten();
    if (direct()) p.expect_given_back();
    p.m.clean_up();
}

INSTANTIATE_TEST_SUITE_P(, QemuCopy,
                         ::testing::Values(BackendRow{Backend::passthrough, "PassThrough", 15000, 0},
                                           BackendRow{Backend::direct, "Direct", 6000, 2},
                                           BackendRow{Backend::passthrough, "PassThroughCmd646", 15000, 0, "cmd646"},
                                           BackendRow{Backend::direct, "DirectCmd646", 6000, 2, "cmd646"},
                                           BackendRow{Backend::passthrough, "PassThroughSii3112", 15000, 0, "sii3112"},
                                           BackendRow{Backend::direct, "DirectSii3112", 6000, 2, "sii3112"},
                                           BackendRow{Backend::direct_ahci, "DirectAhci", 6000, 2}),
                         [](const ::testing::TestParamInfo<BackendRow>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kavro_test
