// Whole kavro start-ups, headless, as a person would see them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/run_program.h"

using namespace kavro_test;

namespace {

// Appended after the test's own text, since in TOML a top-level key such as clock must stand
// before the first table header. A machine text may therefore end inside a table of its own, but
// must end with a newline.
const char kHeadless[] =
    "[console]\nfront = \"headless\"\nscript = \"keys.txt\"\ndump = \"screen.txt\"\n";

// What a finished run leaves to check: the folder with its dumps, and the status and output of the
// program.
struct Start {
    std::string dir;
    ProgramRun run;
};

// Returns once kavro has ended, so the dumps named in the script can be read straight away. The
// script has to lead to an exit itself, by Esc or by a key at a closing message.
Start start(const std::string& tag, const std::string& machine, const std::string& keys) {
    Start s;
    s.dir = make_temp_dir(tag);
    write_file(s.dir + "/machine.toml", machine + kHeadless);
    write_file(s.dir + "/keys.txt", keys);
    s.run = run_program(KAVRO_BIN, s.dir);
    return s;
}

// The first dump is taken during the disk search and the second when the menu stands. Esc from the
// menu ends kavro with status 1, which is its ordinary ending here and not an error.
TEST(Startup, DemoMachineShowsBannerSearchAndMenu) {
    const Start s = start("startup-demo", "base = \"demo\"\nclock = \"virtual\"\n",
                          "wait \"disks..\"\ndump looking.txt\nwait \"Exit\"\ndump menu.txt\nEsc\n");
    EXPECT_EQ(s.run.status, 1) << s.run.err;

    const Dump looking = read_dump(s.dir + "/looking.txt");
    ASSERT_TRUE(looking.ok);
    EXPECT_EQ(looking.text(4, 24, 34), "Looking for connected hard disks..");
    EXPECT_EQ(looking.attr(4, 24), 0x1F);

    const Dump menu = read_dump(s.dir + "/menu.txt");
    ASSERT_TRUE(menu.ok);
    EXPECT_EQ(menu.text(4, 7, 18), "Merilon build C240");
    EXPECT_EQ(menu.attr(4, 7), 0x1A);
    // Widths count screen cells, while the returned text is UTF-8: the 24 line characters take
    // three bytes each.
    EXPECT_EQ(menu.text(4, 6, 24), std::string("────────────────────────"));
    EXPECT_EQ(menu.text(4, 10, 40), "Advanced Hard Drive Duplication Software");
    EXPECT_EQ(menu.text(6, 25, 15), "KVR DEMO SOURCE");
    EXPECT_EQ(menu.attr(6, 25), 0x4F);
    EXPECT_EQ(menu.text(6, 26, 15), "KVR DEMO TARGET");
    EXPECT_EQ(menu.text(4, 28, 19), "\u2502  Stop the engine ");
    EXPECT_EQ(menu.attr(6, 28), 0x07);  // no source chosen yet
    EXPECT_EQ(menu.text(4, 32, 8), "\u2502  Exit ");
    EXPECT_EQ(menu.text(4, 36, 50), "Zorva Power Controller init is successful         ");
    EXPECT_EQ(menu.text(1, 49, 51), " Resources: Primary Master (port 1f0h, device e0h) ");
    // The screen of a headless run goes to the dumps, so standard output stays empty when the menu
    // was reached.
    EXPECT_TRUE(s.run.out.empty());
}

// The first Enter takes the highlighted disk as the source, and Down and Enter take the next one
// as the destination. Its panel has the same layout ten rows lower, with Model on row 14 instead
// of 4.
TEST(Startup, SelectingBothDrivesDrawsBothPanels) {
    const Start s = start("startup-select", "base = \"demo\"\nclock = \"virtual\"\n",
                          "wait \"Exit\"\nEnter\nwait \"Source disk\"\nDown\nEnter\n"
                          "wait \"Destination disk\"\ndump both.txt\nEsc\n");
    EXPECT_EQ(s.run.status, 1) << s.run.err;
    const Dump d = read_dump(s.dir + "/both.txt");
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.text(2, 2, 12), " Source disk");
    EXPECT_EQ(d.text(3, 4, 27), " Model:     KVR DEMO SOURCE");
    EXPECT_EQ(d.text(3, 5, 20), " S/N:       DEMO0001");
    EXPECT_EQ(d.text(3, 7, 19), " Max LBA:   2097152");
    EXPECT_EQ(d.text(2, 12, 17), " Destination disk");
    EXPECT_EQ(d.text(3, 14, 27), " Model:     KVR DEMO TARGET");
    EXPECT_EQ(d.text(3, 17, 19), " Max LBA:   2100000");
    // The SMART tables beside the panels.
    EXPECT_EQ(d.text(53, 2, 22), " SMART return status: ");
    EXPECT_EQ(d.text(53, 12, 22), " SMART return status: ");
    EXPECT_TRUE(d.contains("Reallocated Sector Count"));
    // The menu is still there, with the engine entries lit for an ATA source.
    EXPECT_EQ(d.text(6, 28, 15), " Stop the engin");
    // The attribute is 0x0F here against 0x07 before a source is chosen, which is how the menu
    // tells usable entries from unusable ones.
    EXPECT_EQ(d.attr(6, 28), 0x0F);
}

