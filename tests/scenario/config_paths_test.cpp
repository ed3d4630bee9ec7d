// Paths through the configuration menu and the options editor that decide
// what a copy does: which series it continues, where on the destination it
// writes, and which folders it reads and writes its files in.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "scenario/copy_scenario.h"

namespace kavro_test {
namespace {

void add(std::vector<std::string>& k, const std::string& key, int times = 1) {
    for (int i = 0; i < times; ++i) k.push_back(key);
}

// Both disks chosen, a series command, then entry `entry` of the
// configuration menu (0 "By default", 1 "New configuration", 2.. files).
std::vector<std::string> open_editor(const CopyMachine& m, bool continued, int entry,
                                     const std::string& menu_dump = "") {
    std::vector<std::string> k;
    k.push_back("wait \"Exit\"");
    if (!menu_dump.empty()) k.push_back("dump start.txt");
    add(k, "Down", m.src_entry());
    add(k, "Enter");
    add(k, "Up", 8);
    add(k, "Down", m.dst_entry());
    add(k, "Enter");
    add(k, "Down", 12);
    add(k, "Up", continued ? 1 : 2);
    add(k, "Enter");
    k.push_back("wait \"Select configuration: \"");
    if (!menu_dump.empty()) k.push_back("dump " + menu_dump);
    add(k, "Down", entry);
    add(k, "Enter");
    k.push_back("wait \"[CTRL+S]\"");
    return k;
}

// Ctrl+S (answering the save question with N unless "By default" was
// chosen), the copy, and back out of the program.
void start_and_finish(std::vector<std::string>& k, bool save_question) {
    add(k, "Ctrl+S");
    if (save_question) {
        k.push_back("wait \"Save configuration Y/N: \"");
        add(k, "n");
    }
    k.push_back("wait \"Press any key to back to main window\"");
    add(k, "Enter");
    k.push_back("wait \"Exit\"");
    add(k, "Esc");
}

void number_item(std::vector<std::string>& k, const std::string& fkey, uint32_t value) {
    add(k, fkey);
    add(k, "Backspace", 11);
    k.push_back("type \"" + std::to_string(value) + "\"");
    add(k, "Enter");
}

std::string config_text(int series_bit) {
    return "read_command 0\r\nonly_PIO_copy_bit 0\r\n\r\nread_retries 1\r\njump_after_defect 0\r\n"
           "power_off_seconds 5\r\nspecial_IDE_mode 0\r\n\r\nDMA_copy_ready_seconds 2\r\n"
           "PIO_copy_ready_seconds 10\r\nafter_switch_power_timeout 60\r\n\r\nlog_file_name none\r\n"
           "ASCII_file_name none\r\npitlog_file_use_bit " +
           std::to_string(series_bit);
}

TEST(ConfigPaths, AContinuedSeriesStaysAContinuationWhateverTheConfiguration) {
    struct Case {
        const char* what;
        int entry;                        // configuration menu entry
        std::vector<std::string> editor;  // keys typed in the editor
    };
    // configs/ holds A.CFG (series bit 1) and B.CFG (series bit 0), listed
    // in that order after the two fixed entries.
    const Case cases[] = {
        {"by default", 0, {}},
        {"new configuration, Files F3 pressed", 1,
         {"Right", "Right", "Right", "Right", "F3", "Space", "Enter"}},
        {"configuration with the series bit 1", 2, {}},
        {"configuration with the series bit 0", 3, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CopyMachine m;
        m.tag = "cfg-continue";
        m.sectors = 8000;
        m.src_extra = "mb_per_s = 1\n";  // 4 MB take 4 s of machine time
        m.defects = "1500 unc\n";
        ASSERT_TRUE(m.prepare());
        write_file(m.dir + "/configs/A.CFG", config_text(1));
        write_file(m.dir + "/configs/B.CFG", config_text(0));

        EditorChoices first;
        first.during_copy = {"sleep 150", "Esc"};
        ASSERT_EQ(m.new_series(first), 1) << m.screen_text();
        const std::string previous = m.current_series();
        ASSERT_EQ(previous, m.dir + "/series/CHKSRC01.000");
        const std::string previous_bytes = read_file(previous);

        std::vector<std::string> k = open_editor(m, true, c.entry);
        k.insert(k.end(), c.editor.begin(), c.editor.end());
        k.push_back("dump editor.txt");
        start_and_finish(k, c.entry != 0);
        ASSERT_EQ(m.run(k).status, 1) << m.screen_text();

        const Dump editor = read_dump(m.dir + "/editor.txt");
        ASSERT_TRUE(editor.ok);
        EXPECT_EQ(editor.text(60, 1, 21), "Series: CHKSRC01.000 ");
        EXPECT_EQ(m.current_series(), m.dir + "/series/CHKSRC01.001");
        EXPECT_EQ(read_file(previous), previous_bytes) << "the previous series file is untouched";
        const CheckResult r = m.check(m.settings(EditorChoices{}));
        EXPECT_TRUE(r.ok()) << r.summary() << m.screen_text();
        EXPECT_TRUE(r.all_readable_copied()) << r.summary();
        m.clean_up();
    }
}

TEST(ConfigPaths, TheDestinationShiftFollowsTheStartingSector) {
    struct Case {
        uint32_t first, then;  // Copying F1 before and after F3 is switched on
    };
    const Case cases[] = {{1000, 2000}, {2000, 1000}, {1000, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.then));
        CopyMachine m;
        m.tag = "cfg-shift";
        m.sectors = 6000;
        ASSERT_TRUE(m.prepare());
        std::vector<std::string> k = open_editor(m, false, 1);
        number_item(k, "F1", c.first);
        add(k, "F3");
        add(k, "Space");
        add(k, "Enter");
        number_item(k, "F1", c.then);
        k.push_back("dump editor.txt");
        add(k, "Right", 4);
        add(k, "F3");  // a series file, so that the checker sees what was copied
        add(k, "Space");
        add(k, "Enter");
        start_and_finish(k, true);
        ASSERT_EQ(m.run(k).status, 1) << m.screen_text();

        // What F3 shows is what is written: from 0 while the shift is on.
        const Dump editor = read_dump(m.dir + "/editor.txt");
        ASSERT_TRUE(editor.ok);
        const std::string shown = c.then != 0
            ? " [F3] To write on dest. disk in a range from 0 up to " + std::to_string(5999 - c.then) + " : on "
            : " [F3] To write on dest. disk in a range from 0 up to 5999 ";
        EXPECT_EQ(editor.text(4, 12, int(shown.size())), shown);

        EditorChoices as_written;
        as_written.first = c.then;
        as_written.shift = c.then != 0;
        const CheckResult r = m.check(m.settings(as_written));
        EXPECT_TRUE(r.ok()) << r.summary() << m.screen_text();
        EXPECT_TRUE(r.all_readable_copied()) << r.summary();
        m.clean_up();
    }
}

bool is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(ConfigPaths, TheWorkingFoldersAreMadeAndNothingOutsideConfigsIsListedOrWritten) {
    struct Case {
        const char* what;
        bool configs_blocked;  // a file named "configs" stands in the folder's way
        const char* saved_as;
    };
    const Case cases[] = {
        {"both folders missing", false, "KEEP.CFG"},
        {"configs cannot be made", true, "keys.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CopyMachine m;
        m.tag = "cfg-folders";
        m.sectors = 4000;
        ASSERT_TRUE(m.prepare());
        ASSERT_EQ(::rmdir((m.dir + "/series").c_str()), 0);
        ASSERT_EQ(::rmdir((m.dir + "/configs").c_str()), 0);
        if (c.configs_blocked) write_file(m.dir + "/configs", "not a folder\n");

        std::vector<std::string> k = open_editor(m, false, 1, "menu.txt");
        add(k, "Right", 4);
        add(k, "F3");  // a series file
        add(k, "Space");
        add(k, "Enter");
        add(k, "Ctrl+S");
        k.push_back("wait \"Save configuration Y/N: \"");
        add(k, "y");
        add(k, "Backspace", 20);
        k.push_back(std::string("type \"") + c.saved_as + "\"");
        add(k, "Enter");
        k.push_back("wait \"Press any key to back to main window\"");
        add(k, "Enter");
        k.push_back("wait \"Exit\"");
        add(k, "Esc");
        std::string script;
        for (const std::string& line : k) script += line + "\n";
        ASSERT_EQ(m.run(k).status, 1) << m.screen_text();

        const Dump start = read_dump(m.dir + "/start.txt");
        ASSERT_TRUE(start.ok);
        // The message line of this menu (two disks) is row 36; the folder's trouble follows it.
        const std::string trouble = c.configs_blocked ? " Cannot create folder configs: File exists" : "";
        EXPECT_EQ(start.text(4, 37, 50), trouble + std::string(50 - trouble.size(), ' '));
        if (c.configs_blocked) {
            EXPECT_EQ(start.attr(4, 37), 0x1C);
        }

        Dump menu = read_dump(m.dir + "/configs/menu.txt");
        if (!menu.ok) menu = read_dump(m.dir + "/menu.txt");
        ASSERT_TRUE(menu.ok);
        // Only the two fixed entries: nothing of the working folder is offered.
        EXPECT_EQ(menu.text(52, 27, 24), "│ By default           │");
        EXPECT_EQ(menu.text(52, 28, 24), "│ New configuration    │");
        EXPECT_EQ(menu.text(52, 29, 24), "│                      │");

        EXPECT_TRUE(is_folder(m.dir + "/series"));
        EXPECT_EQ(m.current_series(), m.dir + "/series/CHKSRC01.000");
        EXPECT_EQ(read_file(m.dir + "/keys.txt"), script) << "a file outside configs/ was overwritten";
        if (c.configs_blocked) {
            EXPECT_EQ(read_file(m.dir + "/configs"), "not a folder\n");
        } else {
            EXPECT_TRUE(is_folder(m.dir + "/configs"));
            EXPECT_NE(read_file(m.dir + "/configs/KEEP.CFG").find("pitlog_file_use_bit 1"), std::string::npos);
        }
        const CheckResult r = m.check(m.settings(EditorChoices{}));
        EXPECT_TRUE(r.ok()) << r.summary() << m.screen_text();
        m.clean_up();
    }
}

}  // namespace
}  // namespace kavro_test
