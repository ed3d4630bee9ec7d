// Disks of 4 KiB logical sectors in the QEMU PC (on NVMe, the bus QEMU
// gives such disks on), reached as BIOS disks through the guest kernel's
// block layer: a damaged one copied onto a 512-byte-sector drive, and a
// 512-byte-sector source copied onto one.
#include <gtest/gtest.h>

#include "qemu/pc_copy.h"

namespace kavro_test {
namespace {

// The fault plugin fails each listed 512-byte sector; the guest reads the
// disk in 4 KiB sectors, so each fails the whole 4 KiB sector around it.
constexpr const char* kPluginDefects =
    "1003 unc\n"
    "4321 unc\n"
    "9000-9009 unc\n"  // across two 4 KiB sectors
    "19999 unc\n";     // the last sector
constexpr const char* k4kDefects =
    "1000-1007 unc\n"
    "4320-4327 unc\n"
    "9000-9015 unc\n"
    "19992-19999 unc\n";
constexpr uint64_t k4kBad = 40;

TEST(Qemu4kSectors, ADamaged4kSourceOntoA512Drive) {
    PcCopy p{Backend::passthrough};
    p.src_bus = "nvme";
    p.src_sector = 4096;
    ASSERT_TRUE(p.prepare("qemu-4k-src", kPluginDefects));
    write_file(p.m.dir + "/src.4k.defects", k4kDefects);
    EditorChoices c;
    const ProgramRun run = p.session(false, c);
    ASSERT_EQ(run.status, 1) << p.said(run);
    CheckInput in;
    in.source_image = p.m.src_image();
    in.defect_list = p.m.dir + "/src.4k.defects";
    in.destination_image = p.m.dst_image();
    in.series_file = p.m.current_series();
    in.settings = p.settings(c);
    const CheckResult r = check_copy(in);
    EXPECT_TRUE(r.ok()) << r.summary() << p.m.screen_text();
    EXPECT_TRUE(r.all_readable_copied()) << r.summary();
    // Each 512-byte sector of a failing 4 KiB one is listed, and no other.
    EXPECT_EQ(r.listed_defects, k4kBad) << r.summary();
    p.expect_source_unwritten();
    p.m.clean_up();
}

// The copy writes single sectors around the source's defects: each is a
// merge of a 4 KiB sector of the destination.
TEST(Qemu4kSectors, A512SourceOntoA4kDestination) {
    PcCopy p{Backend::passthrough};
    p.dst_bus = "nvme";
    p.dst_sector = 4096;
    ASSERT_TRUE(p.prepare("qemu-4k-dst", kScattered));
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

}  // namespace
}  // namespace kavro_test
