// NVMe disks in the QEMU PC: QEMU's nvme controllers, the guest kernel's
// nvme driver, and kavro's own Identify, health log, reads and writes
// through the kernel's NVMe pass-through.
#include <gtest/gtest.h>

#include <ostream>

#include "qemu/pc_copy.h"

namespace kavro_test {
namespace {

// Where the copy goes: another NVMe disk, an ATA disk passed through on
// IDE, an image file in kavro's folder.
struct Destination {
    const char* name;
    const char* bus;  // "" : the image file
};
void PrintTo(const Destination& d, std::ostream* os) { *os << d.name; }

class QemuNvme : public ::testing::TestWithParam<Destination> {};

// A damaged NVMe source: the panel names the disk from Identify and shows
// its health log; failed reads are listed as the disk failed them, a read
// the disk does not answer within kavro's 10 s time-out as not answered
// (through the block layer it would only have been slow), and the copy
// goes on to the end.
TEST_P(QemuNvme, DamagedSourceOntoEachDestination) {
    PcCopy p(Backend::passthrough);
    p.src_bus = "nvme";
    p.dst_disk = GetParam().bus[0] != 0;
    if (p.dst_disk) p.dst_bus = GetParam().bus;
    if (p.dst_bus == "nvme") p.dst_at = 1;
    ASSERT_TRUE(p.prepare(std::string("qemu-nvme-") + GetParam().name,
                          "1000 unc\n4321 unc\n9000-9015 unc\n6000 hang ms=15000\n19990 unc\n"));
    EditorChoices c;
    c.log_file = "copy.log";
    const ProgramRun run = p.session(false, c);
    ASSERT_EQ(run.status, 1) << p.said(run);

    const Dump chosen = read_dump(p.m.dir + "/chosen-src.txt");
    std::string screen;
    for (const std::string& row : chosen.rows) screen += row + "\n";
    // Identify Controller's model and serial number, not "HDD SCSI n".
    EXPECT_NE(screen.find("Model:     QEMU NVMe Ctrl "), std::string::npos) << screen;
    EXPECT_NE(screen.find("S/N:       src "), std::string::npos) << screen;
    EXPECT_NE(screen.find(" SMART return status: GOOD"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Power-On Hours"), std::string::npos) << screen;

    const CheckResult r = p.m.check(p.settings(c));
    EXPECT_TRUE(r.ok()) << r.summary() << p.m.screen_text();
    EXPECT_TRUE(r.all_readable_copied()) << r.summary();
    bool hang_listed = false, unc_listed = false;
    for (const SeriesRecord& rec : read_series(p.m.current_series()).records) {
        hang_listed |= rec.lo <= 6000 && rec.hi >= 6000;
        unc_listed |= rec.lo <= 4321 && rec.hi >= 4321;
    }
    EXPECT_TRUE(hang_listed) << r.summary();
    EXPECT_TRUE(unc_listed) << r.summary();
    p.expect_source_unwritten();
    p.m.clean_up();
}

INSTANTIATE_TEST_SUITE_P(, QemuNvme,
                         ::testing::Values(Destination{"Nvme", "nvme"}, Destination{"AtaOnIde", "ide"},
                                           Destination{"ImageFile", ""}),
                         [](const ::testing::TestParamInfo<Destination>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kavro_test
