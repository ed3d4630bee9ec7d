// Drives backed by a real disk, here a fake one behind the SG_IO layer: the
// emulated drive shows BSY while the disk works, applies its registers,
// moves data through the bus master, guards the disk, and survives soft
// resets, power cycles and a disk that stops answering.
#include <algorithm>
#include <cstring>
#include <memory>

#include "common/fake_ata_disk.h"
#include "sim/machine_internal.h"
#include "sim/pass_rig.h"
#include "sim/sim_rig.h"

namespace sim_test {
namespace {

using kavro::platform::DmaArea;
using kavro_test::FakeAtaDisk;
using kavro_test::FakeSgTransport;
using kavro_test::SenseFormat;
namespace sim = kavro::sim;
namespace host = kavro::host;

void write_table(Machine& m, uint32_t phys, uint32_t bytes) {
    DmaArea prd = m.prd_area();
    const uint16_t n = static_cast<uint16_t>(bytes), flags = 0x8000;
    std::memcpy(prd.host, &phys, 4);
    std::memcpy(prd.host + 4, &n, 2);
    std::memcpy(prd.host + 6, &flags, 2);
}

void start_dma(Machine& m, uint32_t lba, uint8_t count, bool read) {
    m.out32(kBm + 4, m.prd_area().phys);
    m.out8(kBm + 2, 0x06);
    m.out8(kBm, read ? 0x08 : 0x00);
    issue28(m, kPri, 0xE0, lba, count, read ? 0xC8 : 0xCA);
    m.out8(kBm, read ? 0x09 : 0x01);
}

// Status reads while the disk holds a command back.
bool stays_busy(Machine& m, int reads) {
    for (int i = 0; i < reads; ++i)
        if (m.in8(kPri + 7) != 0x80) return false;
    return true;
}

TEST(SimPassThrough, BusyWhileTheDiskWorksThenItsIdentifyData) {
    PassRig rig(false);
    ASSERT_TRUE(rig.owned) << rig.error;
    Machine& m = rig.m();
    rig.disk->close_gate();
    issue28(m, kPri, 0xA0, 0, 1, 0xEC);
    EXPECT_TRUE(stays_busy(m, 2000));  // machine time goes on; the program's waits decide
    rig.disk->open_gate();
    rig.sm->settle_passthrough();
    ASSERT_EQ(wait_drq(m, kPri), 0x58);
    const std::vector<uint8_t> id = read_block(m, kPri);
    std::string model;
    for (int i = 54; i < 54 + 13; ++i) model += static_cast<char>(id[i ^ 1]);
    EXPECT_EQ(model, "FAKE ATA DISK");
    EXPECT_EQ(m.in8(kPri + 7), 0x50);
    // The drive's description is the disk's own.
    EXPECT_EQ(rig.sm->drives[0]->desc.model, "FAKE ATA DISK");
    EXPECT_EQ(rig.sm->drives[0]->desc.serial, "FAKE0001");
    EXPECT_EQ(rig.sm->drives[0]->disk.sectors, 4096u);
}

TEST(SimPassThrough, ReadsByPioAndDmaInEverySenseFormat) {
    for (SenseFormat f : {SenseFormat::Descriptor, SenseFormat::Fixed, SenseFormat::FixedOld}) {
        PassRig rig(false);
        ASSERT_TRUE(rig.owned) << rig.error;
        Machine& m = rig.m();
        rig.disk->format = f;
        rig.disk->bad.insert(100);
        issue28(m, kPri, 0xE0, 10, 2, 0x20);
        for (uint32_t s = 10; s < 12; ++s) {
            ASSERT_EQ(wait_drq(m, kPri), 0x58);
            EXPECT_EQ(read_block(m, kPri),
                      std::vector<uint8_t>(rig.disk->image.begin() + s * 512, rig.disk->image.begin() + (s + 1) * 512));
        }
        EXPECT_EQ(wait_ready(m, kPri), 0x50);

        DmaArea r0 = m.dma_region(0);
        std::memset(r0.host, 0xEE, 0x10000);
        write_table(m, r0.phys, 16 * 512);
        start_dma(m, 200, 16, true);
        EXPECT_EQ(wait_ready(m, kPri), 0x50);
        EXPECT_EQ(m.in8(kBm + 2) & 0x07, 0x04);
        EXPECT_EQ(0, std::memcmp(r0.host, rig.disk->image.data() + 200 * 512, 16 * 512));
        EXPECT_EQ(r0.host[16 * 512], 0xEE);

        // A failing sector: ERR, the error register, the LBA naming it, nothing moved.
        std::memset(r0.host, 0xEE, 0x10000);
        start_dma(m, 96, 8, true);
        EXPECT_EQ(wait_ready(m, kPri), 0x51);
        EXPECT_EQ(m.in8(kPri + 1), 0x40);
        EXPECT_EQ(m.in8(kPri + 3), 100);
        EXPECT_EQ(m.in8(kBm + 2) & 0x05, 0x04);
        EXPECT_EQ(r0.host[0], 0xEE);

        // SMART RETURN STATUS answers in the LBA registers.
        m.out8(kPri + 1, 0xDA);
        m.out8(kPri + 4, 0x4F);
        m.out8(kPri + 5, 0xC2);
        m.out8(kPri + 6, 0xA0);
        m.out8(kPri + 7, 0xB0);
        EXPECT_EQ(wait_ready(m, kPri), 0x50);
        EXPECT_EQ(m.in8(kPri + 4), 0x4F);
        EXPECT_EQ(m.in8(kPri + 5), 0xC2);
    }
}

// The LBAs of the 28-bit reads the disk received, in order.
std::vector<uint64_t> reads_sent(FakeAtaDisk& disk) {
    std::lock_guard<std::mutex> l(disk.mu);
    std::vector<uint64_t> lbas;
    for (const auto& c : disk.cdbs)
        if (c[14] == 0xC8) lbas.push_back(c[8] | (c[10] << 8) | (c[12] << 16) | (uint64_t{c[13] & 0x0Fu} << 24));
    return lbas;
}

// Reading ahead touches a block the program did not ask for: a failing disk
// gets it only when the description says so, and only in real time.
TEST(SimPassThrough, ReadAheadOnlyWhenTheDescriptionAsksForIt) {
    const struct {
        const char* toml;
        bool on;
    } cases[] = {
        {"clock = \"host\"\n", false},
        {"clock = \"host\"\nread_ahead = false\n", false},
        {"clock = \"host\"\nread_ahead = true\n", true},
        {"clock = \"virtual\"\nread_ahead = true\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.toml);
        Rig rig(std::string(c.toml) + "[[controller]]\nname = \"ide0\"\nclass = 0x01018A\n"
                                      "bars = [0x1F1, 0, 0, 0, 0xC001]\n");
        ASSERT_TRUE(rig.m) << rig.built.error;
        auto* sm = dynamic_cast<sim::SimMachine*>(rig.m);
        ASSERT_NE(sm, nullptr);
        EXPECT_EQ(sm->pass_read_ahead, c.on);
    }
}

// The cheap look at the host's clock never says a time that has passed is
// still to come; the virtual clock never answers it at all.
TEST(SimPassThrough, TheHostClocksCheapLookNeverRunsAhead) {
    for (const char* clock : {"host", "virtual"}) {
        SCOPED_TRACE(clock);
        Rig rig(std::string("clock = \"") + clock + "\"\n[[controller]]\nname = \"ide0\"\nclass = 0x01018A\n"
                "bars = [0x1F1, 0, 0, 0, 0xC001]\n");
        ASSERT_TRUE(rig.m) << rig.built.error;
        const bool host = std::string(clock) == "host";
        for (int i = 0; i < 1000; ++i) EXPECT_FALSE(rig.m->surely_before(rig.m->now_us()));
        EXPECT_EQ(rig.m->surely_before(rig.m->now_us() + 10'000'000), host);
    }
}

TEST(SimPassThrough, ReadingAheadAnswersOnlyTheSameBlockAndNeverAfterAFailure) {
    PassRig rig(false);
    ASSERT_TRUE(rig.owned) << rig.error;
    rig.sm->drives[0]->passed()->read_ahead = true;
    Machine& m = rig.m();
    rig.disk->bad.insert(150);
    DmaArea r0 = m.dma_region(0);
    write_table(m, r0.phys, 16 * 512);
    // Reads one block; its status, and whether its sectors reached memory.
    auto block = [&](uint32_t lba) {
        std::memset(r0.host, 0xEE, 16 * 512);
        start_dma(m, lba, 16, true);
        const uint8_t st = wait_ready(m, kPri);
        if (st == 0x50) {
            EXPECT_EQ(0, std::memcmp(r0.host, rig.disk->image.data() + lba * 512, 16 * 512)) << lba;
        }
        rig.sm->settle_passthrough();
        return st;
    };
    struct Step {
        uint32_t lba;
        uint8_t status;
        std::vector<uint64_t> sent;  // what the disk has received afterwards
    };
    const Step steps[] = {
        {0, 0x50, {0}},
        {16, 0x50, {0, 16, 32}},                      // two in a row: the next one is read ahead
        {32, 0x50, {0, 16, 32, 48}},                  // answered by the block read ahead
        {100, 0x50, {0, 16, 32, 48, 100}},            // another block: the one read ahead is dropped
        {116, 0x50, {0, 16, 32, 48, 100, 116, 132}},
        {132, 0x50, {0, 16, 32, 48, 100, 116, 132, 148}},
        {148, 0x51, {0, 16, 32, 48, 100, 116, 132, 148}},  // its failure is the command's own
        {164, 0x50, {0, 16, 32, 48, 100, 116, 132, 148, 164}},  // nothing read ahead after a failure
        {4048, 0x50, {0, 16, 32, 48, 100, 116, 132, 148, 164, 4048}},
        {4064, 0x50, {0, 16, 32, 48, 100, 116, 132, 148, 164, 4048, 4064, 4080}},
        {4080, 0x50, {0, 16, 32, 48, 100, 116, 132, 148, 164, 4048, 4064, 4080}},  // the disk ends here
    };
    for (const Step& s : steps) {
        EXPECT_EQ(block(s.lba), s.status) << s.lba;
        EXPECT_EQ(reads_sent(*rig.disk), s.sent) << s.lba;
    }
    EXPECT_EQ(rig.sm->drives[0]->disk.failed_reads, 1u);

    // A soft reset drops what was read ahead: the block is asked for again.
    for (uint32_t lba : {200u, 216u}) EXPECT_EQ(block(lba), 0x50);
    m.out8(kPriCtl, 0x04);
    m.out8(kPriCtl, 0x00);
    EXPECT_EQ(wait_ready(m, kPri), 0x50);
    EXPECT_EQ(block(232), 0x50);
    const std::vector<uint64_t> sent = reads_sent(*rig.disk);
    EXPECT_EQ(std::vector<uint64_t>(sent.end() - 4, sent.end()), (std::vector<uint64_t>{200, 216, 232, 232}));

    // Another command between: its own answer, and the block is read when asked for.
    for (uint32_t lba : {300u, 316u}) EXPECT_EQ(block(lba), 0x50);
    std::vector<uint16_t> id = identify(m, kPri, 0xA0);
    EXPECT_EQ(id[60] | (id[61] << 16), 4096);
    EXPECT_EQ(block(332), 0x50);
    EXPECT_EQ(reads_sent(*rig.disk).back(), 332u);
    EXPECT_EQ(rig.disk->writes, 0u);
}

TEST(SimPassThrough, ReadLongCarriesTheEccBytes) {
    PassRig rig(false);
    ASSERT_TRUE(rig.owned) << rig.error;
    Machine& m = rig.m();
    issue28(m, kPri, 0xE0, 33, 1, 0x22);
    ASSERT_EQ(wait_drq(m, kPri), 0x58);
    std::vector<uint16_t> words(256 + 2);  // ECC length 4, from IDENTIFY word 22
    for (uint16_t& w : words) w = m.in16(kPri);
    EXPECT_EQ(m.in8(kPri + 7), 0x50);
    EXPECT_EQ(0, std::memcmp(words.data(), rig.disk->image.data() + 33 * 512, 512));
    EXPECT_EQ(words[256], 0xECEC);
    rig.disk->refuse_read_long = true;
    issue28(m, kPri, 0xE0, 33, 1, 0x22);
    EXPECT_EQ(wait_ready(m, kPri), 0x51);
    EXPECT_EQ(m.in8(kPri + 1), 0x04);
}

TEST(SimPassThrough, NothingWritesADiskNotGivenAsWritable) {
    PassRig rig(false);
    ASSERT_TRUE(rig.owned) << rig.error;
    Machine& m = rig.m();
    const size_t before = rig.disk->cdbs.size();
    issue28(m, kPri, 0xE0, 5, 1, 0x30);
    EXPECT_EQ(wait_ready(m, kPri), 0x51);
    EXPECT_EQ(m.in8(kPri + 1), 0x04);
    start_dma(m, 5, 1, false);
    EXPECT_EQ(wait_ready(m, kPri), 0x51);
    issue28(m, kPri, 0xE0, 0, 0, 0xEF, 0x05);  // SET FEATURES: advanced power management
    EXPECT_EQ(wait_ready(m, kPri), 0x51);
    EXPECT_EQ(rig.disk->cdbs.size(), before);  // none of them reached the disk
    EXPECT_EQ(rig.disk->writes, 0u);
    // The transfer mode is set locally: the kernel keeps that to itself.
    issue28(m, kPri, 0xE0, 0, 0x45, 0xEF, 0x03);
    EXPECT_EQ(wait_ready(m, kPri), 0x50);
    EXPECT_EQ(rig.sm->drives[0]->udma_selected, 5);
    EXPECT_EQ(rig.disk->cdbs.size(), before);
}

TEST(SimPassThrough, AWritableDiskIsWrittenUntilChosenAsSource) {
    PassRig rig(true);
    ASSERT_TRUE(rig.owned) << rig.error;
    Machine& m = rig.m();
    issue28(m, kPri, 0xE0, 7, 2, 0x30);
    for (int s = 0; s < 2; ++s) {
        ASSERT_EQ(wait_drq(m, kPri), 0x58);
        for (int w = 0; w < 256; ++w) m.out16(kPri, static_cast<uint16_t>(0x1100 * (s + 1) + w));
    }
    EXPECT_EQ(wait_ready(m, kPri), 0x50);
    EXPECT_EQ(rig.disk->image[7 * 512 + 2], 0x01);
    EXPECT_EQ(rig.disk->image[8 * 512 + 1], 0x22);
    DmaArea r0 = m.dma_region(0);
    std::memset(r0.host, 0x3C, 512);
    write_table(m, r0.phys, 512);
    start_dma(m, 9, 1, false);
    EXPECT_EQ(wait_ready(m, kPri), 0x50);
    EXPECT_EQ(rig.disk->image[9 * 512 + 100], 0x3C);
    EXPECT_EQ(rig.disk->writes, 3u);

    rig.sm->guard_source(kPri, 0xE0, false);  // the operator picked it as the source
    issue28(m, kPri, 0xE0, 7, 1, 0x30);
    EXPECT_EQ(wait_ready(m, kPri), 0x51);
    EXPECT_EQ(rig.disk->writes, 3u);
}

// FLUSH CACHE and FLUSH CACHE EXT reach the disk as non-data commands, and
// its verdict comes back.
TEST(SimPassThrough, FlushCacheReachesTheDisk) {
    PassRig rig(true);
    ASSERT_TRUE(rig.owned) << rig.error;
    Machine& m = rig.m();
    for (uint8_t op : {0xE7, 0xEA}) {
        SCOPED_TRACE(op);
        rig.disk->flush_fails = op == 0xEA;
        m.out8(kPri + 6, 0xE0);
        m.out8(kPri + 7, op);
        EXPECT_EQ(wait_ready(m, kPri), op == 0xE7 ? 0x50 : 0x51);
        if (op == 0xEA) {
            EXPECT_EQ(m.in8(kPri + 1), 0x04);
        }
        ASSERT_FALSE(rig.disk->cdbs.empty());
        const std::vector<uint8_t>& cdb = rig.disk->cdbs.back();
        EXPECT_EQ(cdb[14], op);
        EXPECT_EQ((cdb[1] >> 1) & 0x0F, 3);  // protocol: non-data
        EXPECT_EQ(cdb[1] & 1, op == 0xEA ? 1 : 0);
    }
    EXPECT_EQ(rig.disk->flushes, 2u);
}

// A DMA write goes out of machine memory itself. One the kernel still holds
// when a power cycle opens the disk again must land before any later write:
// it reads that memory late, and the program has moved on.
TEST(SimPassThrough, DmaWritesGoOutOfMachineMemoryAndKeepTheirOrderOverAPowerCycle) {
    PassRig rig(true, true);
    ASSERT_TRUE(rig.owned) << rig.error;
    Machine& m = rig.m();
    sim::PassedDisk& p = *rig.sm->drives[0]->passed();
    DmaArea r0 = m.dma_region(0), r1 = m.dma_region(1);
    std::memset(r0.host, 0x3C, 1024);
    write_table(m, r0.phys, 1024);
    start_dma(m, 9, 2, false);
    EXPECT_EQ(wait_ready(m, kPri), 0x50);
    EXPECT_EQ(rig.disk->image[10 * 512 + 7], 0x3C);
    EXPECT_EQ(rig.disk->piece_writes, 1);

    rig.disk->close_gate();
    std::memset(r0.host, 0x44, 512);
    write_table(m, r0.phys, 512);
    start_dma(m, 40, 1, false);
    EXPECT_TRUE(stays_busy(m, 100));
    m.out8(0x3F8, 0x6D);  // relay off and on: the disk is opened again
    m.out8(0x3F8, 0x6E);
    m.wait_us(1'000'000);
    EXPECT_EQ(wait_ready(m, kPri), 0x50);
    EXPECT_EQ(rig.host.opens, 2);
    std::memset(r0.host, 0x99, 512);  // the program's next use of that memory
    std::memset(r1.host, 0x55, 512);
    write_table(m, r1.phys, 512);
    start_dma(m, 40, 1, false);  // the sector written again, after the cycle
    EXPECT_TRUE(stays_busy(m, 100));
    EXPECT_TRUE(p.queued);  // held back while the old write is in the kernel
    rig.disk->open_gate();
    rig.disk->wait_answered(2);
    EXPECT_EQ(wait_ready(m, kPri), 0x50);
    rig.sm->settle_passthrough();
    EXPECT_EQ(rig.disk->image[40 * 512 + 3], 0x55);
    EXPECT_EQ(rig.disk->writes, 4u);
}

TEST(SimPassThrough, ASoftResetAbandonsTheCommandAndDropsItsLateAnswer) {
    PassRig rig(false);
    ASSERT_TRUE(rig.owned) << rig.error;
    Machine& m = rig.m();
    rig.disk->close_gate();
    issue28(m, kPri, 0xE0, 40, 1, 0x20);
    EXPECT_TRUE(stays_busy(m, 100));
    m.out8(kPriCtl, 0x04);
    m.out8(kPriCtl, 0x00);
    EXPECT_TRUE(stays_busy(m, 5000));  // the disk is still at the old command
    rig.disk->open_gate();
    rig.sm->settle_passthrough();
    EXPECT_EQ(wait_ready(m, kPri), 0x50);  // no DRQ: the old answer is gone
    EXPECT_EQ(m.in8(kPri + 2), 0x01);     // the reset signature
    EXPECT_EQ(m.in8(kPri + 4), 0x00);
    issue28(m, kPri, 0xE0, 41, 1, 0x20);
    ASSERT_EQ(wait_drq(m, kPri), 0x58);
    EXPECT_EQ(read_block(m, kPri)[0], rig.disk->image[41 * 512]);
}

TEST(SimPassThrough, ACommandTheKernelGaveUpOnEndsAsATimeOut) {
    PassRig rig(false);
    ASSERT_TRUE(rig.owned) << rig.error;
    Machine& m = rig.m();
    rig.disk->no_answer = true;
    issue28(m, kPri, 0xE0, 40, 1, 0x20);
    rig.sm->settle_passthrough();
    const uint64_t start = m.now_us();
    EXPECT_EQ(wait_ready(m, kPri, 20'000'000) & 0x80, 0x80);
    EXPECT_GE(m.now_us() - start, 20'000'000u);
    rig.disk->no_answer = false;
    m.out8(kPriCtl, 0x04);
    m.out8(kPriCtl, 0x00);
    EXPECT_EQ(wait_ready(m, kPri), 0x50);
    issue28(m, kPri, 0xE0, 40, 1, 0x20);
    EXPECT_EQ(wait_drq(m, kPri), 0x58);
}

TEST(SimPassThrough, APowerCycleOpensTheDiskAgain) {
    PassRig rig(false, true);
    ASSERT_TRUE(rig.owned) << rig.error;
    Machine& m = rig.m();
    EXPECT_EQ(rig.host.opens, 1);
    rig.disk->no_answer = true;  // hung
    issue28(m, kPri, 0xE0, 50, 1, 0x20);
    rig.sm->settle_passthrough();
    EXPECT_TRUE(stays_busy(m, 100));
    m.out8(0x3F8, 0x6D);  // relay: off
    EXPECT_EQ(m.in8(kPri + 7), 0xFF);
    rig.disk->no_answer = false;
    rig.host.refuse = true;  // not back yet
    m.out8(0x3F8, 0x6E);     // on
    EXPECT_TRUE(stays_busy(m, 200));
    rig.host.refuse = false;
    m.wait_us(1'000'000);
    EXPECT_EQ(wait_ready(m, kPri), 0x50);
    EXPECT_GE(rig.host.opens, 3);
    issue28(m, kPri, 0xE0, 50, 1, 0x20);
    ASSERT_EQ(wait_drq(m, kPri), 0x58);
    EXPECT_EQ(read_block(m, kPri)[5], rig.disk->image[50 * 512 + 5]);
}

// The relay powers the passed-through disk (relay = "src"): the disk held
// exclusively is opened again only once kavro's own old descriptor is closed,
// which a command still in the kernel on it keeps open. One that never
// returns holds the reopening up only for a while: then the old descriptor
// serves on.
TEST(SimPassThrough, APowerCycleReopensTheDiskKavroHoldsExclusively) {
    for (bool returns : {true, false}) {
        SCOPED_TRACE(returns ? "the hung command returns" : "it never returns");
        PassRig rig(false, true);
        ASSERT_TRUE(rig.owned) << rig.error;
        rig.host.exclusive = true;
        Machine& m = rig.m();
        rig.disk->close_gate();  // a read hung in the kernel
        issue28(m, kPri, 0xE0, 50, 1, 0x20);
        EXPECT_TRUE(stays_busy(m, 100));
        m.out8(0x3F8, 0x6D);
        m.out8(0x3F8, 0x6E);
        // Refused while the old descriptor is open, tried again and again.
        EXPECT_EQ(wait_ready(m, kPri, 5'000'000) & 0x80, 0x80);
        EXPECT_GE(rig.host.opens, 5);
        if (returns) {
            rig.disk->open_gate();
            rig.disk->wait_answered(1);
            // The worker lets go of the old descriptor on its own thread
            // once the answer is back; the machine's clock does not wait.
            EXPECT_TRUE(rig.host.wait_all_closed());
            EXPECT_EQ(wait_ready(m, kPri, 2'000'000), 0x50);
        } else {
            EXPECT_EQ(wait_ready(m, kPri, 110'000'000) & 0x80, 0x80);
            EXPECT_EQ(wait_ready(m, kPri, 10'000'000), 0x50);
            rig.disk->open_gate();
        }
        issue28(m, kPri, 0xE0, 51, 1, 0x20);
        ASSERT_EQ(wait_drq(m, kPri), 0x58);
        EXPECT_EQ(read_block(m, kPri)[5], rig.disk->image[51 * 512 + 5]);
    }
}

TEST(SimPassThrough, ADiskThatLeftIsOpenedAgainAndAResetBringsItBack) {
    PassRig rig(false);
    ASSERT_TRUE(rig.owned) << rig.error;
    Machine& m = rig.m();
    rig.disk->gone = true;
    issue28(m, kPri, 0xE0, 60, 1, 0x20);
    rig.sm->settle_passthrough();
    EXPECT_TRUE(stays_busy(m, 100));
    rig.disk->gone = false;
    m.wait_us(1'000'000);
    m.in8(kPri + 7);
    EXPECT_GE(rig.host.opens, 2);
    m.out8(kPriCtl, 0x04);
    m.out8(kPriCtl, 0x00);
    EXPECT_EQ(wait_ready(m, kPri), 0x50);
    issue28(m, kPri, 0xE0, 60, 1, 0x20);
    EXPECT_EQ(wait_drq(m, kPri), 0x58);
}

// machine.toml for real disks: what is refused before anything opens.
TEST(SimPassThrough, DescriptionsOfRealDisks) {
    FakeHostDisks host;
    host.add("/dev/fake-a");
    host.add("/dev/fake-b");
    host.install();
    const std::string ctl = "\n[[controller]]\nname = \"ide0\"\nclass = 0x01018A\nbars = [0x1F1, 0x3F5, 0x171, 0x375, 0xC001]\n";
    struct Case {
        const char* what;
        std::string toml;
        std::string error;  // empty: loads
    };
    const Case cases[] = {
        {"a real disk under the virtual clock",
         "clock = \"virtual\"" + ctl + drive("a", "ide0 primary master", "content = \"device:/dev/fake-a\""),
         "machine.toml:10: a real device needs clock = \"host\""},
        {"no clock at all", ctl + drive("a", "ide0 primary master", "content = \"device:/dev/fake-a\""),
         "machine.toml:10: a real device needs clock = \"host\""},
        {"a model for a real disk",
         "clock = \"host\"" + ctl + drive("a", "ide0 primary master", "content = \"device:/dev/fake-a\"\nmodel = \"X\""),
         "machine.toml:11: model of a real disk comes from the disk itself: leave it out"},
        {"a size for a real disk",
         "clock = \"host\"" + ctl + drive("a", "ide0 primary master", "sectors = 100\ncontent = \"device:/dev/fake-a\""),
         "machine.toml:10: sectors of a real disk comes from the disk itself: leave it out"},
        {"a defect list for a real disk",
         "clock = \"host\"" + ctl + drive("a", "ide0 primary master", "content = \"device:/dev/fake-a\"\ndefects = \"a.defects\""),
         "machine.toml:11: defects is for simulated disks: a real disk has its own faults and timing"},
        {"one disk in two places",
         "clock = \"host\"" + ctl + drive("a", "ide0 primary master", "content = \"device:/dev/fake-a\"") +
             drive("b", "ide0 secondary master", "content = \"device:/dev/fake-a\""),
         "machine.toml:15: /dev/fake-a is the same disk as drive a: a disk can stand in one place only"},
        {"two disks", "clock = \"host\"" + ctl + drive("a", "ide0 primary master", "content = \"device:/dev/fake-a\"") +
                          drive("b", "ide0 secondary master", "content = \"device:/dev/fake-b\"\nwritable = true"),
         ""},
        {"a disk that is not there",
         "clock = \"host\"" + ctl + drive("a", "ide0 primary master", "content = \"device:/dev/fake-c\""),
         "machine.toml:10: no such disk /dev/fake-c"},
        {"a relay on a serial port that is not there",
         "clock = \"host\"" + ctl + "\n[[serial]]\nport = 0x3F8\ndevice = \"/nonexistent/ttyS7\"\n",
         "machine.toml:9: cannot open serial port /nonexistent/ttyS7: No such file or directory"},
    };
    for (const Case& c : cases) {
        Rig rig(c.toml);
        if (c.error.empty()) {
            ASSERT_TRUE(rig.m) << c.what << ": " << rig.built.error;
            auto* sm = static_cast<sim::SimMachine*>(rig.m);
            EXPECT_FALSE(sm->drives[0]->passed()->writable()) << c.what;  // read-only unless told
            EXPECT_TRUE(sm->drives[1]->passed()->writable()) << c.what;
            // ... and the program is told so before it takes one as destination.
            EXPECT_EQ(sm->write_refusal(kPri, 0xE0, false), kavro::platform::WriteRefusal::not_writable) << c.what;
            EXPECT_EQ(sm->write_refusal(kSec, 0xE0, false), kavro::platform::WriteRefusal::none) << c.what;
            sm->settle_passthrough();
        } else {
            EXPECT_EQ(rig.built.error, c.error) << c.what;
        }
    }
}

}  // namespace
}  // namespace sim_test

#include "host/scan.h"

namespace sim_test {
namespace {

// kavro --scan's text, with a source and a destination uncommented, is a
// machine.toml kavro loads.
TEST(SimPassThrough, ScanOutputLoadsOnceUncommented) {
    FakeHostDisks host;
    host.add("/dev/fake-a");
    host.add("/dev/fake-b");
    host.install();
    kavro::host::ScannedDisk a;
    a.name = "sda";
    a.node = a.path = "/dev/fake-a";
    a.model = "FAKE";
    a.sectors = 4096;
    a.transport = "ata";
    kavro::host::ScannedDisk b = a;
    b.name = "sdb";
    b.node = b.path = "/dev/fake-b";
    std::string t = kavro::host::scan_machine_toml({a, b});
    auto uncomment = [&t](const std::string& block) {
        const size_t at = t.find(block);
        ASSERT_NE(at, std::string::npos) << block;
        for (size_t i = at; i < t.size() && t[i] == '#' && t.compare(i, 2, "#\n") != 0;
             i = t.find('\n', i) + 1)
            t.erase(i, 1);
    };
    uncomment("#[[drive]]\n#name = \"sda\"");
    uncomment("#[[drive]]\n#name = \"sdb\"");
    // Uncommented, both blocks keep their writable line a comment; the
    // destination's loses its second "#".
    const size_t w = t.find("\n#writable = true", t.find("name = \"sdb\""));
    ASSERT_NE(w, std::string::npos) << t;
    t.erase(w + 1, 1);
    Rig rig(t);
    ASSERT_TRUE(rig.m) << rig.built.error << "\n" << t;
    auto* sm = static_cast<sim::SimMachine*>(rig.m);
    ASSERT_EQ(sm->drives.size(), 2u);
    EXPECT_FALSE(sm->drives[0]->passed()->writable());
    EXPECT_TRUE(sm->drives[1]->passed()->writable());
}

}  // namespace
}  // namespace sim_test
