// The AHCI port engine against a model of the HBA: what it puts in the
// command FIS and the PRDT, how it reads a command's end, and how a port
// reset ends a command that does not end by itself.
#include <gtest/gtest.h>

#include <cstring>

#include "common/fake_hba.h"
#include "host/ahci.h"
#include "host/ata_commands.h"

using namespace kavro::host;
using kavro_test::FakeHba;

namespace {

struct PortFixture {
    FakeHba hba;
    std::unique_ptr<AhciPort> port;
    static constexpr uint32_t kData = FakeHba::phys_base + 40 * 4096;  // DMA pieces from here

    explicit PortFixture(int n = 0) {
        AhciMemory mem;
        mem.page = kavro::platform::DmaArea{hba.memory.data(), FakeHba::phys_base, 4096};
        for (uint32_t i = 1; i <= 33; ++i)
            mem.bounce.push_back(kavro::platform::DmaArea{hba.memory.data() + i * 4096,
                                                          FakeHba::phys_base + i * 4096, 4096});
        AhciTime t{[this] { return hba.now; }, [this](uint64_t us) { hba.now += us; }};
        port = std::make_unique<AhciPort>(hba, n, std::move(mem), std::move(t));
    }
    uint8_t* data(uint32_t offset) { return hba.at(kData + offset, 1); }
    // Polls as the program's waits would, up to `us` of machine time.
    AhciPort::Event wait(AtaResult& r, uint64_t us) {
        for (const uint64_t until = hba.now + us; hba.now < until; hba.now += 50) {
            const AhciPort::Event e = port->poll(r);
            if (e != AhciPort::Event::None) return e;
        }
        return AhciPort::Event::None;
    }
};

AtaCommand read_dma_ext(uint64_t lba, uint16_t count) {
    AtaCommand c;
    c.tf.command = 0x25;
    c.tf.device = 0xF0;  // LBA, and DEV as the program's slave position sets it
    c.tf.count = static_cast<uint8_t>(count);
    c.tf.count_hob = static_cast<uint8_t>(count >> 8);
    for (int i = 0; i < 3; ++i) {
        c.tf.lba[i] = static_cast<uint8_t>(lba >> 8 * i);
        c.tf.lba_hob[i] = static_cast<uint8_t>(lba >> (24 + 8 * i));
    }
    c.protocol = Protocol::Dma;
    c.ext = true;
    c.bytes = count * 512u;
    return c;
}

AtaCommand read_sectors(uint32_t lba, uint8_t count) {
    AtaCommand c;
    c.tf.command = 0x20;
    c.tf.device = static_cast<uint8_t>(0xE0 | (lba >> 24 & 0x0F));
    c.tf.count = count;
    c.tf.count_hob = 0x77;  // a stale previous byte: not for a 28-bit command
    c.tf.lba[0] = static_cast<uint8_t>(lba);
    c.tf.lba[1] = static_cast<uint8_t>(lba >> 8);
    c.tf.lba[2] = static_cast<uint8_t>(lba >> 16);
    c.protocol = Protocol::PioIn;
    c.bytes = count * 512u;
    return c;
}

TEST(AhciPort, StartsOnTheStructuresItWasGivenAndTakesNoInterrupts) {
    PortFixture f;
    f.hba.ports[0].ie = 0xFFFFFFFF;
    std::string error;
    ASSERT_TRUE(f.port->start(error)) << error;
    FakeHba::Port& p = f.hba.ports[0];
    EXPECT_EQ(p.clb, FakeHba::phys_base + ahci::kListAt);
    EXPECT_EQ(p.fb, FakeHba::phys_base + ahci::kFisAt);
    EXPECT_EQ(p.ie, 0u);
    EXPECT_TRUE(p.cmd & ahci::kCmdSt);
    EXPECT_TRUE(p.cmd & ahci::kCmdFre);
    EXPECT_EQ(f.port->state(), AhciPort::State::Idle);
    EXPECT_EQ(p.comresets, 0);  // an idle device needs no reset
}

TEST(AhciPort, AnHbaThatDoesNotStopIsRefused) {
    PortFixture f;
    f.hba.ports[0].cmd = ahci::kCmdSt | ahci::kCmdCr | ahci::kCmdFre | ahci::kCmdFr;
    f.hba.ports[0].cr_sticks = true;
    std::string error;
    EXPECT_FALSE(f.port->start(error));
    EXPECT_EQ(error, "AHCI port 0 does not stop");
}

TEST(AhciPort, ADmaReadBuildsItsFisAndPrdtFromTheTaskfileAndThePieces) {
    PortFixture f;
    std::string error;
    ASSERT_TRUE(f.port->start(error));
    const uint64_t lba = 0x0102030405ull;
    const PhysPiece pieces[2] = {{PortFixture::kData, 1024}, {PortFixture::kData + 8192, 3072}};
    ASSERT_TRUE(f.port->issue(read_dma_ext(lba, 8), pieces, 2));
    const uint8_t* fis = f.hba.ports[0].last_fis;
    EXPECT_EQ(fis[0], ahci::kFisH2d);
    EXPECT_EQ(fis[1], 0x80);
    EXPECT_EQ(fis[2], 0x25);
    EXPECT_EQ(fis[7], 0xE0);  // the one device on the link: DEV clear
    const uint8_t lbas[6] = {fis[4], fis[5], fis[6], fis[8], fis[9], fis[10]};
    const uint8_t want[6] = {0x05, 0x04, 0x03, 0x02, 0x01, 0x00};
    EXPECT_EQ(0, std::memcmp(lbas, want, 6));
    EXPECT_EQ(fis[12], 8);
    EXPECT_EQ(f.hba.ports[0].last_header >> 16, 2u);   // two PRDT entries
    EXPECT_EQ(f.hba.ports[0].last_header & 0x40, 0u);  // read
    AtaResult r;
    EXPECT_EQ(f.port->poll(r), AhciPort::Event::None);  // still at it
    ASSERT_EQ(f.wait(r, 10000), AhciPort::Event::Done);
    EXPECT_EQ(r.kind, AtaResult::Done);
    EXPECT_EQ(r.regs.status, 0x50);
    EXPECT_EQ(r.bytes_moved, 4096u);
    // Sector 2 begins in the second piece: 1024 bytes into it.
    EXPECT_EQ(*f.data(0), static_cast<uint8_t>(lba));
    EXPECT_EQ(*f.data(8192 + 1024 + 5), static_cast<uint8_t>(lba + 4 + 5));
}

TEST(AhciPort, APioReadMovesThroughTheBounceAndLeaves48BitBytesOut) {
    PortFixture f;
    std::string error;
    ASSERT_TRUE(f.port->start(error));
    ASSERT_TRUE(f.port->issue(read_sectors(0x5ABCDEF, 9), nullptr, 0));
    const uint8_t* fis = f.hba.ports[0].last_fis;
    EXPECT_EQ(fis[7], 0xE5);
    EXPECT_EQ(fis[13], 0);
    EXPECT_EQ(f.hba.ports[0].last_header >> 16, 2u);  // 4608 bytes: two bounce pages
    AtaResult r;
    ASSERT_EQ(f.wait(r, 10000), AhciPort::Event::Done);
    EXPECT_EQ(r.bytes_moved, 9u * 512);
    uint8_t got[9 * 512];
    f.port->copy_from_bounce(got, sizeof got);
    EXPECT_EQ(got[8 * 512 + 3], static_cast<uint8_t>(0x5ABCDEF + 8 + 3));
}

TEST(AhciPort, ADmaWriteSetsTheDirectionAndTheDiskGetsThePieces) {
    PortFixture f;
    std::string error;
    ASSERT_TRUE(f.port->start(error));
    AtaCommand c = read_dma_ext(100, 2);
    c.tf.command = 0x35;
    c.to_device = true;
    std::memset(f.data(0), 0xA5, 512);
    std::memset(f.data(4096), 0x5A, 512);
    const PhysPiece pieces[2] = {{PortFixture::kData, 512}, {PortFixture::kData + 4096, 512}};
    ASSERT_TRUE(f.port->issue(c, pieces, 2));
    EXPECT_TRUE(f.hba.ports[0].last_header & 0x40);
    AtaResult r;
    ASSERT_EQ(f.wait(r, 10000), AhciPort::Event::Done);
    EXPECT_EQ(f.hba.ports[0].disk.written[100][7], 0xA5);
    EXPECT_EQ(f.hba.ports[0].disk.written[101][7], 0x5A);
}

TEST(AhciPort, PiecesThePrdtCannotHoldAreRefusedBeforeTheHbaSeesThem) {
    PortFixture f;
    std::string error;
    ASSERT_TRUE(f.port->start(error));
    const PhysPiece odd[1] = {{PortFixture::kData, 511}};
    EXPECT_FALSE(f.port->issue(read_dma_ext(0, 1), odd, 1));
    std::vector<PhysPiece> many(ahci::kPrdtEntries + 1, PhysPiece{PortFixture::kData, 2});
    EXPECT_FALSE(f.port->issue(read_dma_ext(0, 1), many.data(), many.size()));
    EXPECT_FALSE(f.hba.ports[0].ci);
    EXPECT_EQ(f.port->state(), AhciPort::State::Idle);
}

// How a read ends, and what the port needs before the next command.
struct EndCase {
    const char* name;
    enum Fault { None, Unc, Hang, LinkDown } fault;
    AhciPort::Event event;        // after the command's own time
    AtaResult::Kind kind;
    uint8_t status, error;
    bool reset;                   // the program resets the drive
    int comresets;
    bool link_back;               // the disk comes back on the link
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class AhciPortEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(AhciPortEnd, TheAnswerAndThePortAfterIt) {
    const EndCase& c = GetParam();
    PortFixture f;
    FakeHba::Port& p = f.hba.ports[0];
    const uint64_t bad = 1000 + 5;
    if (c.fault == EndCase::Unc) p.disk.unc.insert(bad);
    if (c.fault == EndCase::Hang) p.disk.hang.insert(bad);
    if (c.fault == EndCase::LinkDown) p.disk.drop.insert(bad);
    std::string error;
    ASSERT_TRUE(f.port->start(error));
    const PhysPiece piece{PortFixture::kData, 8 * 512};
    ASSERT_TRUE(f.port->issue(read_dma_ext(1000, 8), &piece, 1));
    AtaResult r;
    // Ten seconds: a hang stays a hang.
    ASSERT_EQ(f.wait(r, 10000000), c.event);
    if (c.event == AhciPort::Event::Done) {
        EXPECT_EQ(r.kind, c.kind);
        if (c.kind == AtaResult::Done) {
            EXPECT_EQ(r.regs.status, c.status);
            EXPECT_EQ(r.regs.error, c.error);
        }
        if (c.fault == EndCase::Unc) {
            ASSERT_TRUE(r.regs.hob_valid);
            EXPECT_EQ(r.regs.lba[0], static_cast<uint8_t>(bad));  // the failing sector, from the D2H FIS
            EXPECT_EQ(r.regs.lba[1], static_cast<uint8_t>(bad >> 8));
        }
    } else {
        EXPECT_EQ(f.port->status() & 0x80, 0x80);  // the program sees BSY meanwhile
    }
    if (c.reset) f.port->reset();
    if (c.link_back) {
        EXPECT_EQ(f.wait(r, 1000000), AhciPort::Event::None);  // no link, no start
        p.disk.drop.clear();
        p.disk.present = true;  // plugged back: its link comes up
        p.link_at = f.hba.now + 1;
    }
    if (f.port->state() == AhciPort::State::Resetting) {
        ASSERT_EQ(f.wait(r, 1000000), AhciPort::Event::Ready);
        EXPECT_EQ(p.serr_at_start, 0u);  // SError cleared before the list started again
    }
    EXPECT_EQ(p.comresets, c.comresets);
    EXPECT_EQ(p.comresets_started, 0);  // the list is stopped before a COMRESET
    EXPECT_EQ(f.port->state(), AhciPort::State::Idle);
    // The next command runs.
    p.disk = FakeHba::Disk{};
    ASSERT_TRUE(f.port->issue(read_dma_ext(2000, 1), &piece, 1));
    ASSERT_EQ(f.wait(r, 10000), AhciPort::Event::Done);
    EXPECT_EQ(r.kind, AtaResult::Done);
    EXPECT_EQ(r.regs.status, 0x50);
    EXPECT_EQ(*f.data(0), static_cast<uint8_t>(2000));
}

const EndCase kEnds[] = {
    {"GoodRead", EndCase::None, AhciPort::Event::Done, AtaResult::Done, 0x50, 0x00, false, 0, false},
    {"GoodReadThenAnIdleReset", EndCase::None, AhciPort::Event::Done, AtaResult::Done, 0x50, 0x00, true, 0,
     false},
    {"UncorrectableSector", EndCase::Unc, AhciPort::Event::Done, AtaResult::Done, 0x51, 0x40, false, 0, false},
    {"HangEndedByTheReset", EndCase::Hang, AhciPort::Event::None, AtaResult::Done, 0, 0, true, 1, false},
    {"LinkDownThenBack", EndCase::LinkDown, AhciPort::Event::Done, AtaResult::Gone, 0, 0, true, 1, true},
};

INSTANTIATE_TEST_SUITE_P(Ends, AhciPortEnd, ::testing::ValuesIn(kEnds),
                         [](const auto& info) { return std::string(info.param.name); });

// The end of a command read as it is, even when it comes between two
// register reads and PxTFD showed the command before's error until then.
TEST(AhciPort, AnEndBetweenTwoReadsIsReadWhole) {
    PortFixture f;
    FakeHba::Port& p = f.hba.ports[0];
    p.stale_tfd = true;
    p.disk.unc.insert(7);
    std::string error;
    ASSERT_TRUE(f.port->start(error));
    const PhysPiece piece{PortFixture::kData, 512};
    AtaResult r;
    ASSERT_TRUE(f.port->issue(read_dma_ext(7, 1), &piece, 1));
    ASSERT_EQ(f.wait(r, 10000), AhciPort::Event::Done);
    EXPECT_EQ(r.regs.status, 0x51);
    ASSERT_TRUE(f.port->issue(read_dma_ext(8, 1), &piece, 1));
    ASSERT_EQ(f.wait(r, 10000), AhciPort::Event::Done);
    EXPECT_EQ(r.regs.status, 0x50);
    EXPECT_EQ(r.bytes_moved, 512u);
}

TEST(AhciPort, IdentifyWaitsForTheResetAPortWasLeftIn) {
    PortFixture f;
    f.hba.ports[0].disk.serial = "S3RIAL-7";
    f.hba.ports[0].tfd = 0x80;  // left busy by whoever had the port: a COMRESET first
    std::string error;
    ASSERT_TRUE(f.port->start(error));
    EXPECT_EQ(f.port->state(), AhciPort::State::Resetting);
    AhciTime t{[&] { return f.hba.now; }, [&](uint64_t us) { f.hba.now += us; }};
    uint8_t id[512];
    ASSERT_TRUE(ahci_identify(*f.port, t, id, 1000000));
    EXPECT_EQ(f.hba.ports[0].comresets, 1);
    uint16_t words[256];
    ata::identify_words(id, words);
    EXPECT_EQ(ata::decode_identify(words).serial, "S3RIAL-7");
    // A device that never leaves BSY: no answer within the bound.
    f.hba.ports[0].disk.hang.insert(0);
    f.hba.ports[0].hung = true;
    EXPECT_FALSE(ahci_identify(*f.port, t, id, 1000000));
}

TEST(AhciPort, PortsWithADeviceAreTheImplementedOnesWithALink) {
    FakeHba hba;
    hba.pi = 0x3;
    hba.ports[1].ssts = 0;
    EXPECT_EQ(ahci_ports_with_device(hba), std::vector<int>{0});
    hba.ports[1].ssts = ahci::kDetPresent;
    hba.pi = 0x2;
    EXPECT_EQ(ahci_ports_with_device(hba), std::vector<int>{1});
}

}  // namespace
