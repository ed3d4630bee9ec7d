// The emulated ATA drive at the register level.
#include <sys/stat.h>

#include <cstring>

#include "sim/sim_rig.h"

namespace sim_test {
namespace {

// Turns count words, from word first on, into 2 * count characters, padding included. The high
// byte comes first, as ATA stores its strings.
std::string word_string(const std::vector<uint16_t>& w, int first, int count) {
    std::string s;
    for (int i = first; i < first + count; ++i) {
        s += static_cast<char>(w[i] >> 8);
        s += static_cast<char>(w[i] & 0xFF);
    }
    return s;
}

// The source has computed content, so the tests can compare what they read with synthetic(5, lba).
// The destination is blank, only 1000 sectors long and writable, which makes its end easy to
// reach.
const std::string kTwoDrives = legacy_machine(
    drive("src", "ide0 primary master",
          "model = \"KVR TEST MODEL\"\nserial = \"SN12345\"\nfirmware = \"FW1\"\n"
          "sectors = 300000000\ncontent = \"synthetic:5\"\nudma = 5\nseed = 5") +
    drive("dst", "ide0 secondary master", "sectors = 1000\ncontent = \"blank:dst.img\"\nudma = 2"));

TEST(SimAta, IdentifyWordsFollowTheCommandSet) {
    Rig rig(kTwoDrives);
    // The rig has no machine if the configuration was refused, and each access through it would
    // then fail. The assertion stops the test first and prints the builder's message.
    ASSERT_TRUE(rig.m) << rig.built.error;
    std::vector<uint16_t> w = identify(*rig, kPri, 0xE0);
    ASSERT_EQ(w.size(), 256u);
    // Strings: first character in the high byte, padded with blanks.
    EXPECT_EQ(word_string(w, 27, 20), "KVR TEST MODEL" + std::string(26, ' '));
    EXPECT_EQ(word_string(w, 10, 10), "SN12345" + std::string(13, ' '));
    EXPECT_EQ(word_string(w, 23, 4), "FW1     ");
    // Bits 8 and 9 of word 49 report DMA and LBA support.
    EXPECT_EQ(w[49] & 0x0300, 0x0300);
    // 300000000 sectors: the 28-bit count saturates, the 48-bit one holds it all.
    EXPECT_EQ(w[60], 0xFFFF);
    EXPECT_EQ(w[61], 0x0FFF);
    // 300000000 is 11E1A300h, so word 100 holds A300h and word 101 holds 11E1h, the low word
    // first.
    EXPECT_EQ(w[100] | (uint32_t{w[101]} << 16), 300000000u);
    EXPECT_EQ(w[102], 0);
    // Bit 10 of word 83 reports 48-bit addressing. Bit 0 means SMART in both of the next words:
    // supported in 82, switched on in 85.
    EXPECT_TRUE(w[83] & 0x0400);
    EXPECT_TRUE(w[82] & 0x0001);
    EXPECT_TRUE(w[85] & 0x0001);
    EXPECT_EQ(w[88], 0x203F);  // modes 0-5, mode 5 selected
    uint8_t sum = 0;
    for (uint16_t v : w) sum = static_cast<uint8_t>(sum + (v & 0xFF) + (v >> 8));
    // Word 255 carries the signature A5h in its low byte and a checksum in its high byte, chosen
    // so that all 512 bytes add up to 0 modulo 256.
    EXPECT_EQ(w[255] & 0xFF, 0xA5);
    EXPECT_EQ(sum, 0);
    EXPECT_EQ(rig->in8(kPri + 7), 0x50);

    std::vector<uint16_t> small = identify(*rig, kSec, 0xE0);
    ASSERT_EQ(small.size(), 256u);
    EXPECT_EQ(small[60], 1000);
    EXPECT_EQ(small[61], 0);
}

TEST(SimAta, SetFeaturesSelectsTheUltraDmaMode) {
    Rig rig(kTwoDrives);
    ASSERT_TRUE(rig.m) << rig.built.error;
    struct Case {
        uint8_t value;
        uint8_t status;
        uint16_t word88;
    } cases[] = {
        {0x42, 0x50, 0x043F},  // mode 2
        {0x00, 0x50, 0x043F},  // PIO default leaves the DMA mode
        {0x0C, 0x50, 0x043F},  // PIO flow control mode 4
        {0x45, 0x50, 0x203F},
        {0x46, 0x51, 0x203F},  // mode 6 is beyond this drive
        {0x40, 0x50, 0x013F},
    };
    // The cases build on each other, because the selected mode stays with the drive. The high byte
    // of word 88 is 1 shifted left by the mode: 42h selects mode 2 and gives 04h. The two PIO
    // values leave that as it is, and the refused 46h keeps the mode 5 set just before it.
    for (const Case& c : cases) {
        wait_ready(*rig, kPri);
        // Subcommand 03h, set transfer mode, goes to the features register, and the mode itself
        // travels in the sector count.
        issue28(*rig, kPri, 0xE0, 0, c.value, 0xEF, 0x03);
        EXPECT_EQ(wait_ready(*rig, kPri), c.status) << std::hex << int(c.value);
        if (c.status & 1) {
            EXPECT_EQ(rig->in8(kPri + 1), 0x04);
        }
        EXPECT_EQ(identify(*rig, kPri, 0xE0)[88], c.word88) << std::hex << int(c.value);
    }
}

TEST(SimAta, UnknownCommandAborts) {
    Rig rig(kTwoDrives);
    ASSERT_TRUE(rig.m) << rig.built.error;
    // A1h is the identify command of packet devices, which a plain disk has to refuse like the
    // others: status 51h with ABRT, 04h, in the error register.
    for (uint8_t cmd : {0x00, 0x91, 0xFF, 0xA1}) {
        wait_ready(*rig, kPri);
        rig->out8(kPri + 6, 0xE0);
        rig->out8(kPri + 7, cmd);
        EXPECT_EQ(wait_ready(*rig, kPri), 0x51) << int(cmd);
        EXPECT_EQ(rig->in8(kPri + 1), 0x04);
    }
}

TEST(SimAta, PacketDeviceAbortsIdentify) {
    Rig rig(legacy_machine(drive("cd", "ide0 primary slave", "sectors = 100\natapi = true")));
    ASSERT_TRUE(rig.m) << rig.built.error;
    wait_ready(*rig, kPri);
    // F0h selects the slave. The packet device is present and answers with an abort, unlike the
    // missing slave of the next test, whose status reads 00h.
    rig->out8(kPri + 6, 0xF0);
    rig->out8(kPri + 7, 0xEC);
    EXPECT_EQ(wait_ready(*rig, kPri), 0x51);
    EXPECT_EQ(rig->in8(kPri + 1), 0x04);
}

TEST(SimAta, AbsentPositions) {
    Rig rig(kTwoDrives);
    ASSERT_TRUE(rig.m) << rig.built.error;
    // The master answers for a missing slave: status 00h (never ready), the
    // taskfile both devices latched.
    rig->out8(kPri + 6, 0xF0);
    rig->out8(kPri + 3, 0x5A);
    EXPECT_EQ(rig->in8(kPri + 7), 0x00);
    EXPECT_EQ(rig->in8(kPriCtl), 0x00);
    EXPECT_EQ(rig->in8(kPri + 1), 0x00);
    EXPECT_EQ(rig->in8(kPri + 3), 0x5A);
    EXPECT_EQ(rig->in16(kPri), 0xFFFF);
    rig->out8(kPri + 7, 0xEC);  // nobody takes it
    // Back on the master, the status is ready at once, which shows that it did not run the command
    // addressed to the missing slave.
    rig->out8(kPri + 6, 0xE0);
    EXPECT_EQ(rig->in8(kPri + 7), 0x50);
    // An empty cable floats.
    Rig lone(legacy_machine(drive("a", "ide0 primary master", "sectors = 1000")));
    ASSERT_TRUE(lone.m) << lone.built.error;
    for (int r = 1; r <= 7; ++r) EXPECT_EQ(lone->in8(kSec + r), 0xFF) << r;
    EXPECT_EQ(lone->in8(kSecCtl), 0xFF);
    EXPECT_EQ(rig->in8(0x1E8 + 7), 0xFF);  // no channel there at all
}

TEST(SimAta, HobRegistersHoldThePreviousByte) {
    Rig rig(kTwoDrives);
    ASSERT_TRUE(rig.m) << rig.built.error;
    rig->out8(kPri + 6, 0xE0);
    // Registers 2 to 5 each remember two bytes. After both rounds of writes a normal read gives
    // the second set, and with bit 7 of the device control register set the same ports give the
    // first.
    const uint8_t first[4] = {0x01, 0x12, 0x34, 0x56}, second[4] = {0x00, 0x78, 0x9A, 0xBC};
    for (int r = 0; r < 4; ++r) rig->out8(kPri + 2 + r, first[r]);
    for (int r = 0; r < 4; ++r) rig->out8(kPri + 2 + r, second[r]);
    for (int r = 0; r < 4; ++r) EXPECT_EQ(rig->in8(kPri + 2 + r), second[r]);
    rig->out8(kPriCtl, 0x80);  // HOB
    for (int r = 0; r < 4; ++r) EXPECT_EQ(rig->in8(kPri + 2 + r), first[r]);
    rig->out8(kPri + 2, 0x22);  // a taskfile write clears HOB
    EXPECT_EQ(rig->in8(kPri + 2), 0x22);
}

TEST(SimAta, PioReadDeliversEachSectorOnItsOwnDataRequest) {
    Rig rig(kTwoDrives);
    ASSERT_TRUE(rig.m) << rig.built.error;
    wait_ready(*rig, kPri);
    issue28(*rig, kPri, 0xE0, 0x0ABCDEF, 3, 0x20);
    // Between sectors the drive is busy again before the next request.
    for (uint32_t i = 0; i < 3; ++i) {
        // Read straight after the command, or after the last word of a block, the status has to be
        // busy alone. A drive that offered its data at once would let a missing wait in the
        // program go unnoticed.
        EXPECT_EQ(rig->in8(kPri + 7), 0x80) << i;
        EXPECT_EQ(wait_drq(*rig, kPri), 0x58) << i;
        EXPECT_EQ(read_block(*rig, kPri), synthetic(5, 0x0ABCDEF + i)) << i;
    }
    EXPECT_EQ(rig->in8(kPri + 7), 0x50);

    // 48-bit: count 0 means 65536; lba above 28 bits.
    issue48(*rig, kPri, 0xE0, 0x1234567890 % 300000000, 2, 0x24);
    for (uint32_t i = 0; i < 2; ++i) {
        ASSERT_EQ(wait_drq(*rig, kPri), 0x58);
        EXPECT_EQ(read_block(*rig, kPri), synthetic(5, 0x1234567890 % 300000000 + i));
    }
    EXPECT_EQ(wait_ready(*rig, kPri), 0x50);
}

TEST(SimAta, CountZeroMeans256Sectors) {
    Rig rig(kTwoDrives);
    ASSERT_TRUE(rig.m) << rig.built.error;
    issue28(*rig, kPri, 0xE0, 1000, 0, 0x21);
    int sectors = 0;
    // 89h covers BSY, DRQ and ERR, so the loop goes on only while data is offered without an
    // error. It ends by itself when the drive has nothing left to send.
    while ((wait_drq(*rig, kPri) & 0x89) == 0x08) {
        read_block(*rig, kPri);
        ++sectors;
    }
    EXPECT_EQ(sectors, 256);
    EXPECT_EQ(rig->in8(kPri + 7), 0x50);
}

TEST(SimAta, ReadLongGivesEccWordsWhileStatusIs58) {
    Rig rig(kTwoDrives);
    ASSERT_TRUE(rig.m) << rig.built.error;
    issue28(*rig, kPri, 0xE0, 77, 1, 0x22);
    ASSERT_EQ(wait_drq(*rig, kPri), 0x58);
    EXPECT_EQ(read_block(*rig, kPri), synthetic(5, 77));
    int ecc = 0;
    // READ LONG sends extra words after the 256 of the sector, and DRQ stays set until they have
    // been read. The limit of 100 ends the loop if the drive never drops it; 4 are expected.
    while (rig->in8(kPri + 7) == 0x58 && ecc < 100) {
        rig->in16(kPri);
        ++ecc;
    }
    EXPECT_EQ(ecc, 4);
    EXPECT_EQ(rig->in8(kPri + 7), 0x50);
}

TEST(SimAta, PioWriteReadsBack) {
    Rig rig(kTwoDrives);
    ASSERT_TRUE(rig.m) << rig.built.error;
    for (uint8_t cmd : {0x30, 0x34}) {
        // The 48-bit write goes to 998 and 999, the last two sectors of the drive, so it also
        // tests the upper limit from the inside.
        const uint32_t lba = cmd == 0x30 ? 10 : 998;
        if (cmd == 0x30)
            issue28(*rig, kSec, 0xE0, lba, 2, cmd);
        else
            issue48(*rig, kSec, 0xE0, lba, 2, cmd);
        for (int s = 0; s < 2; ++s) {
            ASSERT_EQ(wait_drq(*rig, kSec), 0x58);
            // The value depends on command, sector and word, so swapped sectors or data left by
            // the other command would show. The largest is 52 * 1000 + 511 = 52511, which still
            // fits 16 bits.
            for (int i = 0; i < 256; ++i) rig->out16(kSec, static_cast<uint16_t>(cmd * 1000 + s * 256 + i));
        }
        EXPECT_EQ(wait_ready(*rig, kSec), 0x50);
        // Both writes are read back with the 28-bit command, so the 48-bit write is checked by a
        // path other than its own.
        issue28(*rig, kSec, 0xE0, lba, 2, 0x20);
        for (int s = 0; s < 2; ++s) {
            ASSERT_EQ(wait_drq(*rig, kSec), 0x58);
            for (int i = 0; i < 256; ++i) ASSERT_EQ(rig->in16(kSec), static_cast<uint16_t>(cmd * 1000 + s * 256 + i));
        }
    }
    // Past the end: sector not found.
    issue28(*rig, kSec, 0xE0, 1000, 1, 0x20);
    EXPECT_EQ(wait_ready(*rig, kSec), 0x51);
    EXPECT_EQ(rig->in8(kSec + 1), 0x10);
}

TEST(SimAta, SoftResetResetsBothDrivesOfTheChannel) {
    Rig rig(legacy_machine(drive("a", "ide0 primary master", "sectors = 1000") +
                           drive("b", "ide0 primary slave", "sectors = 1000")));
    ASSERT_TRUE(rig.m) << rig.built.error;
    issue28(*rig, kPri, 0xF0, 5, 4, 0x20);  // slave mid-command
    wait_drq(*rig, kPri);
    // Bit 2 of the device control register is the soft reset. The drives are busy while it is set
    // and still busy just after it is cleared, so a program has to wait before it uses them.
    rig->out8(kPriCtl, 0x04);
    rig->out8(kPri + 6, 0xE0);
    EXPECT_EQ(rig->in8(kPri + 7), 0x80);
    rig->out8(kPriCtl, 0x00);
    EXPECT_EQ(rig->in8(kPri + 7), 0x80);
    // Both drives have to come back ready with the reset signature, including the slave, whose
    // four-sector read was cut off.
    for (uint8_t dev : {0xE0, 0xF0}) {
        rig->out8(kPri + 6, dev);
        EXPECT_EQ(wait_ready(*rig, kPri), 0x50);
        EXPECT_EQ(rig->in8(kPri + 1), 0x01);  // diagnostics passed
        EXPECT_EQ(rig->in8(kPri + 2), 0x01);  // signature
        EXPECT_EQ(rig->in8(kPri + 3), 0x01);
        EXPECT_EQ(rig->in8(kPri + 4), 0x00);
        EXPECT_EQ(rig->in8(kPri + 5), 0x00);
    }
}

TEST(SimAta, SmartFollowsItsSubcommands) {
    Rig rig(legacy_machine(drive("a", "ide0 primary master",
                                 "sectors = 1000\nsmart = [[5, 100, 100, 36, 3], [194, 35, 40, 0, 35]]") +
                           drive("b", "ide0 primary slave", "sectors = 1000\nsmart_status = \"bad\"")));
    ASSERT_TRUE(rig.m) << rig.built.error;
    // Sends a SMART subcommand through the features register. The default 4Fh and C2h in the LBA
    // middle and high registers are the key the command needs; a drive aborts it without them.
    auto smart = [&](uint8_t dev, uint8_t sub, uint8_t mid = 0x4F, uint8_t high = 0xC2) {
        wait_ready(*rig, kPri);
        rig->out8(kPri + 6, dev);
        rig->out8(kPri + 1, sub);
        rig->out8(kPri + 4, mid);
        rig->out8(kPri + 5, high);
        rig->out8(kPri + 7, 0xB0);
    };
    smart(0xE0, 0xD0);
    ASSERT_EQ(wait_drq(*rig, kPri), 0x58);
    std::vector<uint8_t> data = read_block(*rig, kPri);
    // The table starts at byte 2 and has 12 bytes per attribute, so the second entry begins at 14
    // and the end mark is at 26. In the first, byte 5 is the current value, 100, and byte 7 starts
    // the raw value, 3.
    EXPECT_EQ(data[2], 5);
    EXPECT_EQ(data[5], 100);
    EXPECT_EQ(data[7], 3);
    EXPECT_EQ(data[14], 194);
    EXPECT_EQ(data[26], 0);  // the table ends
    uint8_t sum = 0;
    for (uint8_t b : data) sum = static_cast<uint8_t>(sum + b);
    EXPECT_EQ(sum, 0);
    // D1h reads the threshold page, which has the same layout but holds the limit, 36, right after
    // the attribute number.
    smart(0xE0, 0xD1);
    ASSERT_EQ(wait_drq(*rig, kPri), 0x58);
    data = read_block(*rig, kPri);
    EXPECT_EQ(data[2], 5);
    EXPECT_EQ(data[3], 36);

    // DAh transfers no data; the verdict comes back in the two key registers. Unchanged 4Fh and
    // C2h mean healthy, and F4h and 2Ch, as on the slave, mean that a threshold was exceeded.
    smart(0xE0, 0xDA);
    EXPECT_EQ(wait_ready(*rig, kPri), 0x50);
    EXPECT_EQ(rig->in8(kPri + 4), 0x4F);
    EXPECT_EQ(rig->in8(kPri + 5), 0xC2);
    smart(0xF0, 0xDA);
    EXPECT_EQ(wait_ready(*rig, kPri), 0x50);
    EXPECT_EQ(rig->in8(kPri + 4), 0xF4);
    EXPECT_EQ(rig->in8(kPri + 5), 0x2C);

    smart(0xE0, 0xD0, 0x00, 0x00);  // without the key
    EXPECT_EQ(wait_ready(*rig, kPri), 0x51);
    // D9h switches SMART off: bit 0 of identify word 85 drops and reading the data is aborted
    // until D8h switches it on again.
    smart(0xE0, 0xD9);
    EXPECT_EQ(wait_ready(*rig, kPri), 0x50);
    EXPECT_EQ(identify(*rig, kPri, 0xE0)[85] & 1, 0);
    smart(0xE0, 0xD0);
    EXPECT_EQ(wait_ready(*rig, kPri), 0x51);
    smart(0xE0, 0xD8);
    EXPECT_EQ(wait_ready(*rig, kPri), 0x50);
    smart(0xE0, 0xD0);
    EXPECT_EQ(wait_drq(*rig, kPri), 0x58);
}

TEST(SimAta, StandbyDriveSpinsUpOnTheNextMediaCommand) {
    Rig rig(legacy_machine(drive("a", "ide0 primary master", "sectors = 1000\nspinup_ms = 4000")));
    ASSERT_TRUE(rig.m) << rig.built.error;
    issue28(*rig, kPri, 0xE0, 0, 0, 0xE0);
    EXPECT_EQ(wait_ready(*rig, kPri), 0x50);
    // E5h, CHECK POWER MODE, answers in the sector count register: 00h for standby, and FFh for
    // active, as at the end of the test.
    issue28(*rig, kPri, 0xE0, 0, 0, 0xE5);
    EXPECT_EQ(wait_ready(*rig, kPri), 0x50);
    EXPECT_EQ(rig->in8(kPri + 2), 0x00);  // standby
    // IDLE IMMEDIATE completes without spinning the drive up. The clock is read only after it, so
    // the full 4 seconds fall on the verify that follows.
    issue28(*rig, kPri, 0xE0, 0, 0, 0xE1);
    EXPECT_EQ(wait_ready(*rig, kPri), 0x50);
    const uint64_t t0 = rig->now_us();
    // READ VERIFY needs the disk surface but transfers no data, so the time measured is nearly all
    // spin-up, with 100 ms allowed for the rest.
    issue28(*rig, kPri, 0xE0, 0, 1, 0x40);
    EXPECT_EQ(wait_ready(*rig, kPri), 0x50);
    const uint64_t took = rig->now_us() - t0;
    EXPECT_GE(took, 4'000'000u);
    EXPECT_LT(took, 4'100'000u);
    issue28(*rig, kPri, 0xE0, 0, 0, 0xE5);
    EXPECT_EQ(wait_ready(*rig, kPri), 0x50);
    EXPECT_EQ(rig->in8(kPri + 2), 0xFF);
}

}  // namespace
}  // namespace sim_test

