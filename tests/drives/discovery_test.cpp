/*
 * Checks how hard disks are found on a fake PC and turned into menu entries. A test typically
 * fills pc with PCI devices, drives and BIOS disks, runs PCI_DETECT, then print_real_menu, and
 * compares the results. These travel in globals: PCI_DETECT leaves error and PCI_REG, and
 * ide_not_found must be set before the menu is built. The arrays bases, devices, PCI_REGS,
 * menu_names and menu_desc run in parallel, one index per entry. Six fixed entries follow the
 * disks, so MENU_ITEMS is the number of disks plus 6.
 */
#include <string>

#include "drives/drives_fixture.h"

using namespace kavro;
using namespace kavro_test;

namespace {

// The fake compares the whole class code, so a device is found only by a search for exactly this
// value.
constexpr uint32_t kIdeLegacy = 0x01018A;

class DiscoveryTest : public PcTest {};

TEST_F(DiscoveryTest, CompatibilityControllerTable) {
    struct Case {
        bool bios;
        std::vector<PciDevice> devices;
        uint8_t error;
        uint16_t pci_reg;
    };
    // The six numbers of a device are BAR0 to BAR5. BAR0 decides whether the controller is
    // accepted: 0, 1 and 1F1h pass, D001h does not. BAR4 gives PCI_REG with its low bits cleared,
    // C001h becoming C000h and FFA8h becoming FFA0h.
    const Case cases[] = {
        {false, {}, 3, 0},
        {true, {}, 2, 0},
        {true, {{kIdeLegacy, {0x1F1, 0, 0, 0, 0xC001, 0}}}, 0, 0xC000},
        {true, {{0x010180, {0, 0, 0, 0, 0xFFA8, 0}}}, 0, 0xFFA0},
        // A native-mode IDE controller is not the compatibility one.
        {true, {{kIdeLegacy, {0xD001, 0, 0xC801, 0, 0xB001, 0}}}, 2, 0},
        // Found by the second class code after the first one is native.
        {true, {{0x010180, {0xD001, 0, 0, 0, 0xB001, 0}}, {0x01018F, {1, 0, 0, 0, 0xE001, 0}}}, 0,
         0xE000},
    };
    for (const Case& c : cases) {
        pc.pci_bios = c.bios;
        pc.pci = c.devices;
        // Cleared for every row, since a failing row expects 0 and would otherwise see the base
        // left by the row before it.
        PCI_REG = 0;
        PCI_DETECT();
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(PCI_REG, c.pci_reg);
    }
}

TEST_F(DiscoveryTest, FallbackTakesTheFirstControllerWhateverItsBar0) {
    // The 01018Fh device comes first in the list, yet the other one is expected: the class code
    // decides, not the position on the bus.
    pc.pci = {{0x01018F, {1, 0, 0, 0, 0xE001, 0}}, {0x010185, {0xD001, 0, 0, 0, 0xB001, 0}}};
    PCI_DETECT2();
    EXPECT_EQ(error, 0);
    EXPECT_EQ(PCI_REG, 0xB000);
    // PCI_DETECT accepts this same device in the table above; the fallback search does not find
    // it.
    pc.pci = {{0x01018F, {1, 0, 0, 0, 0xE001, 0}}};
    PCI_DETECT2();
    EXPECT_EQ(error, 2);
}

TEST_F(DiscoveryTest, LegacyPositionsListedWithTheirBusMasterBases) {
    pc.pci = {{kIdeLegacy, {0x1F1, 0, 0, 0, 0xC001, 0}}};
    FakeDrive master("LEGACY MASTER", "LM1"), master2("OTHER", "O"), slave2("LEGACY SLAVE", "LS2");
    pc.attach(0x1F0, 0, &master);
    pc.attach(0x170, 0, &master2);
    pc.attach(0x170, 1, &slave2);
    PCI_DETECT();
    ASSERT_EQ(error, 0);
    print_real_menu();
    ASSERT_EQ(MENU_ITEMS, 9);
    // An odd-length text keeps the blank of its last word.
    EXPECT_STREQ(menu_names[0], "LEGACY MASTER  LM1 ");
    EXPECT_EQ(bases[0], 0x1F0);
    EXPECT_EQ(devices[0], 0xE0);
    EXPECT_EQ(PCI_REGS[0], 0xC000);
    EXPECT_STREQ(menu_desc[0], " Resources: Primary Master (port 1f0h, device e0h)        ");
    EXPECT_STREQ(menu_desc[1], " Resources: Secondary Master (port 170h, device e0h)      ");
    // "LEGACY SLAVE" has twelve characters and fills its last word, so one separating blank
    // follows it. The thirteen of "LEGACY MASTER" leave a padding blank before the separator,
    // hence two there.
    EXPECT_STREQ(menu_names[2], "LEGACY SLAVE LS2 ");
    EXPECT_EQ(bases[2], 0x170);
    EXPECT_EQ(devices[2], 0xF0);
    // The secondary channel's bus master registers lie 8 above the primary's: C000h + 8.
    EXPECT_EQ(PCI_REGS[2], 0xC008);
    EXPECT_STREQ(menu_desc[2], " Resources: Secondary Slave (port 170h, device f0h)       ");
    EXPECT_EQ(menu_high, 8);
    // The search identifies drives quietly; with print_bit at 1 the next getideinfo call selects a
    // disk and draws its panel.
    EXPECT_EQ(print_bit, 1);
    // The same controller (BAR0 1F1h) is no native-mode one: identified once.
    int identifies = 0;
    // The fake records writes even where no drive is attached, so a count of one also shows that
    // the empty slave position gets no IDENTIFY.
    for (const auto& w : pc.writes_to(0x1F7, 0x1F7)) identifies += w.value == 0xEC;
    EXPECT_EQ(identifies, 1);
}

TEST_F(DiscoveryTest, FixedEntriesFollowTheDisks) {
    FakeDrive d;
    pc.pci = {{kIdeLegacy, {0x1F1, 0, 0, 0, 0xC001, 0}}};
    pc.attach(0x1F0, 0, &d);
    PCI_DETECT();
    print_real_menu();
    ASSERT_EQ(MENU_ITEMS, 7);
    EXPECT_EQ(std::string(menu_names[1]), std::string(41, '\xC4'));
    EXPECT_STREQ(menu_desc[1], " (reserved)");
    EXPECT_STREQ(menu_names[2], " Stop the engine ");
    EXPECT_STREQ(menu_names[3], " Start the engine ");
    EXPECT_STREQ(menu_names[4], " Begin new series ");
    EXPECT_STREQ(menu_names[5], " Continue a series ");
    EXPECT_STREQ(menu_names[6], " Exit ");
    EXPECT_STREQ(menu_desc[6], " Exit to DOS                                              ");
    // One dot per pass and one per listed drive.
    EXPECT_EQ(screen_text(4, 24, 40), "Looking for connected hard disks." + std::string(7, '.'));
}

TEST_F(DiscoveryTest, NativeControllerPositionsFromItsBars) {
    pc.pci = {{0x010185, {0xD001, 0, 0xC801, 0, 0xB001, 0}}};
    FakeDrive a("NATIVE A", "NA"), b("NATIVE B", "NB"), c("NATIVE C", "NC"), d("NATIVE D", "ND");
    pc.attach(0xD000, 0, &a);
    pc.attach(0xD000, 1, &b);
    pc.attach(0xC800, 0, &c);
    pc.attach(0xC800, 1, &d);
    // Keeps the legacy positions out of the first pass. They are still tried when no native port
    // has a disk, as a later test shows, so the drives attached here matter. PCI_DETECT is not
    // run: the bus master bases come from the controller's own BAR4.
    ide_not_found = 1;
    print_real_menu();
    ASSERT_EQ(MENU_ITEMS, 10);
    const uint16_t want_base[] = {0xD000, 0xD000, 0xC800, 0xC800};
    const uint8_t want_dev[] = {0xE0, 0xF0, 0xE0, 0xF0};
    const uint16_t want_bm[] = {0xB000, 0xB000, 0xB008, 0xB008};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(bases[i], want_base[i]) << i;
        EXPECT_EQ(devices[i], want_dev[i]) << i;
        EXPECT_EQ(PCI_REGS[i], want_bm[i]) << i;
        EXPECT_STREQ(menu_desc[i], " Resources: PCI Controller                                ");
    }
    EXPECT_STREQ(menu_names[3], "NATIVE D ND");
    // The legacy pass was switched off.
    EXPECT_TRUE(pc.writes_to(0x1F0, 0x1F7).empty());
}

