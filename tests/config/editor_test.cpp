// The options editor: its screen, the panel change, Ctrl+S with the save
// question, and Esc.
#include <cstring>
#include <string>

#include "config/editor_fixture.h"

namespace kavro_test {
namespace {

using namespace kavro;
using platform::kKeyEnter;
using platform::kKeyEsc;
using platform::kKeyF1;
using platform::kKeyLeft;
using platform::kKeyRight;

// A box-drawing character takes several bytes in UTF-8, so the piece to repeat is a string and not
// a char.
std::string rep(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

class OptionsEditorTest : public EditorTest {};

// No key is queued, so the editor draws its first panel and the run ends at its first wait; the
// checks read the screen as it stood then.
TEST_F(OptionsEditorTest, CopyingPanelScreen) {
    choose_two_ata_disks();
    EXPECT_FALSE(run(option_clone_func));

    // Row 1: a black band with the series state at its end.
    EXPECT_EQ(text(1, 1, 80), std::string(69, ' ') + "New series ");
    // An attribute holds the background in its high four bits and the foreground in the low four:
    // 15 is 0Fh, white on black, and 79 is 4Fh, white on red, the mark of a selected tab.
    EXPECT_EQ(attr(1, 1), 15);
    EXPECT_EQ(attr(75, 1), 15);

    // The tab strip with Copying selected.
    EXPECT_EQ(text(2, 3, 69), "┌───────┐" + rep("─", 21) + "┬" + rep("─", 21) + "┬" + rep("─", 9) + "┬" +
                                  rep("─", 5) + "┐");
    EXPECT_EQ(text(2, 4, 69), "│Copying│ Commands of reading │Processing of defects│Time-outs│Files│");
    // Below the selected tab the line is left open, so the tab runs into its panel: 1 + 7 + 1 + 66
    // + 1 cells reach from column 2 to column 77.
    EXPECT_EQ(text(2, 5, 76), "│" + std::string(7, ' ') + "└" + rep("─", 66) + "┐");
    EXPECT_EQ(attr(2, 3), 15);
    EXPECT_EQ(attr(10, 3), 15);
    EXPECT_EQ(attr(11, 3), 9);
    EXPECT_EQ(attr(3, 4), 79);
    EXPECT_EQ(attr(10, 4), 15);
    EXPECT_EQ(attr(11, 4), 9);
    EXPECT_EQ(attr(32, 4), 9);
    EXPECT_EQ(attr(40, 5), 15);

    // The panel frame and its shadow.
    EXPECT_EQ(text(2, 6, 76), "│" + std::string(74, ' ') + "│");
    EXPECT_EQ(text(2, 39, 76), "│" + std::string(74, ' ') + "│");
    EXPECT_EQ(text(2, 40, 76), "└" + rep("─", 74) + "┘");
    EXPECT_EQ(text(78, 6, 2), "  ");
    EXPECT_EQ(attr(78, 6), 31);
    // The shadow fills the two columns right of the frame and starts one row below the panel's
    // top, which is why row 6 is checked apart, as plain background.
    for (int row = 7; row <= 40; ++row) {
        EXPECT_EQ(text(78, row, 2), "██");
        EXPECT_EQ(attr(79, row), 0);
    }
    EXPECT_EQ(text(7, 41, 73), " " + rep("▀", 71) + "█");
    EXPECT_EQ(attr(8, 41), 0);

    // The items.
    EXPECT_EQ(text(4, 8, 24), " [F1] Starting sector: 0");
    EXPECT_EQ(attr(4, 8), 15);
    EXPECT_EQ(attr(5, 8), 26);
    EXPECT_EQ(attr(8, 8), 26);
    EXPECT_EQ(attr(9, 8), 15);
    EXPECT_EQ(attr(27, 8), 10);
    EXPECT_EQ(text(4, 10, 32), " [F2] Ending sector (5000): 5000");
    EXPECT_EQ(attr(31, 10), 15);
    // The value has its own colour. The label takes 28 cells from column 4, so column 31 is its
    // last cell and the 5000 starts in column 32.
    EXPECT_EQ(attr(32, 10), 10);
    // Starting sector 0: the range item is dimmed and shows no value.
    EXPECT_EQ(text(4, 12, 59), " [F3] To write on dest. disk in a range from 0 up to 5000  ");
    for (int col = 4; col <= 61; ++col) EXPECT_EQ(attr(col, 12), 7) << col;
    EXPECT_EQ(text(4, 14, 61), " [F4] Reverse cloning (ending sector -> starting sector): off");
    EXPECT_EQ(attr(62, 14), 10);
    // This slot stays empty on the Copying panel: [F5] stands on row 18, not on row 16.
    EXPECT_EQ(text(4, 16, 10), std::string(10, ' '));
    // A new series: the last series' defects are out of reach.
    EXPECT_EQ(text(4, 18, 44), " [F5] Ignore defects of the last series: off");
    // SetUp leaves pitlog_ignore_bit at 1, yet the item reads off and is dimmed while new_session
    // is 0.
    EXPECT_EQ(attr(5, 18), 7);
    EXPECT_EQ(attr(45, 18), 7);
    EXPECT_EQ(text(4, 20, 53), " [F6] Turn computer off after the end of copying: off");

    EXPECT_EQ(text(4, 37, 31), " [CTRL+S] Press for start copy ");
    EXPECT_EQ(attr(4, 37), 15);
    EXPECT_EQ(attr(5, 37), 26);
    EXPECT_EQ(attr(13, 37), 9);
    EXPECT_EQ(text(4, 43, 72), std::string(72, ' '));
    EXPECT_EQ(attr(4, 43), 25);
    EXPECT_EQ(attr(75, 43), 25);

    EXPECT_EQ(text(4, 45, 56), " Use [F1], [F2].., [Tab] or [↓] [↑] for moving in menu; ");
    EXPECT_EQ(text(4, 46, 54), std::string(28, ' ') + "[→] [←] for change panels ");
    EXPECT_EQ(attr(4, 45), 31);

    // The disk line scrolled up onto row 49, between black rows.
    EXPECT_EQ(text(1, 49, 80), " From: XY 12-345 AB SN1 To: DEST SN2" + std::string(44, ' '));
    EXPECT_EQ(attr(1, 49), 10);
    EXPECT_EQ(attr(8, 49), 15);
    EXPECT_EQ(attr(24, 49), 10);
    EXPECT_EQ(attr(80, 49), 10);
    EXPECT_EQ(text(1, 48, 80), std::string(80, ' '));
    EXPECT_EQ(attr(1, 48), 10);
    EXPECT_EQ(text(1, 50, 80), std::string(80, ' '));
    // Only the background is compared, since a blank cell does not show its foreground.
    EXPECT_EQ(attr(1, 50) & 0xF0, 0);
    EXPECT_EQ(platform::screen().cursor_type, 0);
}

// The start values are chosen for what they display: a power_off_sec of 0 must read as the word
// off, and 3 retries must differ from SetUp's 1.
TEST_F(OptionsEditorTest, ProcessingOfDefectsTabAndItems) {
    choose_two_ata_disks();
    make_destination_bios_disk();  // the editor opens on panel 2
    real_SATA = 1;
    power_off_sec = 0;
    retries = 3;
    EXPECT_FALSE(run(option_clone_func));
    EXPECT_EQ(option_select, 2);
    EXPECT_EQ(text(2, 3, 69), "┌───────┬" + rep("─", 21) + "┌" + rep("─", 21) + "┐" + rep("─", 9) + "┬" +
                                  rep("─", 5) + "┐");
    // The opening now lies under the third tab: its edges are at columns 32 and 54, with 21 blank
    // cells between them.
    EXPECT_EQ(text(2, 5, 76), "┌" + rep("─", 29) + "┘" + std::string(21, ' ') + "└" + rep("─", 22) + "┐");
    EXPECT_EQ(attr(33, 4), 79);
    EXPECT_EQ(attr(32, 4), 15);
    EXPECT_EQ(attr(54, 4), 15);
    EXPECT_EQ(attr(2, 4), 9);
    EXPECT_EQ(attr(11, 4), 1);  // Commands of reading is dimmed
    EXPECT_EQ(attr(32, 3), 15);
    EXPECT_EQ(attr(31, 3), 9);

    EXPECT_EQ(text(4, 8, 57), " [F1] Number of attempts made to read on bad sector(s): 3");
    EXPECT_EQ(text(4, 10, 46), " [F2] Size of jump in case of bad sector(s): 0");
    EXPECT_EQ(text(4, 12, 71), " [F3] At loss of readiness temporarily turn disk power on/off, sec: off");
    EXPECT_EQ(text(4, 16, 46), " [F4] Detailed analysis of IDE controller: off");
    EXPECT_EQ(attr(5, 16), 7);
}

// With ext1 at 1 the strip ends after the first tab, so the three cells beyond its frame must be
// blank.
TEST_F(OptionsEditorTest, ByDefaultShowsOnlyTheCopyingTab) {
    choose_two_ata_disks();
    ext1 = 1;
    keys({kKeyRight, kKeyLeft});
    EXPECT_FALSE(run(option_clone_func));
    EXPECT_EQ(option_select, 0);
    EXPECT_EQ(text(2, 3, 12), "┌───────┐   ");
    EXPECT_EQ(text(2, 4, 12), "│Copying│   ");
    EXPECT_EQ(text(2, 5, 76), "│" + std::string(7, ' ') + "└" + rep("─", 66) + "┐");
    EXPECT_EQ(attr(3, 4), 79);
    EXPECT_EQ(attr(2, 3), 15);
    EXPECT_EQ(attr(10, 4), 15);
}

TEST_F(OptionsEditorTest, ContinuedSeriesNamesItsSeriesFile) {
    choose_two_ata_disks();
    // Set after the disks are chosen, because choose_two_ata_disks puts new_session back to 0.
    new_session = 1;
    chk_series = 1;
    std::strcpy(pitlog_name, "SERIES01.000");
    EXPECT_FALSE(run(option_clone_func));
    EXPECT_EQ(text(60, 1, 21), "Series: SERIES01.000 ");
    // The blank after "on" fills the value up to the three cells of "off".
    EXPECT_EQ(text(4, 18, 44), " [F5] Ignore defects of the last series: on ");
    EXPECT_EQ(attr(5, 18), 26);
}

TEST_F(OptionsEditorTest, PanelChangeFollowsTheAvailability) {
    struct Case {
        const char* what;
        bool bios_destination;
        uint8_t ext1, start;
        std::initializer_list<uint16_t> keys;
        uint8_t panel;
    };
    // The panels run from 0 to 4 and wrap at both ends. With a BIOS destination panel 1 is skipped
    // and the editor moves from 0 to 2 on opening, so three presses of Right go 2, 3, 4, 0.
    const Case cases[] = {
        {"right from Copying", false, 2, 0, {kKeyRight}, 1},
        {"right wraps after Files", false, 2, 4, {kKeyRight}, 0},
        {"left wraps before Copying", false, 3, 0, {kKeyLeft}, 4},
        {"a BIOS disk opens on defects", true, 2, 0, {}, 2},
        {"a BIOS disk: left from defects", true, 2, 0, {kKeyLeft}, 0},
        {"a BIOS disk: right from Copying", true, 2, 0, {kKeyLeft, kKeyRight}, 2},
        {"a BIOS disk: right round to Copying", true, 2, 0, {kKeyRight, kKeyRight, kKeyRight}, 0},
        {"by default stays on Copying", false, 1, 0, {kKeyRight, kKeyRight}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts from SetUp's values, so the globals and keys left by the row before
        // cannot reach it.
        fresh();
        choose_two_ata_disks();
        if (c.bios_destination) make_destination_bios_disk();
        ext1 = c.ext1;
        option_select = c.start;
        keys(c.keys);
        EXPECT_FALSE(run(option_clone_func));
        EXPECT_EQ(option_select, c.panel);
        // With ext1 at 1 there is a single tab, so no column needs working out.
        if (c.ext1 != 1) {
            int col = 3;
            // Each tab to the left adds its name and one border cell: for panel 2, 3 + (7 + 1) +
            // (21 + 1) = 33, the first cell of the third tab's name.
            for (int i = 0; i < c.panel; ++i) col += static_cast<int>(std::strlen(option_names[i])) + 1;
            EXPECT_EQ(attr(col, 4), 79);
        }
    }
}

TEST_F(OptionsEditorTest, CtrlSStartsTheCopyAfterTheSaveQuestion) {
    struct Case {
        const char* what;
        uint32_t start, end;
        uint8_t ext1;
        std::string after;  // keys after Ctrl+S, as typed
        bool returned;
        uint8_t ext1_after;
        const char* config_after;
    };
    // The name field opens with "none" in it, and four backspaces empty it before a new name is
    // typed.
    const std::string bs(4, '\b');
    // Declining the question leaves ext1 at 1, and saving under a name leaves it at 3. An emptied
    // name counts as declining, while Esc in the name field keeps the editor open with the edited
    // text still in config_file. Unfit characters are dropped as they are typed: in
    // "abcdefghij.cfgx" the i and j exceed the eight before the dot and the x exceeds the three
    // after it, which leaves "abcdefgh.cfg"; in "a.b.c" the second dot is dropped, which leaves
    // "a.bc".
    const Case cases[] = {
        {"start equal to end", 5000, 5000, 2, "", false, 2, "none"},
        {"start above end", 6000, 5000, 2, "", false, 2, "none"},
        {"by default asks nothing", 0, 5000, 1, "", true, 1, "none"},
        {"N", 0, 5000, 2, "N", true, 1, "none"},
        {"n", 0, 5000, 3, "xn", true, 1, "none"},
        {"Esc in the question", 0, 5000, 2, "\x1b", false, 2, "none"},
        {"Y keeps the offered name", 0, 5000, 2, "Y\r", true, 3, "none"},
        {"y with a new name", 0, 5000, 2, "y" + bs + "mine.cfg\r", true, 3, "mine.cfg"},
        {"Esc in the name", 0, 5000, 2, "Y" + bs + "ab\x1b", false, 3, "ab"},
        // The configuration menu lists 8.3 names: a typed name stays one.
        {"8 characters before the dot", 0, 5000, 2, "Y" + bs + "abcdefghijklmnopqrstuvw\r", true, 3,
         "abcdefgh"},
        {"3 characters after it", 0, 5000, 2, "Y" + bs + "abcdefghij.cfgx\r", true, 3, "abcdefgh.cfg"},
        {"one dot", 0, 5000, 2, "Y" + bs + "a.b.c\r", true, 3, "a.bc"},
        {"no blanks or characters a short name cannot hold", 0, 5000, 2,
         "Y" + bs + "a b*c?d:e\"f<g\r", true, 3, "abcdefg"},
        {"no directory separators", 0, 5000, 2, "Y" + bs + "../up\\x\r", true, 3, "upx"},
        {"no leading dot: nothing saved", 0, 5000, 2, "Y" + bs + "..\r", true, 1, ""},
        {"an empty name saves nothing", 0, 5000, 2, "Y" + bs + "\r", true, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        choose_two_ata_disks();
        current_sector = c.start;
        size = c.end;
        ext1 = c.ext1;
        // Keys are taken in the order queued, so Ctrl+S must come before the answers to the
        // question it opens.
        ctrl_s();
        type(c.after);
        EXPECT_EQ(run(option_clone_func), c.returned);
        EXPECT_EQ(ext1, c.ext1_after);
        EXPECT_STREQ(config_file, c.config_after);
        // The source disk stays chosen in every case, unlike after Esc in the panel, which clears
        // it.
        EXPECT_EQ(base0, 0x1F0);
        bool refused = c.start >= c.end;
        // Comparing two booleans checks both ways: the message must show for 5000 to 5000 and 6000
        // to 5000, and must be absent for every other row.
        EXPECT_EQ(text(4, 43, 58) == " Input error: starting sector value is bigger than ending ", refused);
        if (refused) {
            EXPECT_EQ(attr(4, 43), 28);
        }
        if (c.ext1 == 1) {
            // Column 24, row 23 is the top left corner of the save question's box.
            EXPECT_NE(text(24, 23, 1), "╔");
        }
    }
}

TEST_F(OptionsEditorTest, SaveQuestionBox) {
    choose_two_ata_disks();
    std::strcpy(config_file, "old.cfg");
    ctrl_s();
    // The keys end after the Y, so the run stops in the name field with the whole box on screen.
    type("Y");
    EXPECT_FALSE(run(option_clone_func));
    EXPECT_EQ(text(24, 23, 32), "╔" + rep("═", 30) + "╗");
    EXPECT_EQ(text(24, 24, 32), "║" + std::string(30, ' ') + "║");
    EXPECT_EQ(text(24, 25, 32), "║ Save configuration Y/N: Y    ║");
    EXPECT_EQ(text(24, 27, 32), "║ Name: old.cfg" + std::string(16, ' ') + "║");
    EXPECT_EQ(text(24, 28, 32), "║" + std::string(30, ' ') + "║");
    EXPECT_EQ(text(24, 29, 32), "╚" + rep("═", 30) + "╝");
    EXPECT_EQ(attr(24, 23), 26);
    EXPECT_EQ(attr(50, 25), 26);
    EXPECT_EQ(attr(25, 27), 31);
    EXPECT_EQ(attr(32, 27), 26);
    EXPECT_EQ(platform::screen().cursor_type, 1);
    // The name starts in column 32 and "old.cfg" has 7 characters, so the cursor waits in column
    // 39, just after it.
    EXPECT_EQ(platform::wherex(), 39);
    EXPECT_EQ(platform::wherey(), 27);
}

TEST_F(OptionsEditorTest, CtrlSNeedsTheCtrlKeyHeld) {
    choose_two_ata_disks();
    // The same key code as ctrl_s sends, but without the Ctrl modifier; the editor must not take
    // it for the command.
    platform::keyboard().push(platform::kKeyCtrlS, 0);
    EXPECT_FALSE(run(option_clone_func));
    EXPECT_NE(text(24, 23, 1), "╔");
}

TEST_F(OptionsEditorTest, EscLeavesWithTheDisksUnselectedAndTheSettingsReset) {
    choose_two_ata_disks();
    // These values differ from the expected ones, so the checks below show that Esc really resets
    // them.
    current_sector = 10;
    retries = 5;
    read_command = 2;
    error_count = 4;
    current_errors = 3;
    std::strcpy(log_file, "run.log");
    keys({kKeyEsc});
    EXPECT_TRUE(run(option_clone_func));
    EXPECT_EQ(base0, 0);
    EXPECT_EQ(base1, 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(current_sector, 0u);
    EXPECT_EQ(error_count, 0u);
    EXPECT_EQ(current_errors, 0u);
    EXPECT_EQ(hdd1_name[0], 0);
    EXPECT_EQ(hdd2_sn[0], 0);
    // The reset gives 2 attempts, not the 1 that SetUp starts with.
    EXPECT_EQ(retries, 2u);
    EXPECT_EQ(read_command, 0);
    EXPECT_STREQ(log_file, "none");
    EXPECT_EQ(attr(80, 50), 31);
    EXPECT_FALSE(platform::screen().contains("[CTRL+S]"));
}

TEST_F(OptionsEditorTest, DiskNamesAreCutToFitTheirSerials) {
    struct Case {
        const char* name;
        const char* serial;
        const char* shown;
    };
    // The cases keep pointers into these two strings, so both must outlive the table. They are 28
    // and 31 characters long.
    const std::string model28 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ01";
    const std::string serial31 = "S234567890123456789012345678901";
    // Name and serial share 30 characters, and the serial is kept whole. With the serial "12345"
    // the 28-character name is cut to 25, with "12" it fits exactly, and the 31-character serial
    // leaves no room for a name, only the blank that follows it.
    const Case cases[] = {
        {"XY 12-345 AB", "SN1", " From: XY 12-345 AB SN1 To: "},
        {model28.c_str(), "12345", " From: ABCDEFGHIJKLMNOPQRSTUVWXY 12345 To: "},
        {model28.c_str(), "12", " From: ABCDEFGHIJKLMNOPQRSTUVWXYZ01 12 To: "},
        {model28.c_str(), serial31.c_str(), " From:  S234567890123456789012345678901 To: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        std::strcpy(hdd1_name, c.name);
        std::strcpy(hdd1_sn, c.serial);
        // The screen is cleared in another colour first, so the 10 and 15 found below must come
        // from print_disk_names itself.
        platform::textattr(31);
        platform::clrscr();
        print_disk_names();
        std::string shown = c.shown;
        // The line is plain ASCII, so its length in bytes is also its length in cells. It stands
        // on row 50 here; the editor's screen has it one row higher.
        EXPECT_EQ(text(1, 50, static_cast<int>(shown.size())), shown);
        EXPECT_EQ(attr(2, 50), 10);
        EXPECT_EQ(attr(8, 50), 15);
    }
}

}  // namespace
}  // namespace kavro_test
