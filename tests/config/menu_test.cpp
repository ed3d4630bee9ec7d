// The configuration selection menu: the list, its window and marks, and
// what Enter and Esc lead to.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/run_program.h"
#include "config/editor_fixture.h"

namespace kavro_test {
namespace {

using namespace kavro;
using platform::kKeyDown;
using platform::kKeyEnter;
using platform::kKeyEsc;
using platform::kKeyUp;

std::string padded(const std::string& s, size_t n) { return s + std::string(n - s.size(), ' '); }

class ConfigMenuTest : public EditorTest {
protected:
    void add_configs(int n) {
        for (int i = 1; i <= n; ++i)
            write_file(dir + "/configs/c" + std::to_string(i) + ".cfg", "read_command 1\n");
    }
    std::string entry_row(int row) const { return text(54, row, 21); }
};

TEST_F(ConfigMenuTest, EmptyConfigsShowsTwoEntriesAndDownStopsOnNewConfiguration) {
    choose_two_ata_disks();
    keys({kKeyDown, kKeyDown, kKeyDown});
    EXPECT_FALSE(run(option_clone_menu));

    EXPECT_EQ(text(53, 24, 22), "Select configuration: ");
    EXPECT_EQ(attr(53, 24), 31);
    EXPECT_EQ(text(52, 26, 24), "┌──────────────────────┐");
    EXPECT_EQ(text(52, 27, 24), "│ By default           │");
    EXPECT_EQ(text(52, 28, 24), "│ New configuration    │");
    for (int row = 29; row <= 31; ++row) EXPECT_EQ(text(52, row, 24), "│" + std::string(22, ' ') + "│");
    EXPECT_EQ(text(52, 32, 24), "└──────────────────────┘");
    // The shadow: one row lower and two columns right, black.
    EXPECT_EQ(text(76, 27, 2), "  ");
    for (int row = 28; row <= 32; ++row) {
        EXPECT_EQ(text(76, row, 2), "██");
        EXPECT_EQ(attr(76, row), 0x00);
    }
    EXPECT_EQ(text(55, 33, 23), std::string() + "▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀█");
    EXPECT_EQ(attr(55, 33), 0x00);

    EXPECT_EQ(menu_namec, 1);
    EXPECT_EQ(menuitemc, 1);
    // The selection is highlighted as long as its text, no further.
    EXPECT_EQ(attr(54, 28), 79);
    EXPECT_EQ(attr(70, 28), 79);
    EXPECT_EQ(attr(71, 28), 15);
    EXPECT_EQ(attr(54, 27), 15);
    EXPECT_EQ(text(74, 27, 1), " ");
    EXPECT_EQ(text(74, 31, 1), " ");
    EXPECT_EQ(base0, 0x1F0);
}

// Seven files make nine entries: the window scrolls on its fifth row, the
// up mark shows once entry 0 has left it, the down mark goes once the last
// entry is in it.
TEST_F(ConfigMenuTest, SevenFilesScrollTheWindowAndMoveTheMarks) {
    struct Case {
        int downs, ups;
        int namec, itemc, low;
        bool up_mark, down_mark;
    };
    const Case cases[] = {
        {4, 0, 4, 4, 0, false, true},  {5, 0, 5, 4, 1, true, true},  {7, 0, 7, 4, 3, true, true},
        {8, 0, 8, 4, 4, true, false},  {12, 0, 8, 4, 4, true, false}, {8, 5, 3, 0, 3, true, true},
        {8, 9, 0, 0, 0, false, true},  {0, 3, 0, 0, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("downs " + std::to_string(c.downs) + " ups " + std::to_string(c.ups));
        fresh();
        choose_two_ata_disks();
        add_configs(7);
        for (int i = 0; i < c.downs; ++i) keys({kKeyDown});
        for (int i = 0; i < c.ups; ++i) keys({kKeyUp});
        EXPECT_FALSE(run(option_clone_menu));
        EXPECT_EQ(CFG_ITEMS, 9);
        EXPECT_EQ(menu_namec, c.namec);
        EXPECT_EQ(menuitemc, c.itemc);
        EXPECT_EQ(menuc_low, c.low);
        EXPECT_EQ(menuc_high, c.low + 4);
        EXPECT_EQ(text(74, 27, 1), c.up_mark ? "↑" : " ");
        EXPECT_EQ(text(74, 31, 1), c.down_mark ? "↓" : " ");
        EXPECT_EQ(attr(54, 27 + c.itemc), 79);
        // Entries in name order: 0 and 1 are fixed, then c1.cfg ... c7.cfg.
        for (int row = 0; row < 5; ++row) {
            int entry = c.low + row;
            std::string name = entry == 0 ? "By default"
                               : entry == 1 ? "New configuration"
                                            : std::string("c").append(std::to_string(entry - 1)).append(".cfg");
            EXPECT_EQ(text(54, 27 + row, static_cast<int>(name.size())), name);
        }
    }
}

// Enter hands the choice to the editor; the editor then waits for keys
// with the program back in its own directory.
TEST_F(ConfigMenuTest, EnterOpensTheEditorWithTheChosenSettings) {
    struct Case {
        const char* what;
        int downs;
        uint8_t ext1;
    };
    const Case cases[] = {{"by default", 0, 1}, {"new configuration", 1, 2}, {"a file", 2, 3},
                          {"a file of another extension", 3, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        choose_two_ata_disks();
        option_select = 3;
        write_file(dir + "/configs/a.cfg", "read_command 2\nonly_PIO_copy_bit 1\n\nread_retries 7\n");
        write_file(dir + "/configs/notes.txt", "read_command 3\n");
        for (int i = 0; i < c.downs; ++i) keys({kKeyDown});
        keys({kKeyEnter});
        EXPECT_FALSE(run(option_clone_menu));
        EXPECT_EQ(ext1, c.ext1);
        char cur[66] = {};
        platform::getcurdir(0, cur);
        EXPECT_STREQ(cur, "");
        // The editor is up: its tab strip and the [CTRL+S] line.
        EXPECT_EQ(text(5, 37, 8), "[CTRL+S]");
        if (c.ext1 == 1) {
            EXPECT_EQ(option_select, 0);
            EXPECT_EQ(text(2, 3, 10), "┌───────┐ ");
            EXPECT_EQ(read_command, 0);
        } else {
            EXPECT_EQ(option_select, 3);  // the panel shown last
            EXPECT_EQ(text(2, 3, 3), "┌──");
            EXPECT_EQ(text(70, 3, 1), "┐");
        }
        if (c.ext1 == 2) {
            EXPECT_STREQ(config_file, "XY_12_34.cfg");
        }
        if (std::string(c.what) == "a file") {
            EXPECT_EQ(read_command, 2);
            EXPECT_EQ(only_PIO_copy_bit, 1);
            EXPECT_EQ(retries, 7u);
            EXPECT_STREQ(config_file, "a.cfg");
        }
        if (std::string(c.what) == "a file of another extension") {
            EXPECT_EQ(read_command, 3);
            EXPECT_STREQ(config_file, "notes.txt");
        }
    }
}

TEST_F(ConfigMenuTest, CtrlSInTheEditorReturnsWithTheDisksStillChosen) {
    choose_two_ata_disks();
    keys({kKeyEnter});
    ctrl_s();
    EXPECT_TRUE(run(option_clone_menu));
    EXPECT_EQ(ext1, 1);
    EXPECT_EQ(base0, 0x1F0);
    EXPECT_EQ(base1, 0x170);
    EXPECT_EQ(CFG_ITEMS, 2);
}

TEST_F(ConfigMenuTest, EscUnselectsTheDisksAndKeepsTheSettings) {
    choose_two_ata_disks();
    add_configs(3);
    current_sector = 100;
    retries = 4;
    read_command = 3;
    error_count = 9;
    current_errors = 8;
    lba48 = 1;
    keys({kKeyDown, kKeyEsc});
    EXPECT_TRUE(run(option_clone_menu));

    EXPECT_EQ(ext1, 4);
    EXPECT_EQ(base0, 0);
    EXPECT_EQ(base1, 0);
    EXPECT_EQ(device0, 0);
    EXPECT_EQ(device1, 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(lba48, 0);
    EXPECT_EQ(current_sector, 0u);
    EXPECT_EQ(error_count, 0u);
    EXPECT_EQ(current_errors, 0u);
    EXPECT_EQ(hdd1_name[0], 0);
    EXPECT_EQ(hdd1_sn[0], 0);
    EXPECT_EQ(hdd2_name[0], 0);
    EXPECT_EQ(hdd2_sn[0], 0);
    EXPECT_EQ(retries, 4u);
    EXPECT_EQ(read_command, 3);
    EXPECT_EQ(default_size, 5000u);
    EXPECT_EQ(CFG_ITEMS, 2);
    char cur[66] = {};
    platform::getcurdir(0, cur);
    EXPECT_STREQ(cur, "");
    // The main screen comes back in blue.
    EXPECT_EQ(attr(80, 50), 0x1A);
    EXPECT_FALSE(platform::screen().contains("Select configuration"));
}

// The next visit rebuilds the list: files gone since are not offered, and
// a selection past the new end starts over at the first entry.
TEST_F(ConfigMenuTest, AShorterListOnTheNextVisitDropsOldNames) {
    choose_two_ata_disks();
    add_configs(7);
    keys({kKeyDown, kKeyDown, kKeyDown, kKeyDown, kKeyDown, kKeyDown, kKeyEsc});
    EXPECT_TRUE(run(option_clone_menu));
    EXPECT_EQ(menu_namec, 6);
    for (int i = 2; i <= 7; ++i) std::filesystem::remove(dir + "/configs/c" + std::to_string(i) + ".cfg");

    choose_two_ata_disks();
    EXPECT_FALSE(run(option_clone_menu));
    EXPECT_EQ(CFG_ITEMS, 3);
    EXPECT_EQ(menu_namec, 0);
    EXPECT_EQ(menuc_low, 0);
    EXPECT_EQ(entry_row(29), padded("c1.cfg", 21));
    EXPECT_EQ(entry_row(30), std::string(21, ' '));
    EXPECT_EQ(entry_row(31), std::string(21, ' '));
}

}  // namespace
}  // namespace kavro_test