// The second controller of a class is index 1 of that class code.
TEST_F(DiscoveryTest, NativeSearchGoesOnToTheNextControllerOfAClass) {
    pc.pci = {{0x010185, {0xD001, 0, 0xC801, 0, 0xB001, 0}}, {0x010185, {0xE001, 0, 0xE801, 0, 0xA001, 0}}};
    FakeDrive d("SECOND", "S2");
    // Only the second controller's second channel has a drive, so the expected values are BAR2
    // without its low bit, E800h, and BAR4's A000h + 8.
    pc.attach(0xE800, 0, &d);
    ide_not_found = 1;
    print_real_menu();
    ASSERT_EQ(MENU_ITEMS, 1 + 6);
    EXPECT_EQ(bases[0], 0xE800);
    EXPECT_EQ(devices[0], 0xE0);
    EXPECT_EQ(PCI_REGS[0], 0xA008);
}

// No disk on any controller's own ports: the first IDE controller, whatever
// its BAR0 says, gives the bus master of the legacy positions.
TEST_F(DiscoveryTest, WithoutADiskTheFallbackControllerServesTheLegacyPositions) {
    for (bool native_disk : {false, true}) {
        SCOPED_TRACE(native_disk ? "a disk on the native ports" : "none there");
        pc.pci = {{0x010185, {0xD001, 0, 0xC801, 0, 0xB001, 0}}};
        FakeDrive legacy("LEGACY", "L"), native("NATIVE", "N");
        // pc outlives the drives declared in this loop, so both positions are attached anew on
        // each pass; a pointer kept from the previous pass would dangle.
        pc.attach(0x1F0, 0, &legacy);
        pc.attach(0xD000, 0, native_disk ? &native : nullptr);
        PCI_DETECT();
        ASSERT_EQ(error, 2);
        ide_not_found = 1;
        print_real_menu();
        ASSERT_EQ(MENU_ITEMS, 1 + 6);
        EXPECT_EQ(bases[0], native_disk ? 0xD000 : 0x1F0);
        // Both cases give B000h, once as the native channel's own base and once through the
        // fallback, so bases and menu_desc tell them apart.
        EXPECT_EQ(PCI_REGS[0], 0xB000);
        EXPECT_STREQ(menu_desc[0], native_disk ? " Resources: PCI Controller                                "
                                               : " Resources: Primary Master (port 1f0h, device e0h)        ");
    }
}

