// Choosing the two disks of a copy from the main menu: what is refused and
// what the panels tell the operator.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "scenario/copy_scenario.h"

using namespace kavro_test;

namespace {

// Message line under the menu of two disks (8 entries).
constexpr int kMessageRow = 8 + 28;

// The dumps freeze the screen at three moments of one run, because the checks can start only once
// the program has ended. From the first disk, four Downs pass the second disk and the two engine
// entries, which an ATA source lights up, and stop on the entry that begins a series. Three Ups
// lead from there back to the second disk. Adding, removing or moving a menu entry shifts these
// counts.
TEST(DriveChoice, TheSourceCannotBeChosenAsTheDestination) {
    CopyMachine m;
    m.tag = "choice-self";
    ASSERT_TRUE(m.prepare());
    // Compared with the image after the run, so that choosing and refusing disks is shown to leave
    // the source's bytes alone.
    const std::string before = read_file(m.src_image());
    // The source twice, then a copy asked for: refused, and nothing selected.
    // Then the real destination.
    const ProgramRun run = m.run({
        "wait \"Exit\"", "Enter", "wait \"Source disk\"", "Enter",
        "wait \"can't be the destination\"", "dump refused.txt",
        "Down", "Down", "Down", "Down", "Enter", "wait \"Please select disks\"", "dump begin.txt",
        "Up", "Up", "Up", "Enter", "wait \"Destination disk\"", "dump chosen.txt", "Esc",
    });
    EXPECT_EQ(run.status, 1) << m.screen_text();

    const Dump refused = read_dump(m.dir + "/refused.txt");
    ASSERT_TRUE(refused.ok);
    EXPECT_EQ(refused.text(4, kMessageRow, 50), " The source disk can't be the destination too     ");
    EXPECT_EQ(refused.text(2, 2, 12), " Source disk");
    // The refused choice leaves the source panel in place and opens no destination panel.
    EXPECT_FALSE(refused.contains("Destination disk"));

    const Dump begin = read_dump(m.dir + "/begin.txt");
    ASSERT_TRUE(begin.ok);
    EXPECT_EQ(begin.text(4, kMessageRow, 20), " Please select disks");

    const Dump chosen = read_dump(m.dir + "/chosen.txt");
    ASSERT_TRUE(chosen.ok);
    EXPECT_EQ(chosen.text(3, 14, 27), " Model:     CHK DESTINATION");
    // As large as the source: the panel adds nothing.
    EXPECT_EQ(chosen.text(3, 18, 29), std::string(29, ' '));
    EXPECT_EQ(read_file(m.src_image()), before);
    m.clean_up();
}

// A destination the machine lets nothing write is refused when it is chosen,
// with one line naming the key, never found out after a copy of its whole
// length; so is a disk chosen as source before in the run, which stays
// guarded. Nothing is written to either.
TEST(DriveChoice, ADestinationThatTakesNoWriteIsRefusedAtOnce) {
    for (DiskKind dst : {DiskKind::ata, DiskKind::bios}) {
        SCOPED_TRACE(dst == DiskKind::ata ? "ATA destination" : "BIOS destination");
        CopyMachine m;
        m.tag = "choice-guarded";
        m.dst_kind = dst;
        m.dst_extra = "writable = false\n";
        ASSERT_TRUE(m.prepare());
        const ProgramRun run = m.run({
            "wait \"Exit\"", "Enter", "wait \"Source disk\"", "Down", "Enter",
            "wait \"not marked writable\"", "dump refused.txt",
            "Down", "Down", "Down", "Enter", "wait \"Please select disks\"", "Esc",
        });
        EXPECT_EQ(run.status, 1) << m.screen_text();
        const Dump refused = read_dump(m.dir + "/refused.txt");
        ASSERT_TRUE(refused.ok);
        EXPECT_EQ(refused.text(4, kMessageRow, 50), " Destination not marked writable in machine.toml  ");
        EXPECT_EQ(refused.text(2, 2, 12), " Source disk");
        EXPECT_FALSE(refused.contains("Destination disk"));
        m.clean_up();
    }

    // A, B; then B as the new source: A, once the source, is refused.
    CopyMachine m;
    m.tag = "choice-once-source";
    ASSERT_TRUE(m.prepare());
    const std::string src_before = read_file(m.src_image());
    const ProgramRun run = m.run({
        "wait \"Exit\"", "Enter", "wait \"Source disk\"", "Down", "Enter", "wait \"Destination disk\"",
        "Enter", "wait \"Source disk\"", "Up", "Enter", "wait \"kavro never writes it\"", "dump refused.txt",
        "Esc",
    });
    EXPECT_EQ(run.status, 1) << m.screen_text();
    const Dump refused = read_dump(m.dir + "/refused.txt");
    ASSERT_TRUE(refused.ok);
    EXPECT_EQ(refused.text(4, kMessageRow, 50), " Chosen as source before: kavro never writes it   ");
    EXPECT_EQ(refused.text(3, 4, 27), " Model:     CHK DESTINATION");
    EXPECT_FALSE(refused.contains("Destination disk"));
    EXPECT_EQ(read_file(m.src_image()), src_before);
    m.clean_up();
}

// The panel prints the number of sectors, 15000, while the copy is checked against the last
// address, 14999, because sectors count from 0.
TEST(DriveChoice, ASmallerDestinationSaysWhereTheCopyEnds) {
    CopyMachine m;
    m.tag = "choice-small";
    m.dst_sectors = 15000;
    ASSERT_TRUE(m.prepare());
    const ProgramRun run = m.run({"wait \"Exit\"", "Enter", "wait \"Source disk\"", "Down", "Enter",
                                  "wait \"Destination disk\"", "dump chosen.txt", "Esc"});
    EXPECT_EQ(run.status, 1) << m.screen_text();
    const Dump d = read_dump(m.dir + "/chosen.txt");
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.text(3, 17, 17), " Max LBA:   15000");
    // The 31 cells start at column 2 and take in both borders, so the notice has to fill the 29
    // cells between them exactly.
    EXPECT_EQ(d.text(2, 18, 31), "\u2502 Copy ends at its last sector\u2502");
    EXPECT_EQ(d.attr(3, 18), 0x74);
    // The source's panel has no such line.
    EXPECT_EQ(d.text(3, 8, 29), std::string(29, ' '));

