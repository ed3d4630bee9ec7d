// Copies inside the QEMU PC through ATA pass-through: QEMU's AHCI and PIIX
// IDE controllers and the kernel's libata stand behind kavro's drives, the
// fault plugin makes the listed sectors fail or hang, and the checker judges
// each destination image on the host. No scenario may alter the source.
// The cases --direct passes alike are in copy_test.cpp.
#include <gtest/gtest.h>

#include "qemu/pc_copy.h"

namespace kavro_test {
namespace {

TEST(QemuPassThrough, DamagedAhciSourceOntoAnIdeDestination) {
    PcCopy p(Backend::passthrough);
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
    p.expect_source_unwritten();
    p.m.clean_up();
}

// The destination is an image file in kavro's folder, reached as a BIOS disk;
// the source's entry even allows writes, yet as the source it is never written.
TEST(QemuPassThrough, SourceOntoAnImageFile) {
    PcCopy p(Backend::passthrough);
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
    p.expect_source_unwritten();
    p.m.clean_up();
}

// The same hang with the relay on COM2: kavro switches the source off and
// on, the stand-in's switch-off ends the hung read, and the disk answers
// again for the rest of the copy. When the relay is said to power the
// source, the disk is opened again after the cycle.
void hanging_sector_cured_by_the_relay(bool relay_names_src) {
    PcCopy p(Backend::passthrough);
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
    p.expect_source_unwritten();
    p.m.clean_up();
}

TEST(QemuPassThrough, HangingSectorCuredByTheRelay) { hanging_sector_cured_by_the_relay(false); }

TEST(QemuPassThrough, HangingSectorCuredByTheRelayThatPowersTheSource) { hanging_sector_cured_by_the_relay(true); }

// The README's first step on the PC's own disks: kavro --scan lists them
// (model, serial, size, the mounted one in use); its text, with the source
// and destination uncommented, is the machine.toml of a sound copy.
TEST(QemuPassThrough, ScanThenCopyWithWhatItWrote) {
    PcCopy p(Backend::passthrough);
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
    p.expect_source_unwritten();
    p.m.clean_up();
}

// A destination mounted in the guest is refused before anything starts
// (status 2, the mount named), and nothing reaches it beyond what the file
// system put there.
TEST(QemuPassThrough, MountedDestinationIsRefused) {
    PcCopy p(Backend::passthrough);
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
    p.expect_source_unwritten();
    p.m.clean_up();
}

}  // namespace
}  // namespace kavro_test