TEST_F(DiscoveryTest, NativeChannelsAreResetAtTheirOwnControlRegisters) {
    // BAR1 and BAR3 name the control blocks; the device control register is
    // at their offset 2. Drives stuck busy are reset.
    pc.pci = {{0x010185, {0xD001, 0xD401, 0xC801, 0xCC01, 0xB001, 0}}};
    // BAR1 D401h without its low bit is D400h, plus 2 gives D402h; BAR3 leads to CC02h the same
    // way. Without these calls the fake would answer at base + 206h.
    pc.set_control(0xD000, 0xD402);
    pc.set_control(0xC800, 0xCC02);
    FakeDrive stuck("STUCK", "S"), stuck2("STUCK", "S2");
    stuck.stuck_busy = stuck2.stuck_busy = true;
    pc.attach(0xD000, 0, &stuck);
    pc.attach(0xC800, 0, &stuck2);
    // The stuck drives stay busy even after a reset and are not listed. This disk gives the menu
    // one entry, because a search that finds nothing ends the program.
    pc.bios_disks[0x80] = {1500000, 0, 0, true};
    ide_not_found = 1;
    print_real_menu();
    ASSERT_EQ(MENU_ITEMS, 1 + 6);
    EXPECT_EQ(bases[0], 0x80);
    for (uint16_t port : {uint16_t{0xD402}, uint16_t{0xCC02}}) {
        const auto w = pc.writes_to(port, port);
        ASSERT_FALSE(w.empty()) << std::hex << port;
        for (size_t i = 0; i < w.size(); ++i) EXPECT_EQ(w[i].value, i % 2 == 0 ? 0x04u : 0x00u);
    }
    // D206h and CA06h are base + 206h, the distance that holds for the legacy channels (1F0h +
    // 206h = 3F6h).
    EXPECT_TRUE(pc.writes_to(0xD206, 0xD206).empty());
    EXPECT_TRUE(pc.writes_to(0xCA06, 0xCA06).empty());
    EXPECT_EQ(control_port(0xD000), 0xD402);
    EXPECT_EQ(control_port(0xC800), 0xCC02);
    EXPECT_EQ(control_port(0x1F0), 0x3F6);  // the legacy channels keep theirs

    // The copy's own resets go there too: a selected drive that stays busy.
    print_bit = 1;
    pc.writes.clear();
    EXPECT_EQ(getideinfo(0xD000, 0xE0, 0xB000), 1);
    // The whole list is compared, so this also proves that no taskfile register of the busy drive
    // is written.
    EXPECT_EQ(pc.writes, (std::vector<FakePc::Write>{{0xD402, 0x04}, {0xD402, 0x00}}));
}

