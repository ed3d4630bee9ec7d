// Discovery, identification and SMART against the simulated PC.
#include <gtest/gtest.h>

#include <string>

#include "common/run_program.h"
#include "drives/drives_fixture.h"
#include "sim/sim.h"

using namespace kavro;
using namespace kavro_test;

namespace {

class SimMachineTest : public ::testing::Test {
protected:
    sim::LoadResult built;
    void load(const std::string& toml) {
        const std::string dir = make_temp_dir("drives-sim");
        write_file(dir + "/machine.toml", toml);
        built = sim::load_machine_file(dir + "/machine.toml");
        ASSERT_TRUE(built.error.empty()) << built.error;
        install_machine(built.machine.get());
        PcFixtureState::reset_console();
        reset_drive_state();
    }
    void TearDown() override { install_machine(nullptr); }
};

const char kNativeMachine[] = R"(clock = "virtual"
[[controller]]
name = "sata0"
class = 0x010185
bars = [0xD001, 0xD401, 0xC801, 0xCC01, 0xB001]
[[drive]]
name = "a"
at = "sata0 primary master"
model = "SIM NATIVE A"
serial = "SNA1"
sectors = 156301488
content = "null"
udma = 5
smart = [[194, 100, 100, 0, 35], [5, 100, 100, 36, 3], [9, 90, 90, 0, 1234]]
smart_status = "bad"
[[drive]]
name = "cd"
at = "sata0 secondary master"
model = "SIM CDROM"
serial = "CD1"
sectors = 1000
content = "null"
atapi = true
[[biosdisk]]
number = 0x80
content = "null"
sectors = 156301488
device_base = 0xD000
[[biosdisk]]
number = 0x81
content = "null"
sectors = 1500000
)";

TEST_F(SimMachineTest, NativeControllerBiosDisksAndSmart) {
    load(kNativeMachine);
    PCI_DETECT();
    EXPECT_EQ(error, 2);  // no compatibility-mode controller
    ide_not_found = 1;
    print_real_menu();
    ASSERT_EQ(MENU_ITEMS, 2 + 6);
    EXPECT_STREQ(menu_names[0], "SIM NATIVE A SNA1");
    EXPECT_EQ(bases[0], 0xD000);
    EXPECT_EQ(devices[0], 0xE0);
    EXPECT_EQ(PCI_REGS[0], 0xB000);
    // The BIOS view of the same disk is not listed again; the other is.
    EXPECT_STREQ(menu_names[1], "HDD SCSI 750 Mb");
    EXPECT_EQ(bases[1], 0x81);

    ASSERT_EQ(getideinfo(bases[0], devices[0], PCI_REGS[0]), 0);
    EXPECT_EQ(bit0, 5);
    EXPECT_EQ(default_size, 156301487u);
    EXPECT_EQ(smart_status, 1);
    ASSERT_EQ(SMART_ATTR, 3);
    EXPECT_EQ(smart[4][0], 35u);
    const std::string r4 = screen().row_text(4);
    EXPECT_NE(r4.find("194 Temperature"), std::string::npos);
    EXPECT_NE(r4.find("35`C"), std::string::npos);
    EXPECT_EQ(screen().row_text(2).substr(74, 4), "BAD!");
    EXPECT_EQ(screen().cells[4][76].attr, 0x74);  // reallocated sectors: raw 3
    EXPECT_NE(screen().row_text(6).find("74.53 Gb"), std::string::npos);

    ASSERT_EQ(getideinfo(0x81, 0, 0), 0);
    EXPECT_EQ(base1, 0x81);
    EXPECT_EQ(size, 1499999u);
    EXPECT_NE(screen().row_text(14).find("HDD SCSI 1"), std::string::npos);
}

// The disk chosen as source is guarded by the machine for the rest of the
// run: a write to it ends with ABRT, while the destination takes writes.
TEST_F(SimMachineTest, TheChosenSourceTakesNoWrite) {
    load(kNativeMachine);
    auto write_status = [](uint16_t base) {
        for (int i = 0; i < 1000 && (inportb(base + 7) & 0x80); ++i) {
        }
        outportb(base + 6, 0xE0);
        outportb(base + 2, 1);
        outportb(base + 3, 9);
        outportb(base + 4, 0);
        outportb(base + 5, 0);
        outportb(base + 7, 0x30);
        uint8_t s = inportb(base + 7);
        for (int i = 0; i < 100000 && (s & 0x80); ++i) s = inportb(base + 7);
        if (s & 0x08)
            for (int w = 0; w < 256; ++w) outport(base, 0);
        return s;
    };
    EXPECT_EQ(write_status(0xD000) & 0x09, 0x08);  // not chosen yet: DRQ for the data
    print_bit = 1;  // a choice in the menu, not the search at start-up
    ReadSMART_bit = 0;
    ASSERT_EQ(getideinfo(0xD000, 0xE0, 0xB000), 0);
    EXPECT_EQ(base0, 0xD000);
    EXPECT_EQ(write_status(0xD000), 0x51);
    EXPECT_EQ(inportb(0xD001), 0x04);
    // A BIOS disk chosen as source answers writes with 03h (write protected).
    uint8_t packet[16] = {0x10, 0, 1, 0};
    const uint32_t seg = dma_region(0).phys >> 4;
    packet[6] = static_cast<uint8_t>(seg);
    packet[7] = static_cast<uint8_t>(seg >> 8);
    packet[8] = 5;
    EXPECT_EQ(edd_write(0x81, packet), 0);
    reset_drive_state();
    print_bit = 1;
    ASSERT_EQ(getideinfo(0x81, 0, 0), 0);
    EXPECT_EQ(base0, 0x81);
    EXPECT_EQ(edd_write(0x81, packet), 0x03);
    EXPECT_EQ(edd_read(0x81, packet), 0);
}

}  // namespace
