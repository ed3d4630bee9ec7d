// The direct machine's parts on a sysfs tree of the test's own: PCI
// functions and their IDE layout, bus-master memory placement, taking a
// controller from its driver and giving it back, and the refusals.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "common/run_program.h"
#include "host/binding.h"
#include "direct/direct_setup.h"
#include "host/dma.h"
#include "host/pci.h"
#include "host/ports.h"

using namespace kavro::host;
using namespace kavro::direct;
namespace fs = std::filesystem;

namespace {

// Builds a private tree under one temporary directory and points the DirectPaths fields at it, so
// the code under test reads and writes plain files here instead of the machine's own /sys. The
// files don't react: a write to `unbind` leaves the text in the file and the driver link in place,
// so a test that needs the kernel's effect has to remove the link itself.
struct FakeSys {
    std::string root;
    DirectPaths paths;
    FakeSys() {
        root = kavro_test::make_temp_dir("host-direct");
        paths.sys = root + "/sys";
        paths.mountinfo = root + "/mountinfo";
        paths.swaps = root + "/swaps";
        paths.dev = root + "/dev";
        paths.record = root + "/held";
        fs::create_directories(paths.sys + "/bus/pci/devices");
        fs::create_directories(paths.sys + "/block");
        fs::create_directories(paths.sys + "/dev/block");
        fs::create_directories(paths.sys + "/class/tty");
        // The idle state: nothing mounted, and a swap table holding its heading line alone. Tests
        // that want a disk in use overwrite one of these two files.
        kavro_test::write_file(paths.mountinfo, "");
        kavro_test::write_file(paths.swaps, "Filename Type Size Used Priority\n");
    }
    ~FakeSys() { fs::remove_all(root); }
    // The function's real directory. The entry under bus/pci/devices is a link to it, as in sysfs,
    // so changes made through either path reach the same config file.
    fs::path dev_dir(const std::string& addr) { return fs::path(paths.sys) / "devices/pci0000:00" / addr; }
    // A PCI function with class code `cls`, BARs 0..4 and command register `cmd`.
    void function(const std::string& addr, uint32_t cls, std::vector<uint32_t> bars, uint16_t cmd,
                  const std::string& driver) {
        const fs::path d = dev_dir(addr);
        fs::create_directories(d);
        // 64 bytes is the standard PCI header. Registers not set below read as zero.
        std::string cfg(64, '\0');
        // Stores the low `n` bytes of `v` with the lowest first, as PCI configuration space is
        // little-endian: 0103h with n = 2 becomes the bytes 03 01.
        auto put = [&](size_t at, uint32_t v, int n) {
            for (int i = 0; i < n; ++i) cfg[at + i] = static_cast<char>(v >> (8 * i));
        };
        // One 32-bit write fills two registers: the vendor id in the low half (8086h) and the
        // device id in the high half (7010h).
        put(0, 0x70108086, 4);
        put(4, cmd, 2);
        // Byte 8 is the revision and bytes 9 to 11 hold the class code, hence the shift: 010180h
        // is stored as 00 80 01 01, that is revision 0, programming interface 80h, subclass 01h,
        // class 01h.
        put(8, cls << 8, 4);
        // BAR n lies at 10h + 4n, so BAR 4 is at 20h. A sixth entry lands at 24h, BAR 5, where an
        // AHCI function has its register address.
        for (size_t i = 0; i < bars.size(); ++i) put(0x10 + 4 * i, bars[i], 4);
        kavro_test::write_file((d / "config").string(), cfg);
        fs::create_directory_symlink(d, fs::path(paths.sys) / "bus/pci/devices" / addr);
        // An empty name makes a function with no driver bound: no `driver` link and no driver
        // directory. Several functions may name the same driver, and its bind and unbind files
        // then start empty again.
        if (!driver.empty()) {
            const fs::path drv = fs::path(paths.sys) / "bus/pci/drivers" / driver;
            fs::create_directories(drv);
            kavro_test::write_file((drv / "bind").string(), "");
            kavro_test::write_file((drv / "unbind").string(), "");
            fs::create_directory_symlink(drv, d / "driver");
        }
    }
    // A disk below a PCI function, with partitions given as (name, devno).
    void disk(const std::string& addr, const std::string& name, const std::string& devno,
              std::vector<std::pair<std::string, std::string>> parts = {}) {
        // The disk's directory sits below the function's own, so the path behind the links in
        // block and dev/block contains the PCI address. That path is what ties a disk to its
        // controller.
        const fs::path dir = dev_dir(addr) / "ata1/host0/target0:0:0/0:0:0:0/block" / name;
        fs::create_directories(dir);
        kavro_test::write_file((dir / "dev").string(), devno + "\n");
        // A partition is a subdirectory of its disk with a `partition` file and a device number of
        // its own. The link under dev/block is made for the whole disk and not for its partitions.
        for (const auto& [p, d] : parts) {
            fs::create_directories(dir / p);
            kavro_test::write_file((dir / p / "partition").string(), "1\n");
            kavro_test::write_file((dir / p / "dev").string(), d + "\n");
        }
        fs::create_directory_symlink(dir, fs::path(paths.sys) / "block" / name);
        fs::create_directory_symlink(dir, fs::path(paths.sys) / "dev/block" / devno);
    }
    // Reads the command register back from the config file, low byte first. The casts to uint8_t
    // matter where char is signed: a byte of 80h or more would otherwise be sign-extended and set
    // the upper bits too.
    uint16_t command(const std::string& addr) {
        const std::string cfg = kavro_test::read_file((dev_dir(addr) / "config").string());
        return static_cast<uint16_t>(static_cast<uint8_t>(cfg[4]) | static_cast<uint8_t>(cfg[5]) << 8);
    }
    // What was last written to the driver's `bind` or `unbind` file. An empty result means that
    // nobody asked for that step, which is how the tests show that a driver was left alone.
    std::string driver_file(const std::string& driver, const std::string& which) {
        return kavro_test::read_file(paths.sys + "/bus/pci/drivers/" + driver + "/" + which);
    }
};

// 1F0h+8 ends where 1F8h+4 begins, so the two join into one range of 12 ports although 3F6h stands
// between them in the list. The access checks run on the unmerged list, where an access must lie
// wholly inside a single range: four bytes at C064h end at C067h, within C060h-C06Fh.
TEST(DirectPorts, RangesMergeAndOnlyGrantedPortsPass) {
    const std::vector<PortRange> r{{0x1F0, 8, "a"}, {0x3F6, 1, "b"}, {0x1F8, 4, "c"}, {0xC060, 16, "d"}};
    const std::vector<PortRange> m = merged(r);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].first, 0x1F0);
    EXPECT_EQ(m[0].count, 12);
    EXPECT_TRUE(port_granted(r, 0x1F7, 1));
    EXPECT_FALSE(port_granted(r, 0x1F7, 2));  // a word at 1F7h reaches 1F8h of another range
    EXPECT_FALSE(port_granted(r, 0x3F7, 1));
    EXPECT_TRUE(port_granted(r, 0xC064, 4));
    EXPECT_FALSE(port_granted(r, 0x80, 1));
}

