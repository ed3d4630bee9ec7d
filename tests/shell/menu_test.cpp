/*
 * Exercises the text-mode main menu on the fake PC that ShellTest sets up and compares the
 * resulting screen cells, globals and port writes with fixed expectations. Some tests set menu
 * globals by hand and call one function; others queue keys through run_mainer, which starts the
 * program and returns when the keys run out or the program ends. The highlight, the chosen drives
 * and the settings live in globals that outlast a run. A test that types keys in several runs
 * therefore puts the highlight back to entry 0 between them. Screen rows follow from MENU_ITEMS:
 * entry i stands on row 25 + i and the message line on row MENU_ITEMS + 28.
 */
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "shell/series_commands.h"
#include "shell/shell_fixture.h"

using namespace kavro;
using namespace kavro_test;

namespace {

constexpr uint16_t kEnter = kKeyEnter, kUp = kKeyUp, kDown = kKeyDown, kEsc = kKeyEsc;

class MenuTest : public ShellTest {};

TEST_F(MenuTest, HighlightSkipsTheSeparatorAndTheEngineEntriesOfABiosSource) {
    // Three drives (0-2), separator 3, engines 4-5, series 6-7, Exit 8.
    struct Case {
        uint16_t pci_reg0;
        uint16_t from;
        bool down;
        uint16_t to;
    };
    // With PCI_REG0 at 0 the highlight passes over entries 3 to 5, so Down from 2 gives 6 and Up
    // from 6 gives 2. With 0xC000 it passes over the separator alone, so Down from 2 gives 4. The
    // ends do not wrap: Up from 0 stays on 0 and Down from 8 stays on 8.
    const Case cases[] = {
        {0, 2, true, 6},      {0, 6, false, 2},      {0, 0, false, 0}, {0, 8, true, 8},
        {0, 6, true, 7},      {0, 1, true, 2},       {0xC000, 2, true, 4},
        {0xC000, 4, false, 2}, {0xC000, 4, true, 5}, {0xC000, 6, false, 5},
    };
    MENU_ITEMS = 9;
    for (const Case& c : cases) {
        PCI_REG0 = c.pci_reg0;
        menuitem = menu_name = c.from;
        if (c.down)
            menu_down();
        else
            menu_up();
        EXPECT_EQ(menu_name, c.to) << c.pci_reg0 << " " << c.from << (c.down ? " down" : " up");
        EXPECT_EQ(menuitem, menu_name);
    }
    // Row 37 is the message line for nine entries (9 + 28), and moving must leave it blank. Column
    // 54 is the 51st cell counted from column 4 and must be bright white on blue.
    EXPECT_EQ(screen_text(4, 37, 52), std::string(51, ' ') + " ");
    EXPECT_EQ(screen_attr(54, 37), 0x1F);
}

TEST_F(MenuTest, ResultCodesOnTheMessageLine) {
    // Fixes the message line at row 37, the row that the literal coordinates below rely on.
    MENU_ITEMS = 9;
    // The texts are padded to 50 characters, the width that message_line reads, so a message that
    // did not cover the whole line would leave some of the x characters showing.
    const std::pair<int16_t, std::string> cases[] = {
        {1, " Disk not ready                                   "},
        {2, " Disk not ready                                   "},
        {3, " Disk not ready                                   "},
        {4, " Command execute error                            "},
        {5, " The source disk can't be the destination too     "},
        {6, " Destination not marked writable in machine.toml  "},
        {7, " Chosen as source before: kavro never writes it   "},
    };
    for (const auto& [code, text] : cases) {
        gotoxy(4, 37);
        cprintf("%s", std::string(50, 'x').c_str());
        return_value = code;
        AnlzReturn_value();
        EXPECT_EQ(message_line(), text) << code;
        EXPECT_EQ(screen_attr(4, 37), 0x1F);
    }
    // Codes on either side of the known range 1 to 7 print nothing, so the x characters stay.
    for (int16_t code : {0, 8}) {
        gotoxy(4, 37);
        cprintf("%s", std::string(50, 'x').c_str());
        return_value = code;
        AnlzReturn_value();
        EXPECT_EQ(message_line(), std::string(50, 'x')) << code;
    }
}

TEST_F(MenuTest, StartUpScreenAndMenu) {
    // A UART at this port is what lets start-up find the power controller; without one the message
    // is the one in NoPowerControllerAndNoStartupFile.
    pc.uarts[0x2F8] = true;
    EXPECT_EQ(run_mainer({}), 3);
    EXPECT_EQ(screen().mode, C4350);
    EXPECT_EQ(screen().cursor_type, 0);
    EXPECT_EQ(screen_text(4, 7, 18), "Merilon build C240");
    EXPECT_EQ(screen_text(4, 10, 40), "Advanced Hard Drive Duplication Software");
    // Two drives, the separator, two engine entries, two series entries and Exit. The rows below
    // depend on this count, with the bottom border on row 25 + 8 = 33, so the test stops here if
    // it is wrong.
    ASSERT_EQ(MENU_ITEMS, 8);
    EXPECT_EQ(current_port, 0x2F8);
    EXPECT_EQ(power_off_sec, 5u);
    EXPECT_EQ(message_line(), "Zorva Power Controller init is successful         ");
    EXPECT_EQ(screen_attr(4, 36), 0x1A);

    // The box: borders, entries in a 42-character field, the shadow.
    EXPECT_EQ(screen_text(4, 24, 45), framed('\xDA', '\xC4', 43, '\xBF'));
    // Entry 1: the label has 8 + 1 + 8 = 17 characters and 25 blanks fill its field of 42. With
    // the border and blank before it and the border after it that makes 45 cells.
    EXPECT_EQ(screen_text(4, 26, 45), "\xB3 " + std::string("KVR DEST DST00001") +
                                          std::string(42 - 17, ' ') + "\xB3");
    EXPECT_EQ(screen_text(4, 27, 45), "\xB3 " + std::string(41, '\xC4') + " \xB3");
    EXPECT_EQ(screen_text(4, 33, 45), framed('\xC0', '\xC4', 43, '\xD9'));
    EXPECT_EQ(screen_attr(4, 24), 0x0F);
    // The box covers columns 4 to 48, so its shadow takes columns 49 and 50, starting one row
    // below the first entry.
    EXPECT_EQ(screen_text(49, 26, 2), "\xDB\xDB");
    EXPECT_EQ(screen_text(49, 33, 2), "\xDB\xDB");
    EXPECT_EQ(screen_attr(49, 26), 0x00);
    EXPECT_EQ(screen_text(7, 34, 44), std::string(43, '\xDF') + "\xDB");
    // No source yet: the engine entries are dim.
    EXPECT_EQ(screen_attr(6, 28), 0x07);
    // Row 30 is entry 5, a series command. It stays bright without a source, although choosing it
    // then gets a message instead of a copy.
    EXPECT_EQ(screen_attr(6, 30), 0x0F);
    // The highlight and its description.
    EXPECT_EQ(screen_text(6, 25, 20), "KVR SOURCE SRC00001 ");
    // The 19 characters of the label cover columns 6 to 24, so column 25 is the first cell that
    // must keep the normal attribute.
    EXPECT_EQ(screen_attr(6, 25), 0x4F);
    EXPECT_EQ(screen_attr(25, 25), 0x0F);  // not padded
    EXPECT_EQ(screen_text(1, 49, 58), " Resources: Primary Master (port 1f0h, device e0h)        ");
    EXPECT_EQ(screen_attr(1, 49), 0x1A);
}

TEST_F(MenuTest, LongLabelsStayInsideTheBox) {
    // A 40-character model and a 20-character serial make a 56-character label.
    const std::string model = "MODEL-0123456789-0123456789-0123456789-X";
    const std::string serial = "SERIAL-0123456789-AB";
    // Words 27-46 hold 40 characters and words 10-19 hold 20, so both texts fill their identify
    // fields and have no trailing blanks to trim.
    FakeDrive::put_text(source.identify, 27, 46, model);
    FakeDrive::put_text(source.identify, 10, 19, serial);
    EXPECT_EQ(run_mainer({}), 3);
    const std::string label = model + " " + serial;
    // The entry is clipped at its 42-character field, the border and the
    // shadow stand where they belong, and so does the highlight.
    EXPECT_EQ(screen_text(4, 25, 45), "\xB3 " + label.substr(0, 42) + "\xB3");
    // The field runs from column 6 to 47 and the border stands at 48, so the highlight must end
    // exactly one cell before it.
    EXPECT_EQ(screen_attr(48, 25), 0x0F);
    EXPECT_EQ(screen_attr(47, 25), 0x4F);
    EXPECT_EQ(screen_attr(49, 25), 0x1A);  // blue background, no spill
    EXPECT_EQ(screen_text(49, 25, 10), std::string(10, ' '));
}

TEST_F(MenuTest, NoPowerControllerAndNoStartupFile) {
    EXPECT_EQ(run_mainer({}), 3);
    EXPECT_EQ(current_port, 0);
    EXPECT_EQ(power_off_sec, 0u);
    EXPECT_EQ(message_line(), "Zorva Power Controller is not connected           ");
    // The wait times count hundredths of a second, so these defaults are 2 and 10 seconds.
    EXPECT_EQ(IDWaitTime, 200u);
    EXPECT_EQ(PowerWaitTime, 1000u);
    EXPECT_EQ(chk_series, 0);
}

TEST_F(MenuTest, StartupFileSettings) {
    struct Case {
        std::string text;
        uint8_t chk;
        std::string name;
        uint32_t id_wait, power_wait;
        uint8_t smart;
    };
    // Seconds in the file become hundredths: 5 gives 500 and 30 gives 3000. A setting that the
    // file leaves out keeps its default. The first case has read_SMART 0 on its fifth line and
    // expects 0; the third has it on its fourth line, with no engine_ready_seconds before it, and
    // expects 1.
    const Case cases[] = {
        {"1\r\nSRC00001.003\r\nidentify_ready_seconds 5\r\nengine_ready_seconds 30\r\nread_SMART 0\r\n",
         1, "SRC00001.003", 500, 3000, 0},
        {"1\r\nSRC00001.003\r\n", 1, "SRC00001.003", 200, 1000, 1},
        {"0\r\nNOTHING_.000\r\nidentify_ready_seconds 7\r\nread_SMART 0\r\n", 0, "NOTHING_.000", 700,
         1000, 1},
        // A series name that leads out of the series folder is no series.
        {"1\r\n..\\START.CFG\r\n", 0, "NOTHING_.000", 200, 1000, 1},
    };
    for (const Case& c : cases) {
        write_file(dir + "/startup.cfg", c.text);
        // These globals outlast a run, so without the reset a value from the case before could
        // pass for a default.
        IDWaitTime = 200;
        PowerWaitTime = 1000;
        ReadSMART_bit = 1;
        chk_series = 0;
        EXPECT_EQ(run_mainer({}), 3);
        EXPECT_EQ(chk_series, c.chk) << c.text;
        EXPECT_STREQ(pitlog_name, c.name.c_str());
        EXPECT_EQ(IDWaitTime, c.id_wait) << c.text;
        EXPECT_EQ(PowerWaitTime, c.power_wait) << c.text;
        EXPECT_EQ(ReadSMART_bit, c.smart) << c.text;
    }
}

TEST_F(MenuTest, EscAndExitRestoreModeAndTickVector) {
    static int old_ticks = 0;
    // The lambda captures nothing, which lets it convert to a plain function pointer that can be
    // compared later; old_ticks must be static for that.
    const TickHandler old = [] { ++old_ticks; };
    for (bool by_exit : {false, true}) {
        set_tick_handler(old);
        menuitem = menu_name = 0;
        if (by_exit) {
            // Up from nothing, then down to Exit (7 entries below the first).
            for (int i = 0; i < 7; ++i) keyboard().push(kDown);
            // With no source chosen Down goes 0, 1, 5, 6, 7, so four presses reach Exit and the
            // other three stay there.
            keyboard().push(kEnter);
        } else {
            keyboard().push(kEsc);
        }
        int status = -1;
        try {
            main_program();
        } catch (const ProgramExit& e) {
            // Status 1 shows that the key ended the program; 3 would mean that the keys ran out,
            // and -1 that main_program returned.
            status = e.status;
        }
        EXPECT_EQ(status, 1) << by_exit;
        EXPECT_EQ(screen().mode, C80) << by_exit;
        EXPECT_EQ(get_tick_handler(), old) << by_exit;
    }
}

TEST_F(MenuTest, CommandsThatNeedDrives) {
    // No source: Down from the last drive lands on " Begin new series ".
    EXPECT_EQ(run_mainer({kDown, kDown, kEnter}), 3);
    EXPECT_EQ(menu_name, 5);  // Begin new series
    EXPECT_EQ(message_line(), " Please select disks                              ");

    // The next run would otherwise start from the entry where this one ended.
    menuitem = menu_name = 0;
    EXPECT_EQ(run_mainer({kDown, kDown, kDown, kEnter}), 3);
    EXPECT_EQ(menu_name, 6);
    EXPECT_EQ(message_line(), " Series is not present                            ");

    // A current series that is no file (a FIFO) is refused, not read.
    menuitem = menu_name = 0;
    ::mkdir((dir + "/series").c_str(), 0755);  // kavro made it at start-up
    // Opening a FIFO for reading blocks until a writer comes, so the program has to check the file
    // type first or this test would hang.
    ASSERT_EQ(::mkfifo((dir + "/series/FIFO.000").c_str(), 0644), 0);
    std::ofstream(dir + "/startup.cfg") << "1\r\nFIFO.000\r\n";
    EXPECT_EQ(run_mainer({kDown, kDown, kDown, kEnter}), 3);
    EXPECT_EQ(message_line(), " Series file is not a regular file                ");
    std::remove((dir + "/startup.cfg").c_str());

    // One drive chosen: still " Please select disks ".
    menuitem = menu_name = 0;
    // Choosing the source makes the engine entries selectable, so Down now goes 1, 3, 4, 5 and
    // four presses are needed instead of two.
    EXPECT_EQ(run_mainer({kEnter, kDown, kDown, kDown, kDown, kEnter}), 3);
    EXPECT_EQ(base0, 0x1F0);
    EXPECT_EQ(base1, 0);
    EXPECT_EQ(menu_name, 5);
    EXPECT_EQ(message_line(), " Please select disks                              ");
    // The file was removed above, so its absence shows that the refused command did not record a
    // series.
    EXPECT_FALSE(std::ifstream(dir + "/startup.cfg").good());
}

TEST_F(MenuTest, EngineEntriesActOnTheSource) {
    // Choose the source, then Stop and Start the engine.
    EXPECT_EQ(run_mainer({kEnter, kDown, kDown, kEnter}), 3);
    EXPECT_EQ(menu_name, 3);
    EXPECT_EQ(screen_attr(6, 29), 0x0F);  // no longer dim
    EXPECT_EQ(message_line(33), "Engine switched off              ");
    const auto cmds = pc.writes_to(0x1F7, 0x1F7);
    ASSERT_FALSE(cmds.empty());
    // E0h is the ATA command STANDBY IMMEDIATE, which spins the drive down.
    EXPECT_EQ(cmds.back().value, 0xE0u);

    menuitem = menu_name = 0;
    // Forgets the source chosen in the first run, so that Enter in the next one chooses a source
    // again.
    base0 = base1 = 0;
    PCI_REG0 = 0;
    destination.rejects_idle = true;
    // Source = the destination drive, which rejects IDLE IMMEDIATE.
    EXPECT_EQ(run_mainer({kDown, kEnter, kDown, kDown, kEnter}), 3);
    EXPECT_EQ(base0, 0x170);
    EXPECT_EQ(menu_name, 4);
    EXPECT_EQ(message_line(), " Command execute error                            ");
}

TEST_F(MenuTest, SeriesModeAndTheSataRule) {
    struct Case {
        uint16_t base;
        uint8_t mode;
        int16_t sata, real_sata;
    };
    const Case cases[] = {{0x1F0, 0, 1, 0}, {0x170, 1, 1, 0}, {0xD000, 0, 0, 1}, {0x80, 1, 0, 1}};
    for (const Case& c : cases) {
        base0 = c.base;
        // SATA starts at 1, which the legacy bases 0x1F0 and 0x170 keep and the others clear.
        // real_SATA starts at 5, a value that no case expects, so a result of 0 or 1 must have
        // been written by the call.
        SATA = 1;
        real_SATA = 5;
        chk_series = 1;
        prepare_series(c.mode);
        EXPECT_EQ(new_session, c.mode);
        EXPECT_EQ(SATA, c.sata) << c.base;
        EXPECT_EQ(real_SATA, c.real_sata) << c.base;
        // A new series forgets the current one; a continuation keeps it.
        EXPECT_EQ(chk_series, c.mode == 1 ? 1 : 0) << c.base;
    }
}

TEST_F(MenuTest, MissingPciBiosEndsTheProgram) {
    pc.pci_bios = false;
    // This message goes to standard output and not to the fake screen, so the capture has to begin
    // before the program runs.
    testing::internal::CaptureStdout();
    const int status = run_mainer({kEnter});
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "This program must be run in DOS mode\n\n"
              "Error code 3: PCI BusMastering is not supported\nPress any key for exit");
    EXPECT_EQ(status, 1);
    // The single Enter was taken as the key press that the message asks for, and no port was
    // written before the program ended.
    EXPECT_TRUE(keyboard().buffer.empty());
    EXPECT_TRUE(pc.writes.empty());
}

}  // namespace
