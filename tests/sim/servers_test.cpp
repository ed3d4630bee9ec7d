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

}  // namespace
}  // namespace sim_test