// Covers the cases that decide whether a function is driven as IDE: class 0101h with fixed or
// BAR-given ports, RAID class 0104h with I/O BARs, and the refused ones, which are AHCI, a RAID
// function whose BAR 0 is memory, and a display adapter.
TEST(DirectPci, FunctionsAndTheirIdeLayout) {
    FakeSys s;
    // Programming interface 80h has the native-mode bits clear, so the channels use the fixed
    // ports 1F0h and 170h and BARs 0 to 3 stay zero. Bit 0 of a BAR marks I/O space, so C061h
    // means a base of C060h.
    s.function("0000:00:01.1", 0x010180, {0, 0, 0, 0, 0xC061}, 0x0103, "ata_piix");
    s.function("0000:00:04.0", 0x01018F, {0xD001, 0xD101, 0xD201, 0xD301, 0xD401}, 0x0000, "");
    s.function("0000:00:05.0", 0x010400, {0xE001, 0xE101, 0xE201, 0xE301, 0xE401}, 0x0000, "sata_sil");
    s.function("0000:00:06.0", 0x010601, {0, 0, 0, 0, 0xE801}, 0x0007, "ahci");
    s.function("0000:00:07.0", 0x010400, {0xFE000000, 0, 0, 0, 0}, 0x0006, "");  // memory-mapped RAID
    s.function("0000:00:02.0", 0x030000, {0xFD000008, 0, 0, 0, 0}, 0x0003, "bochs-drm");
    const std::vector<PciFunction> all = scan_pci(s.paths.sys);
    // The result is ordered by address and not by creation: 00:02.0 is made last but comes second.
    // The indexes in the table below depend on this order.
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[0].address, "0000:00:01.1");
    // Bus, device and function packed as bus << 8 | device << 3 | function: 00:01.1 gives 1 << 3 |
    // 1 = 9.
    EXPECT_EQ(all[0].bus_dev_fn, 0x0009);
    EXPECT_EQ(all[0].driver, "ata_piix");
    EXPECT_EQ(all[0].class_code(), 0x010180u);
    EXPECT_EQ(all[0].command(), 0x0103);

    // Expected ports per function. With ports from BARs, the flag bit is dropped, the control port
    // is the control BAR's base plus 2, and the second channel's bus-master registers follow 8
    // above the first: D101h gives D102h, and D401h gives D400h and D408h.
    struct Case {
        size_t index;
        bool ide;
        IdeChannel primary, secondary;
    } cases[] = {
        {0, true, {0x1F0, 0x3F6, 0xC060}, {0x170, 0x376, 0xC068}},
        {2, true, {0xD000, 0xD102, 0xD400}, {0xD200, 0xD302, 0xD408}},
        {3, true, {0xE000, 0xE102, 0xE400}, {0xE200, 0xE302, 0xE408}},
        {4, false, {}, {}},
        {5, false, {}, {}},
        {1, false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(all[c.index].address);
        IdeController k;
        ASSERT_EQ(ide_layout(all[c.index], k), c.ide);
        // A refused function has no layout to compare, so its expected channels are left blank.
        if (!c.ide) continue;
        EXPECT_EQ(k.channels[0].command, c.primary.command);
        EXPECT_EQ(k.channels[0].control, c.primary.control);
        EXPECT_EQ(k.channels[0].busmaster, c.primary.busmaster);
        EXPECT_EQ(k.channels[1].command, c.secondary.command);
        EXPECT_EQ(k.channels[1].control, c.secondary.control);
        EXPECT_EQ(k.channels[1].busmaster, c.secondary.busmaster);
    }
    // The ports are the channels' own and nothing between them.
    IdeController piix;
    ASSERT_TRUE(ide_layout(all[0], piix));
    // Bus-master ports are 8 per channel from C060h, so four bytes at C06Ch just fit and C070h is
    // the first port outside.
    const std::vector<PortRange> r = piix.ranges();
    EXPECT_TRUE(port_granted(r, 0x1F7, 1));
    EXPECT_TRUE(port_granted(r, 0x3F6, 1));
    EXPECT_TRUE(port_granted(r, 0xC06C, 4));
    EXPECT_FALSE(port_granted(r, 0x3F7, 1));
    EXPECT_FALSE(port_granted(r, 0x1F8, 1));
    EXPECT_FALSE(port_granted(r, 0xC070, 1));

    std::string error;
    // 0107h adds bit 2, bus mastering, to the 0103h the function started with. The class code is
    // read again afterwards to show that the write stayed within the two command bytes.
    ASSERT_TRUE(write_command(s.paths.sys, "0000:00:01.1", 0x0107, error)) << error;
    EXPECT_EQ(s.command("0000:00:01.1"), 0x0107);
    EXPECT_EQ(scan_pci(s.paths.sys)[0].class_code(), 0x010180u);  // nothing else moved
}

