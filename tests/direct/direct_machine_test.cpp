// The direct machine over fake ports: which port accesses reach the PC, the
// write guard in front of the drives, PCI BIOS answers, BIOS disks in the
// bus-master memory, APM and the clock.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <map>

#include "common/run_program.h"
#include "direct/direct.h"
#include "platform/hardware.h"

using namespace kavro::host;
using namespace kavro::direct;
namespace fs = std::filesystem;

namespace {

// Ports that remember what was written and answer IDENTIFY data at 1F0h.
struct FakePorts : PortIo {
    // The kinds are 'i' for a byte read, 'w' for a wider read, 'o', 'O' and 'L' for byte, word and
    // dword writes. Reads are logged with value 0, not with what they returned.
    struct Access {
        char kind;
        uint16_t port;
        uint32_t value;
        bool operator==(const Access&) const = default;
    };
    // These three point into the Rig, so a test can still set registers and look at the log after
    // the ports have moved into the machine.
    std::vector<Access>* log;
    std::map<uint16_t, uint8_t>* regs;
    std::vector<uint16_t>* identify;
    // The next IDENTIFY word to hand out.
    size_t next = 0;
    FakePorts(std::vector<Access>* l, std::map<uint16_t, uint8_t>* r, std::vector<uint16_t>* id)
        : log(l), regs(r), identify(id) {}
    bool grant(const std::vector<PortRange>&, std::string&) override { return true; }
    // A wider read, at whatever port, takes the next IDENTIFY word, and 0 once they run out. A
    // byte read gives the register a test has set, or else 0x50, the status of a ready and idle
    // drive.
    uint32_t in(uint16_t p, kavro::platform::PortWidth w) override {
        if (w != kavro::platform::PortWidth::byte) {
            log->push_back({'w', p, 0});
            return next < identify->size() ? (*identify)[next++] : 0;
        }
        log->push_back({'i', p, 0});
        auto it = regs->find(p);
        return it == regs->end() ? 0x50 : it->second;
    }
    void out(uint16_t p, kavro::platform::PortWidth w, uint32_t v) override {
        using kavro::platform::PortWidth;
        if (w != PortWidth::byte) return log->push_back({w == PortWidth::word ? 'O' : 'L', p, v});
        log->push_back({'o', p, v});
        // A write to either channel's command register rewinds the data, whichever command it is,
        // so each IDENTIFY starts from word 0.
        if (p == 0x1F7 || p == 0x177) next = 0;
    }
};

// ATA keeps the serial number in words 10 to 19, the first character of each pair in the high
// byte, padded with spaces to 20 characters. "DST0001" gives 0x4453 in word 10, for 'D' and 'S'.
std::vector<uint16_t> identify_words(const std::string& serial) {
    std::vector<uint16_t> w(256, 0);
    std::string s = serial;
    s.resize(20, ' ');
    for (int i = 0; i < 10; ++i)
        w[10 + i] = static_cast<uint16_t>(static_cast<uint8_t>(s[2 * i]) << 8 | static_cast<uint8_t>(s[2 * i + 1]));
    return w;
}

// A direct machine over FakePorts, with one IDE controller of two channels. The callbacks capture
// this, so a Rig has to stay where it was built.
struct Rig {
    std::vector<FakePorts::Access> log;
    std::map<uint16_t, uint8_t> regs;
    std::vector<uint16_t> identify;
    // Four DMA segments of 64 KiB, then the PRD area at 0x40000. It is declared before the machine
    // and so outlives it.
    std::vector<uint8_t> memory = std::vector<uint8_t>(5 * 0x10000);
    uint64_t clock = 0;
    int released = 0, powered_off = 0;
    std::unique_ptr<DirectMachine> m;

