/*
 * Sets up a copy inside the QEMU PC, runs it and gathers what it left behind. prepare() turns the
 * scenario's fields into a machine.toml, disk images and guest disks, so those fields must be set
 * before it is called. session() then adds screen dumps to the editor's keys and starts the guest
 * through the runner that prepare() installed. The remaining methods read the logs, samples and
 * images in the run's folder, and compare the source with the hash taken before the guest started.
 */
#include "qemu/pc_copy.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace kavro_test {

namespace {

constexpr const char* kConsole = "[console]\nfront = \"headless\"\nscript = \"keys.txt\"\ndump = \"screen.txt\"\n";

}  // namespace

std::string PcCopy::machine_toml() const {
    std::ostringstream t;
    // Direct runs describe no drives, only which disks may be written. With both allowed the line
    // reads writable = ["src", "dst"]; with neither it is left out.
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
    t << "clock = \"host\"\n\n[[controller]]\nname = \"ide0\"\nclass = 0x01018A\nbars = [0x1F1, 0, 0, 0, 0xC001]\n\n";
    // Numbers follow the order of the biosdisk calls: a BIOS source takes 0x80 and the destination
    // 0x81, but an image file beside an ATA source takes 0x80 itself.
    int number = 0x80;
    const auto biosdisk = [&](const std::string& content) {
        char head[40];
        std::snprintf(head, sizeof head, "[[biosdisk]]\nnumber = 0x%02X\n", number++);
        t << head << "content = \"" << content << "\"\n";
    };
    if (bios_source())
        biosdisk("device:/dev/disk/by-name/src");
    else
        t << "[[drive]]\nname = \"src\"\nat = \"ide0 primary master\"\ncontent = \"device:/dev/disk/by-name/src\"\n";
    // TOML gives a key to the table opened last, so this must directly follow the source's entry,
    // before the destination opens its own.
    t << (src_writable ? "writable = true\n" : "") << "\n";
    if (!dst_disk) {
        biosdisk("blank:dst.img");
        t << "sectors = " << m.sectors << "\n\n";
    } else {
        if (bios_destination())
            biosdisk("device:/dev/disk/by-name/dst");
        else
            t << "[[drive]]\nname = \"dst\"\nat = \"ide0 secondary master\"\ncontent = \"device:/dev/disk/by-name/dst\"\n";
        t << (dst_writable ? "writable = true\n" : "") << "\n";
    }
    // The guest's second serial port, ttyS1, appears to kavro at 0x3F8, the usual COM1 address.
    if (relay)
        t << "[[serial]]\nport = 0x3F8\ndevice = \"/dev/ttyS1\"\n" << (relay_names_src ? "relay = \"src\"\n" : "") << "\n";
    t << kConsole;
    return t.str();
}

// A background loop samples the controller's command register while run_as runs. The exit status
// is saved before the sampler is killed, so the guest still ends with the status of the run. If a
// driver is bound again, the script waits up to about 10 s (100 tries, 0.1 s apart) for both
// serials before listing the disks. expect_given_back() reads the files written here.
std::string PcCopy::guest_script() const {
    const std::string dev = "/sys/bus/pci/devices/" + controller();
    // The command register sampled while kavro's record is there and no
    // driver is bound.
    return "echo 4 > /proc/sys/vm/nr_hugepages\nreadlink " + dev + "/driver > driver-before.txt\n"
           "cmd() { od -An -tx2 -j4 -N2 " + dev + "/config | tr -d ' '; }\n"
           "cmd > command-before.txt\n"
           "while :; do [ -e /tmp/kavro-direct.held ] && ! [ -e " + dev + "/driver ] && cmd; sleep 0.1; done > command-held.txt &\n"
           "sampler=$!\n" + run_as +
           "\nst=$?\nkill $sampler\ncmd > command-after.txt\n"
           "readlink " + dev + "/driver > driver-after.txt\n"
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
    m.src_kind = bios_source() ? DiskKind::bios : DiskKind::ata;
    m.dst_kind = dst_disk && !bios_destination() ? DiskKind::ata : DiskKind::bios;
    // Needs m.sectors, set above, for the size of a blank image destination.
    m.machine_toml = machine_toml();
    if (!m.prepare()) return false;
    pc.native = native;
    pc.disks.push_back({"src", src_bus, src_at, "src.img", "src.defects", src_usb == "bot" ? "" : "FAILING 250", false});
    pc.disks.back().usb = src_usb;
    if (src_sector != 512) pc.disks.back().sector = src_sector;
    if (dst_disk) {
        if (!make_filled_image(m.dst_image(), m.sectors, dst_fill)) return false;
        // USB wins over dst_bus, and any bus but "ide" is taken as it stands. "ide" becomes
        // "native" when the native field is not empty.
        const std::string bus = usb_destination() ? "usb" : dst_bus != "ide" ? dst_bus : native.empty() ? "ide" : "native";
        pc.disks.push_back({"dst", bus, dst_at, "dst.img", "", dst_usb == "bot" ? "" : "TARGET 250", dst_mounted});
        pc.disks.back().usb = dst_usb;
        if (dst_sector != 512) pc.disks.back().sector = dst_sector;
    }
    // The program lists the legacy IDE positions before the PCI controllers'.
    m.dst_listed_first = backend == Backend::direct_ahci && dst_bus == "ide";
    if (relay) pc.relay = "src";
    if (direct()) pc.script = guest_script();
    // The lambda keeps this object's address, so the object must stay in place and alive while m
    // can still run.
    m.runner = [this](const std::string& dir) { return pc.run(dir); };
    // Taken once the image exists and before any guest runs; an empty hash fails the preparation.
    src_hash = file_sha256(m.src_image());
    return !src_hash.empty();
}