// Pages at the physical addresses a table gives (0: not known).
struct FakeMemory {
    // The buffer is one page larger than asked for, so that `pages` whole pages remain after
    // `base` is moved up to a page boundary. `base` points into `bytes`: a copy of the object
    // would still point into the first one's buffer.
    std::vector<uint8_t> bytes;
    uint8_t* base = nullptr;
    std::vector<uint64_t> phys;
    explicit FakeMemory(size_t pages) : bytes((pages + 1) * kPageBytes), phys(pages, 0) {
        // Distance to the next page boundary. The outer remainder turns a full page into 0 when
        // the buffer is already aligned; without it `base` would skip a page for nothing.
        base = bytes.data() + (kPageBytes - reinterpret_cast<uintptr_t>(bytes.data()) % kPageBytes) % kPageBytes;
    }
    // Answers with the frame of the page that holds `p`, leaving out the offset within the page.
    // The function returned keeps a pointer to this object and must not be called after it is
    // gone.
    PhysOf lookup() {
        return [this](const uint8_t* p, uint64_t& out) {
            out = phys[static_cast<size_t>(p - base) / kPageBytes];
            return out != 0;
        };
    }
    bool place(DmaLayout& l, std::string& e) { return place_dma(base, phys.size() * kPageBytes, lookup(), l, e); }
};

