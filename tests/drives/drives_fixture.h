// A fake PC installed for one test, with the drive state at its start values.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "drives/drives.h"
#include "drives/fake_pc.h"

namespace kavro_test {

// The drive code keeps its state in globals that outlive a test, so a variable added there needs
// its start value here too, or one test's disks leak into the next.
inline void reset_drive_state() {
    using namespace kavro;
    MENU_ITEMS = 0;
    menu_low = menu_high = 0;
    std::memset(bases, 0, sizeof bases);
    std::memset(devices, 0, sizeof devices);
    std::memset(PCI_REGS, 0, sizeof PCI_REGS);
    std::memset(menu_names, 0, sizeof menu_names);
    std::memset(menu_desc, 0, sizeof menu_desc);
    print_bit = 0;
    ide_not_found = 0;
    PCI_REG = 0;
    base0 = base1 = 0;
    device0 = device1 = 0;
    PCI_REG0 = PCI_REG1 = 0;
    bit0 = bit1 = 0;
    size = default_size = 0;
    hdd1_lba = hdd2_lba = 0;
    IDWaitTime = 200;
    PowerWaitTime = 1000;
    ReadSMART_bit = 1;
    exit_bit = 0;
    error = 0;
    current_port = 0;
    power_off_sec = 5;
    SMART_ATTR = 0;
    smart_status = 0;
}

class PcTest : public ::testing::Test {
protected:
    FakePc pc;
    // A derived SetUp must call this one first, since the reset overwrites whatever was set before
    // it.
    void SetUp() override {
        kavro::platform::install_machine(&pc);
        PcFixtureState::reset_console();
        reset_drive_state();
    }
    // Runs before gtest destroys the fixture and `pc` with it, so the machine pointer is dropped
    // while its target still exists.
    void TearDown() override { kavro::platform::install_machine(nullptr); }
};

}  // namespace kavro_test