    std::function<std::string()> held_check;
    explicit Rig(std::set<std::string> writable = {}, bool allow_power_off = false,
                 std::vector<DirectBiosDisk> bios = {},
                 std::array<uint32_t, 4> phys = {0x3000000, 0x3010000, 0x3020000, 0x3030000},
                 std::function<std::string()> check = nullptr) {
        DirectParts p;
        p.ports = std::make_unique<FakePorts>(&log, &regs, &identify);
        IdeController piix;
        piix.function.address = "0000:00:01.1";
        // Bus 0, device 1, function 1: the device goes in from bit 3, so 1 << 3 | 1 is 9.
        piix.function.bus_dev_fn = 0x0009;
        // The start of the configuration space, little-endian: bytes 9 to 11 read 80 01 01, which
        // is the class 0x010180 that the PCI test looks for.
        const uint8_t head[] = {0x86, 0x80, 0x10, 0x70, 0x07, 0x01, 0, 0, 0x00, 0x80, 0x01, 0x01};
        std::memcpy(piix.function.config, head, sizeof head);
        // The fifth BAR reads 0xC061, where bit 0 only marks I/O space. The bus master is at
        // 0xC060, and the secondary channel's half is 8 further on.
        piix.function.config[0x20] = 0x61;
        piix.function.config[0x21] = 0xC0;
        piix.channels[0] = IdeChannel{0x1F0, 0x3F6, 0xC060};
        piix.channels[1] = IdeChannel{0x170, 0x376, 0xC068};
        // The granted ranges come from the controller itself, so they match the channels set just
        // above.
        p.granted = piix.ranges();
        p.controllers.push_back(piix);
        // The physical addresses are only numbers here, unrelated to where the buffer lies, so a
        // test can choose ones that collide.
        for (int i = 0; i < 4; ++i)
            p.dma.segments[i] = kavro::platform::DmaArea{memory.data() + i * 0x10000, phys[i], 0x10000};
        p.dma.prd = kavro::platform::DmaArea{memory.data() + 0x40000, 0x3040000u, 0x1000};
        p.writable = std::move(writable);
        p.allow_power_off = allow_power_off;
        p.biosdisks = std::move(bios);
        p.release = [this] { ++released; };
        p.power_off = [this] { ++powered_off; };
        p.clock_us = [this] { return clock; };
        // Sleeping moves the fake clock on, so waits take no real time.
        p.sleep_us = [this](uint64_t us) { clock += us; };
        p.held_check = std::move(check);
        m = std::make_unique<DirectMachine>(std::move(p));
    }
    // IDENTIFY DEVICE on the primary channel's position, its data read.
    void identify_drive(uint8_t device, const std::string& serial) {
        // The data must be in place before the command goes out. Reading it through the machine is
        // what tells the machine which serial number sits at that position.
        identify = identify_words(serial);
        m->out8(0x1F6, device);
        m->out8(0x1F7, 0xEC);
        uint16_t words[256];
        m->ins16(0x1F0, words, 256);
    }
    // Looks for a byte write anywhere in the log, so a test that asks about a value already sent
    // has to clear the log first.
    bool reached(uint16_t port, uint8_t value) const {
        for (const auto& a : log)
            if (a.kind == 'o' && a.port == port && a.value == value) return true;
        return false;
    }
};

TEST(DirectMachine, OnlyTheChannelsPortsReachThePc) {
    Rig r;
    // Taken over, each channel has its interrupt unmasked, as after the BIOS.
    ASSERT_EQ(r.log.size(), 2u);
    EXPECT_EQ(r.log[0], (FakePorts::Access{'o', 0x3F6, 0x00}));
    EXPECT_EQ(r.log[1], (FakePorts::Access{'o', 0x376, 0x00}));
    EXPECT_EQ(r.m->in8(0x1F7), 0x50);
    EXPECT_EQ(r.m->in8(0x3F6), 0x50);
    EXPECT_EQ(r.m->in8(0xC062), 0x50);
    r.m->out32(0xC064, 0x3040000);
    // Taken after the last access that may pass; the accesses below must leave the log at this
    // length.
    const size_t seen = r.log.size();
    // Beside the ranges: the floppy's 3F7h, the keyboard, another card.
    EXPECT_EQ(r.m->in8(0x3F7), 0xFF);
    EXPECT_EQ(r.m->in8(0x60), 0xFF);
    // The first port past the bus master's sixteen, 0xC060 to 0xC06F.
    EXPECT_EQ(r.m->in16(0xC070), 0xFFFF);
    r.m->out8(0x64, 0xFE);
    r.m->out32(0xCF8, 0x80000000);
    // One past the primary channel's last port, 0x1F7.
    r.m->out16(0x1F8, 1);
    EXPECT_EQ(r.log.size(), seen);
    EXPECT_EQ(r.log.back(), (FakePorts::Access{'L', 0xC064, 0x3040000}));
}

TEST(DirectMachine, WritesReachOnlyADriveNamedWritableAndNeverTheSource) {
    Rig r({"DST0001"});
    // Bit 4 of the device register picks the drive: 0xE0 is drive 0, 0xF0 drive 1. Both answer on
    // the same channel, so the guard has to tell them apart by that bit.
    r.identify_drive(0xE0, "SRC0001");
    r.identify_drive(0xF0, "DST0001");
    EXPECT_EQ(r.m->serial_at(0x1F0, 0), "SRC0001");
    EXPECT_EQ(r.m->serial_at(0x1F0, 1), "DST0001");

    struct Case {
        const char* what;
        uint8_t device, feature, command;
        bool reaches;
    } cases[] = {
        {"read DMA on the source", 0xE0, 0, 0xC8, true},
        {"write DMA on the source", 0xE0, 0, 0xCA, false},
        {"write sectors ext on the source", 0xE0, 0, 0x34, false},
        {"security erase on the source", 0xE0, 0, 0xF4, false},
        {"SMART read data", 0xE0, 0xD0, 0xB0, true},
        {"SMART write log", 0xE0, 0xD6, 0xB0, false},
        {"write DMA ext on the writable drive", 0xF0, 0, 0x35, true},
        {"download microcode on the writable drive", 0xF0, 0, 0x92, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        r.log.clear();
        // The feature goes first because SMART commands share the opcode 0xB0: 0xD0 reads data and
        // passes, 0xD6 writes a log and is refused.
        r.m->out8(0x1F1, c.feature);
        r.m->out8(0x1F6, c.device);
        r.m->out8(0x1F7, c.command);
        // Refused means that the command byte never gets to the port; the status below is then the
        // machine's own answer.
        EXPECT_EQ(r.reached(0x1F7, c.command), c.reaches);
        // A refused command ends as a drive that aborts it: ERR, ABRT.
        EXPECT_EQ(r.m->in8(0x1F7), c.reaches ? 0x50 : 0x51);
        EXPECT_EQ(r.m->in8(0x3F6), c.reaches ? 0x50 : 0x51);
        // 0x04 is the ABRT bit. On a command let through, the 0x50 is just what the fake ports
        // answer for a register nobody set.
        EXPECT_EQ(r.m->in8(0x1F1), c.reaches ? 0x50 : 0x04);
    }
    // The next command starts afresh.
    r.m->out8(0x1F6, 0xE0);
    EXPECT_EQ(r.m->in8(0x1F7), 0x50);

    // The program is told which drive takes writes before it picks one.
    using kavro::platform::WriteRefusal;
    // The last argument is false for an IDE drive, named by its port and device byte, and true for
    // a BIOS disk, named by its number.
    EXPECT_EQ(r.m->write_refusal(0x1F0, 0xE0, false), WriteRefusal::not_writable);
    EXPECT_EQ(r.m->write_refusal(0x1F0, 0xF0, false), WriteRefusal::none);

    // Chosen as source, the writable drive is guarded too.
    r.m->guard_source(0x1F0, 0xF0, false);
    r.log.clear();
    r.m->out8(0x1F6, 0xF0);
    r.m->out8(0x1F7, 0xCA);
    EXPECT_FALSE(r.reached(0x1F7, 0xCA));
    EXPECT_EQ(r.m->in8(0x1F7), 0x51);
    // The drive is still named writable, so the answer has to come from its being the source.
    EXPECT_EQ(r.m->write_refusal(0x1F0, 0xF0, false), WriteRefusal::source);
}

TEST(DirectMachine, ADriveNotYetIdentifiedOrSwappedIsGuarded) {
    Rig r({"DST0001"});
    r.m->out8(0x176, 0xE0);
    // The secondary channel's drive has had no IDENTIFY, so there is no serial number to hold
    // against the writable set.
    r.m->out8(0x177, 0x30);  // WRITE SECTORS before anyone asked the drive who it is
    EXPECT_FALSE(r.reached(0x177, 0x30));
    r.identify_drive(0xE0, "DST0001");
    // Drive 0 is still selected from the IDENTIFY, so the command goes to the drive just named.
    r.m->out8(0x1F7, 0x30);
    EXPECT_TRUE(r.reached(0x1F7, 0x30));
    // Another drive answers at that position now (a power cycle, a swap).
    r.identify_drive(0xE0, "OTHER");
    // The accepted write above left the same port and value in the log and would be found again.
    r.log.clear();
    r.m->out8(0x1F7, 0x30);
    EXPECT_FALSE(r.reached(0x1F7, 0x30));
}

TEST(DirectMachine, PciBiosAnswersFromTheControllersChosen) {
    Rig r;
    const kavro::platform::PciPresence p = r.m->pci_bios_present();
    EXPECT_FALSE(p.carry);
    // "PCI " in ASCII, with 'P' in the lowest byte.
    EXPECT_EQ(p.edx, 0x20494350u);
    uint16_t bdf = 0;
    ASSERT_TRUE(r.m->pci_find_class(0x010180, 0, bdf));
    EXPECT_EQ(bdf, 0x0009);
    // Index 1 asks for a second controller of this class, and the Rig has one.
    EXPECT_FALSE(r.m->pci_find_class(0x010180, 1, bdf));
    // The lowest byte of the class counts too: 0x8A is not 0x80.
    EXPECT_FALSE(r.m->pci_find_class(0x01018A, 0, bdf));
    uint32_t v = 0;
    ASSERT_TRUE(r.m->pci_read_dword(0x0009, 0x20, v));
    EXPECT_EQ(v, 0xC061u);
    ASSERT_TRUE(r.m->pci_read_dword(0x0009, 0x10, v));
    EXPECT_EQ(v, 0u);
    // 0x0010 is device 2, function 0, where there is no controller: the call fails instead of
    // returning a value.
    EXPECT_FALSE(r.m->pci_read_dword(0x0010, 0x10, v));
}

TEST(DirectMachine, BiosDisksMoveDataThroughTheSegments) {
    const std::string dir = kavro_test::make_temp_dir("host-direct-bios");
    std::string image(64 * 512, '\0');
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
    kavro_test::write_file(dir + "/a.img", image);
    kavro_test::write_file(dir + "/b.img", std::string(64 * 512, '\0'));
    std::string error;
    std::vector<DirectBiosDisk> disks(2);
    disks[0].number = 0x80;
    disks[0].disk = BlockDisk::open(dir + "/a.img", BlockDisk::Mode::ReadWrite, 0, error);
    disks[0].writable = true;
    disks[1].number = 0x81;
    disks[1].disk = BlockDisk::open(dir + "/b.img", BlockDisk::Mode::ReadWrite, 0, error);
    disks[1].writable = false;
    ASSERT_TRUE(disks[0].disk && disks[1].disk) << error;
    Rig r({}, false, std::move(disks));
    EXPECT_FALSE(r.m->edd_check(0x80).carry);
    // AA55h is the signature by which a program knows that the EDD calls are there.
    EXPECT_EQ(r.m->edd_check(0x80).bx, 0xAA55);
    EXPECT_TRUE(r.m->edd_check(0x82).carry);
    uint8_t params[0x1E] = {0x1E, 0};
    bool carry = true;
    EXPECT_EQ(r.m->edd_get_parameters(0x80, params, carry), 0);
    EXPECT_FALSE(carry);
    EXPECT_EQ(params[16], 64);
    EXPECT_EQ(params[26] & params[27] & params[28] & params[29], 0xFF);  // no parameter table
    kavro::platform::BiosDiskIdentity id;
    ASSERT_TRUE(r.m->bios_disk_identity(0x81, id));
    // The file's name without its directory; device is false because an image file is behind the
    // disk.
    EXPECT_STREQ(id.where, "b.img");
    EXPECT_FALSE(id.device);
    EXPECT_FALSE(r.m->bios_disk_identity(0x82, id));

    // A packet naming region 1 by the segment the program derives.
    const uint16_t seg = static_cast<uint16_t>((0x3000000u + 0x10000u) >> 4);
    // Three sectors from sector 5 to offset 0 of that segment; the bytes not listed are zero.
    uint8_t packet[16] = {0x10, 0, 3, 0, 0, 0, static_cast<uint8_t>(seg), static_cast<uint8_t>(seg >> 8), 5};
    ASSERT_EQ(r.m->edd_read(0x80, packet), 0);
    // Region 1 starts 0x10000 into the buffer, so the data there shows that the segment was turned
    // back into the right region.
    EXPECT_EQ(0, std::memcmp(r.memory.data() + 0x10000, image.data() + 5 * 512, 3 * 512));
    // 62 + 3 is 65, one sector more than the disk has.
    packet[8] = 62;
    EXPECT_EQ(r.m->edd_read(0x80, packet), 0x04);  // past the end
    packet[8] = 5;
    EXPECT_EQ(r.m->edd_write(0x81, packet), 0x03);  // not writable
    EXPECT_EQ(r.m->write_refusal(0x81, 0, true), kavro::platform::WriteRefusal::not_writable);
    EXPECT_EQ(r.m->write_refusal(0x80, 0, true), kavro::platform::WriteRefusal::none);
    // From here on the disk that was writable refuses writes too, with the same status as the one
    // that never was.
    r.m->guard_source(0x80, 0, true);
    EXPECT_EQ(r.m->edd_write(0x80, packet), 0x03);  // the source
    EXPECT_EQ(r.m->write_refusal(0x80, 0, true), kavro::platform::WriteRefusal::source);
    // No write in this test was let through, so both files must be as they were made.
    EXPECT_EQ(kavro_test::read_file(dir + "/b.img"), std::string(64 * 512, '\0'));
    EXPECT_EQ(kavro_test::read_file(dir + "/a.img"), image);
    fs::remove_all(dir);
}

// A packet's segment is 16 bits of the physical address: segments 1 MiB
// apart look alike there, and a 127-sector block's second half must not land
// in its first.
TEST(DirectMachine, SegmentsAlikeInTheirRealModeValueAreNeverServed) {
    const std::string dir = kavro_test::make_temp_dir("host-direct-alias");
    kavro_test::write_file(dir + "/a.img", std::string(128 * 512, '\x5A'));
    std::string error;
    std::vector<DirectBiosDisk> disks(1);
    disks[0].number = 0x80;
    disks[0].disk = BlockDisk::open(dir + "/a.img", BlockDisk::Mode::ReadWrite, 0, error);
    ASSERT_TRUE(disks[0].disk) << error;
    // Shifted right by 4, the first two give 0x300000 and 0x310000, both 0x0000 in 16 bits. The
    // last two give 0x2000 and 0x3000.
    Rig r({}, false, std::move(disks), {0x3000000, 0x3100000, 0x3220000, 0x3230000});
    for (int region : {0, 1}) {
        SCOPED_TRACE(region);
        const uint16_t seg = static_cast<uint16_t>(r.m->dma_region(region).phys >> 4);
        // The second half of a 127-sector block: 63 sectors from 64 end at 126, inside the 128 of
        // the image, so running past the end cannot be the reason for the refusal.
        uint8_t packet[16] = {0x10, 0, 63, 0, 0, 0, static_cast<uint8_t>(seg), static_cast<uint8_t>(seg >> 8), 64};
        EXPECT_NE(r.m->edd_read(0x80, packet), 0);
        EXPECT_NE(r.m->edd_write(0x80, packet), 0);
    }
    // The image is all 0x5A and the buffer still all zeros, so not one byte was copied, into
    // either region or elsewhere.
    EXPECT_EQ(r.memory, std::vector<uint8_t>(5 * 0x10000));
    // The other two are told apart.
    const uint16_t seg = static_cast<uint16_t>(0x3220000 >> 4);
    uint8_t packet[16] = {0x10, 0, 1, 0, 0, 0, static_cast<uint8_t>(seg), static_cast<uint8_t>(seg >> 8), 0};
    EXPECT_EQ(r.m->edd_read(0x80, packet), 0);
    // Region 2 starts at 0x20000 in the buffer.
    EXPECT_EQ(r.memory[0x20000], 0x5A);
    fs::remove_all(dir);
}

TEST(DirectMachine, PowerOffOnlyWhenAllowedAndAlwaysAfterGivingBack) {
    for (bool allowed : {false, true}) {
        SCOPED_TRACE(allowed ? "allowed" : "not allowed");
        Rig r({}, allowed);
        const bool connect = r.m->apm_call(0x5301, 0, 0);
        EXPECT_EQ(connect, allowed);
        if (allowed) {
            EXPECT_TRUE(r.m->apm_call(0x530E, 0, 0x0102));
            // The power_off callback here only counts, so the call comes back and has to report
            // failure.
            EXPECT_FALSE(r.m->apm_call(0x5307, 0x0001, 0x0003));  // still here: it did not happen
            EXPECT_EQ(r.released, 1);
        }
        EXPECT_EQ(r.powered_off, allowed ? 1 : 0);
        // The release must happen once in all, whether the power-off has already done it or the
        // first shutdown() does, and the second shutdown() must not repeat it.
        r.m->shutdown();
        r.m->shutdown();
        EXPECT_EQ(r.released, 1);
        // The bus masters were stopped before the drivers took over.
        EXPECT_TRUE(r.reached(0xC060, 0x00));
        // Writing 0 to a channel's bus-master command register clears its start bit.
        EXPECT_TRUE(r.reached(0xC068, 0x00));
    }
}

// Stands in for leaving the process: the exception brings the status back to the test.
[[noreturn]] void throw_status(int status) { throw status; }

// Something takes a controller during the session: kavro looks once a
// second of machine time, and stops with one line, leaving the ports alone.
TEST(DirectMachine, AControllerTakenDuringTheSessionEndsIt) {
    int asked = 0;
    std::string taken;
    // An empty string means the controllers are still held; other text is the reason to stop and
    // ends up in the message.
    Rig r({}, false, {}, {0x3000000, 0x3010000, 0x3020000, 0x3030000}, [&] {
        ++asked;
        return taken;
    });
    // Both settings are global and are undone below while the Rig is still alive, since it owns
    // the machine.
    kavro::platform::install_machine(r.m.get());
    kavro::platform::set_exit_hook(throw_status);
    // Thirty steps of 100 ms read the clock from 0 to 2.9 s, which makes three checks and not
    // thirty.
    for (int i = 0; i < 30; ++i) {
        r.m->now_us();
        r.clock += 100000;
    }
    EXPECT_EQ(asked, 3);
    taken = "0000:00:01.1 was taken from kavro during the session (driver ata_piix bound to it): kavro stopped";
    testing::internal::CaptureStderr();
    // Stays -1 if the exit hook is never called.
    int status = -1;
    const size_t seen = r.log.size();
    try {
        // Three more seconds are enough for the next check; the exception then leaves the loop, so
        // the count stops at four.
        for (int i = 0; i < 30; ++i) {
            r.m->now_us();
            r.clock += 100000;
        }
    } catch (int s) {
        status = s;
    }
    kavro::platform::set_exit_hook(nullptr);
    kavro::platform::install_machine(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kavro: " + taken + "\n");
    EXPECT_EQ(status, 2);
    EXPECT_EQ(asked, 4);
    // The controllers are given back on this way out too.
    EXPECT_EQ(r.released, 1);
    EXPECT_EQ(r.log.size(), seen);  // no bus master stopped on ports it no longer has
}

TEST(DirectMachine, TheClockAndDelays) {
    Rig r;
    EXPECT_EQ(r.m->now_us(), 0u);
    // The wait runs on the Rig's sleep, which moves the clock by the amount asked, so the time
    // read next is exact.
    r.m->wait_us(54925);
    EXPECT_EQ(r.m->now_us(), 54925u);
    EXPECT_EQ(r.m->dma_region(2).phys, 0x3020000u);
    // The regions are 0 to 3; a number past them gives an area without memory, which a caller can
    // tell by the null pointer.
    EXPECT_EQ(r.m->dma_region(4).host, nullptr);
    EXPECT_EQ(r.m->prd_area().phys, 0x3040000u);
}

}  // namespace
