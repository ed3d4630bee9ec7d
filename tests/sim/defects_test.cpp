// The fault model: every defect kind as the registers show it.
#include <bitset>
#include <cstring>

#include "sim/sim_rig.h"

namespace sim_test {
namespace {

// The tests below use these sector numbers directly, so moving a line here means changing them
// too. Ranges include both ends, and numbers may be decimal or hexadecimal.
const char* kDefects =
    "# kinds at work\n"
    "100 unc\n"
    "101 idnf\n"
    "102 amnf\n"
    "103 abrt\n"
    "104 err=84\n"
    "105 err=00\n"
    "0x6e-0x6F weak p=0.5\n"  // 110-111
    "120 dataerr bits=3\n"
    "130-131 slow ms=1500\n"
    "140 hang\n"
    "150-152 wfail\n"
    "160 wslow ms=2500\n";

// The rig must be given a file named src.defects, as the drive refers to it by that name. The seed
// settles how weak sectors behave; the two fail times are long and far apart so that a test can
// tell which one was applied.
std::string machine(uint64_t seed = 9) {
    return legacy_machine(drive("src", "ide0 primary master",
                                "sectors = 10000\ncontent = \"synthetic:9\"\ndefects = \"src.defects\"\n"
                                "seed = " + std::to_string(seed) +
                                    "\nfail_ms = 2000\nfail_noretry_ms = 300"),
                          "[[serial]]\nport = 0x3F8\nrelay = \"src\"\n");
}

// Reads one sector with `cmd`; returns the status after the command settled.
uint8_t read_one(Machine& m, uint32_t lba, uint8_t cmd = 0x20) {
    // An earlier command may still be running, and the drive has to be ready before it takes a new
    // one. After a 0x58 the sector is still waiting in the data register.
    wait_ready(m, kPri);
    issue28(m, kPri, 0xE0, lba, 1, cmd);
    return wait_drq(m, kPri);
}

TEST(SimDefects, ErrorKindsEndWithTheirErrorRegister) {
    Rig rig(machine(), {{"src.defects", kDefects}});
    ASSERT_TRUE(rig.m) << rig.built.error;
    const struct {
        uint32_t lba;
        uint8_t error;
    } cases[] = {{100, 0x40}, {101, 0x10}, {102, 0x01}, {103, 0x04}, {104, 0x84}, {105, 0x00}};
    for (const auto& c : cases) {
        // 0x51 is ready, seek complete and error, with no DRQ: the command ended without offering
        // data.
        EXPECT_EQ(read_one(*rig, c.lba), 0x51) << c.lba;
        EXPECT_EQ(rig->in8(kPri + 1), c.error) << c.lba;
        // This register holds the low eight bits of the address, enough here because the sectors
        // in the table are below 256.
        EXPECT_EQ(rig->in8(kPri + 3), c.lba);  // the failing sector is named
        EXPECT_EQ(read_one(*rig, c.lba, 0x22), 0x51) << c.lba;  // raw reads fail alike
    }
    EXPECT_EQ(read_one(*rig, 99), 0x58);
}

TEST(SimDefects, MultiSectorReadStopsAtTheBadSector) {
    Rig rig(machine(), {{"src.defects", kDefects}});
    ASSERT_TRUE(rig.m) << rig.built.error;
    // Covers 98 to 101. Both 100 and 101 are bad, with different errors, so the 0x40 at the end
    // shows that the drive stopped at the first of them.
    issue28(*rig, kPri, 0xE0, 98, 4, 0x20);
    for (uint32_t lba : {98u, 99u}) {
        ASSERT_EQ(wait_drq(*rig, kPri), 0x58);
        EXPECT_EQ(read_block(*rig, kPri), synthetic(9, lba));
    }
    EXPECT_EQ(wait_drq(*rig, kPri), 0x51);
    EXPECT_EQ(rig->in8(kPri + 1), 0x40);
}

TEST(SimDefects, FailingReadsCostTheirModelledTime) {
    Rig rig(machine(), {{"src.defects", kDefects}});
    ASSERT_TRUE(rig.m) << rig.built.error;
    read_one(*rig, 0);  // head parked near
    const struct {
        uint8_t cmd;
        uint32_t lba;
        uint64_t at_least_ms, below_ms;
    } cases[] = {{0x20, 100, 2000, 2020}, {0x21, 100, 300, 320}, {0x20, 130, 1500, 1520},
                 {0x20, 99, 0, 20}};
    for (const auto& c : cases) {
        wait_ready(*rig, kPri);
        const uint64_t t0 = rig->now_us();
        read_one(*rig, c.lba, c.cmd);
        const uint64_t ms = (rig->now_us() - t0) / 1000;
        EXPECT_GE(ms, c.at_least_ms) << c.lba;
        EXPECT_LT(ms, c.below_ms) << c.lba;
        // Sectors 130 and 99 succeed and leave DRQ up; their data is taken here so that the next
        // case starts with an idle drive.
        if ((rig->in8(kPri + 7) & 0x08)) read_block(*rig, kPri);
    }
}

TEST(SimDefects, DataWithErrorShowsDamagedBitsAndReadLongIsClean) {
    Rig rig(machine(), {{"src.defects", kDefects}});
    ASSERT_TRUE(rig.m) << rig.built.error;
    const std::vector<uint8_t> clean = synthetic(9, 120);
    std::vector<std::vector<uint8_t>> seen;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // 0x59 is error and DRQ together: the sector is reported bad, yet its data can be read.
        ASSERT_EQ(read_one(*rig, 120), 0x59);
        EXPECT_EQ(rig->in8(kPri + 1), 0x40);
        std::vector<uint8_t> data = read_block(*rig, kPri);
        // Once the block is taken DRQ drops, while the error bit stays.
        EXPECT_EQ(rig->in8(kPri + 7), 0x51);
        size_t flipped = 0;
        for (size_t i = 0; i < 512; ++i) {
            // Damage only turns zeros into ones, so masking with the clean byte gives the clean
            // byte back. With clean 0x50 and data 0x51, the AND is 0x50 and the XOR below counts
            // one flipped bit.
            EXPECT_EQ(data[i] & clean[i], clean[i]) << "a one turned to zero at " << i;
            flipped += std::bitset<8>(data[i] ^ clean[i]).count();
        }
        EXPECT_EQ(flipped, 3u);
        seen.push_back(data);
    }
    // Each attempt damages other bits than the one before it.
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_NE(seen[1], seen[2]);
    // The same sector read with 0x22 succeeds and gives the true content, whereas the error kinds
    // such as unc fail for this command too.
    ASSERT_EQ(read_one(*rig, 120, 0x22), 0x58);
    EXPECT_EQ(read_block(*rig, kPri), clean);
}

// The outcomes of `n` reads of a weak sector, as a string of 1 (read) and 0.
std::string weak_pattern(Rig& rig, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        const uint8_t s = read_one(*rig, 110);
        out += (s == 0x58) ? '1' : '0';
        // A successful read leaves its block pending; it is taken before the next attempt so that
        // each outcome stands for itself.
        if (s == 0x58) read_block(*rig, kPri);
    }
    return out;
}

