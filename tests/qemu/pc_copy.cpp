#include "qemu/pc_copy.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

namespace kavro_test {

namespace {

constexpr const char* kConsole = "[console]\nfront = \"headless\"\nscript = \"keys.txt\"\ndump = \"screen.txt\"\n";

}  // namespace

std::string PcCopy::machine_toml() const {
    std::ostringstream t;
    if (direct()) {
        std::string writable;
        if (src_writable) writable = "\"src\"";
        if (dst_writable) writable += std::string(writable.empty() ? "" : ", ") + "\"dst\"";
        t << "base = \"host\"\n" << (writable.empty() ? "" : "writable = [" + writable + "]\n");
        // An AHCI controller is taken only when named; the IDE one then too.
        if (backend == Backend::direct_ahci)
            t << "controllers = [\"" << kAhci << (dst_bus == "ide" ? std::string("\", \"") + kPiix : "") << "\"]\n";
        t << "\n" << kConsole;
        return t.str();
    }
    t << "clock = \"host\"\n\n[[controller]]\nname = \"ide0\"\nclass = 0x01018A\nbars = [0x1F1, 0, 0, 0, 0xC001]\n\n"
      << "[[drive]]\nname = \"src\"\nat = \"ide0 primary master\"\ncontent = \"device:/dev/disk/by-name/src\"\n"
      << (src_writable ? "writable = true\n" : "") << "\n";
    if (dst_disk)
        t << "[[drive]]\nname = \"dst\"\nat = \"ide0 secondary master\"\n"
          << "content = \"device:/dev/disk/by-name/dst\"\n" << (dst_writable ? "writable = true\n" : "") << "\n";
    else
        t << "[[biosdisk]]\nnumber = 0x80\ncontent = \"blank:dst.img\"\nsectors = " << m.sectors << "\n\n";
    if (relay)
        t << "[[serial]]\nport = 0x3F8\ndevice = \"/dev/ttyS1\"\n" << (relay_names_src ? "relay = \"src\"\n" : "") << "\n";
    t << kConsole;
    return t.str();
}

std::string PcCopy::guest_script() const {
    return std::string("echo 4 > /proc/sys/vm/nr_hugepages\n") + "readlink /sys/bus/pci/devices/" + controller() +
           "/driver > driver-before.txt\n" + run_as +
           "\nst=$?\n"
           "readlink /sys/bus/pci/devices/" + controller() + "/driver > driver-after.txt\n"
           "serials() { for b in /sys/block/sd*; do tail -c +5 $b/device/vpd_pg80 | tr -d '\\000 '; echo; done | sort; }\n"
           // Both disks back under their driver, whatever names they were given.
           "[ -s driver-after.txt ] && for i in $(seq 100); do [ $(serials | grep -c -x -e src -e dst) = 2 ] && break; sleep 0.1; done\n"
           "serials > disks-after.txt\n"
           "exit $st\n";
}

bool PcCopy::prepare(const std::string& tag, const std::string& defects) {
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
        pc.disks.push_back({"dst", dst_bus, dst_at, "dst.img", "", "TARGET 250", dst_mounted});
    }
    // The program lists the legacy IDE positions before the PCI controllers'.
    m.dst_listed_first = backend == Backend::direct_ahci && dst_bus == "ide";
    if (relay) pc.relay = "src";
    if (direct()) pc.script = guest_script();
    m.runner = [this](const std::string& dir) { return pc.run(dir); };
    src_hash = file_sha256(m.src_image());
    return !src_hash.empty();
}

CopySettings PcCopy::settings(const EditorChoices& c) const {
    CopySettings s = m.settings(c);
    s.failed_read_error = kQemuReadError;
    s.relay = relay;
    return s;
}

ProgramRun PcCopy::session(bool continued, const EditorChoices& c) {
    std::vector<std::string> keys = m.session_keys(continued, c);
    int enters = 0;
    for (size_t i = 0; i < keys.size() && enters < 2; ++i)
        if (keys[i] == "Enter") {
            keys.insert(keys.begin() + static_cast<long>(i) + 1, enters == 0 ? "dump chosen-src.txt" : "dump chosen-dst.txt");
            ++enters;
        }
    keys.insert(keys.begin() + 1, "dump menu.txt");
    if (direct()) pc.script = guest_script();
    return m.run(keys);
}

uint64_t PcCopy::failed_reads(const std::string& disk) const {
    const auto f = read_faults(m.dir);
    return f.count(disk) ? f.at(disk) : ~uint64_t(0);
}

size_t PcCopy::requests(const std::string& disk, const std::string& kind, uint32_t bytes) const {
    std::istringstream in(read_file(m.dir + "/" + disk + ".nbd.log"));
    char count[32];
    std::snprintf(count, sizeof count, "count=0x%x ", bytes);
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
        n += line.find(" " + kind + " id=") != std::string::npos && line.find(count) != std::string::npos;
    return n;
}

void PcCopy::expect_source_unwritten() const {
    EXPECT_EQ(file_sha256(m.src_image()), src_hash) << "the source was written";
}

void PcCopy::expect_given_back() const {
    EXPECT_EQ(read_file(m.dir + "/driver-before.txt"), "../../../bus/pci/drivers/" + driver() + "\n");
    EXPECT_EQ(read_file(m.dir + "/driver-after.txt"), "../../../bus/pci/drivers/" + driver() + "\n");
    const std::string disks = read_file(m.dir + "/disks-after.txt");
    EXPECT_NE(disks.find("dst\n"), std::string::npos) << disks;
    EXPECT_NE(disks.find("src\n"), std::string::npos) << disks;
}

}  // namespace kavro_test
