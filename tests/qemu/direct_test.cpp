// kavro --direct inside the QEMU PC: kavro drives QEMU's PIIX IDE itself
// (its own register writes, PRD tables and bus master), after taking the
// controller from the guest kernel's ata_piix; the fault plugin makes the
// listed sectors fail or hang, and the checker judges the destination image
// on the host. The source is never written and the driver gets the
// controller back when kavro ends.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "qemu/qemu_pc.h"
#include "scenario/copy_scenario.h"

namespace kavro_test {
namespace {

constexpr uint8_t kQemuReadError = 0x04;  // what QEMU's disks answer for any failed read
constexpr const char* kPiix = "0000:00:01.1";

struct DirectCopy {
    CopyMachine m;
    QemuPc pc;
    std::string run_as = "kavro --direct";
    std::string writable = "\"dst\"";  // machine.toml's writable list
    std::string src_hash;

    // In the guest: a huge page for the bus master, kavro, then what the
    // controller's driver and the kernel's disks are afterwards.
    std::string guest_script() const {
        return std::string("echo 4 > /proc/sys/vm/nr_hugepages\n") +
               "readlink /sys/bus/pci/devices/" + kPiix + "/driver > driver-before.txt\n" + run_as +
               "\nst=$?\n"
               "readlink /sys/bus/pci/devices/" + kPiix + "/driver > driver-after.txt\n"
               "[ -s driver-after.txt ] && for i in $(seq 50); do [ -e /sys/block/sda ] && [ -e /sys/block/sdb ] && break; sleep 0.1; done\n"
               "for b in /sys/block/sd*; do tail -c +5 $b/device/vpd_pg80 | tr -d '\\000 '; echo; done | sort > disks-after.txt\n"
               "exit $st\n";
    }

    bool prepare(const std::string& tag, const std::string& defects, int dst_at = 2) {
        m.tag = tag;
        m.sectors = 20000;
        m.defects = defects;
        m.relay = false;
        m.clock = "host";
        m.machine_toml =
            "base = \"host\"\nwritable = [" + writable + "]\n\n"
            "[console]\nfront = \"headless\"\nscript = \"keys.txt\"\ndump = \"screen.txt\"\n";
        if (!m.prepare()) return false;
        if (!make_filled_image(m.dst_image(), m.sectors, 0)) return false;
        pc.disks.push_back({"src", "ide", 0, "src.img", "src.defects", "FAILING 250", false});
        pc.disks.push_back({"dst", "ide", dst_at, "dst.img", "", "TARGET 250", false});
        pc.script = guest_script();
        m.runner = [this](const std::string& dir) { return pc.run(dir); };
        src_hash = file_sha256(m.src_image());
        return !src_hash.empty();
    }

