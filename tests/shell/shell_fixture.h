// The main menu on a fake PC: two drives on the legacy channels, a working
// folder of its own for startup.cfg.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/run_program.h"
#include "drives/drives_fixture.h"
#include "shell/shell.h"

namespace kavro_test {

class ShellTest : public PcTest {
protected:
    FakeDrive source{"KVR SOURCE", "SRC00001", 1000000};
    FakeDrive destination{"KVR DEST", "DST00001", 2000000};
    std::string dir;

    void SetUp() override {
        PcTest::SetUp();
        using namespace kavro;
        pc.pci = {{0x01018A, {0x1F1, 0, 0, 0, 0xC001, 0}}};
        pc.attach(0x1F0, 0, &source);
        pc.attach(0x170, 0, &destination);
        dir = make_temp_dir("shell");
        set_drive_root(dir);
        menuitem = menu_name = 0;
        chk_series = 0;
        std::memset(pitlog_name, 0, sizeof pitlog_name);
        new_session = 1;
        ext1 = 0;
        return_value = 0;
        already_copy = 0;
        oldmode = 0;
        set_tick_handler(nullptr);
    }
    void TearDown() override {
        kavro::platform::set_tick_handler(nullptr);
        PcTest::TearDown();
    }

    // Runs the start-up and the menu with `keys` typed; returns the exit
    // status (3: the keys ran out, the screen is left as it was).
    int run_mainer(std::initializer_list<uint16_t> keys) {
        for (uint16_t k : keys) kavro::platform::keyboard().push(k);
        try {
            kavro::mainer();
        } catch (const ProgramExit& e) {
            return e.status;
        }
        return -1;
    }
    std::string message_line(int n = 50) const {
        return screen_text(4, kavro::MENU_ITEMS + 28, n);
    }
};

}  // namespace kavro_test