TEST_F(DiscoveryTest, BiosDisksSizedDeduplicatedAndFiltered) {
    pc.pci = {{kIdeLegacy, {0x1F1, 0, 0, 0, 0xC001, 0}}};
    FakeDrive d;
    pc.attach(0x1F0, 0, &d);
    // The third value is the controller base the BIOS reports. 1F0h belongs to a channel whose
    // drive is already listed, so the disk is dropped; E800h below matches none and stays.
    pc.bios_disks[0x80] = {156301488, 0, 0x1F0, true};   // the ATA drive again
    pc.bios_disks[0x81] = {156301488, 0, 0, true};
    pc.bios_disks[0x82] = {1500000, 0, 0xE800, true};
    pc.bios_disks[0x83] = {4000000, 0x04, 0, true};      // removable
    pc.bios_disks[0x84] = {4000000, 0, 0, false};        // no fixed-disk access
    // Listed although 83h and 84h are refused: a rejected disk does not end the scan, a missing
    // number does.
    pc.bios_disks[0x85] = {8000000, 0, 0, true};
    pc.bios_disks[0x87] = {8000000, 0, 0, true};         // beyond the first gap
    PCI_DETECT();
    print_real_menu();
    ASSERT_EQ(MENU_ITEMS, 4 + 6);
    // Menu sizes halve the sector count and divide by 1000 for Mb, again for Gb: 156301488 / 2 =
    // 78150744, giving 78 Gb. The selection panel divides by 2097152 instead and shows 74.53 Gb
    // for the same count.
    EXPECT_STREQ(menu_names[1], "HDD SCSI 78 Gb");
    EXPECT_EQ(bases[1], 0x81);
    // A BIOS disk keeps its drive number in bases, with 0 as device and bus master base;
    // getideinfo takes the same three values.
    EXPECT_EQ(devices[1], 0);
    EXPECT_EQ(PCI_REGS[1], 0);
    EXPECT_STREQ(menu_names[2], "HDD SCSI 750 Mb");
    EXPECT_EQ(bases[2], 0x82);
    EXPECT_STREQ(menu_names[3], "HDD SCSI 4 Gb");
    EXPECT_EQ(bases[3], 0x85);
    EXPECT_STREQ(menu_desc[3], " Resources: PCI Controller                                ");
}

TEST_F(DiscoveryTest, DisksWithoutASizeAreNotListedAndBigOnesShowTheirOwn) {
    pc.pci = {{kIdeLegacy, {0x1F1, 0, 0, 0, 0xC001, 0}}};
    FakeDrive chs("CHS ONLY", "C"), big("BIG DISK", "B");
    chs.identify[60] = chs.identify[61] = 0;
    // Too large for words 60-61, which saturate at 0FFFFFFFh; words 100-103 hold the full count.
    big.set_sectors(11721045168ull);
    pc.attach(0x1F0, 0, &chs);
    pc.attach(0x1F0, 1, &big);
    pc.bios_disks[0x80] = {1500000, 0, 0, true, true};  // function 48h fails
    pc.bios_disks[0x81] = {0x200000005ull, 0, 0, true};
    pc.bios_disks[0x82] = {0, 0, 0, true};              // no sectors
    pc.bios_disks[0x83] = {1500000, 0, 0, true};
    PCI_DETECT();
    print_real_menu();
    ASSERT_EQ(MENU_ITEMS, 3 + 6);
    EXPECT_STREQ(menu_names[0], "BIG DISK B ");
    EXPECT_EQ(devices[0], 0xF0);
    // 200000005h sectors need more than 32 bits; cut to the low half, the disk would have 5
    // sectors.
    EXPECT_STREQ(menu_names[1], "HDD SCSI 4294 Gb");
    EXPECT_EQ(bases[1], 0x81);
    EXPECT_STREQ(menu_names[2], "HDD SCSI 750 Mb");
    EXPECT_EQ(bases[2], 0x83);
}

