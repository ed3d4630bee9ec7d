#include <cstring>
#include <string>

#include "drives/drives_fixture.h"

using namespace kavro;
using namespace kavro_test;

namespace {

using Pairs = std::vector<std::pair<uint8_t, uint8_t>>;

class IdentifyTest : public PcTest {
protected:
    void SetUp() override {
        PcTest::SetUp();
        // Has to follow the base SetUp, which puts these two back to 0 and 1.
        MENU_ITEMS = 8;
        ReadSMART_bit = 0;
    }
};

TEST(Totext, DropsEveryTwoBlankWordAndKeepsSingleBlanks) {
    // One word sits in each 32-bit cell, high byte first. Words 2, 4 and 5 are two blanks and
    // vanish, while 0x2043 keeps its single blank before the C. The last index is included.
    uint32_t data[8] = {0x4142, 0x2043, 0x2020, 0x4445, 0x2020, 0x2020, 0, 0};
    EXPECT_STREQ(totext(data, 0, 5), "AB CDE");
    uint32_t only_blanks[2] = {0x2020, 0x2020};
    EXPECT_STREQ(totext(only_blanks, 0, 1), "");
}

TEST_F(IdentifyTest, RegisterTrafficOfAQuietIdentification) {
    FakeDrive d("M", "S", 1000, 0x203F);
    pc.attach(0x1F0, 0, &d);
    ASSERT_EQ(getideinfo(0x1F0, 0xE0, 0xC000), 0);
    const std::vector<FakePc::Write> want = {
        {0x1F6, 0xE0}, {0x1F7, 0xEC},                               // IDENTIFY DEVICE
        {0x1F6, 0xE0}, {0x1F1, 0x03}, {0x1F2, 0x00}, {0x1F7, 0xEF}, // PIO default
    };
    // The whole log is compared, so an extra write anywhere, such as a reset or a SMART command,
    // fails the test as well.
    EXPECT_EQ(pc.writes, want);
    EXPECT_EQ(buffer[88], 0x203Fu);
    // `buffer` is wider than a word; the upper half must stay clear of data from the neighbouring
    // word.
    EXPECT_EQ(buffer[27] >> 16, 0u);
    // Nothing is chosen or drawn while disks are searched.
    EXPECT_EQ(base0, 0);
    EXPECT_EQ(screen_text(4, 36, 7), "       ");
}

// The highest mode the drive supports, whatever it has selected; a word 88
// that names none, or that word 53 does not call valid, gives mode 2 as
// before.
TEST_F(IdentifyTest, Word88ChoosesTheUltraDmaMode) {
    struct Case {
        uint16_t word88;
        Pairs quiet, selected;
        uint8_t mode;
        uint16_t word53 = 0x0007;
    };
    const Pairs fallback = {{3, 0x00}, {3, 0x42}};
    const Case cases[] = {
        {0x203F, {{3, 0x00}}, {{3, 0x00}, {3, 0x45}}, 5},  // modes 0-5, 5 selected
        {0x003F, {{3, 0x00}}, {{3, 0x00}, {3, 0x45}}, 5},  // nothing selected
        {0x013F, {{3, 0x00}}, {{3, 0x00}, {3, 0x45}}, 5},  // mode 0 selected
        {0x0101, {{3, 0x00}}, {{3, 0x00}, {3, 0x40}}, 0},  // mode 0 alone
        {0x047F, {{3, 0x00}}, {{3, 0x00}, {3, 0x46}}, 6},  // modes 0-6, 2 selected
        {0x0407, {{3, 0x00}}, {{3, 0x00}, {3, 0x42}}, 2},  // modes 0-2, 2 selected
        {0x8000, fallback, fallback, 2},                   // only the reserved bit
        {0x0000, fallback, fallback, 2},                   // no Ultra DMA
        {0x203F, fallback, fallback, 2, 0x0003},           // word 88 not valid
    };
    for (const Case& c : cases) {
        FakeDrive d("M", "S", 1000, c.word88);
        d.identify[53] = c.word53;
        pc.attach(0x1F0, 0, &d);
        pc.writes.clear();
        print_bit = 0;
        ASSERT_EQ(getideinfo(0x1F0, 0xE0, 0xC000), 0);
        EXPECT_EQ(pc.set_features_sent(0x1F0), c.quiet) << std::hex << c.word88;

        pc.writes.clear();
        print_bit = 1;
        base0 = base1 = 0;
        ASSERT_EQ(getideinfo(0x1F0, 0xE0, 0xC000), 0);
        EXPECT_EQ(pc.set_features_sent(0x1F0), c.selected) << std::hex << c.word88;
        EXPECT_EQ(bit0, c.mode) << std::hex << c.word88;
    }
}

TEST_F(IdentifyTest, SelectionAlternatesAndSetsTheRange) {
    FakeDrive src("SOURCE MODEL NAME IS LONG", "SRC-SERIAL-NUMBER", 156301488);
    FakeDrive dst("DEST", "DSN", 78165360);
    pc.attach(0x1F0, 0, &src);
    pc.attach(0x170, 0, &dst);
    print_bit = 1;

    ASSERT_EQ(getideinfo(0x1F0, 0xE0, 0xC000), 0);
    EXPECT_EQ(base0, 0x1F0);
    EXPECT_EQ(device0, 0xE0);
    EXPECT_EQ(PCI_REG0, 0xC000);
    // Sizes are kept as the number of the last sector, one below the count, while the panel shows
    // the count itself.
    EXPECT_EQ(default_size, 156301487u);
    EXPECT_EQ(size, 156301487u);
    // Names are cut to 16 characters, although the drive's own fields hold 40 for the model and 20
    // for the serial number.
    EXPECT_STREQ(hdd1_name, "SOURCE MODEL NAM");
    EXPECT_STREQ(hdd1_sn, "SRC-SERIAL-NUMBE");
    EXPECT_EQ(screen_text(2, 2, 31), " Source disk                   ");
    EXPECT_EQ(screen_attr(2, 2), 0x0F);
    EXPECT_EQ(screen_text(3, 4, 28), " Model:     SOURCE MODEL NAM");
    EXPECT_EQ(screen_attr(3, 4), 0x78);
    EXPECT_EQ(screen_attr(15, 4), 0x71);
    // 156301488 sectors of 512 bytes divided by 2^30 give 74.53, so the unit is binary.
    EXPECT_EQ(screen_text(3, 6, 20), " Size:      74.53 Gb");
    EXPECT_EQ(screen_text(3, 7, 21), " Max LBA:   156301488");
    EXPECT_EQ(screen_text(2, 3, 31), framed('\xB3', ' ', 29, '\xB3'));
    EXPECT_EQ(screen_text(2, 9, 31), framed('\xC0', '\xC4', 29, '\xD9'));
    EXPECT_EQ(screen_attr(2, 9), 0x70);
    // The message line ("Wait...") is blanked.
    EXPECT_EQ(screen_text(4, 36, 60), std::string(60, ' '));

    ASSERT_EQ(getideinfo(0x170, 0xE0, 0xC008), 0);
    EXPECT_EQ(base1, 0x170);
    EXPECT_EQ(PCI_REG1, 0xC008);
    // `size` falls to the smaller destination's last sector, while default_size goes on holding
    // the source's.
    EXPECT_EQ(size, 78165359u);
    EXPECT_EQ(default_size, 156301487u);
    EXPECT_EQ(hdd2_lba, 78165359u);
    EXPECT_EQ(screen_text(2, 12, 31), " Destination disk              ");
    EXPECT_EQ(screen_text(3, 16, 20), " Size:      37.27 Gb");
    // A smaller destination says where the copy ends.
    EXPECT_EQ(screen_text(3, 18, 29), " Copy ends at its last sector");
    EXPECT_EQ(screen_attr(3, 18), 0x74);
    EXPECT_EQ(screen_text(2, 18, 31), "\xB3 Copy ends at its last sector\xB3");
    // The source panel stays.
    EXPECT_EQ(screen_text(2, 2, 12), " Source disk");

    // A third selection starts over with a new source.
    ASSERT_EQ(getideinfo(0x170, 0xE0, 0xC008), 0);
    // The former destination becomes the source here without a refusal, because a complete pair is
    // cleared before the new choice is made.
    EXPECT_EQ(base0, 0x170);
    EXPECT_EQ(base1, 0);
    EXPECT_EQ(size, 78165359u);
    EXPECT_STREQ(hdd2_name, "");
    EXPECT_EQ(screen_text(2, 12, 17), std::string(17, ' '));
}

TEST_F(IdentifyTest, TheSourceIsNeverTakenAsTheDestination) {
    FakeDrive d, slave;
    pc.attach(0x1F0, 0, &d);
    pc.attach(0x1F0, 1, &slave);
    pc.bios_disks[0x80] = {1500000, 0, 0, true};
    print_bit = 1;
    ASSERT_EQ(getideinfo(0x1F0, 0xE0, 0xC000), 0);
    // Drops the traffic of the first selection, so the check below sees only what the refused call
    // sent.
    pc.writes.clear();
    EXPECT_EQ(getideinfo(0x1F0, 0xE0, 0xC000), kSourceAgain);
    EXPECT_TRUE(pc.writes.empty());  // nothing is sent to the drive
    EXPECT_EQ(base0, 0x1F0);
    EXPECT_EQ(base1, 0);
    EXPECT_EQ(screen_text(2, 12, 17), std::string(17, ' '));  // no destination panel
    // The other drive of the same channel is another disk.
    ASSERT_EQ(getideinfo(0x1F0, 0xF0, 0xC000), 0);
    // Base and device byte together name a disk; the same base with 0xF0 instead of 0xE0 is
    // accepted.
    EXPECT_EQ(base1, 0x1F0);
    EXPECT_EQ(device1, 0xF0);
    EXPECT_EQ(screen_text(3, 18, 29), std::string(29, ' '));  // as large as the source

    // A BIOS disk chosen twice, after a new source.
    ASSERT_EQ(getideinfo(0x80, 0, 0), 0);
    // The pair was complete, so the first call made 0x80 the new source, and this one meets it
    // again.
    EXPECT_EQ(getideinfo(0x80, 0, 0), kSourceAgain);
    EXPECT_EQ(base0, 0x80);
    EXPECT_EQ(base1, 0);
}

// A disk the machine lets nothing write is no destination: a copy onto it
// would run its whole length and copy nothing. It can still be the source.
TEST_F(IdentifyTest, ADiskThatTakesNoWriteIsNeverTheDestination) {
    struct Case {
        const char* what;
        uint16_t base;
        uint8_t device;
        uint16_t REG;
        WriteRefusal refusal;
        uint8_t code;
    };
    const Case cases[] = {
        {"ATA disk not writable", 0x170, 0xE0, 0xC008, WriteRefusal::not_writable, kNotWritable},
        {"ATA disk once the source", 0x170, 0xE0, 0xC008, WriteRefusal::source, kOnceTheSource},
        {"BIOS disk not writable", 0x81, 0, 0, WriteRefusal::not_writable, kNotWritable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDrive src, dst;
        pc.attach(0x1F0, 0, &src);
        pc.attach(0x170, 0, &dst);
        pc.bios_disks[0x81] = {1500000, 0, 0, true};
        pc.refusals.clear();
        pc.refusals[{c.base, c.device}] = c.refusal;
        print_bit = 1;
        base0 = base1 = 0;
        ASSERT_EQ(getideinfo(0x1F0, 0xE0, 0xC000), 0);
        pc.writes.clear();
        EXPECT_EQ(getideinfo(c.base, c.device, c.REG), c.code);
        EXPECT_TRUE(pc.writes.empty());  // nothing is sent to it
        EXPECT_EQ(base0, 0x1F0);
        EXPECT_EQ(base1, 0);
        EXPECT_EQ(screen_text(2, 12, 17), std::string(17, ' '));  // no destination panel
        // As the first choice it is the source.
        base0 = base1 = 0;
        EXPECT_EQ(getideinfo(c.base, c.device, c.REG), 0);
        EXPECT_EQ(base0, c.base);
    }
}

TEST_F(IdentifyTest, SaturatedTwentyEightBitCountComesFromWords100And101) {
    // Above 0x0FFFFFFF, the most that words 60-61 can say, so a result of 0x0FFFFFFF would show
    // that the wider count was ignored.
    FakeDrive d("BIG", "B", 0x12345678);
    ASSERT_EQ(d.identify[60], 0xFFFF);
    ASSERT_EQ(d.identify[61], 0x0FFF);
    pc.attach(0x1F0, 0, &d);
    print_bit = 1;
    ASSERT_EQ(getideinfo(0x1F0, 0xE0, 0xC000), 0);
    EXPECT_EQ(hdd_lba, 0x12345678u);
    EXPECT_EQ(default_size, 0x12345677u);
}

TEST_F(IdentifyTest, DisksOfTwoToTheThirtyTwoSectorsOrMoreTakeTheirWholeCount) {
    // Words 100-103 whole: the copy reaches the disk's last sector, up to
    // the last one 48-bit commands address; the panel's size is the disk's own.
    struct Case {
        uint64_t sectors;
        uint64_t count;
        const char* size_line;
        const char* max_line;
    };
    // The rows stand on both sides of 2^32 and of the 48-bit limit. 0xFFFFFFFF sectors round to
    // 2048.00 like 2^32 itself, so only the Max LBA line tells them apart. The last row is cut
    // from 2^48 + 5 to 2^48 sectors.
    const Case cases[] = {
        {0xFFFFFFFFull, 0xFFFFFFFFull, " Size:      2048.00 Gb", " Max LBA:   4294967295"},
        {0x100000000ull, 0x100000000ull, " Size:      2048.00 Gb", " Max LBA:   4294967296"},
        {11721045168ull, 11721045168ull, " Size:      5589.03 Gb", " Max LBA:   11721045168"},
        {0x1000000000000ull, 0x1000000000000ull, " Size:      134217728.00 Gb", " Max LBA:   281474976710656"},
        {0x1000000000005ull, 0x1000000000000ull, " Size:      134217728.00 Gb", " Max LBA:   281474976710656"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sectors);
        FakeDrive d("BIG", "B");
        d.set_sectors(c.sectors);
        pc.attach(0x1F0, 0, &d);
        print_bit = 1;
        base0 = base1 = 0;
        ASSERT_EQ(getideinfo(0x1F0, 0xE0, 0xC000), 0);
        EXPECT_EQ(hdd_lba, c.count);
        EXPECT_EQ(default_size, c.count - 1);
        EXPECT_EQ(size, c.count - 1);
        EXPECT_EQ(screen_text(3, 6, static_cast<int>(std::strlen(c.size_line))), c.size_line);
        EXPECT_EQ(screen_text(3, 7, static_cast<int>(std::strlen(c.max_line))), c.max_line);
    }

    // A BIOS disk whose 64-bit count has a non-zero high half.
    pc.bios_disks[0x80] = {0x200000005ull, 0, 0, true};
    base0 = base1 = 0;
    ASSERT_EQ(getideinfo(0x80, 0, 0), 0);
    EXPECT_EQ(max_sec, 0x200000005ull);
    EXPECT_EQ(default_size, 0x200000004ull);
    EXPECT_EQ(screen_text(3, 6, 22), " Size:      4096.00 Gb");
    EXPECT_EQ(screen_text(3, 7, 22), " Max LBA:   8589934597");
}

TEST_F(IdentifyTest, DisksWithoutASectorCountAreNotChosen) {
    // Words 60-61 of 0: no LBA count at all.
    FakeDrive chs("CHS ONLY", "C");
    // Words 100-103 still hold the default 1000000, so the refusal rests on words 60-61 alone.
    chs.identify[60] = chs.identify[61] = 0;
    pc.attach(0x1F0, 0, &chs);
    print_bit = 1;
    EXPECT_EQ(getideinfo(0x1F0, 0xE0, 0xC000), 3);
    EXPECT_EQ(base0, 0);
    // A BIOS disk whose parameters cannot be read.
    pc.bios_disks[0x80] = {1500000, 0, 0, true, true};
    EXPECT_EQ(getideinfo(0x80, 0, 0), 3);
    EXPECT_EQ(base0, 0);
}

TEST_F(IdentifyTest, BiosDiskIsIdentifiedThroughTheBios) {
    pc.bios_disks[0x81] = {1500000, 0, 0, true};
    print_bit = 1;
    ASSERT_EQ(getideinfo(0x81, 0, 0), 0);
    // Not one port is written: the disk is reached through BIOS calls alone.
    EXPECT_TRUE(pc.writes.empty());
    EXPECT_EQ(base0, 0x81);
    EXPECT_EQ(PCI_REG0, 0);
    EXPECT_STREQ(hdd1_name, "HDD SCSI 1");
    EXPECT_STREQ(hdd1_sn, "Unknown");
    EXPECT_EQ(default_size, 1499999u);
    EXPECT_EQ(screen_text(3, 5, 19), " S/N:       Unknown");
    EXPECT_EQ(screen_text(3, 7, 19), " Max LBA:   1500000");
}

// What the machine knows of a BIOS disk tells two of one size apart: a
// device's model, serial number and node, an image's file name. The serial
// number names the series.
TEST_F(IdentifyTest, BiosDisksShowWhatStandsBehindThem) {
    const struct {
        kavro::platform::BiosDiskIdentity id;
        bool known;
        const char *model, *serial, *row8, *menu;
    } cases[] = {
        {{"SanDisk Cruzer Blade", "4C530001234567890123", "/dev/sdc", true}, true, "SanDisk Cruzer B",
         "4C53000123456789", " Device:    /dev/sdc", "HDD SCSI 750 Mb SanDisk Cruzer Blade 4C530001234567890123"},
        {{"", "", "/dev/loop7", true}, true, "HDD SCSI 0", "Unknown", " Device:    /dev/loop7",
         "HDD SCSI 750 Mb /dev/loop7"},
        {{"", "", "a-rather-long-case-name.img", false}, true, "HDD SCSI 0", "Unknown",
         " Image:     a-rather-long-cas", "HDD SCSI 750 Mb a-rather-long-case-name.img"},
        {{}, false, "HDD SCSI 0", "Unknown", "", "HDD SCSI 750 Mb"},
    };
    auto pad = [](std::string s, size_t n) { return s.append(n - s.size(), ' '); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.menu);
        pc.bios_disks[0x80] = {1500000, 0, 0, true};
        pc.bios_identities.clear();
        if (c.known) pc.bios_identities[0x80] = c.id;
        base0 = base1 = 0;
        MENU_ITEMS = 0;
        print_bit = 0;
        ide_not_found = 1;
        print_real_menu();
        EXPECT_EQ(menu_names[0], std::string(c.menu).substr(0, sizeof menu_names[0] - 1));
        print_bit = 1;
        ASSERT_EQ(getideinfo(0x80, 0, 0), 0);
        EXPECT_EQ(screen_text(3, 4, 28), pad(std::string(" Model:     ") + c.model, 28));
        EXPECT_EQ(screen_text(3, 5, 28), pad(std::string(" S/N:       ") + c.serial, 28));
        // The box keeps its size: the disk's place takes its last free row.
        EXPECT_EQ(screen_text(3, 8, 29), pad(c.row8, 29));
        EXPECT_EQ(screen_text(32, 8, 1), "\xB3");
        EXPECT_STREQ(hdd1_sn, c.serial);  // the series is named from it
    }
}

TEST_F(IdentifyTest, FailuresGiveTheirCodes) {
    FakeDrive busy;
    busy.stuck_busy = true;
    pc.attach(0x1F0, 0, &busy);
    print_bit = 1;
    EXPECT_EQ(getideinfo(0x1F0, 0xE0, 0xC000), 1);
    // Soft reset once, between the two busy waits.
    const std::vector<FakePc::Write> reset = {{0x3F6, 0x04}, {0x3F6, 0x00}};
    EXPECT_EQ(pc.writes, reset);
    // A failed call leaves the waiting message standing; only a successful selection blanks it.
    EXPECT_EQ(screen_text(4, 36, 50), "Wait..." + std::string(43, ' '));
    EXPECT_EQ(base0, 0);

    FakeDrive cdrom;
    cdrom.atapi = true;
    pc.attach(0x170, 0, &cdrom);
    EXPECT_EQ(getideinfo(0x170, 0xE0, 0xC008), 4);

    FakeDrive faulty;
    // Busy is clear in 0x70, so the wait succeeds and the fault bit 0x20 leads to code 2 instead
    // of 1.
    faulty.status_override = 0x70;  // device fault
    pc.attach(0x170, 1, &faulty);
    EXPECT_EQ(getideinfo(0x170, 0xF0, 0xC008), 2);

    EXPECT_EQ(getideinfo(0x85, 0, 0), 3);  // no such BIOS disk
    // A disk without fixed disk access shares code 4 with the ATAPI device, while a missing one
    // gives 3.
    pc.bios_disks[0x86] = {1500000, 0, 0, false};
    EXPECT_EQ(getideinfo(0x86, 0, 0), 4);
}

TEST_F(IdentifyTest, FailedSelectionAfterACompleteChoice) {
    FakeDrive a, b;
    pc.attach(0x1F0, 0, &a);
    pc.attach(0x170, 0, &b);
    print_bit = 1;
    ASSERT_EQ(getideinfo(0x1F0, 0xE0, 0xC000), 0);
    ASSERT_EQ(getideinfo(0x170, 0xE0, 0xC008), 0);
    // An ATA device that fails keeps the old choice.
    EXPECT_EQ(getideinfo(0x1F0, 0xF0, 0xC000), 2);
    // No drive hangs at the slave position, so its status reads 0xFF. That gives 2, not the 1 of a
    // drive stuck at 0xD0, and happens before the old pair is cleared.
    EXPECT_EQ(base0, 0x1F0);
    EXPECT_EQ(base1, 0x170);
    // A BIOS disk that fails has cleared it already.
    EXPECT_EQ(getideinfo(0x80, 0, 0), 3);
    // With both cleared, the next successful selection is a source again.
    EXPECT_EQ(base0, 0);
    EXPECT_EQ(base1, 0);
}

// A drive may show its old status for 400 ns after a command: the
// alternate status is read once before the status is.
TEST_F(IdentifyTest, EveryCommandIsFollowedByAnAlternateStatusRead) {
    struct Case {
        const char* name;
        uint8_t (*run)();
        uint8_t command;
    };
    const Case cases[] = {
        {"IDENTIFY", [] { return getideinfo(0x1F0, 0xE0, 0xC000); }, 0xEC},
        {"SMART", [] { return SMART(0x1F0, 0xE0); }, 0xB0},
        {"spindle", [] { return stop_shp(0x1F0, 0xE0); }, 0xE0},
    };
    FakeDrive d;
    pc.attach(0x1F0, 0, &d);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pc.writes.clear();
        pc.reads.clear();
        EXPECT_EQ(c.run(), 0);
        int seen = 0;
        for (const FakePc::Write& w : pc.writes) {
            if (w.port != 0x1F7 || w.value != c.command) continue;
            ++seen;
            ASSERT_LT(w.reads_before, pc.reads.size());
            EXPECT_EQ(pc.reads[w.reads_before], 0x3F6);
        }
        EXPECT_GT(seen, 0);
    }
}

}  // namespace
