// kavro --scan on a sysfs tree of the test's own: what it finds, and the
// machine.toml it writes.
#include <algorithm>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/run_program.h"
#include "host/sat.h"
#include "host/scan.h"

using namespace kavro::host;
namespace fs = std::filesystem;

namespace {

// Builds a throwaway sysfs, udev, mountinfo and /dev tree, runs scan_disks over it, and checks the
// text scan_machine_toml writes from scanned or hand-filled disks. The tree's constructor makes
// the empty directories, disk() then adds one disk at a time, and a test may add partitions, links
// or serials before it scans. The probe passed to scan_disks stands for asking the device itself,
// so its answers can be told apart from what the files say. Each test owns its tree, which goes
// away with the object even when an ASSERT leaves the test early.
struct FakeHost {
    std::string root;
    HostPaths paths;
    FakeHost() {
        root = kavro_test::make_temp_dir("host-scan");
        paths.sys = root + "/sys";
        paths.mountinfo = root + "/mountinfo";
        paths.udev = root + "/udev";
        paths.dev = root + "/dev";
        fs::create_directories(paths.sys + "/block");
        fs::create_directories(paths.sys + "/dev/block");
        fs::create_directories(paths.udev);
        fs::create_directories(paths.dev + "/disk/by-id");
        // An empty mountinfo means nothing is mounted, so disks count as not in use until a test
        // writes an entry.
        kavro_test::write_file(paths.mountinfo, "");
    }
    ~FakeHost() { fs::remove_all(root); }
    // A disk under a PCI function whose driver is `driver`.
    fs::path disk(const std::string& name, const std::string& devno, const std::string& bus_path,
                  const std::string& driver, uint64_t sectors, const std::string& model) {
        // Every disk hangs below this one PCI function, so bus_path alone decides whether it looks
        // like an ATA, NVMe or USB disk.
        const fs::path pci = fs::path(paths.sys) / "devices/pci0000:00/0000:00:1f.2";
        const fs::path dir = pci / bus_path / "block" / name;
        fs::create_directories(dir / "queue");
        fs::create_directories(dir / "device");
        fs::create_directories(fs::path(paths.sys) / "bus/pci/drivers" / driver);
        // The function has a single driver link, set by the first disk. A later call naming
        // another driver creates that driver's directory but leaves the link as it was.
        if (!fs::exists(pci / "driver"))
            fs::create_directory_symlink(fs::path(paths.sys) / "bus/pci/drivers" / driver, pci / "driver");
        kavro_test::write_file((dir / "size").string(), std::to_string(sectors) + "\n");
        kavro_test::write_file((dir / "dev").string(), devno + "\n");
        kavro_test::write_file((dir / "removable").string(), "0\n");
        kavro_test::write_file((dir / "queue/logical_block_size").string(), "512\n");
        kavro_test::write_file((dir / "device/model").string(), model + "\n");
        kavro_test::write_file((dir / "device/vendor").string(), "ATA     \n");
        // As in real sysfs, the disk is reached by links, by name and by device number, and its
        // bus shows only in the directory they lead to. Creating a link that exists throws, so
        // both name and devno must be unique within one tree.
        fs::create_directory_symlink(dir, fs::path(paths.sys) / "block" / name);
        fs::create_directory_symlink(dir, fs::path(paths.sys) / "dev/block" / devno);
        // The node is an empty ordinary file. It gives a path to report and to link to, but holds
        // no identity or size of its own.
        kavro_test::write_file(paths.dev + "/" + name, "");
        return dir;
    }
};

TEST(Scan, FindsDisksWithTheirFacts) {
    FakeHost h;
    const fs::path sda = h.disk("sda", "8:0", "ata3/host2/target2:0:0/2:0:0:0", "ahci", 524288, "FAILING 250");
    // Five steps up from .../ata3/host2/target2:0:0/2:0:0:0/block/sda pass block, 2:0:0:0,
    // target2:0:0 and host2 and end at ata3, where libata's port entry belongs.
    const fs::path port = sda.parent_path().parent_path().parent_path().parent_path().parent_path();
    fs::create_directories(port / "ata_port/ata3");
    // Only sda gets a port_no. Its 3 must come out as AHCI port 2, while sdb, without the file,
    // must come out as -1.
    kavro_test::write_file((port / "ata_port/ata3/port_no").string(), "3\n");
    const fs::path sdb = h.disk("sdb", "8:16", "ata2/host1/target1:0:0/1:0:0:0", "ahci", 2000409264, "WDC WD10");
    fs::create_directories(sdb / "sdb1");
    kavro_test::write_file((sdb / "sdb1/partition").string(), "1\n");
    // The 8:17 here ties the partition to the mountinfo entry below, which is how a mount of sdb1
    // marks the whole of sdb as in use.
    kavro_test::write_file((sdb / "sdb1/dev").string(), "8:17\n");
    kavro_test::write_file(h.paths.mountinfo, "30 1 8:17 / /media/usb rw - vfat /dev/sdb1 rw\n");
    kavro_test::write_file(h.paths.udev + "/b8:0", "S:disk/by-id/ata-FAILING_250_S1\nE:ID_SERIAL_SHORT=S1\n");
    // Two stable names lead to sda, and the ata- one is expected as its path although the wwn- one
    // is created first.
    fs::create_symlink(h.paths.dev + "/sda", h.paths.dev + "/disk/by-id/wwn-0x5000");
    fs::create_symlink(h.paths.dev + "/sda", h.paths.dev + "/disk/by-id/ata-FAILING_250_S1");
    // Not disks to copy: a RAM disk, an empty loop device.
    fs::create_directories(h.paths.sys + "/block/ram0");
    kavro_test::write_file(h.paths.sys + "/block/ram0/size", "8192\n");
    fs::create_directories(h.paths.sys + "/block/loop3");
    kavro_test::write_file(h.paths.sys + "/block/loop3/size", "0\n");

    // With no probe, all facts have to come from the files of the tree.
    const std::vector<ScannedDisk> disks = scan_disks(h.paths, nullptr);
    ASSERT_EQ(disks.size(), 2u);
    const ScannedDisk& a = disks[0];
    EXPECT_EQ(a.name, "sda");
    EXPECT_EQ(a.model, "FAILING 250");
    EXPECT_EQ(a.serial, "S1");
    EXPECT_EQ(a.sectors, 524288u);
    EXPECT_EQ(a.transport, "ata");
    EXPECT_EQ(a.driver, "ahci");
    EXPECT_EQ(a.path, h.paths.dev + "/disk/by-id/ata-FAILING_250_S1");  // survives a power cycle
    EXPECT_EQ(a.in_use, "");
    // The node is named under the tree's own dev directory, not as the /dev/sdb1 that mountinfo
    // gives.
    EXPECT_EQ(disks[1].in_use, h.paths.dev + "/sdb1 mounted on /media/usb");
    // The AHCI port as --direct names it: libata's port number less one.
    EXPECT_EQ(a.pci, "0000:00:1f.2");
    EXPECT_EQ(a.ahci_port, 2);
    EXPECT_EQ(disks[1].ahci_port, -1);  // libata does not say

    // The probe's answer (IDENTIFY) wins over what sysfs cut short.
    const std::vector<ScannedDisk> probed = scan_disks(h.paths, [](const std::string&, ScannedDisk& d) {
        // The probe writes into the disk record it is handed. This one ignores the node and
        // answers alike for both disks, so only the first is checked.
        d.model = "FAILING 250 WITH A LONG NAME";
        d.serial = "IDENT-S1";
        return true;
    });
    EXPECT_EQ(probed[0].model, "FAILING 250 WITH A LONG NAME");
    EXPECT_EQ(probed[0].serial, "IDENT-S1");
}

TEST(Scan, NvmeNamespacesAreAskedTheirOwnIdentity) {
    FakeHost h;
    // The 1000215216 sectors in sysfs differ on purpose from the 976773168 the probe reports, so
    // the final check shows that the size is replaced too, not just the names.
    h.disk("nvme0n1", "259:0", "nvme/nvme0", "nvme", 1000215216, "Samsung SSD 970");
    h.disk("sda", "8:0", "usb1/1-1/host2/target2:0:0/2:0:0:0", "xhci_hcd", 524288, "Cruzer");
    std::vector<std::string> asked;
    const std::vector<ScannedDisk> disks = scan_disks(h.paths, [&](const std::string& node, ScannedDisk& d) {
        asked.push_back(node);
        if (d.transport != "nvme") return false;  // the USB disk's bridge passes nothing
        d.model = "Samsung SSD 970 EVO Plus 500GB";
        d.serial = "S4EWNX0R123456";
        d.sectors = 976773168;  // Identify Namespace's
        return true;
    });
    // A probe that returns false does not drop its disk: the USB one stays in the list.
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_NE(std::find(asked.begin(), asked.end(), h.paths.dev + "/nvme0n1"), asked.end());
    EXPECT_EQ(disks[0].transport, "nvme");
    EXPECT_EQ(disks[0].model, "Samsung SSD 970 EVO Plus 500GB");
    EXPECT_EQ(disks[0].serial, "S4EWNX0R123456");
    EXPECT_EQ(disks[0].sectors, 976773168u);
}

TEST(Scan, MachineTomlListsEveryDiskCommentedOut) {
    ScannedDisk a;
    a.name = "sda";
    a.node = "/dev/sda";
    a.path = "/dev/disk/by-id/ata-FAILING_250_S1";
    a.model = "FAILING 250";
    a.serial = "S1";
    a.sectors = 524288;
    a.transport = "ata";
    a.driver = "ahci";
    a.pci = "0000:00:1f.2";
    a.ahci_port = 2;
    // The copy keeps a's PCI address while its port becomes -1, so the missing --direct hint
    // checked below must follow from the port, not from an empty address.
    ScannedDisk b = a;
    b.ahci_port = -1;
    b.name = "sdb";
    b.node = b.path = "/dev/sdb";
    b.sectors = 2000409264;
    b.transport = "usb";
    b.driver.clear();
    b.in_use = "/dev/sdb1 mounted on /media/usb";
    ScannedDisk c = a;
    c.name = "sdc";
    c.node = c.path = "/dev/sdc";
    c.logical = 4096;
    const std::string t = scan_machine_toml({a, b, c});
    EXPECT_NE(t.find("clock = \"host\"\n"), std::string::npos);
    // 524288 sectors of 512 bytes are 268435456 bytes, shown as 256 MiB.
    EXPECT_NE(t.find("\n# /dev/sda: FAILING 250, serial S1, 256 MiB (524288 sectors), ata (ahci), not mounted; "
                     "kavro --direct: AHCI port 2 of 0000:00:1f.2\n#[[drive]]\n"),
              std::string::npos)
        << t;
    // The colon makes the search find sdb's heading rather than "/dev/sdb1 mounted". The text from
    // there to sdc's heading is sdb's part alone, as the other two disks do carry the --direct
    // hint.
    const size_t sdb = t.find("/dev/sdb:");
    EXPECT_EQ(t.substr(sdb, t.find("/dev/sdc:") - sdb).find("kavro --direct"), std::string::npos) << t;
    EXPECT_NE(t.find("#[[drive]]\n#name = \"sda\"\n#at = \"ide0 primary master\"\n"
                     "#content = \"device:/dev/disk/by-id/ata-FAILING_250_S1\"\n"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("#[[biosdisk]]\n#number = 0x80\n#content = \"device:/dev/disk/by-id/ata-FAILING_250_S1\"\n"),
              std::string::npos);
    // 2000409264 * 512 / 2^30 is about 953.87, rounded to one decimal.
    EXPECT_NE(t.find("953.9 GiB (2000409264 sectors), usb, IN USE: /dev/sdb1 mounted on /media/usb, kavro refuses it"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("#at = \"ide0 primary slave\""), std::string::npos);
    EXPECT_NE(t.find("#number = 0x81"), std::string::npos);
    // A disk of 4 KiB sectors is offered as the others, in 512-byte sectors.
    EXPECT_NE(t.find("# its logical sectors are 4096 bytes: kavro works on each as 8 sectors of 512 bytes\n"
                     "#[[drive]]\n#name = \"sdc\"\n"),
              std::string::npos)
        << t;
    // BIOS numbers count up from 0x80 in list order, and the disk in use still takes its place:
    // sda 0x80, sdb 0x81, sdc 0x82.
    EXPECT_NE(t.find("#number = 0x82"), std::string::npos);
    // Uncommenting a block does not make its disk writable, and a disk in
    // use is offered no writable line at all.
    const std::string offer = "##writable = true   # the destination only: remove both \"#\" there\n";
    // Taking one "#" off each line of the block turns "##writable" into "#writable", still a
    // comment, so writing needs a second, deliberate edit.
    EXPECT_NE(t.find("#content = \"device:/dev/disk/by-id/ata-FAILING_250_S1\"\n" + offer + "#\n"), std::string::npos)
        << t;
    EXPECT_NE(t.find("#number = 0x80\n#content = \"device:/dev/disk/by-id/ata-FAILING_250_S1\"\n" + offer),
              std::string::npos)
        << t;
    // In sdb's blocks the content line is followed directly by the separator, a bare "#" here and
    // an empty line after the [[biosdisk]], which leaves no room for a writable line.
    EXPECT_NE(t.find("#content = \"device:/dev/sdb\"\n#\n"), std::string::npos) << t;
    EXPECT_NE(t.find("#number = 0x81\n#content = \"device:/dev/sdb\"\n\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("\n#writable"), std::string::npos) << "a writable line one \"#\" from taking effect:\n" << t;
    // Nothing is active but the clock and the controller.
    for (size_t at = 0, end; at < t.size(); at = end + 1) {
        end = t.find('\n', at);
        // A last line without a newline is still checked: end becomes the text's size, and the
        // next step puts at beyond it, ending the loop.
        if (end == std::string::npos) end = t.size();
        const std::string line = t.substr(at, end - at);
        if (line.empty() || line[0] == '#') continue;
        // rfind(word, 0) == 0 is true only when the line starts with the word.
        EXPECT_TRUE(line.rfind("clock", 0) == 0 || line == "[[controller]]" || line.rfind("name", 0) == 0 ||
                    line.rfind("class", 0) == 0 || line.rfind("bars", 0) == 0)
            << line;
    }
}

// A disk behind a USB bridge is asked for ATA commands like an ATA disk,
// and machine.toml says in one line what its bridge passes, offering a
// [[drive]] only where that works.
TEST(Scan, UsbDisksSayWhatTheirBridgePasses) {
    FakeHost h;
    // This is the USB device's directory, two levels above the SCSI host in the disk's bus path.
    // The serial has to be found by walking up from the disk.
    const fs::path usbdev = fs::path(h.paths.sys) / "devices/pci0000:00/0000:00:1f.2/usb2/2-1";
    h.disk("sdc", "8:32", "usb2/2-1/2-1:1.0/host4/target4:0:0/4:0:0:0", "xhci_hcd", 20480, "USB DISK");
    kavro_test::write_file((usbdev / "idVendor").string(), "46f4\n");
    kavro_test::write_file((usbdev / "serial").string(), "UB-77\n");
    kavro_test::write_file((usbdev.parent_path() / "idVendor").string(), "1d6b\n");  // the root hub
    // The root hub has an idVendor and a serial as well, so a walk that went past the nearest USB
    // device would report 0000:00:1f.2 instead of UB-77.
    kavro_test::write_file((usbdev.parent_path() / "serial").string(), "0000:00:1f.2\n");
    std::vector<std::string> asked;
    const std::vector<ScannedDisk> found = scan_disks(h.paths, [&](const std::string& node, ScannedDisk& d) {
        asked.push_back(node);
        d.ata = ScannedDisk::Ata::None;
        return false;
    });
    ASSERT_EQ(found.size(), 1u);
    // Comparing the whole list also proves that the disk was asked exactly once.
    EXPECT_EQ(asked, std::vector<std::string>{h.paths.dev + "/sdc"});
    EXPECT_EQ(found[0].transport, "usb");
    EXPECT_EQ(found[0].serial, "UB-77");  // the USB device's, without udev
    EXPECT_EQ(found[0].ata, ScannedDisk::Ata::None);

    using Ata = ScannedDisk::Ata;
    struct Case {
        Ata ata;
        uint64_t sectors;
        const char* line;
        // Whether a [[drive]] block is offered; a [[biosdisk]] is expected in every case.
        bool drive;
    };
    // The two Sat12 cases sit on either side of the 28-bit limit: a disk of exactly kSectors28
    // sectors still gets a [[drive]], one sector more loses it. NoAnswer keeps the [[drive]],
    // since silence may come from a failing disk and not from the bridge.
    const Case cases[] = {
        {Ata::Sat16, 2000409264,
         "# USB bridge: passes ATA commands (ATA PASS-THROUGH 16): an ATA [[drive]] with SMART, or a [[biosdisk]]\n", true},
        {Ata::Sat12, kSectors28,
         "# USB bridge: passes ATA commands through ATA PASS-THROUGH 12 only (28-bit): an ATA [[drive]] with SMART, "
         "or a [[biosdisk]]\n",
         true},
        {Ata::Sat12, kSectors28 + 1,
         "# USB bridge: passes only 28-bit ATA commands (ATA PASS-THROUGH 12), short of this disk's end: a "
         "[[biosdisk]] only\n",
         false},
        {Ata::None, 20480,
         "# USB bridge: passes no ATA commands (ATA PASS-THROUGH (16) refused as an unknown command, (12) refused "
         "as an unknown command): a [[biosdisk]] only\n",
         false},
        {Ata::NoAnswer, 20480,
         "# USB bridge: IDENTIFY DEVICE not answered within 5 s (a failing disk, or a bridge that hangs on ATA "
         "commands): try the [[drive]], else the [[biosdisk]]\n",
         true},
    };
    for (const Case& c : cases) {
        // Starting from the scanned disk keeps its usb transport, so only the bridge's answer and
        // the size vary between cases.
        ScannedDisk d = found[0];
        d.ata = c.ata;
        // The reason is set for all cases, though only the expected line for None quotes it.
        d.ata_why = "ATA PASS-THROUGH (16) refused as an unknown command, (12) refused as an unknown command";
        d.sectors = c.sectors;
        const std::string t = scan_machine_toml({d});
        EXPECT_NE(t.find(c.line), std::string::npos) << t;
        // Comparing with c.drive checks both ways: the block must be there when true and absent
        // when false.
        EXPECT_EQ(t.find("#[[drive]]") != std::string::npos, c.drive) << t;
        EXPECT_NE(t.find("#[[biosdisk]]"), std::string::npos) << t;
    }
}

}  // namespace