TEST_F(DiscoveryTest, OnlyBiosDisks) {
    pc.pci = {};
    pc.bios_disks[0x80] = {1500000, 0, 0, true};
    PCI_DETECT();
    // With no PCI device PCI_DETECT leaves error 2, so the flag becomes 1.
    ide_not_found = error != 0;
    print_real_menu();
    ASSERT_EQ(MENU_ITEMS, 7);
    EXPECT_EQ(bases[0], 0x80);
    EXPECT_EQ(devices[0], 0);
    EXPECT_EQ(PCI_REGS[0], 0);
}

TEST_F(DiscoveryTest, AtapiAndEmptyPositionsAreLeftOut) {
    pc.pci = {{kIdeLegacy, {0x1F1, 0, 0, 0, 0xC001, 0}}};
    FakeDrive cdrom("CDROM", "CD");
    cdrom.atapi = true;
    FakeDrive disk("DISK", "D1");
    pc.attach(0x1F0, 0, &cdrom);
    pc.attach(0x1F0, 1, &disk);
    PCI_DETECT();
    print_real_menu();
    ASSERT_EQ(MENU_ITEMS, 7);
    // The slave moves up to index 0: a rejected master leaves no gap and does not stop the search
    // of its channel.
    EXPECT_STREQ(menu_names[0], "DISK D1");
    EXPECT_EQ(devices[0], 0xF0);
}

TEST_F(DiscoveryTest, LongNamesKeepTheWholeModelInTheMenuText) {
    pc.pci = {{kIdeLegacy, {0x1F1, 0, 0, 0, 0xC001, 0}}};
    const std::string model = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ABCD";  // 40 characters
    FakeDrive d(model, "SERIAL-NUMBER-12345X");
    pc.attach(0x1F0, 0, &d);
    PCI_DETECT();
    print_real_menu();
    ASSERT_EQ(MENU_ITEMS, 7);
    const std::string text = menu_names[0];
    // Model, blank and serial number would take 40 + 1 + 20 = 61 characters; the text is cut at
    // 56, leaving 15 of the serial number.
    EXPECT_EQ(text.size(), 56u);
    EXPECT_EQ(text.substr(0, 41), model + " ");
}

TEST_F(DiscoveryTest, MoreDisksThanTheTableHoldsAreLeftOut) {
    pc.pci = {{kIdeLegacy, {0x1F1, 0, 0, 0, 0xC001, 0}}};
    FakeDrive d;
    pc.attach(0x1F0, 0, &d);
    // Ten BIOS disks and the ATA drive make eleven candidates. The ATA drive takes index 0 and 80h
    // index 1, so 86h lands at index 7, the last one.
    for (uint8_t n = 0x80; n < 0x8A; ++n) pc.bios_disks[n] = {1500000, 0, 0, true};
    PCI_DETECT();
    print_real_menu();
    EXPECT_EQ(MENU_ITEMS, kMaxDisks + 6);
    EXPECT_EQ(bases[kMaxDisks - 1], 0x86);
    EXPECT_STREQ(menu_names[kMaxDisks], std::string(41, '\xC4').c_str());
}

TEST_F(DiscoveryTest, NoDiskEndsTheProgram) {
    pc.pci = {};
    PCI_DETECT();
    ide_not_found = 1;
    // Queued beforehand because the routine waits for a key before it exits; the empty buffer at
    // the end shows that it was taken.
    keyboard().push(kKeyEnter);
    // Stays -1 if print_real_menu returns normally, which makes the status check fail.
    int status = -1;
    testing::internal::CaptureStdout();
    try {
        print_real_menu();
    } catch (const ProgramExit& e) {
        status = e.status;
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Can't found any hard disks\nPress any key for exit");
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(keyboard().buffer.empty());
}

}  // namespace
