// PCI BIOS, BIOS disks, serial ports, APM, the clock and the statistics file.
#include <cstring>

#include "host/clock.h"
#include "platform/hardware.h"
#include "sim/sim_rig.h"

namespace sim_test {
namespace {

TEST(SimPci, FindsControllersByClassAndShowsTheirBars) {
    Rig rig(legacy_machine("",
                           "[[controller]]\nname = \"sata\"\nclass = 0x01018F\n"
                           "bars = [0xD001, 0xD401, 0xC801, 0xCC01, 0xB001]\n"
                           "[[controller]]\nname = \"sata2\"\nclass = 0x01018F\n"
                           "bars = [0xA001, 0xA401, 0, 0, 0xA801]\n"));
    ASSERT_TRUE(rig.m) << rig.built.error;
    Machine& m = *rig;
    kavro::platform::PciPresence p = m.pci_bios_present();
    EXPECT_FALSE(p.carry);
    // The PCI BIOS signature, the characters "PCI " with the first one in the lowest byte.
    EXPECT_EQ(p.edx, 0x20494350u);
    uint16_t bdf = 0, bdf2 = 0;
    ASSERT_TRUE(m.pci_find_class(0x01018F, 0, bdf));
    // The second argument counts controllers of the same class from 0, so index 1 finds the second
    // one and index 2 must fail.
    ASSERT_TRUE(m.pci_find_class(0x01018F, 1, bdf2));
    EXPECT_NE(bdf, bdf2);
    EXPECT_FALSE(m.pci_find_class(0x01018F, 2, bdf2));
    EXPECT_FALSE(m.pci_find_class(0x010185, 0, bdf2));
    uint32_t v = 0;
    // Offsets 0x10 to 0x20 are the base address registers 0 to 4. Bit 0 marks an I/O address, so
    // 0xD001 stands for port 0xD000; the raw value with that bit is what must come back.
    const struct {
        uint8_t offset;
        uint32_t value;
    } bars[] = {{0x10, 0xD001}, {0x14, 0xD401}, {0x18, 0xC801}, {0x1C, 0xCC01}, {0x20, 0xB001}};
    for (const auto& b : bars) {
        ASSERT_TRUE(m.pci_read_dword(bdf, b.offset, v));
        EXPECT_EQ(v, b.value) << int(b.offset);
    }
    // The dword at offset 8 has the revision in its low byte and the class code in the upper 24
    // bits, hence the shift.
    ASSERT_TRUE(m.pci_read_dword(bdf, 0x08, v));
    EXPECT_EQ(v >> 8, 0x01018Fu);
    ASSERT_TRUE(m.pci_find_class(0x01018A, 0, bdf));
    ASSERT_TRUE(m.pci_read_dword(bdf, 0x10, v));
    EXPECT_EQ(v, 0x1F1u);
    // Offset 0x11 is not on a dword boundary, and 0x0F8 is bus 0, device 31, where this machine
    // has no controller.
    EXPECT_FALSE(m.pci_read_dword(bdf, 0x11, v));
    EXPECT_FALSE(m.pci_read_dword(0x0F8, 0x10, v));

    Rig none("clock = \"virtual\"\npci_bios = false\n");
    ASSERT_TRUE(none.m) << none.built.error;
    EXPECT_TRUE(none->pci_bios_present().carry);
    EXPECT_FALSE(none->pci_find_class(0x01018A, 0, bdf));
}

TEST(SimPci, NativeChannelsSitAtTheirBars) {
    Rig rig("clock = \"virtual\"\n[[controller]]\nname = \"sata\"\nclass = 0x01018F\n"
            "bars = [0xD001, 0xD401, 0xC801, 0xCC01, 0xB001]\n" +
            drive("a", "sata primary master", "sectors = 100") +
            drive("b", "sata secondary slave", "sectors = 200"));
    ASSERT_TRUE(rig.m) << rig.built.error;
    Machine& m = *rig;
    // Word 60 of the identify data is the low half of the sector count. Different sizes, 100 and
    // 200, show which drive answered; 0xE0 selects the master and 0xF0 the slave.
    EXPECT_EQ(identify(m, 0xD000, 0xE0)[60], 100);
    EXPECT_EQ(identify(m, 0xC800, 0xF0)[60], 200);
    EXPECT_EQ(m.in8(0x1F7), 0xFF);  // nothing on the legacy ports
    // The secondary's bus master is at BAR4 + 8.
    EXPECT_EQ(m.in8(0xB00A), 0x04);  // the identification interrupted
    // In a bus master status register, bits 1 and 2 are cleared by writing 1 to them, while bits 5
    // and 6 keep what is written. Writing 0x66 therefore removes the interrupt bit 0x04 and leaves
    // 0x60.
    m.out8(0xB008 + 2, 0x66);
    EXPECT_EQ(m.in8(0xB00A), 0x60);
    // The primary channel has its own status at BAR4 + 2, and clearing the secondary's has not
    // touched it.
    m.out8(0xB002, 0x04);
    EXPECT_EQ(m.in8(0xB002), 0x00);
    // Device control at BAR3 + 2.
    const uint16_t ctl = 0xCC02;
    // Bit 2 of device control holds the channel in reset, during which the status reads busy
    // (0x80). The drive becomes ready (0x50) after the bit is cleared again below.
    m.out8(ctl, 0x04);
    m.out8(0xC806, 0xF0);
    EXPECT_EQ(m.in8(0xC807), 0x80);
    EXPECT_EQ(m.in8(ctl), 0x80);  // alternate status
    m.out8(ctl, 0x00);
    EXPECT_EQ(wait_ready(m, 0xC800), 0x50);
    // Base + 206h is no register of a native channel: it floats and resets nothing.
    EXPECT_EQ(m.in8(0xCA06), 0xFF);
    // On the legacy channels this offset is device control (0x1F0 + 0x206 = 0x3F6), where the same
    // write would start a reset. The status still reads 0x50 afterwards, so it had no effect here.
    m.out8(0xCA06, 0x04);
    EXPECT_EQ(m.in8(0xC807), 0x50);
    EXPECT_EQ(m.in8(0xD206), 0xFF);
}

TEST(SimPci, NativeControllersWithNeighbouringBarsLoad) {
    // The second controller's primary command block sits where base + 206h
    // of the first one's would be.
    Rig rig("clock = \"virtual\"\n"
            "[[controller]]\nname = \"a\"\nclass = 0x01018F\n"
            "bars = [0xD001, 0xD401, 0xC801, 0xCC01, 0xB001]\n"
            "[[controller]]\nname = \"b\"\nclass = 0x01018F\n"
            "bars = [0xD201, 0xD409, 0xCA01, 0xCC09, 0xB011]\n" +
            drive("x", "a primary master", "sectors = 100") +
            drive("y", "b primary master", "sectors = 300"));
    ASSERT_TRUE(rig.m) << rig.built.error;
    Machine& m = *rig;
    // Port 0xD206 is both the first controller's base + 206h and the second one's device register.
    // The sizes 100 and 300 show that each command block reaches its own drive.
    EXPECT_EQ(identify(m, 0xD000, 0xE0)[60], 100);
    EXPECT_EQ(identify(m, 0xD200, 0xE0)[60], 300);
    // Each is reset at its own control register, and only there.
    m.out8(0xD40A, 0x04);
    // 0xD40A is the second controller's BAR1 + 2, so its drive turns busy while the first
    // controller's stays ready.
    EXPECT_EQ(m.in8(0xD207), 0x80);
    EXPECT_EQ(m.in8(0xD007), 0x50);
    m.out8(0xD40A, 0x00);
    EXPECT_EQ(wait_ready(m, 0xD200), 0x50);
}

TEST(SimBiosDisk, ParameterTableNamesTheChannelsOwnControlRegister) {
    Rig rig("clock = \"virtual\"\n[[controller]]\nname = \"sata\"\nclass = 0x01018F\n"
            "bars = [0xD001, 0xD401, 0xC801, 0xCC01, 0xB001]\n" +
            drive("a", "sata primary master", "sectors = 100") +
            "[[biosdisk]]\nnumber = 0x80\nsectors = 100\ndevice_base = 0xD000\n");
    ASSERT_TRUE(rig.m) << rig.built.error;
    uint8_t buf[0x1E] = {};
    // The caller puts the size of its buffer in the first word. 0x1E bytes are just enough to
    // include the pointer at 1Ah that is read below.
    buf[0] = 0x1E;
    bool carry = true;
    ASSERT_EQ(rig->edd_get_parameters(0x80, buf, carry), 0);
    // Bytes 1Ah to 1Dh are a far pointer, offset first and then segment. The table it points to
    // starts with the command base, followed by the control port.
    const uint16_t off = static_cast<uint16_t>(buf[0x1A] | (buf[0x1B] << 8));
    const uint16_t seg = static_cast<uint16_t>(buf[0x1C] | (buf[0x1D] << 8));
    EXPECT_EQ(rig->peek16(seg, off), 0xD000);
    // The control port comes from BAR1 (0xD400 + 2), not from base + 206h, which would be 0xD206.
    EXPECT_EQ(rig->peek16(seg, static_cast<uint16_t>(off + 2)), 0xD402);
}

// Builds a disk address packet.
std::vector<uint8_t> packet(uint16_t count, uint16_t segment, uint64_t lba, uint8_t size = 0x10) {
    std::vector<uint8_t> p(16, 0);
    // The size is a parameter so that a test can claim a packet that is too short.
    p[0] = size;
    p[2] = static_cast<uint8_t>(count);
    p[3] = static_cast<uint8_t>(count >> 8);
    // Bytes 4 and 5, the buffer offset, stay 0, so a transfer starts at the very beginning of the
    // segment.
    p[6] = static_cast<uint8_t>(segment);
    p[7] = static_cast<uint8_t>(segment >> 8);
    // The sector number goes in lowest byte first: 1000 is 0x3E8 and becomes E8 03 followed by
    // zeros.
    for (int i = 0; i < 8; ++i) p[8 + i] = static_cast<uint8_t>(lba >> (8 * i));
    return p;
}

// Both disks share one defect list. The first has a device_base and so gets a parameter table; the
// second is removable and has none.
const std::string kBiosMachine =
    "clock = \"virtual\"\n"
    "[[biosdisk]]\nnumber = 0x80\nsectors = 156301488\ncontent = \"synthetic:4\"\n"
    "device_base = 0x1F0\ndefects = \"usb.defects\"\n"
    "[[biosdisk]]\nnumber = 0x81\nsectors = 1000\ncontent = \"blank:usb.img\"\nremovable = true\n"
    "defects = \"usb.defects\"\n";
// A sector number and a kind of failure on each line. ReadsWritesAndStatuses pairs the kinds with
// BIOS statuses: unc and dataerr give 0x10, idnf 0x04, amnf 0x02, hang 0x80 and abrt 0x01 on
// reads, and wfail gives 0xCC on a write.
const char* kBiosDefects = "10 unc\n11 idnf\n12 amnf\n13 dataerr\n14 hang\n15 abrt\n20 wfail\n";

TEST(SimBiosDisk, ExtensionsCheckAndParameters) {
    Rig rig(kBiosMachine, {{"usb.defects", kBiosDefects}});
    ASSERT_TRUE(rig.m) << rig.built.error;
    Machine& m = *rig;
    kavro::platform::EddCheck c = m.edd_check(0x80);
    EXPECT_FALSE(c.carry);
    // The signature that tells a caller the extensions are there. Bits 0 and 2 of CX then announce
    // the packet calls and the drive parameter support.
    EXPECT_EQ(c.bx, 0xAA55);
    EXPECT_EQ(c.cx & 0x05, 0x05);
    EXPECT_TRUE(m.edd_check(0x82).carry);

    uint8_t buf[0x1E] = {};
    buf[0] = 0x1E;
    bool carry = true;
    EXPECT_EQ(m.edd_get_parameters(0x80, buf, carry), 0);
    EXPECT_FALSE(carry);
    uint64_t total = 0;
    // The sector count is a 64-bit little-endian value at 10h, so the plain copy relies on a
    // little-endian host.
    std::memcpy(&total, buf + 0x10, 8);
    EXPECT_EQ(total, 156301488u);
    EXPECT_EQ(buf[0x18] | (buf[0x19] << 8), 512);
    EXPECT_EQ(buf[2] & 0x04, 0);
    const uint16_t off = static_cast<uint16_t>(buf[0x1A] | (buf[0x1B] << 8));
    const uint16_t seg = static_cast<uint16_t>(buf[0x1C] | (buf[0x1D] << 8));
    EXPECT_EQ(m.peek16(seg, off), 0x1F0);
    EXPECT_EQ(m.peek16(seg, static_cast<uint16_t>(off + 2)), 0x3F6);  // no channel there: the legacy place

    uint8_t b2[0x1E] = {};
    b2[0] = 0x1E;
    EXPECT_EQ(m.edd_get_parameters(0x81, b2, carry), 0);
    EXPECT_TRUE(b2[2] & 0x04);  // removable
    // The AND of the four bytes is 0xFF only if each of them is 0xFF, which is the pointer
    // FFFF:FFFF.
    EXPECT_EQ(b2[0x1A] & b2[0x1B] & b2[0x1C] & b2[0x1D], 0xFF);  // no table
    // A short buffer gets only what fits; unknown drives are refused.
    uint8_t b3[0x1E] = {};
    // A stated size of 0x1A ends just before the table pointer, so the 0x77 placed there must
    // survive the call.
    b3[0] = 0x1A;
    std::memset(b3 + 0x1A, 0x77, 4);
    EXPECT_EQ(m.edd_get_parameters(0x81, b3, carry), 0);
    EXPECT_EQ(b3[0x1A], 0x77);
    EXPECT_EQ(m.edd_get_parameters(0x90, b3, carry), 0x01);
    EXPECT_TRUE(carry);
}

TEST(SimBiosDisk, ReadsWritesAndStatuses) {
    Rig rig(kBiosMachine, {{"usb.defects", kBiosDefects}});
    ASSERT_TRUE(rig.m) << rig.built.error;
    Machine& m = *rig;
    kavro::platform::DmaArea r0 = m.dma_region(0), r1 = m.dma_region(1);
    // A real-mode segment is the physical address divided by 16. With offset 0 this names the
    // region exactly only if it starts on a 16-byte boundary.
    const uint16_t seg0 = static_cast<uint16_t>(r0.phys >> 4), seg1 = static_cast<uint16_t>(r1.phys >> 4);
    EXPECT_EQ(m.edd_read(0x80, packet(64, seg0, 1000).data()), 0);
    // The last of the 64 sectors is 1000 + 63 = 1063; checking it shows that the whole transfer
    // arrived.
    EXPECT_EQ(0, std::memcmp(r0.host + 63 * 512, synthetic(4, 1063).data(), 512));
    // Region 1 to the second disk and back.
    EXPECT_EQ(m.edd_write(0x81, packet(63, seg0, 100).data()), 0);
    // Cleared first, so that a match can come only from the read and not from earlier contents.
    std::memset(r1.host, 0, 0x8000);
    EXPECT_EQ(m.edd_read(0x81, packet(63, seg1, 100).data()), 0);
    EXPECT_EQ(0, std::memcmp(r1.host, r0.host, 63 * 512));

    // The first read starts two good sectors before its bad one.
    const struct {
        uint64_t lba;
        uint8_t status;
    } reads[] = {{10, 0x10}, {11, 0x04}, {12, 0x02}, {13, 0x10}, {14, 0x80}, {15, 0x01},
                 {156301488, 0x04}};
    for (const auto& c : reads) {
        // The filler shows whether a failing read stored anything. For sector 10 the read covers
        // 8, 9 and 10, and even the good sector 8 must not appear. The last entry, 156301488,
        // equals the sector count and is therefore the first sector past the end.
        std::memset(r1.host, 0xEE, 0x8000);
        EXPECT_EQ(m.edd_read(0x80, packet(c.lba == 10 ? 3 : 1, seg1, c.lba == 10 ? 8 : c.lba).data()), c.status)
            << c.lba;
        EXPECT_EQ(r1.host[0], 0xEE) << "a failing read transfers nothing";
    }
    // Sectors 18 to 21 include 20, the one marked wfail.
    EXPECT_EQ(m.edd_write(0x81, packet(4, seg0, 18).data()), 0xCC);
    EXPECT_EQ(m.edd_read(0x84, packet(1, seg0, 0).data()), 0x01);
    // A packet that claims 8 bytes is shorter than the 16 a full one needs and is refused.
    EXPECT_EQ(m.edd_read(0x80, packet(1, seg0, 0, 0x08).data()), 0x01);
    EXPECT_EQ(m.edd_read(0x80, packet(1, 0x9000, 0).data()), 0x01);  // outside machine memory
}

TEST(SimSerial, UartsAnswerOnlyWhereDescribed) {
    Rig rig(legacy_machine(drive("src", "ide0 primary master", "sectors = 100"),
                           "[[serial]]\nport = 0x2F8\nrelay = \"src\"\n[[serial]]\nport = 0x3E8\n"));
    ASSERT_TRUE(rig.m) << rig.built.error;
    Machine& m = *rig;
    m.serial_init(0, 0xE3);
    m.serial_init(1, 0xE3);
    EXPECT_EQ(m.in8(0x3F8 + 5), 0xFF);  // no UART
    EXPECT_EQ(m.in8(0x2E8 + 5), 0xFF);
    // In the line status, bit 5 means the transmitter is free and bit 0 that a byte has arrived.
    // The mask 0x21 thus checks that the UART can send and has received nothing.
    EXPECT_EQ(m.in8(0x2F8 + 5) & 0x21, 0x20);
    m.out8(0x3E8, 0x69);  // a UART with nothing on the line
    m.wait_us(100'000);
    EXPECT_EQ(m.in8(0x3E8 + 5) & 0x01, 0);
    m.out8(0x2F8, 0x69);
    // The relay's answer takes machine time to arrive, so the clock must move before the status is
    // looked at.
    m.wait_us(100'000);
    EXPECT_EQ(m.in8(0x2F8 + 5) & 0x01, 1);
    EXPECT_EQ(m.in8(0x2F8), 0x70);
    // 6Eh on a drive that is already on changes nothing.
    m.out8(0x2F8, 0x6E);
    EXPECT_EQ(m.in8(kPri + 7), 0x50);
}

// An exit hook must not return. Throwing the status as an int brings control back to the test,
// which catches it, where the process would otherwise end.
[[noreturn]] void throw_status(int status) { throw status; }

TEST(SimApm, SwitchOffWritesStatsAndEnds) {
    Rig rig(legacy_machine(drive("src", "ide0 primary master", "sectors = 100"), "stats = \"stats.txt\"\n"));
    ASSERT_TRUE(rig.m) << rig.built.error;
    Machine& m = *rig;
    // Setting the power state (5307h) is refused until the interface has been connected with
    // 5301h.
    EXPECT_FALSE(m.apm_call(0x5307, 0x0001, 0x0003));  // not connected yet
    EXPECT_TRUE(m.apm_call(0x5301, 0, 0));
    EXPECT_TRUE(m.apm_call(0x530E, 0, 0x0102));
    kavro::platform::set_exit_hook(throw_status);
    testing::internal::CaptureStderr();
    int status = -1;
    try {
        m.apm_call(0x5307, 0x0001, 0x0003);
    } catch (int s) {
        status = s;
    }
    // The hook is global, so it is removed before anything else can reach it.
    kavro::platform::set_exit_hook(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Machine switched off\n");
    EXPECT_EQ(status, 0);
    // The commands are all 0 and machine_ms is 0 because the virtual clock has not moved: the test
    // made no drive access and no wait.
    EXPECT_EQ(kavro_test::read_file(rig.dir + "/stats.txt"),
              "src commands 0 failed_reads 0 failed_ms 0 read 0 written 0\n# machine_ms 0\n");

    // Installed as the program's machine, it says so once, after the platform's exit work.
    Rig again(legacy_machine(""));
    ASSERT_TRUE(again.m);
    kavro::platform::install_machine(again.m);
    kavro::platform::set_exit_hook(throw_status);
    EXPECT_TRUE(again->apm_call(0x5301, 0, 0));
    testing::internal::CaptureStderr();
    status = -1;
    try {
        again->apm_call(0x5307, 0x0001, 0x0003);
    } catch (int s) {
        status = s;
    }
    kavro::platform::set_exit_hook(nullptr);
    // Taken out before the rig goes out of scope, so that the platform is not left pointing at a
    // destroyed machine.
    kavro::platform::install_machine(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Machine switched off\n");
    EXPECT_EQ(status, 0);

    Rig off("clock = \"virtual\"\napm = false\n");
    ASSERT_TRUE(off.m);
    // BX is 1 for 5307h and 0 for the other two. With APM off even the connect call fails.
    for (uint16_t ax : {0x5301, 0x530E, 0x5307}) EXPECT_FALSE(off->apm_call(ax, ax == 0x5307, 3));
}

TEST(SimClock, VirtualTimeIsDeterministicAndIdlePollingIsCheap) {
    // Builds a fresh machine on each call and records the time after a seek, the polls it took and
    // the polls of a ten-second time-out. Two calls must record the same numbers.
    auto run = [](std::vector<uint64_t>& marks) {
        Rig rig(legacy_machine(drive("a", "ide0 primary master", "sectors = 100000")));
        Machine& m = *rig;
        uint64_t polls = 0;
        issue28(m, kPri, 0xE0, 90000, 1, 0x40);
        while (m.in8(kPri + 7) & 0x80) ++polls;
        marks.push_back(m.now_us());
        marks.push_back(polls);
        m.out8(kSec + 6, 0xE0);  // empty secondary cable: a ten-second time-out
        // Ten seconds in microseconds, measured on the machine's own clock, so the loop ends only
        // because polling moves that clock.
        const uint64_t end = m.now_us() + 10'000'000;
        polls = 0;
        while (m.now_us() < end && (m.in8(kSec + 7) & 0x80)) ++polls;
        marks.push_back(polls);
    };
    std::vector<uint64_t> a, b;
    run(a);
    run(b);
    EXPECT_EQ(a, b);
    EXPECT_GT(a[0], 4000u);    // a long seek happened
    EXPECT_LT(a[1], 2000u);    // without polling a million times
    // Ten seconds in fewer than 30000 polls means that a poll moves the clock by more than 333
    // microseconds on average.
    EXPECT_LT(a[2], 30000u);   // ten seconds of floating bus
    Rig t(legacy_machine("", "time = \"23:59:50\"\n"));
    ASSERT_TRUE(t.m);
    // The time is in hundredths of a second since midnight: 86390 seconds give 8639000. The
    // default checked below, 4320000, is noon.
    EXPECT_EQ(t->start_time_of_day(), 8639000u);
    Rig d(legacy_machine(""));
    EXPECT_EQ(d->start_time_of_day(), 4320000u);
}

// The host's clock tells the host's time of day, unless told another.
TEST(SimClock, TheHostClockStartsAtTheHostsTimeOfDay) {
    const uint32_t before = kavro::host::local_time_of_day();
    Rig h("clock = \"host\"\n");
    ASSERT_TRUE(h.m);
    const uint32_t after = kavro::host::local_time_of_day();
    const uint32_t day = 8640000;
    // Compares the time passed since the first reading, modulo one day, so the check holds across
    // midnight. With before at 8639990 and a start of 10 the difference is 20, not a negative
    // number.
    EXPECT_LE((h->start_time_of_day() + day - before) % day, (after + day - before) % day);
    Rig given("clock = \"host\"\ntime = \"23:59:50\"\n");
    ASSERT_TRUE(given.m);
    EXPECT_EQ(given->start_time_of_day(), 8639000u);
}

TEST(SimStats, OneLinePerDriveWithItsWork) {
    Rig rig(legacy_machine(drive("src", "ide0 primary master",
                                 "sectors = 1000\ncontent = \"synthetic:1\"\ndefects = \"d\"\nfail_ms = 1500") +
                               drive("dst", "ide0 secondary master", "sectors = 1000\ncontent = \"null\""),
                           "stats = \"out/stats.txt\"\n"),
            {{"d", "5 unc\n"}, {"out/.keep", ""}});
    ASSERT_TRUE(rig.m) << rig.built.error;
    Machine& m = *rig;
    // Four sectors from 3 on are asked for, but 5 is bad, so just two blocks are there to be
    // fetched.
    issue28(m, kPri, 0xE0, 3, 4, 0x20);  // 3, 4 read, 5 fails
    for (int i = 0; i < 2; ++i) {
        wait_drq(m, kPri);
        read_block(m, kPri);
    }
    wait_ready(m, kPri);
    issue28(m, kSec, 0xE0, 0, 1, 0x30);
    wait_drq(m, kSec);
    // 256 words are the 512 bytes of the one sector; the write command does not finish before they
    // are sent.
    for (int i = 0; i < 256; ++i) m.out16(kSec, 0);
    wait_ready(m, kSec);
    m.wait_us(2'000'000);
    // The statistics file is written at shutdown, so it can be read only after this call.
    m.shutdown();
    const std::string stats = kavro_test::read_file(rig.dir + "/out/stats.txt");
    // The drive lines before the # must match exactly; the time line after it is checked
    // separately because its last digits depend on command timing.
    EXPECT_EQ(stats.substr(0, stats.find('#')),
              "src commands 1 failed_reads 1 failed_ms 1500 read 2 written 0\n"
              "dst commands 1 failed_reads 0 failed_ms 0 read 0 written 1\n");
    // A search from position 0 that must return 0 tests for a prefix. The failure takes 1500 ms
    // and the wait 2000 ms, and the few milliseconds of the other work keep the total within 35xx.
    EXPECT_EQ(stats.substr(stats.find('#')).rfind("# machine_ms 35", 0), 0u) << stats;
}

}  // namespace
}  // namespace sim_test

namespace sim_test {
namespace {

// A 3 TiB BIOS disk: function 48h gives the whole 64-bit count, and reads
// past sector 2^32 meet its defects there.
TEST(SimBiosDisk, DiskPastSectorFFFFFFFF) {
    Rig rig("clock = \"virtual\"\n[[biosdisk]]\nnumber = 0x80\nsectors = 6442450944\n"
            "content = \"synthetic:6\"\ndefects = \"big.defects\"\n",
            {{"big.defects", "4294967296 unc\n6442450943 idnf\n"}});
    ASSERT_TRUE(rig.m) << rig.built.error;
    Machine& m = *rig;
    uint8_t buf[0x1E] = {};
    buf[0] = 0x1E;
    bool carry = true;
    ASSERT_EQ(m.edd_get_parameters(0x80, buf, carry), 0);
    uint64_t total = 0;
    // Builds the count from the highest byte down, which works in any host byte order.
    for (int i = 7; i >= 0; --i) total = (total << 8) | buf[0x10 + i];
    EXPECT_EQ(total, 6442450944ull);
    kavro::platform::DmaArea r0 = m.dma_region(0);
    const uint16_t seg0 = static_cast<uint16_t>(r0.phys >> 4);
    // 4294967296 is 2^32. Cut to 32 bits it would become sector 0, which has no defect, and the
    // expected 0x10 would not appear. Status 0x04 comes up twice for different reasons: 6442450943
    // is the last sector and has a defect, while 6442450944 lies past the end.
    const struct {
        uint64_t lba;
        uint8_t status;
    } reads[] = {{4294967295ull, 0}, {4294967296ull, 0x10}, {4294967297ull, 0}, {6442450942ull, 0},
                 {6442450943ull, 0x04}, {6442450944ull, 0x04}};
    for (const auto& c : reads) {
        SCOPED_TRACE(c.lba);
        EXPECT_EQ(m.edd_read(0x80, packet(1, seg0, c.lba).data()), c.status);
        if (c.status == 0) {
            // The data of 4294967297 is compared too, so a read that landed on sector 1 instead
            // would be noticed even though its status is good.
            EXPECT_EQ(0, std::memcmp(r0.host, synthetic(6, c.lba).data(), 512));
        }
    }
}

}  // namespace
}  // namespace sim_test