TEST(SimDefects, WeakSectorsRepeatFromTheirSeed) {
    Rig a(machine(9), {{"src.defects", kDefects}});
    Rig b(machine(9), {{"src.defects", kDefects}});
    Rig c(machine(10), {{"src.defects", kDefects}});
    ASSERT_TRUE(a.m && b.m && c.m);
    const std::string pa = weak_pattern(a, 200), pb = weak_pattern(b, 200), pc = weak_pattern(c, 200);
    EXPECT_EQ(pa, pb);
    EXPECT_NE(pa, pc);
    const auto ones = std::count(pa.begin(), pa.end(), '1');
    // With p=0.5, 200 reads give about 100 successes with a standard deviation near 7, so the
    // bounds lie some four deviations out. The seed is fixed, so the count is the same on each
    // run.
    EXPECT_GT(ones, 70);
    EXPECT_LT(ones, 130);
}

TEST(SimDefects, HangOutlastsSoftResetUntilThePowerIsCycled) {
    Rig rig(machine(), {{"src.defects", kDefects}});
    ASSERT_TRUE(rig.m) << rig.built.error;
    Machine& m = *rig;
    read_one(m, 140);
    // Bit 7 is busy: still set after twenty seconds of machine time.
    EXPECT_EQ(wait_ready(m, kPri, 20'000'000) & 0x80, 0x80);
    m.out8(kPriCtl, 0x04);
    m.out8(kPriCtl, 0x00);
    EXPECT_EQ(wait_ready(m, kPri, 20'000'000) & 0x80, 0x80);
    // The relay: probe, off (floating bus), on (spin-up, then ready).
    m.out8(0x3F8, 0x69);
    uint64_t t = m.now_us();
    // 0x3FD is the line status register of the port at 0x3F8, and its bit 0 says that a byte has
    // arrived. The relay gets 200 ms to answer the probe.
    while (!(m.in8(0x3FD) & 1) && m.now_us() - t < 200'000) {}
    EXPECT_EQ(m.in8(0x3F8), 0x70);
    // Reading the answer emptied the receiver, and no second byte follows.
    EXPECT_EQ(m.in8(0x3FD) & 1, 0);
    m.out8(0x3F8, 0x6D);
    EXPECT_EQ(m.in8(kPri + 7), 0xFF);
    m.wait_us(5'000'000);
    EXPECT_EQ(m.in8(kPri + 7), 0xFF);
    m.out8(0x3F8, 0x6E);
    // With power back the bus no longer floats, and the drive reports busy while it spins up.
    EXPECT_EQ(m.in8(kPri + 7), 0x80);
    t = m.now_us();
    EXPECT_EQ(wait_ready(m, kPri), 0x50);
    EXPECT_GE(m.now_us() - t, 2'900'000u);  // default spin-up 3000 ms
    // Reads the healthy neighbour, since 140 itself would hang the drive again.
    EXPECT_EQ(read_one(m, 139), 0x58);
}

TEST(SimDefects, WriteFaultReportsAfterTheData) {
    Rig rig(machine(), {{"src.defects", kDefects}});
    ASSERT_TRUE(rig.m) << rig.built.error;
    // Covers 149, which is good, and 150, the first sector of the wfail range.
    issue28(*rig, kPri, 0xE0, 149, 2, 0x30);
    ASSERT_EQ(wait_drq(*rig, kPri), 0x58);
    for (int i = 0; i < 256; ++i) rig->out16(kPri, 0x1111);
    ASSERT_EQ(wait_drq(*rig, kPri), 0x58);  // 149 written, 150 asked for
    for (int i = 0; i < 256; ++i) rig->out16(kPri, 0x2222);
    EXPECT_EQ(wait_ready(*rig, kPri), 0x51);
    // A write fault shows as 0x10, the same value an idnf sector gives on a read.
    EXPECT_EQ(rig->in8(kPri + 1), 0x10);
    ASSERT_EQ(read_one(*rig, 150), 0x58);
    EXPECT_EQ(read_block(*rig, kPri), synthetic(9, 150));  // not written
    ASSERT_EQ(read_one(*rig, 149), 0x58);
    // Both bytes of the word written were 0x11, so byte order does not matter to this check.
    EXPECT_EQ(read_block(*rig, kPri)[0], 0x11);
}

TEST(SimDefects, SlowWriteAsksForItsDataLateThenLands) {
    Rig rig(machine(), {{"src.defects", kDefects}});
    ASSERT_TRUE(rig.m) << rig.built.error;
    // 159 has no defect and gives the normal time to compare with 160.
    for (uint32_t lba : {159u, 160u}) {
        wait_ready(*rig, kPri);
        const uint64_t t0 = rig->now_us();
        issue28(*rig, kPri, 0xE0, lba, 1, 0x30);
        ASSERT_EQ(wait_drq(*rig, kPri), 0x58) << lba;
        // Measures up to the first DRQ, because the delay comes before the drive asks for data and
        // not after it was handed over.
        const uint64_t waited_ms = (rig->now_us() - t0) / 1000;
        if (lba == 160) {
            EXPECT_GE(waited_ms, 2500u);
        } else {
            EXPECT_LT(waited_ms, 20u);
        }
        for (int i = 0; i < 256; ++i) rig->out16(kPri, 0x3333);
        EXPECT_EQ(wait_ready(*rig, kPri), 0x50) << lba;
        ASSERT_EQ(read_one(*rig, lba), 0x58);
        EXPECT_EQ(read_block(*rig, kPri)[0], 0x33) << lba;
    }
}

TEST(SimDefects, DmaReadFailsAtTheFirstBadSectorAfterMovingTheGoodOnes) {
    Rig rig(machine(), {{"src.defects", kDefects}});
    ASSERT_TRUE(rig.m) << rig.built.error;
    Machine& m = *rig;
    kavro::platform::DmaArea r0 = m.dma_region(0), prd = m.prd_area();
    std::memset(r0.host, 0xEE, 0x8000);
    // The same eight bytes as write_table makes, as two little-endian words: the address, then the
    // count 0x8000 (64 sectors) in the low half and the end flag in bit 31.
    const uint32_t entry[2] = {r0.phys, 0x80000000u | 0x8000};
    std::memcpy(prd.host, entry, 8);
    m.out32(kBm + 4, prd.phys);
    m.out8(kBm + 2, 0x06);
    m.out8(kBm, 0x08);
    issue28(m, kPri, 0xE0, 96, 64, 0xC8);  // 96..159: sector 100 is the first bad one
    m.out8(kBm, 0x09);
    uint64_t t = m.now_us();
    while ((m.in8(kBm + 2) & 1) && m.now_us() - t < 10'000'000) {}
    // The bus master stops with its interrupt and without its own error bit; the failure is
    // reported by the drive's status and error registers.
    EXPECT_EQ(m.in8(kBm + 2) & 0x07, 0x04);
    EXPECT_EQ(wait_ready(m, kPri), 0x51);
    EXPECT_EQ(m.in8(kPri + 1), 0x40);
    for (uint32_t s = 0; s < 4; ++s)
        EXPECT_EQ(0, std::memcmp(r0.host + s * 512, synthetic(9, 96 + s).data(), 512)) << s;
    // Sectors 96 to 99 fill the first 2048 bytes; the place for sector 100 keeps its marker.
    EXPECT_EQ(r0.host[4 * 512], 0xEE);
}

TEST(SimDefects, OverlapsAreRuledByTheEarlierLineAndLongListsAreSearched) {
    // Sector 150 is in both of the first two lines and must give amnf. Sector 300 must give unc,
    // since its line precedes the range around it, while 305 is only in that range.
    std::string list = "100-200 amnf\n150 unc\n300 unc\n290-310 idnf\n";
    // Adds 2001 single-sector lines, each seven sectors after the last.
    for (uint32_t s = 7000; s <= 21000; s += 7) list += std::to_string(s) + " unc\n";
    list += "0-9999 slow ms=1\n";
    Rig rig(legacy_machine(drive("src", "ide0 primary master", "sectors = 30000\ndefects = \"d\"")),
            {{"d", list}});
    ASSERT_TRUE(rig.m) << rig.built.error;
    const struct {
        uint32_t lba;
        uint8_t count;
        uint8_t error;
        uint32_t failing;
    } cases[] = {{150, 1, 0x01, 150}, {300, 1, 0x40, 300}, {305, 1, 0x10, 305},
                 {10001, 0, 0x40, 10003}, {6000, 0, 0x00, 0}, {20990, 20, 0x40, 20993}};
    for (const auto& c : cases) {
        wait_ready(*rig, kPri);
        // 0x40 verifies sectors without transferring data, so waiting for ready is enough and no
        // block has to be taken.
        issue28(*rig, kPri, 0xE0, c.lba, c.count, 0x40);
        const uint8_t status = wait_ready(*rig, kPri);
        EXPECT_EQ(status, c.error ? 0x51 : 0x50) << c.lba;
        if (!c.error) continue;
        EXPECT_EQ(rig->in8(kPri + 1), c.error) << c.lba;
        // Joins the three address registers, low byte first: 10003 is 0x2713, read as 0x13, 0x27
        // and 0.
        const uint32_t at = rig->in8(kPri + 3) | (rig->in8(kPri + 4) << 8) | (rig->in8(kPri + 5) << 16);
        EXPECT_EQ(at, c.failing) << c.lba;
    }
}

TEST(SimDefects, BadDefectLinesStopTheMachine) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"100 unc\nabc unc\n", "src.defects:2: bad sector range \"abc\""},
        {"100 bogus\n", "src.defects:1: unknown defect kind \"bogus\""},
        {"# fine\n200-100 unc\n", "src.defects:2: bad sector range \"200-100\""},
        {"5 weak p=2\n", "src.defects:1: bad weak argument \"p=2\" (p=0..1)"},
        {"5 unc extra\n", "src.defects:1: unexpected \"extra\""},
        {"5\n", "src.defects:1: a defect needs a sector range and a kind"},
        {"5 err=XY\n", "src.defects:1: bad error register \"err=XY\""},
        {"5 dataerr bits=0\n", "src.defects:1: bad dataerr argument \"bits=0\""},
    };
    for (const auto& c : cases) {
        Rig rig(machine(), {{"src.defects", c.text}});
        // A bad list leaves the rig without a machine, so only built.error may be looked at here.
        EXPECT_FALSE(rig.m);
        EXPECT_EQ(rig.built.error, c.error);
    }
}

}  // namespace
}  // namespace sim_test
