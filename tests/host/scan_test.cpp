// kavro --scan on a sysfs tree of the test's own: what it finds, and the
// machine.toml it writes.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/run_program.h"
#include "host/scan.h"

using namespace kavro::host;
namespace fs = std::filesystem;

namespace {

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
        kavro_test::write_file(paths.mountinfo, "");
    }
    ~FakeHost() { fs::remove_all(root); }
    // A disk under a PCI function whose driver is `driver`.
    fs::path disk(const std::string& name, const std::string& devno, const std::string& bus_path,
                  const std::string& driver, uint64_t sectors, const std::string& model) {
        const fs::path pci = fs::path(paths.sys) / "devices/pci0000:00/0000:00:1f.2";
        const fs::path dir = pci / bus_path / "block" / name;
        fs::create_directories(dir / "queue");
        fs::create_directories(dir / "device");
        fs::create_directories(fs::path(paths.sys) / "bus/pci/drivers" / driver);
        if (!fs::exists(pci / "driver"))
            fs::create_directory_symlink(fs::path(paths.sys) / "bus/pci/drivers" / driver, pci / "driver");
        kavro_test::write_file((dir / "size").string(), std::to_string(sectors) + "\n");
        kavro_test::write_file((dir / "dev").string(), devno + "\n");
        kavro_test::write_file((dir / "removable").string(), "0\n");
        kavro_test::write_file((dir / "queue/logical_block_size").string(), "512\n");
        kavro_test::write_file((dir / "device/model").string(), model + "\n");
        kavro_test::write_file((dir / "device/vendor").string(), "ATA     \n");
        fs::create_directory_symlink(dir, fs::path(paths.sys) / "block" / name);
        fs::create_directory_symlink(dir, fs::path(paths.sys) / "dev/block" / devno);
        kavro_test::write_file(paths.dev + "/" + name, "");
        return dir;
    }
};

TEST(Scan, FindsDisksWithTheirFacts) {
    FakeHost h;
    const fs::path sda = h.disk("sda", "8:0", "ata3/host2/target2:0:0/2:0:0:0", "ahci", 524288, "FAILING 250");
    const fs::path port = sda.parent_path().parent_path().parent_path().parent_path().parent_path();
    fs::create_directories(port / "ata_port/ata3");
    kavro_test::write_file((port / "ata_port/ata3/port_no").string(), "3\n");
    const fs::path sdb = h.disk("sdb", "8:16", "ata2/host1/target1:0:0/1:0:0:0", "ahci", 2000409264, "WDC WD10");
    fs::create_directories(sdb / "sdb1");
    kavro_test::write_file((sdb / "sdb1/partition").string(), "1\n");
    kavro_test::write_file((sdb / "sdb1/dev").string(), "8:17\n");
    kavro_test::write_file(h.paths.mountinfo, "30 1 8:17 / /media/usb rw - vfat /dev/sdb1 rw\n");
    kavro_test::write_file(h.paths.udev + "/b8:0", "S:disk/by-id/ata-FAILING_250_S1\nE:ID_SERIAL_SHORT=S1\n");
    fs::create_symlink(h.paths.dev + "/sda", h.paths.dev + "/disk/by-id/wwn-0x5000");
    fs::create_symlink(h.paths.dev + "/sda", h.paths.dev + "/disk/by-id/ata-FAILING_250_S1");
    // Not disks to copy: a RAM disk, an empty loop device.
    fs::create_directories(h.paths.sys + "/block/ram0");
    kavro_test::write_file(h.paths.sys + "/block/ram0/size", "8192\n");
    fs::create_directories(h.paths.sys + "/block/loop3");
    kavro_test::write_file(h.paths.sys + "/block/loop3/size", "0\n");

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
    EXPECT_EQ(disks[1].in_use, h.paths.dev + "/sdb1 mounted on /media/usb");
    // The AHCI port as --direct names it: libata's port number less one.
    EXPECT_EQ(a.pci, "0000:00:1f.2");
    EXPECT_EQ(a.ahci_port, 2);
    EXPECT_EQ(disks[1].ahci_port, -1);  // libata does not say

    // The probe's answer (IDENTIFY) wins over what sysfs cut short.
    const std::vector<ScannedDisk> probed = scan_disks(h.paths, [](const std::string&, ScannedDisk& d) {
        d.model = "FAILING 250 WITH A LONG NAME";
        d.serial = "IDENT-S1";
        return true;
    });
    EXPECT_EQ(probed[0].model, "FAILING 250 WITH A LONG NAME");
    EXPECT_EQ(probed[0].serial, "IDENT-S1");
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
    EXPECT_NE(t.find("\n# /dev/sda: FAILING 250, serial S1, 256 MiB (524288 sectors), ata (ahci), not mounted; "
                     "kavro --direct: AHCI port 2 of 0000:00:1f.2\n#[[drive]]\n"),
              std::string::npos)
        << t;
    const size_t sdb = t.find("/dev/sdb:");
    EXPECT_EQ(t.substr(sdb, t.find("/dev/sdc:") - sdb).find("kavro --direct"), std::string::npos) << t;
    EXPECT_NE(t.find("#[[drive]]\n#name = \"sda\"\n#at = \"ide0 primary master\"\n"
                     "#content = \"device:/dev/disk/by-id/ata-FAILING_250_S1\"\n"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("#[[biosdisk]]\n#number = 0x80\n#content = \"device:/dev/disk/by-id/ata-FAILING_250_S1\"\n"),
              std::string::npos);
    EXPECT_NE(t.find("953.9 GiB (2000409264 sectors), usb, IN USE: /dev/sdb1 mounted on /media/usb, kavro refuses it"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("#at = \"ide0 primary slave\""), std::string::npos);
    EXPECT_NE(t.find("#number = 0x81"), std::string::npos);
    EXPECT_NE(t.find("4096 bytes: kavro copies 512-byte sectors only"), std::string::npos);
    EXPECT_EQ(t.find("#number = 0x82"), std::string::npos);  // not offered
    // Uncommenting a block does not make its disk writable, and a disk in
    // use is offered no writable line at all.
    const std::string offer = "##writable = true   # the destination only: remove both \"#\" there\n";
    EXPECT_NE(t.find("#content = \"device:/dev/disk/by-id/ata-FAILING_250_S1\"\n" + offer + "#\n"), std::string::npos)
        << t;
    EXPECT_NE(t.find("#number = 0x80\n#content = \"device:/dev/disk/by-id/ata-FAILING_250_S1\"\n" + offer),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("#content = \"device:/dev/sdb\"\n#\n"), std::string::npos) << t;
    EXPECT_NE(t.find("#number = 0x81\n#content = \"device:/dev/sdb\"\n\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("\n#writable"), std::string::npos) << "a writable line one \"#\" from taking effect:\n" << t;
    // Nothing is active but the clock and the controller.
    for (size_t at = 0, end; at < t.size(); at = end + 1) {
        end = t.find('\n', at);
        if (end == std::string::npos) end = t.size();
        const std::string line = t.substr(at, end - at);
        if (line.empty() || line[0] == '#') continue;
        EXPECT_TRUE(line.rfind("clock", 0) == 0 || line == "[[controller]]" || line.rfind("name", 0) == 0 ||
                    line.rfind("class", 0) == 0 || line.rfind("bars", 0) == 0)
            << line;
    }
}

}  // namespace
