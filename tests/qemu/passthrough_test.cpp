// Copies inside the QEMU PC through ATA pass-through: QEMU's AHCI and PIIX
// IDE controllers and the kernel's libata stand behind kavro's drives, the
// fault plugin makes the listed sectors fail or hang, and the checker judges
// each destination image on the host. No scenario may alter the source.
#include <gtest/gtest.h>

#include <sstream>

#include "qemu/qemu_pc.h"
#include "scenario/copy_scenario.h"

namespace kavro_test {
namespace {

constexpr uint8_t kQemuReadError = 0x04;  // what QEMU's disks answer for any failed read

struct PcCopy {
    CopyMachine m;
    QemuPc pc;
    std::string src_bus = "ahci";
    int src_at = 0;
    bool dst_disk = true;     // false: an image file in kavro's folder, as a BIOS disk
    bool relay = false;
    bool relay_names_src = false;  // the [[serial]] says relay = "src", as README's example
    bool src_writable = false;
    bool dst_mounted = false;
    unsigned char dst_fill = 0;
    std::string src_hash;

    std::string machine_toml() const {
        std::ostringstream t;
        t << "clock = \"host\"\n\n[[controller]]\nname = \"ide0\"\nclass = 0x01018A\nbars = [0x1F1, 0, 0, 0, 0xC001]\n\n"
          << "[[drive]]\nname = \"src\"\nat = \"ide0 primary master\"\ncontent = \"device:/dev/disk/by-name/src\"\n"
          << (src_writable ? "writable = true\n" : "") << "\n";
        if (dst_disk)
            t << "[[drive]]\nname = \"dst\"\nat = \"ide0 secondary master\"\n"
              << "content = \"device:/dev/disk/by-name/dst\"\nwritable = true\n\n";
        else
            t << "[[biosdisk]]\nnumber = 0x80\ncontent = \"blank:dst.img\"\nsectors = " << m.sectors << "\n\n";
        if (relay)
            t << "[[serial]]\nport = 0x3F8\ndevice = \"/dev/ttyS1\"\n" << (relay_names_src ? "relay = \"src\"\n" : "")
              << "\n";
        t << "[console]\nfront = \"headless\"\nscript = \"keys.txt\"\ndump = \"screen.txt\"\n";
        return t.str();
    }

    bool prepare(const std::string& tag, const std::string& defects) {
        m.tag = tag;
        m.sectors = 20000;
        m.defects = defects;
        m.relay = relay;
        m.clock = "host";
        m.dst_kind = dst_disk ? DiskKind::ata : DiskKind::bios;
        m.machine_toml = machine_toml();
        if (!m.prepare()) return false;
        pc.disks.push_back({"src", src_bus, src_at, "src.img", "src.defects", "FAILING 250", false});
        if (dst_disk) {
            if (!make_filled_image(m.dst_image(), m.sectors, dst_fill)) return false;
            pc.disks.push_back({"dst", "ide", 2, "dst.img", "", "TARGET 250", dst_mounted});
        }
        if (relay) pc.relay = "src";
        m.runner = [this](const std::string& dir) { return pc.run(dir); };
        src_hash = file_sha256(m.src_image());
        return !src_hash.empty();
    }

    CopySettings settings(const EditorChoices& c) const {
        CopySettings s = m.settings(c);
        s.failed_read_error = kQemuReadError;
        s.relay = relay;
        return s;
    }

