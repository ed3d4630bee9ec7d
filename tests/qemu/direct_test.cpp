// kavro --direct inside the QEMU PC: kavro drives QEMU's PIIX IDE itself
// (its own register writes, PRD tables and bus master), after taking the
// controller from the guest kernel's ata_piix; the fault plugin makes the
// listed sectors fail or hang, and the checker judges the destination image
// on the host. The source is never written and the driver gets the
// controller back when kavro ends. The same on a native-mode PCI IDE
// controller (cmd646-ide, sii3112), reached through its BARs 0-3. The cases
// pass-through passes alike are in copy_test.cpp.
#include <gtest/gtest.h>

#include "qemu/pc_copy.h"

namespace kavro_test {
namespace {

// `native`: the disks' controller, "" for PIIX IDE; `where`: the description
// the menu gives the source's position.
void damaged_source_copied_by_dma_blocks(const std::string& native, const char* where) {
    PcCopy p(Backend::direct, native);
    p.pc.nbd_log = true;
    p.src_writable = true;  // chosen as source, it is guarded all the same
    ASSERT_TRUE(p.prepare("qemu-direct" + (native.empty() ? "" : "-" + native), kScattered));
    EditorChoices c;
    c.log_file = "copy.log";
    const ProgramRun run = p.session(false, c);
    ASSERT_EQ(run.status, 1) << p.said(run);

    // Discovery found QEMU's disks at their legacy positions or through the
    // native controller's BARs, by their own model and serial; choosing them
    // drew their panels and SMART tables.
    const Dump menu = read_dump(p.m.dir + "/menu.txt");
    ASSERT_TRUE(menu.ok);
    EXPECT_TRUE(menu.contains("FAILING 250  src")) << p.m.dir;
    EXPECT_TRUE(menu.contains("TARGET 250 dst")) << p.m.dir;
    EXPECT_TRUE(menu.contains(where)) << p.m.dir;
    const Dump src = read_dump(p.m.dir + "/chosen-src.txt");
    ASSERT_TRUE(src.ok);
    EXPECT_EQ(src.text(53, 2, 22), " SMART return status: ") << p.m.dir;
    const Dump dst = read_dump(p.m.dir + "/chosen-dst.txt");
    ASSERT_TRUE(dst.ok);
    EXPECT_EQ(dst.text(53, 12, 22), " SMART return status: ") << p.m.dir;

    const CheckResult r = p.m.check(p.settings(c));
    EXPECT_TRUE(r.ok()) << r.summary() << p.m.screen_text();
    EXPECT_TRUE(r.all_readable_copied()) << r.summary();
    EXPECT_EQ(r.listed_defects, kScatteredBad) << r.summary();
    EXPECT_GE(p.failed_reads("src"), kScatteredBad);
    EXPECT_EQ(p.failed_reads("dst"), 0u);
    // The blocks without a defect (74 of 79) went by DMA, 128 KB a command
    // each way; only the five damaged ones sector by sector.
    EXPECT_GE(p.requests("src", "Read", 0x20000), 74u);
    EXPECT_GE(p.requests("dst", "Write", 0x20000), 74u);
    EXPECT_LE(p.requests("src", "Read", 0x200), 5u * 256u + 64u);
    p.expect_source_unwritten();
    p.expect_given_back();
    p.m.clean_up();
}

TEST(QemuDirect, DamagedSourceCopiedByDmaBlocksAndSectorRecovery) {
    damaged_source_copied_by_dma_blocks("", "Primary Master (port 1f0h, device e0h)");
}
// On the native controllers the PIIX's legacy positions are empty: the disks
// are found through BARs 0-3 only.
TEST(QemuDirect, DamagedSourceOnCmd646) { damaged_source_copied_by_dma_blocks("cmd646", " Resources: PCI Controller "); }
TEST(QemuDirect, DamagedSourceOnSii3112) { damaged_source_copied_by_dma_blocks("sii3112", " Resources: PCI Controller "); }
// The same on QEMU's AHCI: kavro takes the controller from the guest's ahci
// driver, starts its ports and drives them itself, and the program sees
// each disk as an IDE drive; onto a destination on the same controller and
// onto one on the IDE controller, taken beside it.
TEST(QemuDirectAhci, DamagedSourceCopiedByDmaBlocksAndSectorRecovery) {
    for (const char* dst_bus : {"ahci", "ide"}) {
        SCOPED_TRACE(dst_bus);
        PcCopy p(Backend::direct_ahci);
        p.pc.nbd_log = true;
        p.dst_bus = dst_bus;
        if (p.dst_bus == "ide") p.dst_at = 2;
        ASSERT_TRUE(p.prepare(std::string("qemu-ahci-") + dst_bus, kScattered));
        EditorChoices c;
        c.log_file = "copy.log";
        const ProgramRun run = p.session(false, c);
        ASSERT_EQ(run.status, 1) << p.said(run);
        const Dump menu = read_dump(p.m.dir + "/menu.txt");
        ASSERT_TRUE(menu.ok);
        EXPECT_TRUE(menu.contains("FAILING 250  src")) << p.m.dir;
        EXPECT_TRUE(menu.contains("TARGET 250 dst")) << p.m.dir;
        const CheckResult r = p.m.check(p.settings(c));
        EXPECT_TRUE(r.ok()) << r.summary() << p.m.screen_text();
        EXPECT_TRUE(r.all_readable_copied()) << r.summary();
        EXPECT_EQ(r.listed_defects, kScatteredBad) << r.summary();
        EXPECT_GE(p.failed_reads("src"), kScatteredBad);
        EXPECT_EQ(p.failed_reads("dst"), 0u);
        EXPECT_GE(p.requests("src", "Read", 0x20000), 74u);
        EXPECT_GE(p.requests("dst", "Write", 0x20000), 74u);
        EXPECT_LE(p.requests("src", "Read", 0x200), 5u * 256u + 64u);
        p.expect_source_unwritten();
        p.expect_given_back();
        p.m.clean_up();
    }
}

// The guest never loads ata_piix: kavro finds the controller without a
// driver, drives master and slave of one channel, and leaves it so.
TEST(QemuDirect, WithoutTheKernelsIdeDriverMasterAndSlave) {
    PcCopy p(Backend::direct);
    p.pc.without = "ata_piix";
    p.dst_at = 1;
    ASSERT_TRUE(p.prepare("qemu-direct-nodriver", kScattered));
    EditorChoices c;
    const ProgramRun run = p.session(false, c);
    ASSERT_EQ(run.status, 1) << p.said(run);
    const Dump menu = read_dump(p.m.dir + "/menu.txt");
    EXPECT_TRUE(menu.contains("FAILING 250  src")) << p.m.dir;
    EXPECT_TRUE(menu.contains("TARGET 250 dst")) << p.m.dir;
    const CheckResult r = p.m.check(p.settings(c));
    EXPECT_TRUE(r.ok()) << r.summary() << p.m.screen_text();
    EXPECT_TRUE(r.all_readable_copied()) << r.summary();
    EXPECT_EQ(r.listed_defects, kScatteredBad) << r.summary();
    p.expect_source_unwritten();
    EXPECT_EQ(read_file(p.m.dir + "/driver-before.txt"), "");
    EXPECT_EQ(read_file(p.m.dir + "/driver-after.txt"), "");
    p.m.clean_up();
}

// In the guest: `holding PID` is true once kavro holds the controller (its
// record written, its driver gone) and its session runs (it catches SIGTERM).
std::string holding(const std::string& controller) {
    return "holding() { [ -e /tmp/kavro-direct.held ] && ! [ -e /sys/bus/pci/devices/" + controller +
           "/driver ] || return 1; "
           "m=$(sed -n 's/^SigCgt:[[:space:]]*//p' /proc/$1/status); [ -n \"$m\" ] && [ $((0x$m & 0x4000)) -ne 0 ]; }\n";
}

// kavro ended by a signal while it holds the controller gives it back on
// its way out; killed outright, its guard process does. Either way the
// record of what it held is gone and the driver has its disks again.
void given_back_after_a_signal_and_after_a_kill(Backend backend, const std::string& tag) {
    PcCopy p(backend);
    ASSERT_TRUE(p.prepare(tag, "1000 unc\n"));
    p.m.write_machine_toml();
    std::string keys;
    for (const std::string& k : p.m.session_keys(false, EditorChoices{})) keys += k + "\n";
    write_file(p.m.dir + "/keys.txt", keys);
    // Each step waits for its event, generously: a loaded PC is slow.
    const std::string driver = "/sys/bus/pci/devices/" + p.controller() + "/driver";
    std::string script = std::string("echo 4 > /proc/sys/vm/nr_hugepages\n") + holding(p.controller());
    for (const char* sig : {"TERM", "KILL"}) {
        script += std::string("kavro --direct > out-") + sig + ".txt 2>&1 &\npid=$!\n"
                  "for i in $(seq 2400); do holding $pid && break; sleep 0.05; done\n"
                  "readlink " + driver + " > held-" + sig + ".txt\n"
                  "kill -" + sig + " $pid\nwait $pid\necho $? > status-" + sig + ".txt\n"
                  "for i in $(seq 2400); do ! [ -e /tmp/kavro-direct.held ] && [ -e " + driver +
                  " ] && break; sleep 0.05; done\n"
                  "ls /tmp/kavro-direct.held > record-" + sig + ".txt 2>&1\n"
                  "readlink " + driver + " > driver-" + sig + ".txt\n";
    }
    p.pc.script = script;
    const ProgramRun run = p.pc.run(p.m.dir);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (const char* sig : {"TERM", "KILL"}) {
        SCOPED_TRACE(sig);
        EXPECT_EQ(read_file(p.m.dir + "/held-" + std::string(sig) + ".txt"), "") << "the driver kept the controller";
        EXPECT_EQ(read_file(p.m.dir + "/status-" + std::string(sig) + ".txt"),
                  std::string(sig) == "TERM" ? "143\n" : "137\n");
        EXPECT_NE(read_file(p.m.dir + "/record-" + std::string(sig) + ".txt").find("No such file"), std::string::npos);
        EXPECT_EQ(read_file(p.m.dir + "/driver-" + std::string(sig) + ".txt"),
                  "../../../bus/pci/drivers/" + p.driver() + "\n");
    }
    p.expect_source_unwritten();
    p.m.clean_up();
}

TEST(QemuDirect, GivenBackAfterASignalAndAfterAKill) {
    given_back_after_a_signal_and_after_a_kill(Backend::direct, "qemu-direct-kill");
}

TEST(QemuDirectAhci, GivenBackAfterASignalAndAfterAKill) {
    given_back_after_a_signal_and_after_a_kill(Backend::direct_ahci, "qemu-ahci-kill");
}

// Nothing written to a drive machine.toml does not name: with an empty
// writable list the destination is refused as soon as it is chosen (one
// line naming the key, no copy of its whole length that writes nothing),
// and its image stays as it was.
void a_drive_not_named_writable_is_never_written(Backend backend, const std::string& native, const std::string& tag) {
    PcCopy p(backend, native);
    p.dst_writable = false;
    ASSERT_TRUE(p.prepare(tag + (native.empty() ? "" : "-" + native), "1000 unc\n"));
    const std::string dst_hash = file_sha256(p.m.dst_image());
    std::vector<std::string> keys = {"wait \"Exit\""};
    for (int i = 0; i < p.m.src_entry(); ++i) keys.push_back("Down");
    keys.push_back("Enter");
    keys.push_back("wait \"Source disk\"");
    for (int i = 0; i < 8; ++i) keys.push_back("Up");
    for (int i = 0; i < p.m.dst_entry(); ++i) keys.push_back("Down");
    for (const char* k : {"Enter", "wait \"not marked writable\"", "dump refused.txt", "Esc"}) keys.push_back(k);
    const ProgramRun run = p.m.run(keys);
    ASSERT_EQ(run.status, 1) << p.said(run);
    const Dump refused = read_dump(p.m.dir + "/refused.txt");
    ASSERT_TRUE(refused.ok) << p.said(run);
    EXPECT_TRUE(refused.contains(" Destination not marked writable in machine.toml")) << p.said(run);
    EXPECT_FALSE(refused.contains("Destination disk")) << p.said(run);
    EXPECT_EQ(file_sha256(p.m.dst_image()), dst_hash) << "the destination was written";
    p.expect_source_unwritten();
    p.expect_given_back();
    p.m.clean_up();
}

TEST(QemuDirect, ADriveNotNamedWritableIsNeverWritten) {
    a_drive_not_named_writable_is_never_written(Backend::direct, "", "qemu-direct-guard");
}
TEST(QemuDirect, ADriveNotNamedWritableOnCmd646) {
    a_drive_not_named_writable_is_never_written(Backend::direct, "cmd646", "qemu-direct-guard");
}
TEST(QemuDirect, ADriveNotNamedWritableOnSii3112) {
    a_drive_not_named_writable_is_never_written(Backend::direct, "sii3112", "qemu-direct-guard");
}
TEST(QemuDirectAhci, ADriveNotNamedWritableIsNeverWritten) {
    a_drive_not_named_writable_is_never_written(Backend::direct_ahci, "", "qemu-ahci-guard");
}

// The kernel's driver takes the controller back in the middle of a copy:
// kavro stops within a second or so, says so in one line, and leaves the
// controller to the driver.
TEST(QemuDirect, ADriverTakingTheControllerBackStopsKavro) {
    PcCopy p(Backend::direct);
    ASSERT_TRUE(p.prepare("qemu-direct-taken", "1000 unc\n"));
    p.m.write_machine_toml();
    std::string keys;
    for (const std::string& k : p.m.session_keys(false, EditorChoices{})) keys += k + "\n";
    write_file(p.m.dir + "/keys.txt", keys);
    const std::string driver = "/sys/bus/pci/devices/" + std::string(kPiix) + "/driver";
    p.pc.script = std::string("echo 4 > /proc/sys/vm/nr_hugepages\n") + holding(kPiix) +
                  "kavro --direct > out.txt 2>&1 &\npid=$!\n"
                  "for i in $(seq 2400); do holding $pid && break; sleep 0.05; done\n"
                  "echo " + kPiix + " > /sys/bus/pci/drivers/ata_piix/bind\n"
                  "wait $pid\necho $? > status.txt\n"
                  "ls /tmp/kavro-direct.held > record.txt 2>&1\n"
                  "readlink " + driver + " > driver.txt\n";
    const ProgramRun run = p.pc.run(p.m.dir);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::string out = read_file(p.m.dir + "/out.txt");
    EXPECT_EQ(read_file(p.m.dir + "/status.txt"), "2\n") << out;
    EXPECT_NE(out.find("kavro: " + std::string(kPiix) +
                       " was taken from kavro during the session (driver ata_piix bound to it): kavro stopped\n"),
              std::string::npos)
        << out;
    EXPECT_NE(read_file(p.m.dir + "/record.txt").find("No such file"), std::string::npos);
    EXPECT_EQ(read_file(p.m.dir + "/driver.txt"), "../../../bus/pci/drivers/ata_piix\n");
    p.expect_source_unwritten();
    p.m.clean_up();
}

}  // namespace
}  // namespace kavro_test