    // The copy indeed stops there: a whole series ends at 100 % on sector 14999.
    EditorChoices c;
    EXPECT_EQ(m.new_series(c), 1) << m.screen_text();
    const Dump s = m.session_screen();
    ASSERT_TRUE(s.ok) << m.screen_text();
    EXPECT_TRUE(s.contains("Percent: 100%")) << m.screen_text();
    EXPECT_TRUE(s.contains(" to 14999 ")) << m.screen_text();
    m.clean_up();
}

// 6442450944 is one and a half times 2^32. Cut to 32 bits it would become 2147483648, and the
// panels would show 1024.00 Gb, so a lost upper half can't pass unnoticed.
TEST(DriveChoice, DisksOfTwoToTheThirtyTwoSectorsOrMoreShowTheirSize) {
    // 6442450944 sectors (3 TiB): an ATA drive and a BIOS disk.
    const std::string dir = make_temp_dir("choice-big");
    write_file(dir + "/machine.toml",
               "clock = \"virtual\"\n"
               "[[controller]]\nname = \"ide0\"\nclass = 0x01018A\nbars = [0x1F1, 0, 0, 0, 0xC001]\n"
               "[[drive]]\nname = \"big\"\nat = \"ide0 primary master\"\nmodel = \"BIG ATA\"\n"
               "serial = \"B1\"\nsectors = 6442450944\ncontent = \"synthetic:3\"\n"
               "[[biosdisk]]\nnumber = 0x80\nsectors = 6442450944\ncontent = \"null\"\n"
               "[console]\nfront = \"headless\"\nscript = \"keys.txt\"\ndump = \"screen.txt\"\n");
    write_file(dir + "/keys.txt", "wait \"Exit\"\ndump menu.txt\nEnter\nwait \"Source disk\"\nDown\n"
                                  "Enter\nwait \"Destination disk\"\ndump both.txt\nEsc\n");
    const ProgramRun run = run_program(KAVRO_BIN, dir);
    EXPECT_EQ(run.status, 1) << run.err;
    const Dump menu = read_dump(dir + "/menu.txt");
    ASSERT_TRUE(menu.ok);
    // The menu and the panels scale sizes differently. Here half the sector count, 3221225472 Kb,
    // is divided by 10^6 and gives 3221; the panel divides the bytes by 2^30 and gives 3072.00.
    EXPECT_EQ(menu.text(6, 26, 16), "HDD SCSI 3221 Gb");
    const Dump d = read_dump(dir + "/both.txt");
    ASSERT_TRUE(d.ok);
    // The destination panel repeats the source panel ten rows lower, so t moves the same two
    // checks from rows 6 and 7 to 16 and 17.
    for (int t : {0, 10}) {
        EXPECT_EQ(d.text(3, t + 6, 22), " Size:      3072.00 Gb") << t;
        EXPECT_EQ(d.text(3, t + 7, 22), " Max LBA:   6442450944") << t;
    }
    // The folder with its dumps is kept when a check has failed, for looking at afterwards.
    if (!::testing::Test::HasFailure()) std::system(("rm -rf '" + dir + "'").c_str());
}

