// machine.toml: what a description builds, and how a wrong one is reported.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "sim/sim_rig.h"

namespace sim_test {
namespace {

const std::string kController =
    "[[controller]]\n"                               // 1
    "name = \"ide0\"\n"                              // 2
    "class = 0x01018A\n"                             // 3
    "bars = [0x1F1, 0, 0, 0, 0xC001]\n";             // 4

TEST(SimLoad, WrongDescriptionsNameTheLineAndTheProblem) {
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"bogus = 1\n", "machine.toml:1: unknown key bogus in the machine"},
        {"clock = \"fast\"\n", "machine.toml:1: clock must be \"virtual\" or \"host\""},
        {"\n\ntime = \"25:00:00\"\n", "machine.toml:3: time must read \"HH:MM:SS\""},
        {"base = \"other\"\n", "machine.toml:1: base must be \"demo\" (or \"host\": this PC's own controllers)"},
        {kController + "colour = 1\n", "machine.toml:5: unknown key colour in [[controller]]"},
        {kController + "[[drive]]\nname = \"a\"\nat = \"ide0 primary master\"\nudma = 9\n",
         "machine.toml:8: bad value for udma (an integer 0..6)"},
        {kController + "[[drive]]\nname = \"a\"\nat = \"ide0 primary maestro\"\n",
         "machine.toml:7: at must read \"CONTROLLER primary|secondary master|slave\""},
        {kController + "[[drive]]\nname = \"a\"\nat = \"ide0 primary master\"\n"
                       "[[drive]]\nname = \"b\"\nat = \"ide0 primary master\"\n",
         "machine.toml:8: position ide0 primary master used twice"},
        {kController + "[[drive]]\nname = \"a\"\nat = \"ide9 primary master\"\nsectors = 5\n",
         "machine.toml:5: drive a: no controller ide9: add a [[controller]] named ide9 (kavro --scan writes one)"},
        {kController + "[[drive]]\nname = \"a\"\nat = \"ide0 primary master\"\n"
                       "content = \"image:missing.img\"\n",
         "machine.toml:8: cannot open image \"missing.img\": No such file or directory"},
        {kController + "[[drive]]\nname = \"a\"\nat = \"ide0 primary master\"\n"
                       "content = \"image:/\"\n",
         "machine.toml:8: cannot open image \"/\": Is a directory"},
        {kController + "[[drive]]\nname = \"a\"\nat = \"ide0 primary master\"\n"
                       "content = \"image:/dev/null\"\n",
         "machine.toml:8: cannot open image \"/dev/null\": not a regular file"},
        {kController + "[[drive]]\nname = \"a\"\nat = \"ide0 primary master\"\n"
                       "content = \"blank:\"\nsectors = 10\n",
         "machine.toml:8: bad content \"blank:\""},
        {kController + "[[drive]]\nname = \"a\"\nat = \"ide0 primary master\"\n"
                       "content = \"image:small.img\"\nsectors = 100\n",
         "machine.toml:8: image \"small.img\" is smaller than its sectors"},
        {kController + "[[drive]]\nname = \"a\"\nat = \"ide0 primary master\"\n"
                       "content = \"synthetic:x\"\nsectors = 10\n",
         "machine.toml:8: bad synthetic seed \"x\""},
        // Each content kind is told by its name and a colon: these name none.
        {kController + "[[drive]]\nname = \"a\"\nat = \"ide0 primary master\"\n"
                       "content = \"null:x\"\nsectors = 10\n",
         "machine.toml:8: bad content \"null:x\""},
        {kController + "[[drive]]\nname = \"a\"\nat = \"ide0 primary master\"\n"
                       "content = \"device\"\nsectors = 10\n",
         "machine.toml:8: bad content \"device\""},
        {kController + "[[drive]]\nname = \"a\"\nat = \"ide0 primary master\"\n"
                       "content = \"disk:small.img\"\nsectors = 10\n",
         "machine.toml:8: bad content \"disk:small.img\""},
        {"[[biosdisk]]\nnumber = 0x80\ncontent = \"synthetic:\"\nsectors = 10\n",
         "machine.toml:3: bad synthetic seed \"\""},
        {"[[biosdisk]]\nnumber = 0x80\ncontent = \"\"\nsectors = 10\n",
         "machine.toml:3: biosdisk 0x80 needs content: \"image:PATH\", \"device:PATH\", \"blank:PATH\" with sectors, "
         "\"synthetic:SEED\" or \"null\" with sectors"},
        {kController + "[[drive]]\nname = \"a\"\nat = \"ide0 primary master\"\nsectors = 10\n"
                       "defects = \"none.defects\"\n",
         "machine.toml:9: cannot open defect list none.defects"},
        {kController + "[[drive]]\nname = \"a\"\nat = \"ide0 primary master\"\nsectors = 10\n"
                       "defects = \"/etc/passwd\"\n",
         "machine.toml:9: defects must name a file inside the machine's folder"},
        {kController + "[[drive]]\nname = \"a\"\nat = \"ide0 primary master\"\nsectors = 10\n"
                       "smart = [[5, 100]]\n",
         "machine.toml:9: smart must be [[id, current, worst, threshold, raw], ...]"},
        {"[[serial]]\nport = 0x3F8\nrelay = \"src\"\n", "machine.toml:1: relay names no drive src"},
        {"[[serial]]\nport = 0x300\n", "machine.toml:2: port must be 0x3F8, 0x2F8, 0x3E8 or 0x2E8"},
        {"[[biosdisk]]\nsectors = 10\n", "machine.toml:1: a biosdisk needs a number"},
        {"[[biosdisk]]\nnumber = 0x80\n",
         "machine.toml:1: biosdisk 0x80 needs content: \"image:PATH\", \"device:PATH\", \"blank:PATH\" with sectors, "
         "\"synthetic:SEED\" or \"null\" with sectors"},
        {kController + "[[drive]]\nname = \"a\"\nat = \"ide0 primary master\"\n",
         "machine.toml:5: drive a needs content: \"image:PATH\", \"device:PATH\", \"blank:PATH\" with sectors, "
         "\"synthetic:SEED\" or \"null\" with sectors"},
        {"[[biosdisk]]\nnumber = 0x80\ncontent = \"null\"\n", "machine.toml:3: content \"null\" needs sectors"},
        {kController + kController, "machine.toml:5: controller ide0 named twice"},
        {kController + "[[controller]]\nname = \"ide1\"\nclass = 0x01018A\nbars = [0x1F1, 0, 0, 0, 0]\n",
         "machine.toml:5: ports of controller ide1 overlap another device"},
        {"[console]\nfront = \"tv\"\n", "machine.toml:2: front must be \"terminal\" or \"headless\", not \"tv\""},
        // Two disks on one file, whatever the names say.
        {kController + "[[drive]]\nname = \"a\"\nat = \"ide0 primary master\"\n"
                       "content = \"image:small.img\"\n"
                       "[[drive]]\nname = \"b\"\nat = \"ide0 primary slave\"\n"
                       "content = \"blank:./small.img\"\n",
         "machine.toml:12: drive b uses the same file as drive a"},
        {kController + "[[drive]]\nname = \"a\"\nat = \"ide0 primary master\"\n"
                       "content = \"image:small.img\"\n"
                       "[[biosdisk]]\nnumber = 0x81\ncontent = \"image:small.img\"\n",
         "machine.toml:11: biosdisk 0x81 uses the same file as drive a"},
        {"[[biosdisk]]\nnumber = 0x80\ncontent = \"image:small.img\"\n"
         "[[biosdisk]]\nnumber = 0x81\ncontent = \"image:small.img\"\n",
         "machine.toml:6: biosdisk 0x81 uses the same file as biosdisk 0x80"},
    };
    // The image given to each case holds 10 sectors. That makes it too small for the case asking
    // for 100, yet valid for the cases where two disks share it, so those fail for the sharing and
    // not for the file.
    for (const auto& c : cases) {
        Rig rig(c.text, {{"small.img", std::string(512 * 10, 'x')}});
        EXPECT_FALSE(rig.m) << c.text;
        EXPECT_EQ(rig.built.error, c.error) << c.text;
    }
    // Here the text is not valid TOML at all. Only the start of the message is compared, since
    // rfind with position 0 matches nowhere but at the front; the wording after the line number is
    // left free.
    Rig syntax("clock = \n");
    EXPECT_FALSE(syntax.m);
    EXPECT_EQ(syntax.built.error.rfind("machine.toml:1: ", 0), 0u) << syntax.built.error;
}