// Each of the four segments takes 16 pages of 4 KiB and the descriptor table one page, so 65 pages
// are needed at least; the rest is reported as spare.
TEST(DirectDma, SegmentsLieInContiguousMemoryBelow4G) {
    // A huge page: one run, every segment in turn, the table after them.
    FakeMemory huge(80);
    // One unbroken run from 3000000h. The segments then follow each other 10000h apart, and the
    // table lands at 3000000h + 4 * 10000h = 3040000h.
    for (size_t i = 0; i < huge.phys.size(); ++i) huge.phys[i] = 0x3000000 + i * kPageBytes;
    DmaLayout l;
    std::string error;
    ASSERT_TRUE(huge.place(l, error)) << error;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(l.segments[i].phys, 0x3000000u + i * 0x10000u);
        EXPECT_EQ(l.segments[i].host, huge.base + i * 0x10000);
        EXPECT_EQ(l.segments[i].bytes, 0x10000u);
    }
    EXPECT_EQ(l.prd.phys, 0x3040000u);
    EXPECT_EQ(l.prd.host, huge.base + 0x40000);
    // The pages left over are the ones after the table.
    ASSERT_EQ(l.spare.size(), 80u - 65);
    EXPECT_EQ(l.spare[0].phys, 0x3041000u);
    EXPECT_EQ(l.spare[0].host, huge.base + 0x41000);

    // Scattered pages: only runs of 16 contiguous pages whose 32 KB region
    // stays inside one 64 KB physical span serve as segments.
    FakeMemory scattered(112);
    // No page is followed by its physical neighbour: page 0 is at 100000h, page 1 at 902000h, page
    // 2 at 104000h. Segments can therefore come from nowhere but the runs written in below.
    for (size_t i = 0; i < scattered.phys.size(); ++i) scattered.phys[i] = 0x100000 + (i % 2 ? 0x800000 : 0) + i * 0x2000;
    std::vector<size_t> runs{3, 30, 50, 70};
    // The other three starts qualify. 418000h is the edge case: its 32 KB end exactly at 420000h
    // without crossing it.
    const uint64_t starts[4] = {0x209000, 0x310000, 0x418000, 0x520000};  // 209000h: its region crosses 210000h
    for (int r = 0; r < 4; ++r)
        for (size_t j = 0; j < 16; ++j) scattered.phys[runs[r] + j] = starts[r] + j * kPageBytes;
    // One more run, above 4 GiB.
    for (size_t j = 0; j < 16; ++j) scattered.phys[90 + j] = 0x100000000ull + j * kPageBytes;
    EXPECT_FALSE(scattered.place(l, error)) << std::hex << l.segments[0].phys << " " << l.segments[1].phys << " " << l.segments[2].phys << " " << l.segments[3].phys;
    EXPECT_NE(error.find("no physically contiguous memory below 4 GiB"), std::string::npos) << error;
    runs[0] = 10;  // now at 200000h
    // Pages 10 to 25 now start on a 64 KB boundary, which supplies the missing fourth segment.
    // Pages 3 to 9 keep their old frames but are too few for a run.
    for (size_t j = 0; j < 16; ++j) scattered.phys[10 + j] = 0x200000 + j * kPageBytes;
    ASSERT_TRUE(scattered.place(l, error)) << error;
    EXPECT_EQ(l.segments[0].phys, 0x200000u);
    EXPECT_EQ(l.segments[1].phys, 0x310000u);
    EXPECT_EQ(l.segments[2].phys, 0x418000u);  // region 418000h-41FFFFh: inside 410000h-41FFFFh
    EXPECT_EQ(l.segments[3].phys, 0x520000u);
    // The table needs a single page, so it goes into the first usable page that no segment took,
    // here page 0 at 100000h.
    EXPECT_EQ(l.prd.host, scattered.base);
    EXPECT_EQ(l.prd.phys, 0x100000u);
    // Spare: neither in a segment, nor the table, nor above 4 GiB.
    EXPECT_EQ(l.spare.size(), 112u - 64 - 1 - 16);
    for (const kavro::platform::DmaArea& a : l.spare) {
        EXPECT_NE(a.host, l.prd.host);
        for (const kavro::platform::DmaArea& g : l.segments) EXPECT_FALSE(a.host >= g.host && a.host < g.host + g.bytes);
    }

    // A run 1 MiB from one taken has its real-mode segment value: passed over.
    FakeMemory alike(80);
    // A real-mode segment is the address divided by 16, cut to 16 bits. 200000h and 300000h both
    // give 0000h, while 410000h, 520000h and 630000h give 1000h, 2000h and 3000h. The run at
    // 300000h is therefore skipped, and its first page serves for the table instead.
    const uint64_t at[5] = {0x200000, 0x300000, 0x410000, 0x520000, 0x630000};
    for (size_t i = 0; i < alike.phys.size(); ++i) alike.phys[i] = at[i / 16] + i % 16 * kPageBytes;
    ASSERT_TRUE(alike.place(l, error)) << error;
    EXPECT_EQ(l.segments[1].phys, 0x410000u);
    EXPECT_EQ(l.segments[3].phys, 0x630000u);
    EXPECT_EQ(l.prd.phys, 0x300000u);

    // Without the right to read the frames nothing is placed.
    FakeMemory hidden(80);
    EXPECT_FALSE(hidden.place(l, error));
    EXPECT_NE(error.find("/proc/self/pagemap"), std::string::npos);
}

// The bus masters are given physical addresses once: a child process (the
// guard) must not make kavro's next write to the memory move it to a new
// frame (copy-on-write), or the transfers land where kavro no longer looks.
// And the guard holds the very same frames, so that they outlive a killed
// kavro until the controllers are given back.
TEST(DirectDma, TheArenaKeepsItsFramesAcrossAFork) {
    std::string error;
    std::unique_ptr<DmaArena> arena = DmaArena::open(pagemap_phys, error);
    // Opening an arena needs locked memory and readable frame numbers, which an ordinary user may
    // not have, so a failure here skips the test instead of failing it.
    if (!arena) GTEST_SKIP() << "no arena here: " << error;
    const kavro::platform::DmaArea prd = arena->layout().prd;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The fork comes after the arena is open and before the first write below, since that is the
    // order in which a private mapping would be copied.
    const pid_t child = fork();
    if (child == 0) {
        char c;
        (void)!read(fds[0], &c, 1);  // alive, sharing what it was given, until told
        // The child sees 5Ah if it shares the parent's frame; with a private copy it would still
        // see the old byte. _exit ends it without running the parent's destructors and exit
        // handlers a second time.
        _exit(prd.host[0] == 0x5A ? 0 : 1);
    }
    prd.host[0] = 0x5A;
    uint64_t now = 0;
    // Asks for the frame again after the write. It must still be the one in the layout, because
    // that is the address given to the bus masters.
    EXPECT_TRUE(pagemap_phys(prd.host, now));
    EXPECT_EQ(now, prd.phys) << "the memory moved to another frame";
    (void)!write(fds[1], "x", 1);
    int st = 0;
    waitpid(child, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the child does not share kavro's frames (status " << st << ")";
    close(fds[0]);
    close(fds[1]);
}

TEST(DirectBinding, TakenAndGivenBackWithTheCommandRegister) {
    FakeSys s;
    s.function("0000:00:01.1", 0x010180, {0, 0, 0, 0, 0xC061}, 0x0103, "ata_piix");
    // Address, the driver to give it back to, and the command register as found.
    const HeldFunction f{"0000:00:01.1", "ata_piix", 0x0103};
    std::string error;
    ASSERT_TRUE(unbind(s.paths, f, error)) << error;
    EXPECT_EQ(s.driver_file("ata_piix", "unbind"), "0000:00:01.1");
    // The fake kernel lets go: no driver link any more.
    fs::remove(s.dev_dir("0000:00:01.1") / "driver");
    ASSERT_TRUE(write_command(s.paths.sys, f.address, 0x0107, error));
    ASSERT_TRUE(give_back(s.paths, {f}, error)) << error;
    EXPECT_EQ(s.command("0000:00:01.1"), 0x0103);
    EXPECT_EQ(s.driver_file("ata_piix", "bind"), "0000:00:01.1");

    // The second entry has no driver. The empty name must come through the record as an empty
    // field and not shift the command value that follows it.
    ASSERT_TRUE(write_record(s.paths.record, 4242, {f, HeldFunction{"0000:00:04.0", "", 0x0001}}, error));
    pid_t owner = 0;
    std::vector<HeldFunction> back;
    ASSERT_TRUE(read_record(s.paths.record, owner, back));
    EXPECT_EQ(owner, 4242);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].driver, "ata_piix");
    EXPECT_EQ(back[0].command, 0x0103);
    EXPECT_EQ(back[1].driver, "");
    EXPECT_EQ(back[1].command, 0x0001);
}