// Two BIOS disks of one size differ by what stands behind them: here two
// image files, named in the menu and on their panels.
TEST(DriveChoice, BiosDisksOfOneSizeAreToldApartByTheirImages) {
    const std::string dir = make_temp_dir("choice-images");
    write_file(dir + "/case17.img", std::string(20000 * 512, 'c'));
    write_file(dir + "/machine.toml",
               "clock = \"virtual\"\n"
               "[[biosdisk]]\nnumber = 0x80\ncontent = \"image:case17.img\"\n"
               "[[biosdisk]]\nnumber = 0x81\ncontent = \"blank:copy.img\"\nsectors = 20000\n"
               "[console]\nfront = \"headless\"\nscript = \"keys.txt\"\ndump = \"screen.txt\"\n");
    write_file(dir + "/keys.txt", "wait \"Exit\"\ndump menu.txt\nEnter\nwait \"Source disk\"\nDown\n"
                                  "Enter\nwait \"Destination disk\"\ndump both.txt\nEsc\n");
    const ProgramRun run = run_program(KAVRO_BIN, dir);
    EXPECT_EQ(run.status, 1) << run.err;
    const Dump menu = read_dump(dir + "/menu.txt");
    ASSERT_TRUE(menu.ok);
    EXPECT_EQ(menu.text(6, 25, 25), "HDD SCSI 10 Mb case17.img");
    EXPECT_EQ(menu.text(6, 26, 23), "HDD SCSI 10 Mb copy.img");
    const Dump d = read_dump(dir + "/both.txt");
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.text(3, 8, 29), " Image:     case17.img       ");
    EXPECT_EQ(d.text(3, 18, 29), " Image:     copy.img         ");
    EXPECT_EQ(d.text(3, 4, 22), " Model:     HDD SCSI 0");
    EXPECT_EQ(d.text(3, 14, 22), " Model:     HDD SCSI 1");
    if (!::testing::Test::HasFailure()) std::system(("rm -rf '" + dir + "'").c_str());
}

// The line of the n-th (from 1) line of `text` that holds `what`.
int line_of(const std::string& text, const std::string& what, int n) {
    std::istringstream in(text);
    std::string line;
    // The short circuit lowers n only on a line that holds the text, and such a line counts once
    // however often the text occurs in it. With fewer than n matches the loop runs out and the
    // result is 0, which is no line number.
    for (int i = 1; std::getline(in, line); ++i)
        if (line.find(what) != std::string::npos && --n == 0) return i;
    return 0;
}

// The destination is given the source's image under both kinds of disk. The description is
// rejected with status 2 while it loads, before a screen is drawn, so the keys passed to run()
// have no menu to act on.
TEST(DriveChoice, TwoDisksOnOneFileAreRefusedWhenTheMachineLoads) {
    struct Case {
        const char* tag;
        DiskKind dst;
    };
    for (const Case c : {Case{"choice-file-ata", DiskKind::ata}, Case{"choice-file-bios", DiskKind::bios}}) {
        SCOPED_TRACE(c.tag);
        CopyMachine m;
        m.tag = c.tag;
        m.dst_kind = c.dst;
        m.dst_content = "image:src.img";
        ASSERT_TRUE(m.prepare());
        const std::string before = read_file(m.src_image());
        const ProgramRun run = m.run({"wait \"Exit\"", "Esc"});
        EXPECT_EQ(run.status, 2);
        // Both disks carry the same content line, and the message must point at the second one,
        // where the clash arises.
        const int line = line_of(read_file(m.dir + "/machine.toml"), "content = \"image:src.img\"", 2);
        // A 0 here would mean that the description holds the line fewer than two times, and the
        // message expected below would name a line that doesn't exist.
        ASSERT_GT(line, 0);
        const std::string what = c.dst == DiskKind::ata ? "drive dst" : "biosdisk 0x80";
        EXPECT_EQ(run.err, "machine.toml:" + std::to_string(line) + ": " + what +
                               " uses the same file as drive src\n");
        EXPECT_TRUE(run.out.empty());
        EXPECT_EQ(read_file(m.src_image()), before);
        m.clean_up();
    }
}

}  // namespace