    CopySettings settings(const EditorChoices& c) const {
        CopySettings s = m.settings(c);
        s.failed_read_error = kQemuReadError;
        s.relay = false;
        return s;
    }
    // A session, with the screens after the source's and the destination's
    // selection dumped on the way.
    ProgramRun session(bool continued, const EditorChoices& c) const {
        std::vector<std::string> keys = m.session_keys(continued, c);
        int enters = 0;
        for (size_t i = 0; i < keys.size() && enters < 2; ++i)
            if (keys[i] == "Enter") {
                keys.insert(keys.begin() + static_cast<long>(i) + 1, enters == 0 ? "dump chosen-src.txt" : "dump chosen-dst.txt");
                ++enters;
            }
        keys.insert(keys.begin() + 1, "dump menu.txt");
        return m.run(keys);
    }
    std::string said(const ProgramRun& r) const { return r.out + r.err + m.screen_text(); }
    uint64_t failed_reads(const std::string& disk) const {
        const auto f = read_faults(m.dir);
        return f.count(disk) ? f.at(disk) : ~uint64_t(0);
    }
    // Requests of `bytes` a disk served (its nbd log): 128 KB ones are whole
    // DMA blocks.
    size_t requests(const std::string& disk, const std::string& kind, uint32_t bytes) const {
        std::istringstream in(read_file(m.dir + "/" + disk + ".nbd.log"));
        char count[32];
        std::snprintf(count, sizeof count, "count=0x%x ", bytes);
        size_t n = 0;
        for (std::string line; std::getline(in, line);)
            n += line.find(" " + kind + " id=") != std::string::npos && line.find(count) != std::string::npos;
        return n;
    }
    // The guest's ata_piix had the controller before kavro and has it again.
    void expect_given_back() const {
        EXPECT_EQ(read_file(m.dir + "/driver-before.txt"), "../../../bus/pci/drivers/ata_piix\n");
        EXPECT_EQ(read_file(m.dir + "/driver-after.txt"), "../../../bus/pci/drivers/ata_piix\n");
        const std::string disks = read_file(m.dir + "/disks-after.txt");
        EXPECT_NE(disks.find("dst\n"), std::string::npos) << disks;
        EXPECT_NE(disks.find("src\n"), std::string::npos) << disks;
    }
};

constexpr const char* kScattered =
    "# scattered damage and one short band\n"
    "1000 unc\n"
    "4321 idnf\n"
    "9000-9015 unc\n"
    "15000 abrt\n"
    "19990 unc\n";
constexpr uint64_t kScatteredBad = 20;

TEST(QemuDirect, DamagedSourceCopiedByDmaBlocksAndSectorRecovery) {
    DirectCopy p;
    p.pc.nbd_log = true;
    p.writable = "\"src\", \"dst\"";  // chosen as source, it is guarded all the same
    ASSERT_TRUE(p.prepare("qemu-direct", kScattered));
    EditorChoices c;
    c.log_file = "copy.log";
    const ProgramRun run = p.session(false, c);
    ASSERT_EQ(run.status, 1) << p.said(run);

    // Discovery found QEMU's disks at their legacy positions, by their own
    // model and serial; choosing them drew their panels and SMART tables.
    const Dump menu = read_dump(p.m.dir + "/menu.txt");
    ASSERT_TRUE(menu.ok);
    EXPECT_TRUE(menu.contains("FAILING 250  src")) << p.m.dir;
    EXPECT_TRUE(menu.contains("TARGET 250 dst")) << p.m.dir;
    EXPECT_TRUE(menu.contains("Primary Master (port 1f0h, device e0h)"));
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
    EXPECT_EQ(file_sha256(p.m.src_image()), p.src_hash) << "the source was written";
    p.expect_given_back();
    p.m.clean_up();
}

// A sector that answers only after 6 s: kavro's own block time-out and
// sector time-out (2 s here) end each read of it with a soft reset of the
// channel, and the copy goes on to the end.
TEST(QemuDirect, HangingSectorCutByTheTimeOutAndSoftReset) {
    DirectCopy p;
    ASSERT_TRUE(p.prepare("qemu-direct-hang", "1000 unc\n6000 hang ms=6000\n"));
    EditorChoices c;
    c.sector_timeout_s = 2;
    c.log_file = "copy.log";
    const ProgramRun run = p.session(false, c);
    ASSERT_EQ(run.status, 1) << p.said(run);
    const CheckResult r = p.m.check(p.settings(c));
    EXPECT_TRUE(r.ok()) << r.summary() << p.m.screen_text();
    bool hang_listed = false;
    for (const SeriesRecord& rec : read_series(p.m.current_series()).records) {
        hang_listed |= rec.lo <= 6000 && rec.hi >= 6000;
        EXPECT_LT(rec.lo, 6000u + 512u) << "left out: " << rec.lo << "-" << rec.hi;
    }
    EXPECT_TRUE(hang_listed) << r.summary();
    EXPECT_EQ(file_sha256(p.m.src_image()), p.src_hash) << "the source was written";
    p.expect_given_back();
    p.m.clean_up();
}

// Esc while a slow block is read, then a continuation that copies the rest;
// the second run takes the real PC from machine.toml's base = "host" alone.
TEST(QemuDirect, EscThenContinueTheSeries) {
    DirectCopy p;
    ASSERT_TRUE(p.prepare("qemu-direct-esc", std::string(kScattered) + "5000 slow ms=1500\n"));
    EditorChoices first;
    first.during_copy = {"sleep 50", "Esc"};
    const ProgramRun run1 = p.session(false, first);
    ASSERT_EQ(run1.status, 1) << p.said(run1);
    const CheckResult r1 = p.m.check(p.settings(first));
    EXPECT_TRUE(r1.ok()) << r1.summary();
    EXPECT_FALSE(r1.all_readable_copied()) << "the copy ended before Esc: " << r1.summary();
    EXPECT_GT(r1.listed_jumped, 0u) << r1.summary();
    p.expect_given_back();

    p.run_as = "kavro";
    p.pc.script = p.guest_script();
    EditorChoices next;
    next.series_file = false;
    const ProgramRun run2 = p.session(true, next);
    ASSERT_EQ(run2.status, 1) << p.said(run2);
    const CheckResult r2 = p.m.check(p.settings(next));
    EXPECT_TRUE(r2.ok()) << r2.summary() << p.m.screen_text();
    EXPECT_TRUE(r2.all_readable_copied()) << r2.summary();
    EXPECT_EQ(file_sha256(p.m.src_image()), p.src_hash) << "the source was written";
    p.expect_given_back();
    p.m.clean_up();
}

// The guest never loads ata_piix: kavro finds the controller without a
// driver, drives master and slave of one channel, and leaves it so.
TEST(QemuDirect, WithoutTheKernelsIdeDriverMasterAndSlave) {
    DirectCopy p;
    p.pc.without = "ata_piix";
    ASSERT_TRUE(p.prepare("qemu-direct-nodriver", kScattered, 1));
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
    EXPECT_EQ(file_sha256(p.m.src_image()), p.src_hash) << "the source was written";
    EXPECT_EQ(read_file(p.m.dir + "/driver-before.txt"), "");
    EXPECT_EQ(read_file(p.m.dir + "/driver-after.txt"), "");
    p.m.clean_up();
}

// In the guest: `holding PID` is true once kavro holds the controller (its
// record written, ata_piix gone) and its session runs (it catches SIGTERM).
constexpr const char* kHolding =
    "holding() { [ -e /tmp/kavro-direct.held ] && ! [ -e /sys/bus/pci/devices/0000:00:01.1/driver ] || return 1; "
    "m=$(sed -n 's/^SigCgt:[[:space:]]*//p' /proc/$1/status); [ -n \"$m\" ] && [ $((0x$m & 0x4000)) -ne 0 ]; }\n";

// kavro ended by a signal while it holds the controller gives it back on
// its way out; killed outright, its guard process does. Either way the
// record of what it held is gone and ata_piix has its disks again.
TEST(QemuDirect, GivenBackAfterASignalAndAfterAKill) {
    DirectCopy p;
    ASSERT_TRUE(p.prepare("qemu-direct-kill", "1000 unc\n"));
    p.m.write_machine_toml();
    std::string keys;
    for (const std::string& k : p.m.session_keys(false, EditorChoices{})) keys += k + "\n";
    write_file(p.m.dir + "/keys.txt", keys);
    // Each step waits for its event, generously: a loaded PC is slow.
    const std::string driver = "/sys/bus/pci/devices/" + std::string(kPiix) + "/driver";
    std::string script = std::string("echo 4 > /proc/sys/vm/nr_hugepages\n") + kHolding;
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
        EXPECT_EQ(read_file(p.m.dir + "/held-" + std::string(sig) + ".txt"), "") << "ata_piix kept the controller";
        EXPECT_EQ(read_file(p.m.dir + "/status-" + std::string(sig) + ".txt"),
                  std::string(sig) == "TERM" ? "143\n" : "137\n");
        EXPECT_NE(read_file(p.m.dir + "/record-" + std::string(sig) + ".txt").find("No such file"), std::string::npos);
        EXPECT_EQ(read_file(p.m.dir + "/driver-" + std::string(sig) + ".txt"), "../../../bus/pci/drivers/ata_piix\n");
    }
    EXPECT_EQ(file_sha256(p.m.src_image()), p.src_hash) << "the source was written";
    p.m.clean_up();
}

// Nothing written to a drive machine.toml does not name: with an empty
// writable list the destination is refused as soon as it is chosen (one
// line naming the key, no copy of its whole length that writes nothing),
// and its image stays as it was.
TEST(QemuDirect, ADriveNotNamedWritableIsNeverWritten) {
    DirectCopy p;
    ASSERT_TRUE(p.prepare("qemu-direct-guard", "1000 unc\n"));
    p.m.machine_toml = "base = \"host\"\n\n[console]\nfront = \"headless\"\nscript = \"keys.txt\"\ndump = \"screen.txt\"\n";
    p.m.write_machine_toml();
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
    EXPECT_EQ(file_sha256(p.m.src_image()), p.src_hash) << "the source was written";
    p.expect_given_back();
    p.m.clean_up();
}

// The kernel's driver takes the controller back in the middle of a copy:
// kavro stops within a second or so, says so in one line, and leaves the
// controller to the driver.
TEST(QemuDirect, ADriverTakingTheControllerBackStopsKavro) {
    DirectCopy p;
    ASSERT_TRUE(p.prepare("qemu-direct-taken", "1000 unc\n"));
    p.m.write_machine_toml();
    std::string keys;
    for (const std::string& k : p.m.session_keys(false, EditorChoices{})) keys += k + "\n";
    write_file(p.m.dir + "/keys.txt", keys);
    const std::string driver = "/sys/bus/pci/devices/" + std::string(kPiix) + "/driver";
    p.pc.script = std::string("echo 4 > /proc/sys/vm/nr_hugepages\n") + kHolding +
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
    EXPECT_EQ(file_sha256(p.m.src_image()), p.src_hash) << "the source was written";
    p.m.clean_up();
}

}  // namespace
}  // namespace kavro_test