// During the session: a controller is as kavro set it while no driver is
// bound to it and its I/O and bus-master bits stay; one a driver took back
// is left to that driver at the end.
TEST(DirectBinding, AControllerTakenDuringTheSessionIsNamedAndLeftToItsTaker) {
    FakeSys s;
    s.function("0000:00:01.1", 0x010180, {0, 0, 0, 0, 0xC061}, 0x0107, "");
    const std::string a = "0000:00:01.1";
    // An empty answer means unchanged; otherwise the text says what differs. The comparison covers
    // the bits that matter to the session, so 0507h still passes for 0107h, whereas 0103h has lost
    // bus mastering (bit 2) and 0106h has lost I/O (bit 0).
    EXPECT_EQ(held_changed(s.paths, a, 0x0107), "");
    std::string error;
    ASSERT_TRUE(write_command(s.paths.sys, a, 0x0507, error));  // other bits: none of kavro's
    EXPECT_EQ(held_changed(s.paths, a, 0x0107), "");
    ASSERT_TRUE(write_command(s.paths.sys, a, 0x0103, error));
    EXPECT_EQ(held_changed(s.paths, a, 0x0107), "its PCI command register reads 0103h, kavro set 0107h");
    ASSERT_TRUE(write_command(s.paths.sys, a, 0x0106, error));
    EXPECT_NE(held_changed(s.paths, a, 0x0107), "");
    // An AHCI controller's registers are memory: its memory decoding counts too.
    EXPECT_EQ(held_changed(s.paths, a, 0x0106), "");
    // 0104h keeps bus mastering but drops bit 1, memory decoding, which the expected 0106h has
    // set.
    ASSERT_TRUE(write_command(s.paths.sys, a, 0x0104, error));
    EXPECT_EQ(held_changed(s.paths, a, 0x0106), "its PCI command register reads 0104h, kavro set 0106h");
    ASSERT_TRUE(write_command(s.paths.sys, a, 0x0106, error));
    const fs::path drv = fs::path(s.paths.sys) / "bus/pci/drivers/ata_piix";
    fs::create_directories(drv);
    kavro_test::write_file((drv / "bind").string(), "");
    fs::create_directory_symlink(drv, s.dev_dir(a) / "driver");
    // The register reads 0106h and so differs from 0107h as well, but a bound driver is reported
    // first.
    EXPECT_EQ(held_changed(s.paths, a, 0x0107), "driver ata_piix bound to it");
    // Leaving the function to its new driver counts as success. The held value 0001h differs from
    // the register on purpose: had it been restored, the next check would read 0001h instead of
    // 0106h.
    ASSERT_TRUE(give_back(s.paths, {HeldFunction{a, "ata_piix", 0x0001}}, error)) << error;
    EXPECT_EQ(s.command(a), 0x0106);
    EXPECT_EQ(s.driver_file("ata_piix", "bind"), "");
}

// Runs the guard twice on the same held state. Dismissed, it must leave everything as it is,
// record included; otherwise it restores the command register, binds the driver and removes the
// record.
TEST(DirectBinding, TheGuardGivesBackOnlyWhenKavroDidNot) {
    for (bool dismissed : {true, false}) {
        SCOPED_TRACE(dismissed ? "kavro gave them back" : "kavro ended without");
        FakeSys s;
        s.function("0000:00:01.1", 0x010180, {0, 0, 0, 0, 0xC061}, 0x0103, "ata_piix");
        fs::remove(s.dev_dir("0000:00:01.1") / "driver");
        const std::vector<HeldFunction> held{{"0000:00:01.1", "ata_piix", 0x0103}};
        std::string error;
        ASSERT_TRUE(write_record(s.paths.record, getpid(), held, error));
        ASSERT_TRUE(write_command(s.paths.sys, "0000:00:01.1", 0x0107, error));
        {
            ReleaseGuard g;
            ASSERT_TRUE(g.start(s.paths, held, error)) << error;
            if (dismissed) g.dismiss();
        }  // without dismiss, as when kavro dies: the pipe closes
        EXPECT_EQ(s.driver_file("ata_piix", "bind"), dismissed ? "" : "0000:00:01.1");
        EXPECT_EQ(s.command("0000:00:01.1"), dismissed ? 0x0107 : 0x0103);
        EXPECT_EQ(fs::exists(s.paths.record), dismissed);
    }
}