// README's real-disk example, taken from README.md as a reader copies it,
// loads once its disks and tty are ones this test may use: an image for
// the source, another for the destination, a pseudo-terminal for the relay.
TEST(SimLoad, TheReadmeRealDiskExampleLoads) {
    const std::string readme = kavro_test::read_file(KAVRO_SOURCE_DIR "/README.md");
    // The inner find goes to the heading and the outer one to the first toml block after it. If
    // the heading is gone, the inner result is npos, the outer search from there gives npos as
    // well, and the one assertion below catches both cases.
    const size_t open = readme.find("```toml\n", readme.find("\n## Real disks\n"));
    ASSERT_NE(open, std::string::npos);
    // 8 is the length of the opening fence with its newline. Starting behind it keeps the opening
    // backquotes from being taken for the closing ones.
    const size_t close = readme.find("```", open + 8);
    ASSERT_NE(close, std::string::npos);
    std::string text = readme.substr(open + 8, close - open - 8);
    // The master side is held by the test and the slave side stands in for the serial port. The
    // slave cannot be opened until grantpt and unlockpt have succeeded, and O_NOCTTY keeps the
    // terminal from becoming the controlling one of the test process.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) GTEST_SKIP() << "no pseudo-terminals";
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"device:/dev/sdb", "image:src.img"}, {"device:/dev/sdc", "image:dst.img"},
             {"/dev/ttyUSB0", ::ptsname(master)}}) {
        // Only the first occurrence is replaced. The assertion stops the test when the README no
        // longer has the expected name, before a description that still points at a real device
        // could be loaded.
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from << " is no longer in the example:\n" << text;
        text.replace(at, from.size(), to);
    }
    {
        // The inner block destroys the rig before the master is closed, so the relay's terminal
        // keeps its other end for as long as the machine exists.
        Rig rig(text, {{"src.img", std::string(64 * 512, 's')}, {"dst.img", std::string(64 * 512, 'd')}});
        EXPECT_TRUE(rig.m) << rig.built.error << "\n" << text;
    }
    ::close(master);
}

