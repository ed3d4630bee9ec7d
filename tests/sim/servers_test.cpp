// A drive answers the same whichever server stands behind it: the modelled
// media or a disk passed through. Each case runs against both.
#include <cstring>
#include <memory>

#include "sim/pass_rig.h"
#include "sim/sim_rig.h"

namespace sim_test {
namespace {

enum class Server { Modelled, Passed };

const char* name_of(Server s) { return s == Server::Modelled ? "modelled" : "passed"; }

// One drive at the primary master, writable, holding synthetic(3, lba) in
// its first 4096 sectors, Ultra DMA modes 0 to 5 with mode 5 selected.
struct ServerRig {
    std::unique_ptr<Rig> modelled;
    std::unique_ptr<PassRig> passed;
    Machine* machine = nullptr;
    sim::SimMachine* sm = nullptr;

    explicit ServerRig(Server s) {
        if (s == Server::Modelled) {
            modelled = std::make_unique<Rig>(legacy_machine(drive(
                "src", "ide0 primary master", "sectors = 4096\ncontent = \"synthetic:3\"\nseed = 3\nudma = 5")));
            machine = modelled->m;
        } else {
            passed = std::make_unique<PassRig>(true);
            for (uint64_t lba = 0; lba < passed->disk->sectors; ++lba) {
                const std::vector<uint8_t> d = synthetic(3, lba);
                std::memcpy(passed->disk->image.data() + lba * 512, d.data(), 512);
            }
            machine = passed->owned.get();
        }
        sm = static_cast<sim::SimMachine*>(machine);
    }
    bool ok() const { return machine != nullptr; }
    Machine& m() { return *machine; }
};

class Servers : public ::testing::TestWithParam<Server> {};

INSTANTIATE_TEST_SUITE_P(Both, Servers, ::testing::Values(Server::Modelled, Server::Passed),
                         [](const auto& info) { return std::string(name_of(info.param)); });

// SET FEATURES 03h takes only a mode the drive's IDENTIFY names.
TEST_P(Servers, SetTransferModeTakesOnlyTheModesTheDriveHas) {
    ServerRig rig(GetParam());
    ASSERT_TRUE(rig.ok());
    struct Case {
        uint8_t value;
        uint8_t status;
        int selected;  // the Ultra DMA mode selected afterwards; -1 none
    } cases[] = {
        {0x42, 0x50, 2},   // Ultra DMA 2
        {0x00, 0x50, 2},   // PIO default leaves the DMA mode
        {0x0C, 0x50, 2},   // PIO flow control mode 4
        {0x45, 0x50, 5},
        {0x46, 0x51, 5},   // mode 6: IDENTIFY word 88 does not name it
        {0x47, 0x51, 5},   // no such mode
        {0x10, 0x51, 5},   // not a transfer mode
        {0x21, 0x50, -1},  // multiword DMA 1
        {0x40, 0x50, 0},
    };
    Machine& m = rig.m();
    for (const Case& c : cases) {
        wait_ready(m, kPri);
        issue28(m, kPri, 0xE0, 0, c.value, 0xEF, 0x03);
        EXPECT_EQ(wait_ready(m, kPri), c.status) << std::hex << int(c.value);
        if (c.status & 1) {
            EXPECT_EQ(m.in8(kPri + 1), 0x04) << std::hex << int(c.value);
        }
        EXPECT_EQ(rig.sm->drives[0]->udma_selected, c.selected) << std::hex << int(c.value);
    }
}

struct Piece {
    int region;       // a DMA region of the machine; -1: an address outside memory
    uint32_t offset;  // into it
    uint32_t bytes;
    bool end;
};

uint8_t* piece_host(Machine& m, const Piece& p) { return p.region < 0 ? nullptr : m.dma_region(p.region).host + p.offset; }

void write_table(Machine& m, const std::vector<Piece>& pieces) {
    const kavro::platform::DmaArea prd = m.prd_area();
    for (size_t i = 0; i < pieces.size(); ++i) {
        const Piece& p = pieces[i];
        const uint32_t phys = p.region < 0 ? 0x00080000u : m.dma_region(p.region).phys + p.offset;
        const uint16_t n = static_cast<uint16_t>(p.bytes);
        const uint16_t flags = p.end ? 0x8000 : 0;
        std::memcpy(prd.host + i * 8, &phys, 4);
        std::memcpy(prd.host + i * 8 + 4, &n, 2);
        std::memcpy(prd.host + i * 8 + 6, &flags, 2);
    }
}

// The bytes `pieces` hold in the order the bus master fills them, `moved` of them.
std::vector<uint8_t> gathered(Machine& m, const std::vector<Piece>& pieces, size_t moved) {
    std::vector<uint8_t> out;
    for (const Piece& p : pieces) {
        if (out.size() >= moved || p.region < 0) break;
        const size_t n = std::min<size_t>(p.bytes, moved - out.size());
        out.insert(out.end(), piece_host(m, p), piece_host(m, p) + n);
    }
    return out;
}

std::vector<uint8_t> synthetic_run(uint64_t lba, size_t bytes) {
    std::vector<uint8_t> out;
    for (uint64_t s = lba; out.size() < bytes; ++s) {
        const std::vector<uint8_t> d = synthetic(3, s);
        out.insert(out.end(), d.begin(), d.end());
    }
    out.resize(bytes);
    return out;
}

// The bus master's PRD table against the transfer the drive makes: the
// bytes that move, the bus master's status and what the drive shows after.
TEST_P(Servers, BusMasterMovesWhatThePrdTableHolds) {
    struct Case {
        const char* what;
        bool read;
        bool wrong_direction;  // the bus master set to move the other way
        uint8_t count;
        std::vector<Piece> table;
        uint8_t bm;     // bus-master status, low three bits
        bool waiting;   // the drive still waits to move data (DRQ)
        size_t moved;   // bytes that reach memory (read) or the disk (write)
    } cases[] = {
        {"read, uneven pieces", true, false, 7, {{0, 0, 0x200, false}, {1, 0x1000, 0x500, false}, {0, 0x400, 0x700, true}},
         0x04, false, 7 * 512},
        {"read, table short", true, false, 4, {{0, 0, 0x400, true}}, 0x06, true, 0x400},
        {"read, table short in a sector", true, false, 2, {{0, 0, 0x300, true}}, 0x06, true, 0x300},
        {"read, table longer", true, false, 8, {{0, 0, 0x8000, false}, {1, 0, 0x8000, true}}, 0x05, false, 8 * 512},
        {"read, table outside memory", true, false, 1, {{-1, 0, 0x200, true}}, 0x06, true, 0},
        {"read, bus master set to write", true, true, 1, {{0, 0, 0x200, true}}, 0x06, true, 0},
        {"write, one piece", false, false, 64, {{2, 0, 0x8000, true}}, 0x04, false, 64 * 512},
        {"write, table short", false, false, 4, {{2, 0, 0x400, true}}, 0x06, true, 0x400},
        {"write, table short in a sector", false, false, 2, {{2, 0, 0x300, true}}, 0x06, true, 0x200},
    };
    const uint32_t lba = 500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServerRig rig(GetParam());
        ASSERT_TRUE(rig.ok());
        Machine& m = rig.m();
        for (int r = 0; r < 3; ++r) {
            const kavro::platform::DmaArea a = m.dma_region(r);
            for (uint32_t i = 0; i < a.bytes; ++i) a.host[i] = c.read ? 0xEE : static_cast<uint8_t>(i * 7 + r);
        }
        write_table(m, c.table);
        const bool bm_read = c.read != c.wrong_direction;
        m.out32(kBm + 4, m.prd_area().phys);
        m.out8(kBm + 2, 0x06);
        m.out8(kBm, bm_read ? 0x08 : 0x00);
        wait_ready(m, kPri);
        issue28(m, kPri, 0xE0, lba, c.count, c.read ? 0xC8 : 0xCA);
        m.out8(kBm, bm_read ? 0x09 : 0x01);
        const uint64_t limit = m.now_us() + 30'000'000;
        uint8_t s = m.in8(kBm + 2);
        while (!(s & 0x04) && !(s & 0x02) && m.now_us() < limit) s = m.in8(kBm + 2);
        if (c.bm & 0x01) {
            // Active stays: the interrupt and the drive's status tell the end.
            EXPECT_EQ(wait_ready(m, kPri), 0x50);
        }
        EXPECT_EQ(m.in8(kBm + 2) & 0x07, c.bm);
        const uint8_t status = c.waiting ? m.in8(kPri + 7) : wait_ready(m, kPri);
        if (c.waiting) {
            EXPECT_EQ(status & 0x88, 0x08);  // DRQ until a reset
        } else {
            EXPECT_EQ(status, 0x50);
        }
        m.out8(kBm, 0x00);
        m.out8(kPriCtl, 0x04);
        m.out8(kPriCtl, 0x00);
        ASSERT_EQ(wait_ready(m, kPri), 0x50);
        size_t total = 0;
        for (const Piece& p : c.table) total += p.region < 0 ? 0 : p.bytes;
        if (c.read) {
            EXPECT_EQ(gathered(m, c.table, c.moved), synthetic_run(lba, c.moved));
            // Nothing past what moved.
            const std::vector<uint8_t> all = gathered(m, c.table, total);
            for (size_t i = c.moved; i < all.size() && i < c.count * 512u; ++i) ASSERT_EQ(all[i], 0xEE) << i;
            continue;
        }
        const std::vector<uint8_t> sent = gathered(m, c.table, total);
        for (uint32_t i = 0; i < c.count; ++i) {
            issue28(m, kPri, 0xE0, lba + i, 1, 0x20);
            ASSERT_EQ(wait_drq(m, kPri), 0x58);
            const std::vector<uint8_t> got = read_block(m, kPri);
            ASSERT_EQ(wait_ready(m, kPri), 0x50);
            const bool written = (i + 1) * 512u <= c.moved;
            const std::vector<uint8_t> want = written ? std::vector<uint8_t>(sent.begin() + i * 512, sent.begin() + (i + 1) * 512)
                                                      : synthetic(3, lba + i);
            EXPECT_EQ(got, want) << "sector " << i << (written ? " written" : " left as it was");
        }
    }
}

}  // namespace
}  // namespace sim_test