TEST(DirectBinding, TheNextStartGivesBackWhatADeadSessionHeld) {
    FakeSys s;
    s.function("0000:00:01.1", 0x010180, {0, 0, 0, 0, 0xC061}, 0x0107, "ata_piix");
    fs::remove(s.dev_dir("0000:00:01.1") / "driver");
    const std::vector<HeldFunction> held{{"0000:00:01.1", "ata_piix", 0x0103}};
    std::string error;
    // A session still running keeps what it holds.
    ASSERT_TRUE(write_record(s.paths.record, getppid(), held, error));
    EXPECT_TRUE(recover_held(s.paths, getpid()).empty());
    EXPECT_EQ(s.driver_file("ata_piix", "bind"), "");
    // One whose process is gone: a child that has ended and been reaped.
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    int st = 0;
    // Until it is waited for, an ended child remains as a zombie and its pid still exists. Reaping
    // it first makes the owner in the record count as gone.
    waitpid(dead, &st, 0);
    // Replaces the earlier record; the same held function now belongs to the dead process.
    ASSERT_TRUE(write_record(s.paths.record, dead, held, error));
    const std::vector<std::string> said = recover_held(s.paths, getpid());
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], "kavro: 0000:00:01.1 given back to ata_piix (a session before did not end in order)");
    EXPECT_EQ(s.driver_file("ata_piix", "bind"), "0000:00:01.1");
    EXPECT_EQ(s.command("0000:00:01.1"), 0x0103);
    EXPECT_FALSE(fs::exists(s.paths.record));
}