// A blank image the file system cannot make that large says why.
TEST(SimLoad, ABlankImageThatCannotBeSizedSaysWhy) {
    // 0x1000000000000 sectors are 2^48, and times 512 that is 2^57 bytes. This still fits a signed
    // 64-bit file offset, so the refusal comes from the file system's own limit and not from an
    // overflow in the size.
    Rig rig("[[biosdisk]]\nnumber = 0x80\ncontent = \"blank:huge.img\"\nsectors = 0x1000000000000\n");
    if (rig.m) GTEST_SKIP() << "this file system takes a 128 PiB sparse file";
    EXPECT_EQ(rig.built.error, "machine.toml:3: cannot size blank image \"huge.img\": File too large");
}

TEST(SimLoad, ContentKinds) {
    // The image is three sectors of 'A' and one of 'B', so the last sector can be told from the
    // others. The empty sub/.keep is there so that the folder exists when the blank image is to be
    // created in it.
    Rig rig(legacy_machine(drive("img", "ide0 primary master", "content = \"image:disk.img\"") +
                           drive("blank", "ide0 primary slave", "content = \"blank:sub/new.img\"\nsectors = 4096") +
                           drive("gen", "ide0 secondary master", "content = \"synthetic:77\"\nsectors = 64")),
            {{"disk.img", std::string(512 * 3, 'A') + std::string(512, 'B')}, {"sub/.keep", ""}});
    ASSERT_TRUE(rig.m) << rig.built.error;
    Machine& m = *rig;
    // The image's size gives its sectors; the blank one is made sparse and full size.
    EXPECT_EQ(identify(m, kPri, 0xE0)[60], 4);
    struct stat st {};
    ASSERT_EQ(::stat((rig.dir + "/sub/new.img").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4096 * 512);
    // st_blocks counts units of 512 bytes whatever the file system's block size. Fewer than 4096
    // of them means that the file has its full length without all of its space being allocated.
    EXPECT_LT(st.st_blocks * 512, 4096 * 512);
    // Sector 3 is the only one filled with 'B', so reading 0x4242 shows that the sector number is
    // turned into the right file offset.
    issue28(m, kPri, 0xE0, 3, 1, 0x20);
    ASSERT_EQ(wait_drq(m, kPri), 0x58);
    EXPECT_EQ(m.in16(kPri), 0x4242);
    // Written image sectors reach the file.
    wait_ready(m, kPri);
    issue28(m, kPri, 0xE0, 1, 1, 0x30);
    ASSERT_EQ(wait_drq(m, kPri), 0x58);
    for (int i = 0; i < 256; ++i) m.out16(kPri, 0x4343);
    // The status has to come back as 0x50, with neither data request nor error, before the file is
    // read: until then the drive may not have stored the sector.
    EXPECT_EQ(wait_ready(m, kPri), 0x50);
    EXPECT_EQ(kavro_test::read_file(rig.dir + "/disk.img").substr(512, 4), "CCCC");
    // Synthetic data keep what is written over them, and only that.
    issue28(m, kSec, 0xE0, 10, 1, 0x30);
    ASSERT_EQ(wait_drq(m, kSec), 0x58);
    for (int i = 0; i < 256; ++i) m.out16(kSec, 0x5A5A);
    wait_ready(m, kSec);
    // The read starts one sector before the written one and ends one after it, so a write that
    // spilled to either side would show.
    issue28(m, kSec, 0xE0, 9, 3, 0x20);
    std::vector<uint8_t> got[3];
    // A PIO read raises the data request anew for each sector, so each block needs its own wait.
    for (auto& g : got) {
        ASSERT_EQ(wait_drq(m, kSec), 0x58);
        g = read_block(m, kSec);
    }
    // The seed must be the 77 of the description: synthetic(77, 9) works out what an untouched
    // sector 9 holds.
    EXPECT_EQ(got[0], synthetic(77, 9));
    EXPECT_EQ(got[1], std::vector<uint8_t>(512, 0x5A));
    EXPECT_EQ(got[2], synthetic(77, 11));
}

// Images are the user's and live on other disks: an absolute path, or one
// leading out of the description's folder, is taken as it stands.
TEST(SimLoad, ImagesMayLieOutsideTheMachinesFolder) {
    const std::string elsewhere = kavro_test::make_temp_dir("elsewhere");
    ASSERT_FALSE(elsewhere.empty());
    kavro_test::write_file(elsewhere + "/src.img", std::string(512 * 4, 'S'));
    // This path leads to the other folder only if that folder and the rig's own have the same
    // parent directory.
    const std::string up = "../" + std::filesystem::path(elsewhere).filename().string();
    // The source takes the relative path and the destination the absolute one, so both forms are
    // covered by one machine.
    Rig rig(legacy_machine(drive("src", "ide0 primary master", "content = \"image:" + up + "/src.img\"") +
                           drive("dst", "ide0 secondary master",
                                 "content = \"blank:" + elsewhere + "/dst.img\"\nsectors = 8")));
    ASSERT_TRUE(rig.m) << rig.built.error;
    Machine& m = *rig;
    issue28(m, kPri, 0xE0, 2, 1, 0x20);
    ASSERT_EQ(wait_drq(m, kPri), 0x58);
    EXPECT_EQ(m.in16(kPri), 0x5353);
    wait_ready(m, kPri);
    // Sector 7 is the last of the 8, so its data belong at byte 3584 of the file, which is where
    // the check below looks.
    issue28(m, kSec, 0xE0, 7, 1, 0x30);
    ASSERT_EQ(wait_drq(m, kSec), 0x58);
    for (int i = 0; i < 256; ++i) m.out16(kSec, 0x4444);
    EXPECT_EQ(wait_ready(m, kSec), 0x50);
    EXPECT_EQ(kavro_test::read_file(elsewhere + "/dst.img").substr(7 * 512, 2), "DD");
    // An absolute path that was wrongly joined to the machine's folder, or cut to its last part,
    // could leave a file here.
    EXPECT_FALSE(std::filesystem::exists(rig.dir + "/dst.img"));
    std::filesystem::remove_all(elsewhere);
}

// Drives in the description are laid over those of the demo by position: one at a taken position
// replaces the demo's drive, and one at a free position is added. The sizes 5000 and 7000 differ
// so that each drive can be recognised, and both fit in 16 bits, so word 60 of the identify data
// is enough.
TEST(SimLoad, BaseDemoAddsToTheDemoMachine) {
    Rig rig("base = \"demo\"\nclock = \"virtual\"\n"
            "[[drive]]\nname = \"small\"\nat = \"ide0 secondary master\"\nsectors = 5000\n"
            "[[drive]]\nname = \"extra\"\nat = \"ide0 primary slave\"\nsectors = 7000\n"
            "[console]\nfront = \"headless\"\nscript = \"keys.txt\"\n");
    ASSERT_TRUE(rig.m) << rig.built.error;
    Machine& m = *rig;
    std::vector<uint16_t> src = identify(m, kPri, 0xE0);
    ASSERT_EQ(src.size(), 256u);
    // Word 27 starts the model string, and ATA strings carry the first character of each pair in
    // the high byte, hence 'K' shifted up.
    EXPECT_EQ(src[27], ('K' << 8) | 'V');  // the demo's source is kept
    EXPECT_EQ(identify(m, kPri, 0xF0)[60], 7000);
    EXPECT_EQ(identify(m, kSec, 0xE0)[60], 5000);  // the demo's destination was replaced
    // The replaced drive must not leave its image behind; with the demo unchanged, this file does
    // get created, as the last test checks.
    EXPECT_FALSE(std::filesystem::exists(rig.dir + "/demo-dst.img"));
    EXPECT_EQ(rig.built.console.front, "headless");
    // Only the file name is compared, so the loader is free to put a folder in front of it.
    EXPECT_EQ(std::filesystem::path(rig.built.console.script).filename(), "keys.txt");
    // The demo's relay on COM1 still powers the source.
    m.out8(kPri + 6, 0xE0);
    // The identify of the added drive left the slave selected, which is why the master is selected
    // again first. A status of 0xFF is then what the source reads as once the relay byte has cut
    // its power.
    m.out8(0x3F8, 0x6D);
    EXPECT_EQ(m.in8(kPri + 7), 0xFF);
    EXPECT_TRUE(m.apm_call(0x5301, 0, 0));
    uint16_t bdf = 0;
    EXPECT_TRUE(m.pci_find_class(0x01018A, 0, bdf));
}

// The description puts another drive, under another name, at the source's position and says
// nothing of a serial port. The relay must therefore pass to the new drive: the same byte on COM1
// has to make it read 0xFF. The identify has already selected the master, so no separate select is
// needed here.
TEST(SimLoad, ReplacedDemoSourceKeepsTheRelay) {
    Rig rig("base = \"demo\"\nclock = \"virtual\"\n"
            "[[drive]]\nname = \"mine\"\nat = \"ide0 primary master\"\nsectors = 5000\n");
    ASSERT_TRUE(rig.m) << rig.built.error;
    Machine& m = *rig;
    EXPECT_EQ(identify(m, kPri, 0xE0)[60], 5000);
    m.out8(0x3F8, 0x6D);
    EXPECT_EQ(m.in8(kPri + 7), 0xFF);
}

TEST(SimLoad, DemoMachineShowsEveryDefectKind) {
    Rig rig("base = \"demo\"\nclock = \"virtual\"\n");
    ASSERT_TRUE(rig.m) << rig.built.error;
    Machine& m = *rig;
    std::vector<uint16_t> src = identify(m, kPri, 0xE0);
    std::vector<uint16_t> dst = identify(m, kSec, 0xE0);
    // The size is asserted before words 60 and 61 are used, because a drive that did not answer
    // would leave nothing to index.
    ASSERT_EQ(src.size(), 256u);
    ASSERT_EQ(dst.size(), 256u);
    // Word 60 is the low half of the sector count and word 61 the high half: 0 and 1 give 65536.
    // The high word is widened before the shift so that a large value cannot overflow a signed
    // int.
    const uint32_t src_sectors = src[60] | (uint32_t{src[61]} << 16);
    const uint32_t dst_sectors = dst[60] | (uint32_t{dst[61]} << 16);
    // The destination has to take a full copy of the source.
    EXPECT_GE(dst_sectors, src_sectors);
    EXPECT_TRUE(std::filesystem::exists(rig.dir + "/demo-dst.img"));
    // Each kind answers where the built-in list puts it.
    const struct {
        uint32_t lba;
        // 0x51 is an error with no data offered, 0x59 an error with the data request still set,
        // and 0x58 a data request without the error bit.
        uint8_t status;
    } cases[] = {{0x100010, 0x51}, {300000, 0x51}, {300010, 0x51}, {800000, 0x59}, {1200000, 0x58}};
    for (const auto& c : cases) {
        // Each case begins with the drive ready again, so that the status read next belongs to the
        // new command and not to the one before.
        wait_ready(m, kPri);
        issue28(m, kPri, 0xE0, c.lba, 1, 0x20);
        EXPECT_EQ(wait_drq(m, kPri), c.status) << c.lba;
        // Bit 3 is the data request. When it is set, as in 0x59 and 0x58 but not in 0x51, the
        // block has to be taken out before the drive can go on to the next command.
        if (c.status & 0x08) read_block(m, kPri);
    }
    wait_ready(m, kPri);
    // This sector comes last, outside the table, because the drive stays busy afterwards and could
    // not answer a further case. The wait has its own limit and must run out with only the busy
    // bit, 0x80, showing.
    issue28(m, kPri, 0xE0, 1600000, 1, 0x20);
    EXPECT_EQ(wait_ready(m, kPri, 30'000'000), 0x80);  // hung
}

}  // namespace
}  // namespace sim_test
