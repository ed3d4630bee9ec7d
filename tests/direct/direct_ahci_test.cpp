// The direct machine with an AHCI controller (a model of the HBA): its ports
// shown to the program as drives on emulated IDE channels, driven through
// the same register sequences as an IDE drive; the write guard by serial
// number, and a hang ended by the program's soft reset through a COMRESET.
#include <gtest/gtest.h>

#include <cstring>

#include "common/fake_hba.h"
#include "direct/direct.h"
#include "host/ata_commands.h"

using namespace kavro::host;
using namespace kavro::direct;
using kavro_test::FakeHba;

namespace {

struct HbaRef : Mmio {
    FakeHba& hba;
    explicit HbaRef(FakeHba& h) : hba(h) {}
    uint32_t read32(uint32_t o) override { return hba.read32(o); }
    void write32(uint32_t o, uint32_t v) override { hba.write32(o, v); }
};

// Real ports: none of the emulated channels' accesses may reach one.
struct NoPorts : PortIo {
    int touched = 0;
    bool grant(const std::vector<PortRange>&, std::string&) override { return true; }
    uint32_t in(uint16_t, kavro::platform::PortWidth) override { return ++touched, 0xFFFFFFFF; }
    void out(uint16_t, kavro::platform::PortWidth, uint32_t) override { ++touched; }
};

struct AhciRig {
    FakeHba hba;
    NoPorts* ports = nullptr;
    std::unique_ptr<DirectMachine> m;
    uint16_t cmd[2] = {}, ctl[2] = {}, bm[2] = {};
    kavro::platform::DmaArea seg0, prd;

