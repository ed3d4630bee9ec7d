/*
 * Checks how SMART data travels from a drive's registers to the screen, with a fake drive standing
 * behind the ports. SMART() issues the commands and fills the globals smart, smart_names,
 * SMART_ATTR and smart_status, while show_smart() does its own read and then draws a framed table
 * from the result. The later tests enter through getideinfo(), which puts the first chosen disk in
 * the upper panel and the second ten rows lower. BIOS disks are not read through the ports: their
 * table is drawn by show_bios_health() from a health record. Since results live in globals, each
 * check must follow the read it belongs to.
 */
#include <string>

#include "drives/drives_fixture.h"

using namespace kavro;
using namespace kavro_test;

namespace {

class SmartTest : public PcTest {
protected:
    FakeDrive drive;
    void SetUp() override {
        PcTest::SetUp();
        MENU_ITEMS = 8;
        // The drive is attached by address, so a test can change its fields at any time and the
        // next command sees the new values.
        pc.attach(0x1F0, 0, &drive);
    }
    // Screen row of the r-th table line of the source panel.
    static int line_row(int r) { return r + 3; }
};

TEST_F(SmartTest, RegisterTrafficOfTheFourCommands) {
    drive.set_attribute(0, 194, 100, 100, {0x23, 0, 0x14, 0, 0x2D, 0}, 0);
    ASSERT_EQ(SMART(0x1F0, 0xE0), 0);
    // Task-file writes of one SMART command, in order: drive select, feature, the 4Fh and C2h
    // signature in the cylinder registers, then command B0h. The feature value is a placeholder
    // that the loop fills with each subcommand.
    const std::vector<FakePc::Write> one = {{0x1F6, 0xE0}, {0x1F1, 0}, {0x1F4, 0x4F}, {0x1F5, 0xC2},
                                            {0x1F7, 0xB0}};
    std::vector<FakePc::Write> want;
    // ATA subcommands in the order expected: enable operations, read data, read thresholds, return
    // status.
    for (uint8_t sub : {0xD8, 0xD0, 0xD1, 0xDA}) {
        auto cmd = one;
        cmd[1].value = sub;
        want.insert(want.end(), cmd.begin(), cmd.end());
    }
    // Comparing the whole log also catches extra writes and a changed order, since the command
    // byte must come after its parameters.
    EXPECT_EQ(pc.writes, want);
}

TEST_F(SmartTest, ParseKeepsNamedAttributesInDriveOrder) {
    // The arguments are slot, attribute number, value, worst, six raw bytes with the lowest first,
    // and threshold.
    drive.set_attribute(0, 1, 100, 6, {0x10, 0, 0, 0, 0, 0}, 6);
    drive.set_attribute(1, 240, 100, 100, {1, 0, 0, 0, 0, 0}, 0);  // not in the name table
    drive.set_attribute(2, 9, 99, 99, {0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF}, 0);
    drive.set_attribute(3, 194, 100, 100, {0x23, 0x12, 0x14, 0, 0x2D, 0}, 0);
    // Attribute number 0 ends the table, so slot 5 below must not be counted although 5 is a named
    // attribute.
    drive.set_attribute(4, 0, 0, 0, {}, 0);
    drive.set_attribute(5, 5, 100, 100, {3, 0, 0, 0, 0, 0}, 36);  // after the end mark
    ASSERT_EQ(SMART(0x1F0, 0xE0), 0);
    ASSERT_EQ(SMART_ATTR, 3);
    EXPECT_EQ(smart[0][0], 1u);
    EXPECT_EQ(smart[1][0], 100u);
    EXPECT_EQ(smart[2][0], 6u);
    EXPECT_EQ(smart[3][0], 6u);
    EXPECT_EQ(smart[0][1], 9u);
    EXPECT_EQ(smart[4][1], 0x12345678u);  // the low four raw bytes
    EXPECT_STREQ(smart_names[1], "Power-On Hours Count        ");
    EXPECT_EQ(smart[0][2], 194u);
    // Raw bytes 23 12 14 00 give 00141223h; the 2Dh in the fifth byte is dropped.
    EXPECT_EQ(smart[4][2], 0x00141223u);
}

TEST_F(SmartTest, TableBounds) {
    // Every slot filled with unnamed attributes but the last whole one; the
    // bytes at the sector's end do not make a whole entry and are not read.
    for (int k = 0; k < 41; ++k) drive.set_attribute(k, 240, 100, 100, {}, 0);
    drive.set_attribute(41, 9, 100, 100, {7}, 0);
    // Entries are 12 bytes long and start at offset 2, so slot 41 ends at byte 505. A slot 42
    // would start at 506 and run to 517, past the 512-byte sector.
    reinterpret_cast<uint8_t*>(drive.smart_data)[2 + 12 * 42] = 194;
    ASSERT_EQ(SMART(0x1F0, 0xE0), 0);
    ASSERT_EQ(SMART_ATTR, 1);
    EXPECT_EQ(smart[0][0], 9u);
    EXPECT_EQ(smart[4][0], 7u);

    // More named attributes than the 25 columns: the first 25 are kept.
    const uint8_t named[27] = {1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13, 191,
                               192, 193, 194, 196, 197, 198, 199, 200, 221, 222, 228, 231, 250};
    for (int k = 0; k < 27; ++k) drive.set_attribute(k, named[k], 100, 100, {}, 0);
    // Without this end mark the entries left from the first half, among them the named one in slot
    // 41, would still be in the table.
    drive.set_attribute(27, 0, 0, 0, {}, 0);
    ASSERT_EQ(SMART(0x1F0, 0xE0), 0);
    EXPECT_EQ(SMART_ATTR, 25);
    // Index 24 of the list is 228, the last one kept; 231 and 250 find no free column.
    EXPECT_EQ(smart[0][24], 228u);
    EXPECT_STREQ(smart_names[24], "Power-Off Retract Count     ");
}

TEST_F(SmartTest, ReturnStatusVerdict) {
    // F4h and 2Ch in the cylinder registers are the ATA answer for a threshold exceeded; 4Fh and
    // C2h returned unchanged mean good health.
    drive.smart_mid = 0xF4;
    drive.smart_high = 0x2C;
    ASSERT_EQ(SMART(0x1F0, 0xE0), 0);
    EXPECT_EQ(smart_status, 1);
    show_smart(0x1F0, 0xE0, 0);
    EXPECT_EQ(screen_text(75, 2, 4), "BAD!");
    EXPECT_EQ(screen_attr(75, 2), 0xCF);

    drive.smart_mid = 0x4F;
    drive.smart_high = 0xC2;
    // No SMART() call comes before this one: show_smart() must fetch the verdict again and not
    // reuse the stored 1.
    show_smart(0x1F0, 0xE0, 0);
    EXPECT_EQ(smart_status, 0);
    EXPECT_EQ(screen_text(34, 2, 45), "  ID  Description   SMART return status: GOOD");
    EXPECT_EQ(screen_attr(75, 2), 0xAF);
    EXPECT_EQ(screen_attr(34, 2), 0x0F);
}

TEST_F(SmartTest, TableLinesAndTheirColours) {
    drive.set_attribute(0, 194, 100, 100, {0x23, 0, 0x14, 0, 0x2D, 0}, 0);
    drive.set_attribute(1, 9, 100, 100, {1, 0, 0, 0, 0, 0}, 0);
    drive.set_attribute(2, 5, 100, 100, {0, 0, 0, 0, 0, 0}, 36);
    drive.set_attribute(3, 5, 100, 100, {3, 0, 0, 0, 0, 0}, 36);
    drive.set_attribute(4, 1, 100, 6, {0x10, 0, 0, 0, 0, 0}, 6);
    drive.set_attribute(5, 7, 200, 253, {0x34, 0x12, 0, 0, 0, 0}, 30);
    show_smart(0x1F0, 0xE0, 0);

    EXPECT_EQ(screen_text(34, 3, 46), framed('\xB3', ' ', 44, '\xB3'));
    // 194: temperature, low 16 bits signed.
    EXPECT_EQ(screen_text(34, line_row(1), 46),
              "\xB3" "194 Temperature                         35`C" "\xB3");
    EXPECT_EQ(screen_attr(34, line_row(1)), 0x70);
    EXPECT_EQ(screen_attr(35, line_row(1)), 0x78);
    // Attribute 9 is kept but not shown; 5 with raw 0 all in 71h.
    EXPECT_EQ(screen_text(34, line_row(2), 46),
              "\xB3" "  5 Reallocated Sector Count               0" "\xB3");
    EXPECT_EQ(screen_attr(35, line_row(2)), 0x71);
    EXPECT_EQ(screen_attr(78, line_row(2)), 0x71);
    // 5 with raw 3: number and name 71h, the value 74h.
    EXPECT_EQ(screen_attr(35, line_row(3)), 0x71);
    EXPECT_EQ(screen_attr(78, line_row(3)), 0x74);
    // 1 with worst equal to threshold: the whole line 74h.
    EXPECT_EQ(screen_attr(35, line_row(4)), 0x74);
    EXPECT_EQ(screen_attr(78, line_row(4)), 0x74);
    EXPECT_EQ(screen_text(34, line_row(5), 46),
              "\xB3" "  7 Seek Error Rate                     4660" "\xB3");
    EXPECT_EQ(screen_attr(35, line_row(5)), 0x78);
    EXPECT_EQ(screen_attr(79, line_row(5)), 0x70);
    // Six attributes were kept but 9 has no line, so the bottom border comes right after five
    // lines.
    EXPECT_EQ(screen_text(34, line_row(6), 46), framed('\xC0', '\xC4', 44, '\xD9'));
    EXPECT_EQ(screen_text(4, 36, 60), std::string(60, ' '));
}

TEST_F(SmartTest, TemperatureRawTakesTheLowSixteenBits) {
    drive.set_attribute(0, 231, 100, 100, {0x23, 0x12, 0x14, 0, 0x2D, 0}, 0);
    drive.set_attribute(1, 194, 100, 100, {0xFB, 0xFF, 0, 0, 0, 0}, 0);
    show_smart(0x1F0, 0xE0, 1);
    // 1223h is 4643; the 14h in the third byte is left out. In the next row FFFBh reads as -5.
    // Panel 1 starts ten rows below panel 0, hence rows 14 and 15.
    EXPECT_EQ(screen_text(68, 14, 12), "     4643`C\xB3");
    EXPECT_EQ(screen_text(68, 15, 12), "       -5`C\xB3");
}

TEST_F(SmartTest, EmptyTableAndFailures) {
    show_smart(0x1F0, 0xE0, 0);
    EXPECT_EQ(SMART_ATTR, 0);
    EXPECT_EQ(screen_text(34, 3, 46), framed('\xB3', ' ', 44, '\xB3'));
    EXPECT_EQ(screen_text(34, 4, 46), framed('\xC0', '\xC4', 44, '\xD9'));

    drive.smart_disabled = true;
    EXPECT_EQ(SMART(0x1F0, 0xE0), 4);
    show_smart(0x1F0, 0xE0, 0);
    EXPECT_EQ(screen_text(34, 2, 21), "Can't get SMART table");
    EXPECT_EQ(screen_attr(34, 2), 0x1F);
    // The frame drawn by the first call stood here, so the failure path must also wipe the old
    // table.
    EXPECT_EQ(screen_text(34, 3, 3), "   ");

    FakeDrive busy;
    busy.stuck_busy = true;
    pc.attach(0x170, 0, &busy);
    EXPECT_EQ(SMART(0x170, 0xE0), 1);
}

TEST_F(SmartTest, SelectionShowsTheTableBesideThePanel) {
    drive.set_attribute(0, 5, 100, 100, {0, 0, 0, 0, 0, 0}, 36);
    print_bit = 1;
    ReadSMART_bit = 1;
    ASSERT_EQ(getideinfo(0x1F0, 0xE0, 0xC000), 0);
    EXPECT_EQ(screen_text(53, 2, 22), " SMART return status: ");
    EXPECT_EQ(screen_text(35, 4, 28), "  5 Reallocated Sector Count");
    EXPECT_EQ(screen_text(2, 2, 12), " Source disk");

    // No table for a BIOS disk.
    pc.bios_disks[0x80] = {1500000, 0, 0, true};
    // Emptying the log first lets the check below prove that choosing a BIOS disk writes to no
    // port.
    pc.writes.clear();
    ASSERT_EQ(getideinfo(0x80, 0, 0), 0);
    EXPECT_TRUE(pc.writes.empty());
    EXPECT_EQ(screen_text(2, 12, 17), " Destination disk");
    EXPECT_EQ(screen_text(53, 12, 22), std::string(22, ' '));
}

TEST_F(SmartTest, BiosDiskHealthLogInTheTablesPlace) {
    kavro::platform::BiosDiskHealth h;
    h.known = true;
    h.temperature = -3;
    h.available_spare = 100;
    h.spare_threshold = 10;
    h.percentage_used = 4;
    h.power_on_hours = 21345;
    h.unsafe_shutdowns = 77;
    h.error_log_entries = 12;
    pc.bios_disks[0x80] = {1500000, 0, 0, true};
    pc.bios_health[0x80] = h;
    print_bit = 1;
    ASSERT_EQ(getideinfo(0x80, 0, 0), 0);
    EXPECT_EQ(screen_text(34, 2, 45), "  ID  Description   SMART return status: GOOD");
    const char* rows[] = {
        "\xB3" "    Temperature                         -3`C" "\xB3",
        "\xB3" "    Available Spare (%)                  100" "\xB3",
        "\xB3" "    Percentage Used (%)                    4" "\xB3",
        "\xB3" "    Media/Data Integrity Errors            0" "\xB3",
        "\xB3" "    Error Log Entries                     12" "\xB3",
        "\xB3" "    Power-On Hours                     21345" "\xB3",
        "\xB3" "    Unsafe Shutdowns                      77" "\xB3",
    };
    for (int r = 1; r <= 7; ++r) {
        EXPECT_EQ(screen_text(34, line_row(r), 46), rows[r - 1]);
        EXPECT_EQ(screen_attr(35, line_row(r)), 0x78) << r;
    }
    EXPECT_EQ(screen_text(34, line_row(8), 46), framed('\xC0', '\xC4', 44, '\xD9'));

    // A critical warning is the verdict; the rows it names turn red.
    h.critical_warning = 0x01;
    // Spare 5 is below its threshold of 10, media errors are no longer 0 and the used percentage
    // has reached 100, which turns rows 2, 3 and 4 to 74h. The temperature row keeps its normal
    // colour.
    h.available_spare = 5;
    h.media_errors = 3;
    h.percentage_used = 100;
    pc.bios_health[0x80] = h;
    ASSERT_TRUE(show_bios_health(0x80, 0));
    EXPECT_EQ(screen_text(75, 2, 4), "BAD!");
    EXPECT_EQ(screen_attr(75, 2), 0xCF);
    for (int r : {2, 3, 4}) EXPECT_EQ(screen_attr(35, line_row(r)), 0x74) << r;
    EXPECT_EQ(screen_attr(35, line_row(1)), 0x78);

    // A disk that keeps no log, or with SMART reading off: no table.
    pc.bios_health.clear();
    EXPECT_FALSE(show_bios_health(0x80, 0));
}

}  // namespace
