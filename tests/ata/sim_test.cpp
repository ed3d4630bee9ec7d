// The routines against the simulated PC: every defect kind through the
// routine that meets it, and real data through the block transfers.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ata/ata.h"
#include "common/run_program.h"
#include "sim/sim.h"

namespace kavro_test {
namespace {

using namespace kavro;

constexpr uint32_t kSectors = 4096;

const char* kDefects =
    "100 unc\n"
    "101 idnf\n"
    "102 amnf\n"
    "103 abrt\n"
    "104 err=84\n"
    "110 weak p=0.5\n"
    "120 dataerr bits=3\n"
    "1000-1001 slow ms=3000\n"
    "1400 hang\n";

// The write fault lies inside the block 1792 to 2047 that a block copy uses below; the flush
// failure waits for a write to 3000 followed by FlushCache48, and the write itself still succeeds.
const char* kDstDefects = "2000-2001 wfail\n3000 flushfail\n";
const char* kBiosDefects = "50 unc\n60 idnf\n70 hang\n";

// The result is the low eight bits: sector 1, byte 32 gives 131 ^ 224 ^ 1 = 98. Because 131 is
// odd, two sectors whose numbers differ modulo 256 differ in every byte, so a read from a
// neighbouring sector can't pass for the right one.
uint8_t byte_of(uint32_t sector, uint32_t i) {
    return static_cast<uint8_t>((sector * 131u) ^ (i * 7u) ^ (i >> 5));
}

std::vector<uint8_t> image(uint32_t sectors) {
    std::vector<uint8_t> v(static_cast<size_t>(sectors) * 512);
    for (uint32_t s = 0; s < sectors; ++s)
        for (uint32_t i = 0; i < 512; ++i) v[s * 512 + i] = byte_of(s, i);
    return v;
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& v) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size()));
}

// A file that can't be opened gives an empty vector, so file_holds fails on its size check before
// it indexes anything.
std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Each test gets its own temporary directory with image and defect files, a machine loaded from
// them, and the routines' global variables set to known values. The tests then change those
// globals freely, since SetUp writes them anew.
class SimTest : public ::testing::Test {
protected:
    std::string dir;
    std::unique_ptr<platform::Machine> machine;

