// Disks behind USB bridges in the QEMU PC: usb-storage (bulk-only) and
// usb-uas behind an xHCI controller. QEMU's SCSI disk behind either refuses
// ATA PASS-THROUGH, 16 and 12 alike, as an unknown command: the bridge that
// passes no ATA commands, so kavro takes its disk as a BIOS disk on the
// block layer. (A bridge that takes only the 12-byte form is proven on the
// fake transport: QEMU has none.)
#include <gtest/gtest.h>

#include <ostream>

#include "qemu/pc_copy.h"

namespace kavro_test {
namespace {

struct UsbRow {
    const char* name;
    const char* src_usb;
    const char* dst;  // "ide": a [[drive]] passed through; "image": a file; "bot": a USB disk
};
void PrintTo(const UsbRow& r, std::ostream* os) { *os << r.name; }

class QemuUsb : public ::testing::TestWithParam<UsbRow> {};

TEST_P(QemuUsb, DamagedSourceCopied) {
    const UsbRow& row = GetParam();
    PcCopy p(Backend::passthrough);
    p.src_bus = "usb";
    p.src_usb = row.src_usb;
    const std::string dst = row.dst;
    p.dst_disk = dst != "image";
    if (dst == "bot") {
        p.dst_usb = "bot";
        p.dst_at = 1;
    }
    ASSERT_TRUE(p.prepare(std::string("qemu-usb-") + row.name, kScattered));
    EditorChoices c;
    const ProgramRun run = p.session(false, c);
    ASSERT_EQ(run.status, 1) << p.said(run);
    const CheckResult r = p.m.check(p.settings(c));
    EXPECT_TRUE(r.ok()) << r.summary() << p.m.screen_text();
    EXPECT_TRUE(r.all_readable_copied()) << r.summary();
    EXPECT_EQ(r.listed_defects, kScatteredBad) << r.summary();
    EXPECT_GE(p.failed_reads("src"), kScatteredBad);
    if (p.dst_disk) {
        EXPECT_EQ(p.failed_reads("dst"), 0u);
    }
    p.expect_source_unwritten();
    p.m.clean_up();
}

INSTANTIATE_TEST_SUITE_P(, QemuUsb,
                         ::testing::Values(UsbRow{"BotOntoIdeDrive", "bot", "ide"},
                                           UsbRow{"UasOntoImageFile", "uas", "image"},
                                           UsbRow{"UasOntoBotDisk", "uas", "bot"}),
                         [](const ::testing::TestParamInfo<UsbRow>& i) { return std::string(i.param.name); });

// The block of `--scan`'s output for the disk with this serial.
std::string scanned(const std::string& scan, const std::string& serial) {
    const size_t at = scan.find(", serial " + serial + ",");
    if (at == std::string::npos) return "";
    const size_t from = scan.rfind("\n# /dev/", at), to = scan.find("\n\n", at);
    return scan.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// --scan asks each USB disk and says in one line why it is a BIOS disk only;
// a [[drive]] on one is refused at load, naming what to do instead.
TEST(QemuUsbBridge, ScanAndLoadSayItPassesNoAtaCommands) {
    const std::string dir = make_temp_dir("qemu-usb-scan");
    ASSERT_TRUE(make_filled_image(dir + "/bot.img", 4096, 0));
    ASSERT_TRUE(make_filled_image(dir + "/uas.img", 4096, 0));
    write_file(dir + "/machine.toml",
               "clock = \"host\"\n\n[[controller]]\nname = \"ide0\"\nclass = 0x01018A\nbars = [0x1F1, 0, 0, 0, 0xC001]\n\n"
               "[[drive]]\nname = \"src\"\nat = \"ide0 primary master\"\ncontent = \"device:/dev/disk/by-name/ubot\"\n\n"
               "[console]\nfront = \"headless\"\nscript = \"keys.txt\"\n");
    write_file(dir + "/keys.txt", "Esc\n");
    QemuPc pc;
    pc.disks = {{"ubot", "usb", 0, "bot.img", "", "", false}, {"uuas", "usb", 1, "uas.img", "", "UAS DISK", false}};
    pc.disks[0].usb = "bot";
    pc.disks[1].usb = "uas";
    pc.script = "kavro --scan > scan.txt\nkavro 2> load.txt\n";
    const ProgramRun run = pc.run(dir);
    ASSERT_EQ(run.status, 2) << run.out << run.err << read_file(dir + "/load.txt");
    const std::string scan = read_file(dir + "/scan.txt");
    const std::string refused =
        "# USB bridge: passes no ATA commands (ATA PASS-THROUGH (16) refused as an unknown command, (12) refused "
        "as an unknown command): a [[biosdisk]] only\n";
    for (const char* serial : {"ubot", "uuas"}) {
        const std::string block = scanned(scan, serial);
        EXPECT_NE(block.find(", usb (xhci_hcd), not mounted\n" + refused + "#[[biosdisk]]\n"), std::string::npos)
            << serial << ":\n" << scan;
        EXPECT_EQ(block.find("[[drive]]\n"), std::string::npos) << serial << ":\n" << block;
    }
    EXPECT_NE(scan.find("UAS DISK"), std::string::npos) << scan;
    // The results disk, on AHCI, is an ATA disk as ever.
    EXPECT_NE(scanned(scan, "KAVRO-IO").find("#[[drive]]\n"), std::string::npos) << scan;
    EXPECT_NE(read_file(dir + "/load.txt")
                  .find("/dev/disk/by-name/ubot does not take ATA commands (ATA PASS-THROUGH (16) refused as an "
                        "unknown command, (12) refused as an unknown command): give it as a [[biosdisk]] instead"),
              std::string::npos)
        << read_file(dir + "/load.txt");
    if (!::testing::Test::HasFailure()) std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace kavro_test