// Without a PCI BIOS the start ends before the menu, so the texts are looked for in standard
// output and not in a dump. The single Enter answers the request to press a key.
TEST(Startup, NoPciBiosEndsWithTheDosMessage) {
    const Start s = start("startup-nopci", "base = \"demo\"\nclock = \"virtual\"\npci_bios = false\n",
                          "Enter\n");
    EXPECT_EQ(s.run.status, 1) << s.run.err;
    EXPECT_NE(s.run.out.find("This program must be run in DOS mode"), std::string::npos) << s.run.out;
    EXPECT_NE(s.run.out.find("Error code 3: PCI BusMastering is not supported"), std::string::npos);
    EXPECT_NE(s.run.out.find("Press any key for exit"), std::string::npos);
}

// This machine names neither a base nor a drive, so the search comes back empty and the start ends
// with a message and a key press.
TEST(Startup, NoDisksEndsWithTheMessage) {
    const Start s = start("startup-nodisk", "clock = \"virtual\"\n", "Enter\n");
    EXPECT_EQ(s.run.status, 1) << s.run.err;
    EXPECT_NE(s.run.out.find("Can't found any hard disks"), std::string::npos) << s.run.out;
    EXPECT_NE(s.run.out.find("Press any key for exit"), std::string::npos);
}

// An unknown value for clock makes the description invalid. Status 2 sets this apart from an
// ordinary exit, and the absent screen.txt shows that the headless front saved no final screen.
TEST(Startup, BadMachineDescriptionDrawsNothing) {
    const Start s = start("startup-bad", "clock = \"sometimes\"\n", "Esc\n");
    EXPECT_EQ(s.run.status, 2);
    EXPECT_NE(s.run.err.find("machine.toml"), std::string::npos) << s.run.err;
    EXPECT_TRUE(s.run.out.empty());
    EXPECT_FALSE(std::filesystem::exists(s.dir + "/screen.txt"));
}

// With no source chosen the engine entries are passed over, so three Downs from the first disk
// reach the second disk, the entry that begins a series and the one that continues it.
TEST(Startup, ContinueWithoutSeriesAndStartupTimeouts) {
    const Start s = start("startup-cfg", "base = \"demo\"\nclock = \"virtual\"\n",
                          "wait \"Exit\"\nDown\nDown\nDown\nEnter\nwait \"Series is not present\"\n"
                          "dump msg.txt\nEsc\n");
    EXPECT_EQ(s.run.status, 1) << s.run.err;
    const Dump d = read_dump(s.dir + "/msg.txt");
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.text(4, 36, 50), " Series is not present                            ");
    EXPECT_EQ(d.attr(4, 36), 0x1F);
    // A refused request to continue must not create the file that records a current series.
    EXPECT_FALSE(std::filesystem::exists(s.dir + "/startup.cfg"));
}