    void SetUp() override {
        dir = make_temp_dir("ata-sim");
        write_bytes(dir + "/src.img", image(kSectors));
        write_bytes(dir + "/usb.img", image(kSectors));
        write_file(dir + "/src.defects", kDefects);
        write_file(dir + "/dst.defects", kDstDefects);
        write_file(dir + "/usb.defects", kBiosDefects);
        const std::string n = std::to_string(kSectors);
        write_file(dir + "/machine.toml",
                   "clock = \"virtual\"\n"
                   "[[controller]]\nname = \"ide0\"\nclass = 0x01018A\n"
                   "bars = [0x1F1, 0, 0, 0, 0xC001]\n"
                   "[[drive]]\nname = \"src\"\nat = \"ide0 primary master\"\nsectors = " + n +
                       "\ncontent = \"image:src.img\"\ndefects = \"src.defects\"\nudma = 5\n"
                       "[[drive]]\nname = \"dst\"\nat = \"ide0 secondary master\"\nsectors = " + n +
                       "\ncontent = \"blank:dst.img\"\ndefects = \"dst.defects\"\n"
                       "[[biosdisk]]\nnumber = 0x80\nsectors = " + n +
                       "\ncontent = \"image:usb.img\"\ndefects = \"usb.defects\"\n"
                       "[[biosdisk]]\nnumber = 0x81\nsectors = " + n +
                       "\ncontent = \"blank:usb2.img\"\n"
                       "[[serial]]\nport = 0x3F8\nrelay = \"src\"\n");
        sim::LoadResult r = sim::load_machine_file(dir + "/machine.toml");
        ASSERT_TRUE(r.machine) << r.error;
        machine = std::move(r.machine);
        // Only the raw pointer is handed over; the fixture keeps ownership, so TearDown uninstalls
        // the machine before it destroys it.
        platform::install_machine(machine.get());

        exit_bit = 0;
        base0 = 0x1F0;
        device0 = 0xE0;
        // The controller's bus master BAR is 0xC001, whose lowest bit only marks it as I/O space,
        // so the primary channel's registers start at 0xC000 and the secondary's eight bytes
        // later.
        PCI_REG0 = 0xC000;
        base1 = 0x170;
        device1 = 0xE0;
        PCI_REG1 = 0xC008;
        bit0 = 5;
        bit1 = 5;
        lba48 = 0;
        sector_shl = 0;
        SATA = 0;
        read_command = 0;
        retries = 3;
        count = 1;
        temp_retries = 0;
        std::memset(long_buf, 0, sizeof long_buf);
        CopyOneWaitTime = 1000;
        CopyBlockWaitTime = 200;
        ReadyWaitTime = 6000;
        IDWaitTime = 1000;
        power_off_sec = 0;
        current_port = 0x3F8;
        non_ready = 0;
    }
    void TearDown() override {
        platform::install_machine(nullptr);
        machine.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    bool buffer_is(uint32_t sector) const {
        for (uint32_t w = 0; w < 256; ++w) {
            // Words hold the lower byte first, and the shift binds tighter than the or: sector 1,
            // word 0 joins 0x83 and 0x84 into 0x8483.
            const uint16_t want = static_cast<uint16_t>(byte_of(sector, 2 * w) | byte_of(sector, 2 * w + 1) << 8);
            if (buffer[w] != want) return false;
        }
        return true;
    }
    // Sectors [from, from + n) of a file equal the source pattern.
    bool file_holds(const std::string& name, uint32_t from, uint32_t n, uint32_t src_from) const {
        const std::vector<uint8_t> f = read_bytes(dir + "/" + name);
        if (f.size() < static_cast<size_t>(from + n) * 512) return false;
        for (uint32_t s = 0; s < n; ++s)
            for (uint32_t i = 0; i < 512; ++i)
                if (f[(from + s) * 512 + i] != byte_of(src_from + s, i)) return false;
        return true;
    }
};

// A flush after writes: done even while a stop is asked for, 0 and nothing
// left unflushed; one that fails is ERR with the drive's error register.
TEST_F(SimTest, FlushCacheAfterWrites) {
    dest_unflushed = 0;
    std::memset(buffer, 0x5A, sizeof buffer);
    ASSERT_EQ(WriteSector(10), 0);
    EXPECT_EQ(dest_unflushed, 1);
    exit_bit = 1;
    EXPECT_EQ(FlushCache(), 0);
    exit_bit = 0;
    EXPECT_EQ(dest_unflushed, 0);
    ASSERT_EQ(WriteSector48(3000), 0);
    // Cleared so that the 0x04 (ABRT) expected below can only come from the failed flush, which
    // also leaves dest_unflushed at 1.
    error_reg = 0;
    EXPECT_EQ(FlushCache48(), 4);
    EXPECT_EQ(error_reg, 0x04);
    EXPECT_EQ(dest_unflushed, 1);
}

TEST_F(SimTest, ErrorKindsThroughReadSector) {
    struct Case {
        uint32_t sector;
        int16_t error_reg;
    };
    // The values are the ATA error bits for each kind: 0x40 UNC, 0x10 IDNF, 0x01 AMNF, 0x04 ABRT.
    // The err=84 defect is read as hexadecimal and comes through whole, as 0x84.
    for (const Case& c : {Case{100, 0x40}, Case{101, 0x10}, Case{102, 0x01}, Case{103, 0x04},
                          Case{104, 0x84}}) {
        error_reg = 0;
        EXPECT_EQ(ReadSector(c.sector), 4) << c.sector;
        EXPECT_EQ(error_reg, c.error_reg) << c.sector;
        // These errors bring no data, so no read is counted towards the bit statistics, unlike
        // sector 120's.
        EXPECT_EQ(temp_retries, 0u);
        error_reg = 0;
        EXPECT_EQ(ReadSector48(c.sector), 4) << c.sector;
        EXPECT_EQ(error_reg, c.error_reg) << c.sector;
        EXPECT_EQ(VerifySector(c.sector, 1, 1000), 4) << c.sector;
    }
    EXPECT_EQ(ReadSector(99), 0);
    EXPECT_TRUE(buffer_is(99));
    EXPECT_EQ(ReadSector48(3000), 0);
    EXPECT_TRUE(buffer_is(3000));
    // A verify over the defects fails; one below them passes.
    EXPECT_EQ(VerifySector48(0, 100, 1000), 0);
    // A count of 0 isn't an empty range here: the verify runs on into the defects at 100, where a
    // count of 100 stops at sector 99.
    EXPECT_EQ(VerifySector48(0, 0, 1000), 4);
}

TEST_F(SimTest, WeakSectorSometimesReads) {
    int good = 0, bad = 0;
    // count is the routines' own global attempt number, used as the loop variable, so each read
    // runs as a later attempt than the one before.
    for (count = 1; count <= 16; ++count) {
        const uint8_t r = ReadSector(110);
        (r == 0 ? good : bad)++;
        if (r == 0) {
            EXPECT_TRUE(buffer_is(110));
        }
    }
    // Both outcomes must turn up: sixteen independent reads at p=0.5 would all agree about once in
    // 32768 runs.
    EXPECT_GT(good, 0);
    EXPECT_GT(bad, 0);
}

TEST_F(SimTest, DataWithErrorAccumulatesAndRawReadIsClean) {
    // The sector fails with UNC yet hands over its data; ReadSector adds each set bit into
    // long_buf[bit][word] and counts the read in temp_retries.
    EXPECT_EQ(ReadSector(120), 4);
    EXPECT_EQ(error_reg, 0x40);
    EXPECT_EQ(temp_retries, 1u);
    // Damage only turns zeros to ones, so the counts of set bits are at
    // least the clean data's and the sector is offered once.
    int extra = 0;
    for (uint32_t w = 0; w < 256; ++w) {
        const uint16_t clean = static_cast<uint16_t>(byte_of(120, 2 * w) | byte_of(120, 2 * w + 1) << 8);
        for (int b = 0; b < 16; ++b) {
            const int want = (clean >> b) & 1;
            EXPECT_GE(long_buf[b][w], want);
            EXPECT_LE(long_buf[b][w], 1);
            // After one read each entry is 0 or 1, so the sum of the differences is the number of
            // damaged bits, three as the defect asks.
            extra += long_buf[b][w] - want;
        }
    }
    EXPECT_EQ(extra, 3);

    // Under the raw method the later attempts read it clean with READ LONG.
    std::memset(long_buf, 0, sizeof long_buf);
    // The counts mean something only against the number of reads that made them, so both are
    // cleared together.
    temp_retries = 0;
    read_command = 2;
    count = 2;
    EXPECT_EQ(ReadSector(120), 0);
    EXPECT_EQ(temp_retries, 1u);
    for (uint32_t w = 0; w < 256; ++w) {
        const uint16_t clean = static_cast<uint16_t>(byte_of(120, 2 * w) | byte_of(120, 2 * w + 1) << 8);
        for (int b = 0; b < 16; ++b) ASSERT_EQ(long_buf[b][w], (clean >> b) & 1) << w << " " << b;
    }
    // The ECC tail was drained: the next command starts on a quiet drive.
    read_command = 0;
    EXPECT_EQ(ReadSector(121), 0);
    EXPECT_TRUE(buffer_is(121));

    // With a single attempt the offered data are not taken.
    retries = 1;
    temp_retries = 0;
    EXPECT_EQ(ReadSector(120), 4);
    EXPECT_EQ(temp_retries, 0u);
}

TEST_F(SimTest, BlockCopyMovesTheData) {
    // Each call moves 256 sectors, and the ranges are picked to miss the defects on both disks.
    // Source and destination differ here, 256 and 512, so swapping the two arguments would leave
    // sector 512 blank and fail the check.
    CopySectorDMA(CopyBlockWaitTime, 256, 512, 0xC000, 0x1F0, 0xE0, 0xC008, 0x170, 0xE0, 0);
    EXPECT_EQ(error, 0);
    CopySectorDMA48(CopyBlockWaitTime, 1536, 1536, 0xC000, 0x1F0, 0xE0, 0xC008, 0x170, 0xE0, 1);
    EXPECT_EQ(error, 0);
    CopySectorPIO(CopyBlockWaitTime, 2304, 2304, 0x1F0, 0xE0, 0xC008, 0x170, 0xE0);
    EXPECT_EQ(error, 0);
    CopySectorPIO48(CopyBlockWaitTime, 2560, 2560, 0x1F0, 0xE0, 0xC008, 0x170, 0xE0);
    EXPECT_EQ(error, 0);
    machine->shutdown();
    EXPECT_TRUE(file_holds("dst.img", 512, 256, 256));
    EXPECT_TRUE(file_holds("dst.img", 1536, 256, 1536));
    EXPECT_TRUE(file_holds("dst.img", 2304, 512, 2304));
}

TEST_F(SimTest, BlockOverDefectsFails) {
    // A bad sector in the block: ERR, no reset; the destination is untouched.
    CopySectorDMA(CopyBlockWaitTime, 0, 0, 0xC000, 0x1F0, 0xE0, 0xC008, 0x170, 0xE0, 0);
    EXPECT_EQ(error, 1);
    CopySectorPIO(CopyBlockWaitTime, 0, 0, 0x1F0, 0xE0, 0xC008, 0x170, 0xE0);
    EXPECT_EQ(error, 1);
    // A slow zone outlasts the 2 s block time-out but not a sector's 10 s.
    CopySectorDMA(CopyBlockWaitTime, 768, 768, 0xC000, 0x1F0, 0xE0, 0xC008, 0x170, 0xE0, 0);
    EXPECT_EQ(error, 1);
    EXPECT_EQ(ReadSector(1000), 0);
    EXPECT_TRUE(buffer_is(1000));
    // A write fault on the destination fails the block.
    CopySectorDMA(CopyBlockWaitTime, 1792, 1792, 0xC000, 0x1F0, 0xE0, 0xC008, 0x170, 0xE0, 0);
    EXPECT_EQ(error, 1);
    machine->shutdown();
    const std::vector<uint8_t> dst = read_bytes(dir + "/dst.img");
    ASSERT_GE(dst.size(), 512u * 256);
    for (size_t i = 0; i < 512u * 256; ++i) ASSERT_EQ(dst[i], 0) << i;
}

TEST_F(SimTest, WriteFaultIsNotSeenBySingleSectorWrite) {
    for (uint32_t w = 0; w < 256; ++w) buffer[w] = 0x1234;
    // The defect that fails a whole block in the test above goes unreported here: WriteSector
    // returns 0 for sector 2000, so its result doesn't prove that the data were stored.
    EXPECT_EQ(WriteSector(2000), 0);
    // The next command finds the drive ready again.
    EXPECT_EQ(WriteSector48(2002), 0);
}

TEST_F(SimTest, HungSourceRecoveredWithTheRelay) {
    // A nonzero power_off_sec lets Read_Select cut the source's power through the serial relay on
    // current_port. The hung read still ends as 3 with non_ready set; only the next read shows the
    // drive back.
    power_off_sec = 2;
    Read_Select(1400);
    EXPECT_EQ(return_value, 3);
    EXPECT_EQ(non_ready, 1);
    // Re-identified: the identification data are the source's.
    EXPECT_EQ(buffer[83] & 0x4000, 0x4000u);
    Read_Select(1401);
    EXPECT_EQ(return_value, 0);
    EXPECT_TRUE(buffer_is(1401));
}

TEST_F(SimTest, HungSourceStaysHungWithoutTheRelay) {
    power_off_sec = 0;
    Read_Select(1400);
    EXPECT_EQ(return_value, 3);
    EXPECT_EQ(non_ready, 1);
    Read_Select(1401);
    EXPECT_EQ(return_value, 1);
}

TEST_F(SimTest, BiosDiskStatusesReachReturnValueUnsigned) {
    // A bus master address of 0 with a drive number such as 0x80 in the base makes that side a
    // BIOS disk.
    PCI_REG0 = 0;
    base0 = 0x80;
    PCI_REG1 = 0;
    base1 = 0x81;
    struct Case {
        uint32_t sector;
        int16_t status;
    };
    // The BIOS time-out status is 0x80, which must arrive as 128; kept as a signed byte it would
    // turn into -128.
    for (const Case& c : {Case{49, 0}, Case{50, 0x10}, Case{60, 0x04}, Case{70, 128}}) {
        Read_Select(c.sector);
        EXPECT_EQ(return_value, c.status) << c.sector;
    }
    EXPECT_EQ(non_ready, 0);

    // BIOS source onto the ATA destination, and back.
    PCI_REG1 = 0xC008;
    base1 = 0x170;
    device1 = 0xE0;
    SCSI2IDE127(CopyBlockWaitTime, 200, 300, 0x80, 0xC008, 0x170, 0xE0);
    EXPECT_EQ(error, 0);
    SCSI2IDE1(CopyOneWaitTime, 50, 60, 0x80, 0xC008, 0x170, 0xE0);
    // The single-sector copies report in error1, not error, and pass on the source's own code:
    // BIOS status 0x10 here, the ATA error bit 0x40 below.
    EXPECT_EQ(error1, 0x10);
    IDE2SCSI127(CopyBlockWaitTime, 3000, 3000, 0xC000, 0x1F0, 0xE0, 0x81, 0);
    EXPECT_EQ(error, 0);
    IDE482SCSI1(CopyOneWaitTime, 100, 100, 0xC000, 0x1F0, 0xE0, 0x81, 1);
    EXPECT_EQ(error1, 0x40);
    machine->shutdown();
    EXPECT_TRUE(file_holds("dst.img", 300, 127, 200));
    EXPECT_TRUE(file_holds("usb2.img", 3000, 127, 3000));
}

}  // namespace
}  // namespace kavro_test