TEST(DirectBinding, AControllerTheSystemUsesIsNamed) {
    FakeSys s;
    s.function("0000:00:1f.1", 0x01018A, {0x1F1, 0, 0x171, 0, 0xF001}, 0x0005, "ata_piix");
    s.disk("0000:00:1f.1", "sda", "8:0", {{"sda1", "8:1"}, {"sda2", "8:2"}});
    EXPECT_EQ(controller_in_use(s.paths, "0000:00:1f.1"), "");
    // The third field, 8:1, is the device number of partition sda1. The partition's use counts for
    // the whole controller, and the answer names the node under `paths.dev`.
    kavro_test::write_file(s.paths.mountinfo, "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
    EXPECT_EQ(controller_in_use(s.paths, "0000:00:1f.1"), s.paths.dev + "/sda1 mounted on /");
    kavro_test::write_file(s.paths.mountinfo, "");
    // Swap is listed by device path and not by number, so here the partition is matched by its
    // name, sda2.
    kavro_test::write_file(s.paths.swaps, "Filename Type Size Used Priority\n/dev/sda2 partition 1024 0 -2\n");
    EXPECT_EQ(controller_in_use(s.paths, "0000:00:1f.1"), s.paths.dev + "/sda2 is swap");
    // A function that has no directory in the tree carries no disks, so it is not in use.
    EXPECT_EQ(controller_in_use(s.paths, "0000:00:01.1"), "");
}

// Port access without hardware. It notes the ranges asked for in a vector the test owns, which
// must outlive it; the vector stays empty as long as grant() is not called. Reads give all ones,
// as from ports where no device answers, and writes are dropped.
struct CountingPorts : PortIo {
    std::vector<PortRange>* granted;
    explicit CountingPorts(std::vector<PortRange>* g) : granted(g) {}
    bool grant(const std::vector<PortRange>& r, std::string&) override {
        *granted = r;
        return true;
    }
    uint32_t in(uint16_t, kavro::platform::PortWidth) override { return 0xFFFFFFFF; }
    void out(uint16_t, kavro::platform::PortWidth, uint32_t) override {}
};

TEST(DirectSetup, RefusalsComeBeforeAnyDeviceIsTouched) {
    // `mounted` is the device number put into mountinfo as the root file system, null for none.
    // `memory` chooses contiguous or scattered frames, and `says` is the beginning of the expected
    // error.
    struct Case {
        const char* what;
        const char* mounted;  // the disk with the root file system: sda (IDE) or sdb (AHCI)
        bool memory;
        std::vector<std::string> controllers;
        const char* says;
    } cases[] = {
        {"mounted", "8:1", true, {}, "kavro --direct: 0000:00:1f.1 carries "},
        {"no memory", nullptr, false, {}, "kavro --direct: no physically contiguous memory"},
        {"not a controller", nullptr, true, {"0000:00:02.0"}, "kavro --direct: 0000:00:02.0 is no disk controller kavro can drive (class 030000)"},
        {"absent", nullptr, true, {"0000:00:09.0"}, "kavro --direct: no PCI function 0000:00:09.0"},
        {"AHCI named, mounted", "8:17", true, {"0000:00:1f.2"}, "kavro --direct: 0000:00:1f.2 carries "},
        // Unnamed, the AHCI controller is not taken: nothing to refuse.
        {"AHCI not named, mounted", "8:17", true, {}, "kavro --direct: placed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSys s;
        s.function("0000:00:1f.1", 0x010180, {0, 0, 0, 0, 0xF001}, 0x0001, "ata_piix");
        // Six BARs, since an AHCI function has its registers behind BAR 5.
        s.function("0000:00:1f.2", 0x010601, {0, 0, 0, 0, 0, 0xFEBF1000}, 0x0007, "ahci");
        s.function("0000:00:02.0", 0x030000, {0, 0, 0, 0, 0}, 0x0003, "");
        s.disk("0000:00:1f.1", "sda", "8:0", {{"sda1", "8:1"}});
        s.disk("0000:00:1f.2", "sdb", "8:16", {{"sdb1", "8:17"}});
        if (c.mounted) kavro_test::write_file(s.paths.mountinfo, std::string("22 1 ") + c.mounted + " / / rw - ext4 /dev/x rw\n");
        std::vector<PortRange> granted;
        DirectHost host;
        host.paths = s.paths;
        // Without the guard process the test stays in one process.
        host.guard_process = false;
        host.ports = [&] { return std::make_unique<CountingPorts>(&granted); };
        FakeMemory mem(80);
        // Without memory: every page on its own.
        for (size_t i = 0; i < mem.phys.size(); ++i)
            mem.phys[i] = c.memory ? 0x3000000 + i * kPageBytes : 0x100000 + i * 0x2000;
        host.phys_of = mem.lookup();
        // Stands in for opening the arena: it places the layout in the fake memory but returns
        // null either way, so open_direct fails in each case. The error "placed" thus shows that
        // the checks before this point all passed.
        host.arena = [&](std::string& e) -> std::unique_ptr<DmaArena> {
            DmaLayout l;
            // Placed or not, the run stops here: no real arena in a test.
            if (mem.place(l, e)) e = "placed";
            return nullptr;
        };
        DirectConfig config;
        config.controllers = c.controllers;
        std::string error;
        EXPECT_FALSE(open_direct(config, host, error));
        // rfind with position 0 can match at the start alone, so this tests for a prefix.
        EXPECT_EQ(error.rfind(c.says, 0), 0u) << error;
        // No ports granted, no unbind written, the command register as it was and no record on
        // disk: a refusal leaves nothing to undo.
        EXPECT_TRUE(granted.empty());
        EXPECT_EQ(s.driver_file("ata_piix", "unbind"), "");
        EXPECT_EQ(s.driver_file("ahci", "unbind"), "");
        EXPECT_EQ(s.command("0000:00:1f.1"), 0x0001);
        EXPECT_FALSE(fs::exists(s.paths.record));
    }
}

// A session takes each controller with I/O, bus mastering and its
// interrupt disabled (bit 10: after the unbind nobody would claim the line,
// and a line shared with another device would be switched off), records the
// bits it found, and puts them back at the end, the other bits as they were.
TEST(DirectSetup, ControllersHeldWithTheirInterruptDisabledAndGivenBackAsTheyWere) {
    FakeSys s;
    s.function("0000:00:01.1", 0x010180, {0, 0, 0, 0, 0xC061}, 0x0103, "ata_piix");
    s.function("0000:00:04.0", 0x01018F, {0x1001, 0x1011, 0x1009, 0x1015, 0xC011}, 0x0002, "");
    std::vector<PortRange> granted;
    DirectHost host;
    host.paths = s.paths;
    host.guard_process = false;
    host.ports = [&] { return std::make_unique<CountingPorts>(&granted); };
    // Any page at a made-up frame below 4 GiB, contiguous as the memory is.
    std::string error;
    std::unique_ptr<DmaArena> arena = DmaArena::open([](const uint8_t* p, uint64_t& out) {
        // Keeps bits 12 to 30 of the virtual address, giving page-aligned frames below 2 GiB.
        // Neighbouring pages get neighbouring frames, so runs for the segments can be found
        // without the right to read real frame numbers.
        out = reinterpret_cast<uintptr_t>(p) & 0x7FFFF000u;
        return out != 0;
    }, error);
    if (!arena) GTEST_SKIP() << "no memory to lock here: " << error;
    // Moves the arena out, so it can be handed over once; a second call would return null.
    host.arena = [&](std::string&) { return std::move(arena); };
    std::unique_ptr<DirectSession> session = open_direct(DirectConfig{}, host, error);
    ASSERT_TRUE(session) << error;
    // The session ORs in 0405h, which is I/O (1), bus mastering (4) and interrupt disable (400h):
    // 0103h becomes 0507h, and 0002h becomes 0407h.
    EXPECT_EQ(s.command("0000:00:01.1"), 0x0507);
    EXPECT_EQ(s.command("0000:00:04.0"), 0x0407);
    EXPECT_EQ(s.driver_file("ata_piix", "unbind"), "0000:00:01.1");
    fs::remove(s.dev_dir("0000:00:01.1") / "driver");  // as the kernel does on the unbind
    pid_t owner = 0;
    std::vector<HeldFunction> held;
    ASSERT_TRUE(read_record(s.paths.record, owner, held));
    ASSERT_EQ(held.size(), 2u);
    // The record must hold the values from before the take-over. With 0507h stored here, a later
    // recovery would write back the session's own setting.
    EXPECT_EQ(held[0].command, 0x0103);
    EXPECT_EQ(held[1].command, 0x0002);

    // The shutdown does the giving back, so the checks that follow run while `session` still
    // exists.
    session->machine->shutdown();
    EXPECT_EQ(s.command("0000:00:01.1"), 0x0103);
    EXPECT_EQ(s.command("0000:00:04.0"), 0x0002);
    EXPECT_EQ(s.driver_file("ata_piix", "bind"), "0000:00:01.1");
    EXPECT_FALSE(fs::exists(s.paths.record));
}

TEST(DirectSetup, ComPortsAreTheUartsTheKernelFoundButTheConsoles) {
    FakeSys s;
    struct Tty {
        const char* name;
        const char* port;
        const char* type;
    } ttys[] = {{"ttyS0", "0x3F8", "4"}, {"ttyS1", "0x2F8", "4"}, {"ttyS2", "0x3E8", "0"}, {"ttyS3", "0x2E8", "4"},
                {"ttyS4", "0x9000", "4"}, {"ttyUSB0", "0x0", "4"}};
    // ttyUSB0 reports port 0, which is no COM port address either. The two that remain come back
    // in order of port number, 2E8h before 2F8h, although ttyS1 is listed before ttyS3.
    for (const Tty& t : ttys) {
        const std::string dir = s.paths.sys + "/class/tty/" + t.name;
        fs::create_directories(dir);
        kavro_test::write_file(dir + "/port", std::string(t.port) + "\n");
        kavro_test::write_file(dir + "/type", std::string(t.type) + "\n");
    }
    fs::create_directories(s.paths.sys + "/class/tty/console");
    kavro_test::write_file(s.paths.sys + "/class/tty/console/active", "tty0 ttyS0\n");
    // 3F8h carries the console, 3E8h has no UART, 9000h is no COM port.
    EXPECT_EQ(uart_ports(s.paths), (std::vector<uint16_t>{0x2E8, 0x2F8}));
}

TEST(DirectSetup, MachineTomlForTheHost) {
    const std::string dir = kavro_test::make_temp_dir("host-direct-toml");
    const std::string path = dir + "/machine.toml";
    kavro_test::write_file(path,
                           "base = \"host\"\nwritable = [\"DST1\", \"DST2\"]\nallow_power_off = true\n"
                           "controllers = [\"0000:00:04.0\"]\n"
                           "[[biosdisk]]\nnumber = 0x80\ncontent = \"image:usb.img\"\n"
                           "[[serial]]\nport = 0x2F8\ndevice = \"/dev/ttyUSB0\"\n[console]\nfront = \"headless\"\n");
    // The file is first opened on its own to read `base`, then read in full by read_direct_config
    // with the same path.
    kavro::platform::MachineFile file;
    ASSERT_TRUE(file.open(path)) << file.error;
    EXPECT_EQ(file.base(), "host");
    DirectConfig c;
    std::string error;
    ASSERT_TRUE(read_direct_config(path, c, error)) << error;
    EXPECT_EQ(c.writable, (std::set<std::string>{"DST1", "DST2"}));
    EXPECT_TRUE(c.allow_power_off);
    ASSERT_EQ(c.controllers.size(), 1u);
    ASSERT_EQ(c.biosdisks.size(), 1u);
    EXPECT_EQ(c.biosdisks[0].content.kind, kavro::platform::ContentSpec::Kind::Image);
    // A relative image path is taken from the directory of the machine file, not from the working
    // directory.
    EXPECT_EQ(c.biosdisks[0].path, dir + "/usb.img");
    ASSERT_EQ(c.serials.size(), 1u);
    EXPECT_EQ(c.serials[0].port, 0x2F8);

    const struct {
        const char* text;
        const char* says;
    } bad[] = {
        {"base = \"host\"\n[[drive]]\nname = \"x\"\n", "machine.toml:2: 'drive' is not used with base = \"host\""},
        {"base = \"host\"\nwritable = \"DST1\"\n", "machine.toml:2: writable must be a list of texts"},
        {"base = \"host\"\n[[serial]]\nport = 0x2F9\ndevice = \"/dev/ttyS1\"\n", "machine.toml:3: [[serial]] port: not a value kavro --direct takes"},
        {"base = \"host\"\n[[biosdisk]]\ncontent = \"usb.img\"\n", "machine.toml:2: [[biosdisk]] content must be"},
        {"base = \"host\"\n[[biosdisk]]\ncontent = \"synthetic:3\"\n", "machine.toml:2: [[biosdisk]] content must be"},
        {"base = \"host\"\n[[biosdisk]]\ncontent = \"device\"\n", "machine.toml:2: [[biosdisk]] content must be"},
    };
    for (const auto& b : bad) {
        kavro_test::write_file(path, b.text);
        // A new config for each text, so nothing read from one file carries over to the next.
        DirectConfig d;
        EXPECT_FALSE(read_direct_config(path, d, error));
        EXPECT_NE(error.find(b.says), std::string::npos) << error;
    }
    fs::remove_all(dir);
}

}  // namespace
