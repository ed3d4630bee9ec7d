// The channels hosted by a machine other than the simulated PC: a memory, a
// clock and an interrupt line of the test's own, and a server that fills
// what the bus master maps with one byte. What the channels know of their
// machine is only what `ChannelHost` gives them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ide/channels.h"

namespace {

using namespace kavro;
using namespace kavro::host::ata;
using ide::Nanos;

constexpr uint32_t kMemBase = 0x1000;
constexpr uint32_t kTable = 0x1000, kData = 0x2000;

struct TestHost : ide::ChannelHost {
    std::vector<uint8_t> memory = std::vector<uint8_t>(0x4000, 0);
    Nanos clock = 0;
    int interrupts = 0;
    Nanos now() override { return clock; }
    bool real_time() const override { return false; }
    uint8_t* phys(uint32_t address, uint64_t len) override {
        if (address < kMemBase || address - kMemBase + len > memory.size()) return nullptr;
        return memory.data() + (address - kMemBase);
    }
    void interrupt(ide::Channel&) override { ++interrupts; }
    void prd(uint32_t at, uint32_t base, uint16_t bytes, bool last) {
        uint8_t* e = phys(at, 8);
        const uint8_t entry[8] = {uint8_t(base), uint8_t(base >> 8), uint8_t(base >> 16), uint8_t(base >> 24),
                                  uint8_t(bytes), uint8_t(bytes >> 8), 0, uint8_t(last ? kPrdEnd : 0)};
        std::memcpy(e, entry, 8);
    }
};

// Serves READ DMA: ready after 1 ms, then fills the mapped memory with 5Ah.
struct FillServer : ide::MediaServer {
    ide::PrdMap::Fit fit = ide::PrdMap::Exact;
    void start(ide::Channels& m, ide::AtaDrive& d, const CommandInfo& c) override {
        if (c.kind != Kind::ReadDma) return m.finish(d, kStatusError, kAbrt);
        d.remaining = d.count;
        d.dma_ready = m.now() + ide::kMs;
        m.wait_for_bus_master(d);
    }
    void start_dma(ide::Channels& m, ide::Channel& ch, ide::AtaDrive& d) override {
        ide::PrdMap map = m.map_prd(ch, d.remaining * 512, false);
        fit = map.fit;
        ch.plan.active = true;
        ch.plan.segs = map.segs;
        m.schedule(d, d.dma_ready, ide::Due::DmaDone);
    }
    void due(ide::Channels& m, ide::AtaDrive& d, ide::Due) override {
        ide::Channel& ch = *d.channel;
        ch.plan.active = false;
        if (fit != ide::PrdMap::Exact) {
            m.bm_end(ch, ide::BmEnd::TableShort);
            return m.finish(d, kStatusError, kAbrt);
        }
        for (const iovec& s : ch.plan.segs) std::memset(s.iov_base, 0x5A, s.iov_len);
        m.bm_end(ch, ide::BmEnd::Done);
        m.finish(d, kStatusReady, 0);
    }
    void sector_taken(ide::Channels&, ide::AtaDrive&) override {}
    void sector_given(ide::Channels&, ide::AtaDrive&) override {}
    void power(ide::Channels& m, ide::AtaDrive& d, bool on) override {
        if (on) m.reset_drive(d, m.now() + ide::kMs);
    }
};

struct Rig {
    TestHost host;
    ide::Channels channels{host};
    ide::AtaDrive drive;
    ide::Channel* ch = nullptr;
    Rig() {
        ch = &channels.add_channel();
        ch->bm.present = true;
        drive.channel = ch;
        drive.server = std::make_unique<FillServer>();
        channels.attach(drive);
    }
    // READ DMA of `sectors` from LBA 0 with the table at kTable, bus master started.
    void read_dma(uint8_t sectors) {
        channels.write_command_block(*ch, 2, sectors);
        channels.write_command_block(*ch, 6, kDeviceLba);
        channels.write_command_block(*ch, 7, kReadDma);
        channels.write_prd_address(*ch, kTable);
        channels.write_bm(*ch, 0, kBmStart | kBmRead);
    }
    uint8_t status() { return channels.read_command_block(*ch, 7); }
};

TEST(IdeChannels, AServerOfAnotherMachineMovesWhatTheTableNamesAtThatMachinesTime) {
    Rig rig;
    rig.host.prd(kTable, kData, 512, false);
    rig.host.prd(kTable + 8, kData + 0x1000, 512, true);
    rig.read_dma(2);
    rig.channels.sync();
    EXPECT_EQ(rig.status(), kBsy);
    EXPECT_EQ(rig.channels.next_event(), ide::kMs);  // the host's clock decides when
    rig.host.clock = ide::kMs - 1;
    EXPECT_FALSE(rig.channels.sync());
    EXPECT_EQ(rig.host.interrupts, 0);
    rig.host.clock = ide::kMs;
    EXPECT_TRUE(rig.channels.sync());
    EXPECT_EQ(rig.status(), kStatusReady);
    EXPECT_EQ(rig.channels.read_bm(*rig.ch, 2) & (kBmActive | kBmInterrupt), kBmInterrupt);
    EXPECT_EQ(rig.host.interrupts, 1);
    EXPECT_EQ(rig.channels.next_event(), ide::kNever);
    const uint8_t* m = rig.host.memory.data();
    EXPECT_EQ(m[kData - kMemBase + 511], 0x5A);
    EXPECT_EQ(m[kData - kMemBase + 512], 0);  // between the two pieces: untouched
    EXPECT_EQ(m[kData + 0x1000 - kMemBase], 0x5A);
    EXPECT_EQ(m[kData + 0x1000 - kMemBase + 512], 0);
}

// An entry that leaves the host's memory is the table's fault, whatever the
// table says of its length.
TEST(IdeChannels, AnEntryOutsideTheHostsMemoryIsABadTable) {
    Rig rig;
    rig.host.prd(kTable, kMemBase + 0x3F00, 1024, true);  // runs past the end
    rig.read_dma(2);
    rig.host.clock = ide::kMs;
    rig.channels.sync();
    EXPECT_EQ(static_cast<FillServer&>(*rig.drive.server).fit, ide::PrdMap::Bad);
    EXPECT_EQ(rig.status(), kStatusError);
    EXPECT_EQ(rig.channels.read_bm(*rig.ch, 2) & kBmError, kBmError);
}

}  // namespace