// The sector counts give both units of the menu: 156301488 sectors are 78150744 Kb, shown as 78
// Gb, and 1500000 sectors are 750000 Kb, shown as 750 Mb. Neither disk has a model or serial
// number to show, so a general name and "Unknown" stand in their place.
TEST(Startup, BiosDisksOnlyAndNoPowerController) {
    const Start s = start("startup-bios",
                          "clock = \"virtual\"\n"
                          "[[biosdisk]]\nnumber = 0x80\ncontent = \"null\"\nsectors = 156301488\n"
                          "[[biosdisk]]\nnumber = 0x81\ncontent = \"null\"\nsectors = 1500000\n",
                          "wait \"Exit\"\ndump menu.txt\nEnter\nwait \"Source disk\"\nDown\nDown\n"
                          "dump chosen.txt\nEsc\n");
    EXPECT_EQ(s.run.status, 1) << s.run.err;
    const Dump menu = read_dump(s.dir + "/menu.txt");
    ASSERT_TRUE(menu.ok);
    EXPECT_EQ(menu.text(6, 25, 14), "HDD SCSI 78 Gb");
    EXPECT_EQ(menu.text(6, 26, 15), "HDD SCSI 750 Mb");
    EXPECT_EQ(menu.text(4, 36, 50), "Zorva Power Controller is not connected           ");
    EXPECT_EQ(menu.text(1, 49, 27), " Resources: PCI Controller ");

    const Dump chosen = read_dump(s.dir + "/chosen.txt");
    ASSERT_TRUE(chosen.ok);
    EXPECT_EQ(chosen.text(3, 4, 22), " Model:     HDD SCSI 0");
    EXPECT_EQ(chosen.text(3, 5, 19), " S/N:       Unknown");
    // The panel divides by 2^30: 156301488 sectors of 512 bytes are 80026361856 bytes, or 74.53,
    // where the menu shows 78 for the same disk.
    EXPECT_EQ(chosen.text(3, 6, 20), " Size:      74.53 Gb");
    EXPECT_EQ(chosen.text(34, 2, 21), std::string(21, ' '));  // no SMART table
    // Down from the last disk skips the separator and the engine entries.
    EXPECT_EQ(chosen.text(6, 30, 18), " Begin new series ");
    EXPECT_EQ(chosen.attr(6, 30), 0x4F);
    // Choosing a BIOS disk as the source leaves the engine entries unlit, unlike an ATA source,
    // and that is why the highlight passed over them.
    EXPECT_EQ(chosen.attr(6, 28), 0x07);
}

// Both disks are chosen first, and with an ATA source the three Downs stop at the two engine
// entries before reaching the one that begins a series. After Esc the script waits for the banner,
// so that the next Enter goes to the redrawn main menu and not to the configuration menu.
TEST(Startup, CancelledConfigurationReturnsToTheMenuWithoutASession) {
    const Start s = start("startup-cancel", "base = \"demo\"\nclock = \"virtual\"\n",
                          "wait \"Exit\"\nEnter\nDown\nEnter\nDown\nDown\nDown\nEnter\n"
                          "wait \"Select configuration:\"\nEsc\nwait \"Advanced Hard\"\n"
                          "Enter\nwait \"Please select disks\"\ndump msg.txt\nEsc\n");
    EXPECT_EQ(s.run.status, 1) << s.run.err;
    const Dump d = read_dump(s.dir + "/msg.txt");
    ASSERT_TRUE(d.ok);
    // Still on " Begin new series ", now without a choice of disks.
    EXPECT_EQ(d.text(6, 30, 18), " Begin new series ");
    EXPECT_EQ(d.attr(6, 30), 0x4F);
    EXPECT_EQ(d.text(4, 36, 50), " Please select disks                              ");
    // Leaving the configuration menu comes before a session exists, so no startup.cfg may be left
    // for a later start to pick up.
    EXPECT_FALSE(std::filesystem::exists(s.dir + "/startup.cfg"));
}

}  // namespace
