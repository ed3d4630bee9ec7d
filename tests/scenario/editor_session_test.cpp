// The configuration menu and the options editor run from the main menu of
// the whole program, headless on a small simulated PC.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/run_program.h"

namespace kavro_test {
namespace {

constexpr const char* kMachine =
    "clock = \"virtual\"\n"
    "[[controller]]\nname = \"ide0\"\nclass = 0x01018A\nbars = [0x1F1, 0, 0, 0, 0xC001]\n\n"
    "[[drive]]\nname = \"src\"\nat = \"ide0 primary master\"\nmodel = \"XY 12-345 AB\"\n"
    "serial = \"SRC001\"\nsectors = 3000\ncontent = \"synthetic:5\"\n\n"
    "[[drive]]\nname = \"dst\"\nat = \"ide0 secondary master\"\nmodel = \"DESTINATION1\"\n"
    "serial = \"DST001\"\nsectors = 3000\ncontent = \"blank:dst.img\"\n\n"
    "[console]\nfront = \"headless\"\nscript = \"keys.txt\"\ndump = \"screen.txt\"\n";

struct EditorSession {
    std::string dir;
    std::vector<std::string> keys;

    bool prepare(const std::string& tag) {
        dir = make_temp_dir(tag);
        if (dir.empty()) return false;
        ::mkdir((dir + "/series").c_str(), 0755);
        ::mkdir((dir + "/configs").c_str(), 0755);
        write_file(dir + "/machine.toml", kMachine);
        return true;
    }
    void add(const std::string& k, int times = 1) {
        for (int i = 0; i < times; ++i) keys.push_back(k);
    }
    // Source and destination chosen, then " Begin new series ".
    void begin_new_series() {
        add("wait \"Exit\"");
        add("Up", 12);  // from wherever the last session left the highlight
        add("Enter");
        add("Up", 8);
        add("Down");
        add("Enter");
        add("Down", 12);  // Down stops on Exit; the series entries are above it
        add("Up", 2);
        add("Enter");
        add("wait \"Select configuration: \"");
    }
    int run() {
        std::string text;
        for (const std::string& line : keys) text += line + "\n";
        write_file(dir + "/keys.txt", text);
        return run_program(KAVRO_BIN, dir).status;
    }
    // A dump taken while the menu is in `configs` lands there (the script
    // names it relative to the program's current directory).
    Dump dump(const std::string& name) const {
        Dump d = read_dump(dir + "/" + name);
        return d.ok ? d : read_dump(dir + "/configs/" + name);
    }
    bool exists(const std::string& name) const {
        struct stat st {};
        return ::stat((dir + "/" + name).c_str(), &st) == 0;
    }
    void clean_up() const {
        if (!dir.empty() && !::testing::Test::HasFailure()) std::system(("rm -rf '" + dir + "'").c_str());
    }
};

TEST(EditorSession, WalkTheEditorAndLeaveWithEsc) {
    EditorSession s;
    ASSERT_TRUE(s.prepare("editor-walk"));
    s.begin_new_series();
    s.add("dump menu.txt");
    s.add("Down");
    s.add("Enter");
    s.add("wait \"[CTRL+S]\"");
    s.add("dump copying.txt");
    s.add("Right");
    s.add("dump commands.txt");
    s.add("Right");
    s.add("F1");
    s.add("dump attempts.txt");
    s.add("Esc");
    s.add("Esc");
    s.add("wait \"Exit\"");
    s.add("Enter");  // still on " Begin new series ", now without disks
    s.add("dump back.txt");
    s.add("Esc");
    EXPECT_EQ(s.run(), 1);

    const Dump menu = s.dump("menu.txt");
    ASSERT_TRUE(menu.ok);
    EXPECT_EQ(menu.text(53, 24, 22), "Select configuration: ");
    EXPECT_EQ(menu.text(52, 27, 24), "│ By default           │");
    EXPECT_EQ(menu.text(52, 28, 24), "│ New configuration    │");
    EXPECT_EQ(menu.attr(54, 27), 79);

    const Dump copying = s.dump("copying.txt");
    ASSERT_TRUE(copying.ok);
    EXPECT_EQ(copying.text(70, 1, 11), "New series ");
    EXPECT_EQ(copying.text(2, 4, 69), "│Copying│ Commands of reading │Processing of defects│Time-outs│Files│");
    EXPECT_EQ(copying.attr(3, 4), 79);
    EXPECT_EQ(copying.text(4, 10, 32), " [F2] Ending sector (2999): 2999");
    EXPECT_EQ(copying.text(1, 49, 50), " From: XY 12-345 AB SRC001 To: DESTINATION1 DST001");
    EXPECT_EQ(copying.attr(1, 49), 0x0A);
    EXPECT_EQ(copying.text(1, 48, 80), std::string(80, ' '));
    EXPECT_EQ(copying.text(1, 50, 80), std::string(80, ' '));

    const Dump commands = s.dump("commands.txt");
    ASSERT_TRUE(commands.ok);
    EXPECT_EQ(commands.text(4, 8, 48), " [F1] Use of hardware retries:               [X]");
    EXPECT_EQ(commands.attr(11, 4), 79);

    const Dump attempts = s.dump("attempts.txt");
    ASSERT_TRUE(attempts.ok);
    EXPECT_EQ(attempts.text(4, 8, 57), " [F1] Number of attempts made to read on bad sector(s): 1");
    EXPECT_EQ(attempts.attr(5, 8), 79);
    EXPECT_EQ(attempts.attr(33, 4), 15);  // the tab while an item is edited

    // Esc left the editor with the disks unselected and no copy run.
    const Dump back = s.dump("back.txt");
    ASSERT_TRUE(back.ok);
    EXPECT_TRUE(back.contains(" Please select disks")) << "main menu after Esc";
    EXPECT_FALSE(s.exists("startup.cfg"));
    s.clean_up();
}

TEST(EditorSession, SavedConfigurationIsListedAndLoadedNextTime) {
    EditorSession s;
    ASSERT_TRUE(s.prepare("editor-save"));
    s.begin_new_series();
    s.add("Down");
    s.add("Enter");
    s.add("wait \"[CTRL+S]\"");
    s.add("Right", 2);
    s.add("F1");
    s.add("Backspace", 3);
    s.add("type \"4\"");
    s.add("Enter");
    s.add("Ctrl+S");
    s.add("wait \"Save configuration Y/N: \"");
    s.add("y");
    s.add("dump question.txt");
    s.add("Backspace", 20);
    s.add("type \"mine.cfg\"");
    s.add("Enter");
    s.add("wait \"Press any key to back to main window\"");
    s.add("Enter");
    s.begin_new_series();
    s.add("dump list.txt");
    s.add("Down", 2);
    s.add("Enter");
    s.add("wait \"[CTRL+S]\"");
    s.add("dump loaded.txt");  // on the panel shown last: Processing of defects
    s.add("Esc");
    s.add("wait \"Exit\"");
    s.add("Esc");
    EXPECT_EQ(s.run(), 1);

    const Dump question = s.dump("question.txt");
    ASSERT_TRUE(question.ok);
    EXPECT_EQ(question.text(24, 25, 32), "║ Save configuration Y/N: Y    ║");
    // The name offered for a new configuration comes from the source model.
    EXPECT_EQ(question.text(25, 27, 19), " Name: XY_12_34.cfg");

    EXPECT_TRUE(s.exists("configs/mine.cfg"));
    EXPECT_NE(read_file(s.dir + "/configs/mine.cfg").find("read_retries 4"), std::string::npos);

    const Dump list = s.dump("list.txt");
    ASSERT_TRUE(list.ok);
    EXPECT_EQ(list.text(52, 29, 24), "│ mine.cfg             │");

    const Dump loaded = s.dump("loaded.txt");
    ASSERT_TRUE(loaded.ok);
    EXPECT_EQ(loaded.text(4, 8, 57), " [F1] Number of attempts made to read on bad sector(s): 4");
    s.clean_up();
}

}  // namespace
}  // namespace kavro_test