namespace sim_test {
namespace {

// A 3 TiB drive (6442450944 sectors): the 48-bit count in words 100-103,
// defects on both sides of sector 2^32 and at the end, a sparse destination
// of the same size; and the largest and one too many LBA48 sectors.
TEST(SimAta, DisksPastSectorFFFFFFFF) {
    Rig rig(legacy_machine(
                drive("src", "ide0 primary master",
                      "sectors = 6442450944\ncontent = \"synthetic:9\"\ndefects = \"big.defects\"") +
                drive("dst", "ide0 secondary master", "sectors = 6442450944\ncontent = \"blank:dst.img\"") +
                drive("top", "ide0 secondary slave", "sectors = 0x1000000000000\ncontent = \"null\"")),
            {{"big.defects", "0xFFFFFFFF unc\n4294967296 idnf\n6442450942-6442450943 amnf\n"}});
    ASSERT_TRUE(rig.m) << rig.built.error;
    const std::vector<uint16_t> w = identify(*rig, kPri, 0xE0);
    ASSERT_EQ(w.size(), 256u);
    EXPECT_EQ(w[60], 0xFFFF);
    EXPECT_EQ(w[61], 0x0FFF);
    EXPECT_EQ((std::vector<uint16_t>{w[100], w[101], w[102], w[103]}),
              (std::vector<uint16_t>{0x0000, 0x8000, 0x0001, 0x0000}));
    const std::vector<uint16_t> top = identify(*rig, kSec, 0xF0);
    ASSERT_EQ(top.size(), 256u);
    EXPECT_EQ((std::vector<uint16_t>{top[100], top[101], top[102], top[103]}),
              (std::vector<uint16_t>{0, 0, 0, 1}));

    // The faulty sectors return the error named in the defect file: 40h for unc, 10h for idnf and
    // 01h for amnf. The last case is one past the end and gives 10h as well. Good neighbours are
    // read too: if the address were cut to 32 bits, 100000001h would deliver the data of sector 1
    // and fail the comparison.
    struct Case {
        uint64_t lba;
        uint8_t status, error;
    } cases[] = {
        {0xFFFFFFFEull, 0x58, 0},   {0xFFFFFFFFull, 0x51, 0x40}, {0x100000000ull, 0x51, 0x10},
        {0x100000001ull, 0x58, 0},  {6442450941ull, 0x58, 0},    {6442450942ull, 0x51, 0x01},
        {6442450943ull, 0x51, 0x01}, {6442450944ull, 0x51, 0x10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lba);
        issue48(*rig, kPri, 0xE0, c.lba, 1, 0x24);
        // wait_drq also comes back when the command ends in an error, so a single call serves for
        // both outcomes, 58h and 51h.
        ASSERT_EQ(wait_drq(*rig, kPri), c.status);
        if (c.status == 0x58) {
            EXPECT_EQ(read_block(*rig, kPri), synthetic(9, c.lba));
            EXPECT_EQ(wait_ready(*rig, kPri), 0x50);
        } else {
            EXPECT_EQ(rig->in8(kPri + 1), c.error);
        }
    }
    // The sparse destination takes a sector past 2^32 and keeps it.
    const uint64_t far = 0x17FFFFFFFull;
    issue48(*rig, kSec, 0xE0, far, 1, 0x34);
    ASSERT_EQ(wait_drq(*rig, kSec), 0x58);
    for (int i = 0; i < 256; ++i) rig->out16(kSec, static_cast<uint16_t>(0xA500 + i));
    EXPECT_EQ(wait_ready(*rig, kSec), 0x50);
    issue48(*rig, kSec, 0xE0, far, 1, 0x24);
    ASSERT_EQ(wait_drq(*rig, kSec), 0x58);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(rig->in16(kSec), static_cast<uint16_t>(0xA500 + i));
    struct stat st {};
    ASSERT_EQ(::stat((rig.dir + "/dst.img").c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), 6442450944ull * 512);
    // st_blocks counts units of 512 bytes actually allocated. The file reports its full 3 TiB, yet
    // it must take up less than 1 MiB, or running the test would fill the disk.
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 1u << 20);  // sparse

    // The limit is 2^48 sectors, which the drive "top" has exactly. One sector more is refused
    // while the rig is being built, so there is no machine.
    Rig over(legacy_machine(drive("src", "ide0 primary master", "sectors = 0x1000000000001\ncontent = \"null\"")));
    EXPECT_EQ(over.m, nullptr);
}

}  // namespace
}  // namespace sim_test
