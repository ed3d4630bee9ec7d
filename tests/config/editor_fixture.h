// Drives the configuration menu and the options editor from a list of keys
// inside the test: when the keys run out the program's exit path throws, so
// a routine that still waits for a key ends the run with KeysRanOut.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>

#include "config/config.h"
#include "platform/console.h"
#include "platform/hardware.h"

namespace kavro_test {

struct KeysRanOut {
    int status;
};

class EditorTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // A clean start for the next case of a table.
    void fresh() {
        TearDown();
        SetUp();
    }

    // Two ATA disks chosen (sectors 0-5000), a new series without a file.
    void choose_two_ata_disks();
    // The destination is a BIOS disk: no bus-master base.
    void make_destination_bios_disk();

    void keys(std::initializer_list<uint16_t> codes);
    void type(const std::string& text);
    void ctrl_s();
    // Runs `routine`; true when it returned, false when it still wanted keys.
    bool run(void (*routine)());

    // Screen text (UTF-8) of n cells from (col,row), and one cell's attribute.
    std::string text(int col, int row, int n) const;
    int attr(int col, int row) const;
    // The row whose item key label is highlighted (attribute 79), 0 if none.
    int highlighted_item_row() const;

    std::string dir;  // the program's start directory, with `configs`

private:
    std::string old_dir_;
};

}  // namespace kavro_test