CopySettings PcCopy::settings(const EditorChoices& c) const {
    CopySettings s = m.settings(c);
    // Through the block layer any failed read is an I/O error: BIOS status 10h.
    s.failed_read_error = bios_source() ? kBiosReadError : kQemuReadError;
    s.relay = relay;
    return s;
}

// The first two Enter keys are each followed by a dump, of the chosen source and then the
// destination. An inserted dump is not "Enter", so the loop passes over it uncounted.
ProgramRun PcCopy::session(bool continued, const EditorChoices& c) {
    std::vector<std::string> keys = m.session_keys(continued, c);
    int enters = 0;
    for (size_t i = 0; i < keys.size() && enters < 2; ++i)
        if (keys[i] == "Enter") {
            keys.insert(keys.begin() + static_cast<long>(i) + 1, enters == 0 ? "dump chosen-src.txt" : "dump chosen-dst.txt");
            ++enters;
        }
    // Done last, and it needs at least one key. Keys A, Enter, B, Enter become A, menu dump,
    // Enter, source dump, B, Enter, destination dump.
    keys.insert(keys.begin() + 1, "dump menu.txt");
    // Rebuilt for each session, so a run_as changed since prepare() takes effect. In other modes a
    // script the test put in pc.script is kept.
    if (direct()) pc.script = guest_script();
    return m.run(keys);
}

uint64_t PcCopy::failed_reads(const std::string& disk) const {
    const auto f = read_faults(m.dir);
    // A disk without a record gives the largest uint64_t, so a test expecting 0 failures does not
    // pass on missing data.
    return f.count(disk) ? f.at(disk) : ~uint64_t(0);
}

size_t PcCopy::requests(const std::string& disk, const std::string& kind, uint32_t bytes) const {
    std::istringstream in(read_file(m.dir + "/" + disk + ".nbd.log"));
    char count[32];
    // The trailing space ends the number: 512 bytes looks for "count=0x200 ", which does not match
    // a count of 0x2000.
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
    const std::string before = read_file(m.dir + "/command-before.txt");
    EXPECT_EQ(read_file(m.dir + "/command-after.txt"), before);
    const unsigned long was = std::strtoul(before.c_str(), nullptr, 16);
    // I/O (memory, for AHCI) decoding and bus mastering, and interrupts off.
    const unsigned long set = was | 0x0400 | (backend == Backend::direct_ahci ? 0x0006 : 0x0005);
    // The IDE drivers take the line interrupt: bit 10 is kavro's alone, and
    // every sample with it (after the unbind and before kavro's first write of
    // the register the driver's end turned bus mastering off) reads as kavro
    // set it. The ahci driver uses MSI and has set bit 10 itself.
    const bool bit_is_kavros = !(was & 0x0400);
    if (backend != Backend::direct_ahci) {
        EXPECT_TRUE(bit_is_kavros) << before;
    }
    std::istringstream held(read_file(m.dir + "/command-held.txt"));
    bool seen = false;
    for (std::string line; std::getline(held, line);) {
        const unsigned long v = std::strtoul(line.c_str(), nullptr, 16);
        // One matching sample is enough, as others may fall before kavro sets the register.
        seen |= v == set;
        if (bit_is_kavros && (v & 0x0400)) {
            EXPECT_EQ(v, set) << "while kavro held it: " << line;
        }
    }
    EXPECT_TRUE(seen) << "never seen as kavro sets it (" << std::hex << set << "): " << read_file(m.dir + "/command-held.txt");
    const std::string disks = read_file(m.dir + "/disks-after.txt");
    EXPECT_NE(disks.find("dst\n"), std::string::npos) << disks;
    EXPECT_NE(disks.find("src\n"), std::string::npos) << disks;
}

}  // namespace kavro_test