    // One session; its output with the folder's name for a failure message.
    ProgramRun session(bool continued, const EditorChoices& c) const {
        return m.run(m.session_keys(continued, c));
    }
    std::string said(const ProgramRun& r) const { return r.out + r.err + m.screen_text(); }
    uint64_t failed_reads(const std::string& disk) const {
        const auto f = read_faults(m.dir);
        return f.count(disk) ? f.at(disk) : ~uint64_t(0);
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

TEST(QemuPassThrough, DamagedAhciSourceOntoAnIdeDestination) {
    PcCopy p;
    ASSERT_TRUE(p.prepare("qemu-ahci-ide", kScattered));
    EditorChoices c;
    c.log_file = "copy.log";
    const ProgramRun run = p.session(false, c);
    ASSERT_EQ(run.status, 1) << p.said(run);
    const CheckResult r = p.m.check(p.settings(c));
    EXPECT_TRUE(r.ok()) << r.summary() << p.m.screen_text();
    EXPECT_TRUE(r.all_readable_copied()) << r.summary();
    EXPECT_EQ(r.listed_defects, kScatteredBad) << r.summary();
    EXPECT_GE(p.failed_reads("src"), kScatteredBad);
    EXPECT_EQ(p.failed_reads("dst"), 0u);
    EXPECT_EQ(file_sha256(p.m.src_image()), p.src_hash) << "the source was written";
    p.m.clean_up();
}

// The destination is an image file in kavro's folder, reached as a BIOS disk;
// the source's entry even allows writes, yet as the source it is never written.
TEST(QemuPassThrough, SourceOntoAnImageFile) {
    PcCopy p;
    p.dst_disk = false;
    p.src_writable = true;
    p.src_bus = "ide";
    p.src_at = 0;
    ASSERT_TRUE(p.prepare("qemu-image", kScattered));
    EditorChoices c;
    const ProgramRun run = p.session(false, c);
    ASSERT_EQ(run.status, 1) << p.said(run);
    const CheckResult r = p.m.check(p.settings(c));
    EXPECT_TRUE(r.ok()) << r.summary() << p.m.screen_text();
    EXPECT_TRUE(r.all_readable_copied()) << r.summary();
    EXPECT_EQ(r.listed_defects, kScatteredBad) << r.summary();
    EXPECT_EQ(file_sha256(p.m.src_image()), p.src_hash) << "the source was written";
    p.m.clean_up();
}

// Esc while a slow block is read (1.5 s, inside the block time-out), then a
// continuation that copies the rest.
TEST(QemuPassThrough, EscThenContinueTheSeries) {
    PcCopy p;
    ASSERT_TRUE(p.prepare("qemu-esc", std::string(kScattered) + "5000 slow ms=1500\n"));
    EditorChoices first;
    first.during_copy = {"sleep 50", "Esc"};
    const ProgramRun run1 = p.session(false, first);
    ASSERT_EQ(run1.status, 1) << p.said(run1);
    const CheckResult r1 = p.m.check(p.settings(first));
    EXPECT_TRUE(r1.ok()) << r1.summary();
    EXPECT_FALSE(r1.all_readable_copied()) << "the copy ended before Esc: " << r1.summary();
    EXPECT_GT(r1.listed_jumped, 0u) << r1.summary();

    EditorChoices next;
    next.series_file = false;
    const ProgramRun run2 = p.session(true, next);
    ASSERT_EQ(run2.status, 1) << p.said(run2);
    const CheckResult r2 = p.m.check(p.settings(next));
    EXPECT_TRUE(r2.ok()) << r2.summary() << p.m.screen_text();
    EXPECT_TRUE(r2.all_readable_copied()) << r2.summary();
    EXPECT_EQ(file_sha256(p.m.src_image()), p.src_hash) << "the source was written";
    p.m.clean_up();
}

// A sector that answers only after 15 s and no relay: the sector time-out
// (10 s) ends each read of it, and the copy goes on to the end.
TEST(QemuPassThrough, HangingSectorWithoutRelay) {
    PcCopy p;
    ASSERT_TRUE(p.prepare("qemu-hang", "1000 unc\n6000 hang ms=15000\n"));
    EditorChoices c;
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
    EXPECT_EQ(file_sha256(p.m.src_image()), p.src_hash) << "the source was written";
    p.m.clean_up();
}

// The same hang with the relay on COM2: kavro switches the source off and
// on, the stand-in's switch-off ends the hung read, and the disk answers
// again for the rest of the copy. When the relay is said to power the
// source, the disk is opened again after the cycle.
void hanging_sector_cured_by_the_relay(bool relay_names_src) {
    PcCopy p;
    p.relay = true;
    p.relay_names_src = relay_names_src;
    ASSERT_TRUE(p.prepare(relay_names_src ? "qemu-relay-src" : "qemu-relay", "1000 unc\n6000 hang\n"));
    EditorChoices c;
    const ProgramRun run = p.session(false, c);
    ASSERT_EQ(run.status, 1) << p.said(run);
    const std::vector<std::string> relay = read_relay_log(p.m.dir);
    ASSERT_FALSE(relay.empty()) << "nothing reached the relay";
    EXPECT_EQ(relay.front(), "probe");
    int offs = 0, ons = 0;
    for (const std::string& l : relay) offs += l == "off", ons += l == "on";
    EXPECT_GE(offs, 1) << "no power cycle";
    EXPECT_GE(ons, offs);
    EXPECT_EQ(relay.back().rfind("hung_reads_ended ", 0), 0u);
    EXPECT_NE(relay.back(), "hung_reads_ended 0") << "no switch-off ended a hung read";
    const CheckResult r = p.m.check(p.settings(c));
    EXPECT_TRUE(r.ok()) << r.summary() << p.m.screen_text();
    // Only the first read after the hung block may meet the drive still busy.
    EXPECT_LE(r.readable - r.readable_copied, 1u) << r.summary();
    for (uint32_t lost : r.first_readable_lost) {
        EXPECT_GE(lost, 6000u - 256u) << r.summary();
        EXPECT_LE(lost, 6000u + 256u) << r.summary();
    }
    EXPECT_EQ(file_sha256(p.m.src_image()), p.src_hash) << "the source was written";
    p.m.clean_up();
}

TEST(QemuPassThrough, HangingSectorCuredByTheRelay) { hanging_sector_cured_by_the_relay(false); }

TEST(QemuPassThrough, HangingSectorCuredByTheRelayThatPowersTheSource) { hanging_sector_cured_by_the_relay(true); }

// The README's first step on the PC's own disks: kavro --scan lists them
// (model, serial, size, the mounted one in use); its text, with the source
// and destination uncommented, is the machine.toml of a sound copy.
TEST(QemuPassThrough, ScanThenCopyWithWhatItWrote) {
    PcCopy p;
    ASSERT_TRUE(p.prepare("qemu-scan", kScattered));
    ASSERT_TRUE(make_filled_image(p.m.dir + "/busy.img", 8192, 0));
    p.pc.disks.push_back({"busy", "ahci", 2, "busy.img", "", "BUSY DISK", true});
    // Uncomment the [[drive]] of the disk whose serial is src or dst, put each
    // where the menu expects it, and let only the destination be written.
    p.pc.script =
        "kavro --scan > scan.txt || exit 9\n"
        "awk '/^# / { who = \"\"; if ($0 ~ /, serial src,/) who = \"src\"; if ($0 ~ /, serial dst,/) who = \"dst\" }\n"
        "     /^#\\[\\[drive\\]\\]/ && who != \"\" { on = 1 }\n"
        "     on && /^#$/ { on = 0; next }\n"
        "     on && /^#at = / { print \"at = \\\"ide0 \" (who == \"src\" ? \"primary\" : \"secondary\") \" master\\\"\"; next }\n"
        "     on && /^#+writable/ { if (who == \"dst\") print \"writable = true\"; next }\n"
        "     on { print substr($0, 2); next }\n"
        "     { print }' scan.txt > machine.toml\n"
        "printf '\\n[console]\\nfront = \"headless\"\\nscript = \"keys.txt\"\\ndump = \"screen.txt\"\\n' >> machine.toml\n"
        "kavro < /dev/null\n";
    EditorChoices c;
    const ProgramRun run = p.session(false, c);
    const std::string scan = read_file(p.m.dir + "/scan.txt");
    ASSERT_EQ(run.status, 1) << p.said(run) << scan << read_file(p.m.dir + "/machine.toml");
    for (const char* line : {": FAILING 250, serial src, ", "(20000 sectors), ata", ": TARGET 250, serial dst, ",
                             ": BUSY DISK, serial busy, ", "IN USE: "})
        EXPECT_NE(scan.find(line), std::string::npos) << line << "\n" << scan;
    EXPECT_NE(scan.find("/mnt/busy"), std::string::npos) << scan;
    const CheckResult r = p.m.check(p.settings(c));
    EXPECT_TRUE(r.ok()) << r.summary() << p.m.screen_text();
    EXPECT_TRUE(r.all_readable_copied()) << r.summary();
    EXPECT_EQ(file_sha256(p.m.src_image()), p.src_hash) << "the source was written";
    p.m.clean_up();
}

// A destination mounted in the guest is refused before anything starts
// (status 2, the mount named), and nothing reaches it beyond what the file
// system put there.
TEST(QemuPassThrough, MountedDestinationIsRefused) {
    PcCopy p;
    p.dst_mounted = true;
    p.dst_fill = 0xA5;
    ASSERT_TRUE(p.prepare("qemu-mounted", kScattered));
    EditorChoices c;
    const ProgramRun run = p.session(false, c);
    EXPECT_EQ(run.status, 2) << p.said(run);
    EXPECT_NE(p.said(run).find("/mnt/dst"), std::string::npos) << "the refusal does not name the mount\n" << p.said(run);
    // The FAT the guest made sits at the front; the copy would have reached the rest.
    const std::string dst = read_file(p.m.dst_image());
    ASSERT_EQ(dst.size(), size_t(p.m.sectors) * 512);
    EXPECT_EQ(dst.find_first_not_of('\xA5', 4 << 20), std::string::npos) << "the mounted destination was written";
    EXPECT_EQ(file_sha256(p.m.src_image()), p.src_hash) << "the source was written";
    p.m.clean_up();
}

}  // namespace
}  // namespace kavro_test