    AhciRig() {
        hba.memory.resize(160 * 4096);
        hba.ports[0].disk.serial = "SRC-1";
        hba.ports[1].disk.serial = "DST-2";
        DirectParts p;
        auto np = std::make_unique<NoPorts>();
        ports = np.get();
        p.ports = std::move(np);
        p.granted.push_back(PortRange{0xFFC0, 0x40, "a real controller's"});  // the emulated ones keep clear
        auto area = [&](uint32_t page, uint32_t bytes) {
            return kavro::platform::DmaArea{hba.memory.data() + page * 4096, FakeHba::phys_base + page * 4096, bytes};
        };
        for (uint32_t i = 0; i < 4; ++i) p.dma.segments[i] = area(16 * i, 0x10000);
        p.dma.prd = area(64, 4096);
        for (uint32_t i = 65; i < 160; ++i) p.dma.spare.push_back(area(i, 4096));
        seg0 = p.dma.segments[0];
        prd = p.dma.prd;
        DirectAhci a;
        a.function.address = "0000:00:1f.2";
        const uint8_t head[] = {0x86, 0x80, 0x22, 0x29, 0x06, 0x00, 0, 0, 0x02, 0x01, 0x06, 0x01};
        std::memcpy(a.function.config, head, sizeof head);
        a.regs = std::make_unique<HbaRef>(hba);
        p.ahci.push_back(std::move(a));
        p.writable = {"DST-2"};
        p.clock_us = [this] { return hba.now; };
        p.sleep_us = [this](uint64_t us) { hba.now += us; };
        m = std::make_unique<DirectMachine>(std::move(p));
    }
    // The program's discovery: the emulated native controller and its BARs.
    bool discover() {
        uint16_t bdf = 0;
        if (!m->pci_find_class(0x010185, 0, bdf)) return false;
        uint32_t bar[5];
        for (int i = 0; i < 5; ++i) m->pci_read_dword(bdf, static_cast<uint8_t>(0x10 + 4 * i), bar[i]);
        for (int c = 0; c < 2; ++c) {
            cmd[c] = static_cast<uint16_t>(bar[2 * c] & ~3u);
            ctl[c] = static_cast<uint16_t>((bar[2 * c + 1] & ~3u) + 2);
            bm[c] = static_cast<uint16_t>((bar[4] & ~3u) + 8 * c);
        }
        return true;
    }
    // Polls the status as the program's waits do, up to `us`.
    uint8_t wait_not_busy(int c, uint64_t us) {
        uint8_t st = 0x80;
        for (const uint64_t until = hba.now + us; hba.now < until; hba.now += 100)
            if (!((st = m->in8(static_cast<uint16_t>(cmd[c] + 7))) & 0x80)) break;
        return st;
    }
    void taskfile(int c, uint8_t op, uint32_t lba, uint8_t count) {
        const uint16_t b = cmd[c];
        m->out8(static_cast<uint16_t>(b + 6), static_cast<uint8_t>(0xE0 | (lba >> 24 & 0x0F)));
        m->out8(static_cast<uint16_t>(b + 2), count);
        m->out8(static_cast<uint16_t>(b + 3), static_cast<uint8_t>(lba));
        m->out8(static_cast<uint16_t>(b + 4), static_cast<uint8_t>(lba >> 8));
        m->out8(static_cast<uint16_t>(b + 5), static_cast<uint8_t>(lba >> 16));
        m->out8(static_cast<uint16_t>(b + 7), op);
    }
    // READ or WRITE DMA of `count` sectors through segment 0, one PRD entry.
    uint8_t dma(int c, uint8_t op, uint32_t lba, uint8_t count, uint64_t us = 1000000) {
        const uint32_t bytes = count * 512u;
        const uint8_t entry[8] = {uint8_t(seg0.phys), uint8_t(seg0.phys >> 8), uint8_t(seg0.phys >> 16),
                                  uint8_t(seg0.phys >> 24), uint8_t(bytes), uint8_t(bytes >> 8), 0, 0x80};
        std::memcpy(prd.host, entry, 8);
        const bool read = op == 0xC8;
        m->out8(bm[c], 0x00);
        m->out8(static_cast<uint16_t>(bm[c] + 2), 0x06);
        m->out32(static_cast<uint16_t>(bm[c] + 4), prd.phys);
        m->out8(bm[c], read ? 0x08 : 0x00);
        taskfile(c, op, lba, count);
        m->out8(bm[c], read ? 0x09 : 0x01);
        const uint8_t st = wait_not_busy(c, us);
        m->out8(bm[c], 0x00);
        return st;
    }
    std::string identify(int c) {
        m->out8(static_cast<uint16_t>(cmd[c] + 6), 0xA0);
        m->out8(static_cast<uint16_t>(cmd[c] + 7), 0xEC);
        if (!(wait_not_busy(c, 1000000) & 0x08)) return "(no data)";
        uint16_t words[256];
        m->ins16(cmd[c], words, 256);
        return ata::decode_identify(words).serial;
    }
};

TEST(DirectAhci, EachPortWithADiskIsTheMasterOfAnEmulatedChannel) {
    AhciRig r;
    ASSERT_TRUE(r.discover());
    EXPECT_TRUE(r.m->notes().empty());
    for (int c = 0; c < 2; ++c) {
        EXPECT_FALSE(r.cmd[c] >= 0xFFC0) << "on a real controller's ports";
        EXPECT_FALSE(r.bm[c] >= 0xFFC0);
    }
    EXPECT_EQ(r.identify(0), "SRC-1");
    EXPECT_EQ(r.identify(1), "DST-2");
    EXPECT_EQ(r.m->serial_at(r.cmd[1], 0), "DST-2");
    // A block read lands in the program's own memory, the bus master done.
    EXPECT_EQ(r.dma(0, 0xC8, 300, 8), 0x50);
    EXPECT_EQ(r.seg0.host[512 * 3 + 7], static_cast<uint8_t>(303 + 7));
    EXPECT_EQ(r.m->in8(static_cast<uint16_t>(r.bm[0] + 2)) & 0x05, 0x04);  // interrupt, not active
    // An unreadable sector: the drive's error and the failing sector's address.
    r.hba.ports[0].disk.unc.insert(1005);
    EXPECT_EQ(r.dma(0, 0xC8, 1000, 8), 0x51);
    EXPECT_EQ(r.m->in8(static_cast<uint16_t>(r.cmd[0] + 1)), 0x40);
    EXPECT_EQ(r.m->in8(static_cast<uint16_t>(r.cmd[0] + 3)), static_cast<uint8_t>(1005));
    EXPECT_EQ(r.ports->touched, 0);
}

TEST(DirectAhci, OnlyTheDriveNamedWritableIsWrittenAndNeverTheSource) {
    AhciRig r;
    ASSERT_TRUE(r.discover());
    std::memset(r.seg0.host, 0xC3, 512);
    EXPECT_EQ(r.dma(0, 0xCA, 10, 1), 0x51);  // SRC-1: not named writable
    EXPECT_EQ(r.m->in8(static_cast<uint16_t>(r.cmd[0] + 1)), ata::kAbrt);
    EXPECT_TRUE(r.hba.ports[0].disk.written.empty());
    EXPECT_EQ(r.m->write_refusal(r.cmd[0], 0xE0, false), kavro::platform::WriteRefusal::not_writable);
    EXPECT_EQ(r.dma(1, 0xCA, 10, 1), 0x50);
    EXPECT_EQ(r.hba.ports[1].disk.written[10][100], 0xC3);
    EXPECT_EQ(r.m->write_refusal(r.cmd[1], 0xE0, false), kavro::platform::WriteRefusal::none);
    r.m->guard_source(r.cmd[1], 0xE0, false);  // chosen as the source: written no more
    EXPECT_EQ(r.dma(1, 0xCA, 11, 1), 0x51);
    EXPECT_EQ(r.hba.ports[1].disk.written.count(11), 0u);
    EXPECT_EQ(r.m->write_refusal(r.cmd[1], 0xE0, false), kavro::platform::WriteRefusal::source);
}

TEST(DirectAhci, ASoftResetEndsAHangThroughACompleteComreset) {
    AhciRig r;
    ASSERT_TRUE(r.discover());
    r.hba.ports[0].disk.hang.insert(2002);
    // The program's time-out: ten seconds of BSY.
    EXPECT_EQ(r.dma(0, 0xC8, 2000, 8, 10000000) & 0x80, 0x80);
    r.m->out8(r.ctl[0], 0x04);  // SRST
    r.hba.now += 5;
    r.m->out8(r.ctl[0], 0x00);
    EXPECT_EQ(r.wait_not_busy(0, 1000000), 0x50);
    EXPECT_EQ(r.hba.ports[0].comresets, 1);
    EXPECT_EQ(r.m->in8(static_cast<uint16_t>(r.cmd[0] + 2)), 1);  // the signature after a reset
    r.hba.ports[0].disk.hang.clear();
    EXPECT_EQ(r.dma(0, 0xC8, 2000, 8), 0x50);
    EXPECT_EQ(r.seg0.host[512 * 2], static_cast<uint8_t>(2002));
    // A soft reset of an idle drive leaves its link alone.
    r.m->out8(r.ctl[0], 0x04);
    r.m->out8(r.ctl[0], 0x00);
    EXPECT_EQ(r.wait_not_busy(0, 1000000), 0x50);
    EXPECT_EQ(r.hba.ports[0].comresets, 1);
}

// The relay switches the disk off under a hung read and on again: the drive
// is busy while the disk is off its link, and ready once the port has
// started it again, with no reset from the program.
TEST(DirectAhci, ADiskBackOnItsLinkIsStartedAgain) {
    AhciRig r;
    ASSERT_TRUE(r.discover());
    FakeHba::Port& p = r.hba.ports[0];
    p.disk.drop.insert(400);  // its power goes during this read
    EXPECT_EQ(r.dma(0, 0xC8, 400, 1, 2000000) & 0x80, 0x80);
    EXPECT_EQ(r.wait_not_busy(0, 2000000) & 0x80, 0x80);  // off: still busy
    p.disk.drop.clear();
    p.disk.present = true;
    p.sig_pending = true;
    p.link_at = r.hba.now + 1000;
    EXPECT_EQ(r.wait_not_busy(0, 2000000), 0x50);
    EXPECT_EQ(p.comresets, 1);
    EXPECT_EQ(r.dma(0, 0xC8, 400, 1), 0x50);
    EXPECT_EQ(r.seg0.host[9], static_cast<uint8_t>(400 + 9));
}

TEST(DirectAhci, TheEndOfTheSessionStopsThePorts) {
    AhciRig r;
    ASSERT_TRUE(r.hba.ports[0].cmd & ahci::kCmdSt);
    r.m->shutdown();
    for (const FakeHba::Port& p : r.hba.ports) EXPECT_EQ(p.cmd & (ahci::kCmdSt | ahci::kCmdFre), 0u);
}

}  // namespace
