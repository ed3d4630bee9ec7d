// The write guard: reads and status pass, everything that could alter the disk ends locally.
#include <gtest/gtest.h>

#include "host/guard.h"

using kavro::host::Taskfile;
using kavro::host::WriteGuard;

namespace {

// Checks which taskfiles the guard lets through to the disk, one opcode at a time. The helper
// fills in only the command and feature bytes and leaves the other registers at their defaults.
// For opcodes B0h and EFh the feature byte decides the verdict, and the last test sweeps the
// opcode range for anything neither list names.
Taskfile tf(uint8_t command, uint8_t feature = 0) {
    Taskfile t;
    t.command = command;
    t.feature = feature;
    return t;
}

TEST(WriteGuard, ReadsAndStatusPass) {
    const uint8_t pass[] = {0xEC, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0xC8, 0xC9,
                            0x40, 0x41, 0x42, 0xE0, 0xE1, 0x94, 0x95, 0xE5, 0x98};
    // The cast to int is for the failure message: a uint8_t would be streamed as a character.
    for (uint8_t op : pass) EXPECT_TRUE(WriteGuard::admits(tf(op))) << std::hex << int(op);
    for (uint8_t sub : {0xD0, 0xD1, 0xD5, 0xD8, 0xD9, 0xDA})
        EXPECT_TRUE(WriteGuard::admits(tf(0xB0, sub))) << "SMART " << std::hex << int(sub);
    for (uint8_t sub : {0x03, 0x02, 0x82, 0xAA, 0x55})
        EXPECT_TRUE(WriteGuard::admits(tf(0xEF, sub))) << "SET FEATURES " << std::hex << int(sub);
}

TEST(WriteGuard, EverythingElseIsRefused) {
    // Writes of every kind, formats, microcode, security, capacity, configuration.
    const uint8_t refuse[] = {0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x38, 0x39, 0x3A, 0x3B, 0x3C,
                              0x3D, 0x3E, 0x3F, 0xCA, 0xCB, 0xCC, 0xC5, 0xCE, 0xE8, 0xEB, 0x50, 0x92,
                              0x93, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF9, 0x37, 0xB1, 0x06, 0x61,
                              0x57, 0x03, 0xC0, 0xCD, 0x00, 0x90, 0xE6, 0xFF};
    for (uint8_t op : refuse) EXPECT_FALSE(WriteGuard::admits(tf(op))) << std::hex << int(op);
    for (uint8_t sub : {0xD2, 0xD3, 0xD4, 0xD6, 0xDB})
        EXPECT_FALSE(WriteGuard::admits(tf(0xB0, sub))) << "SMART " << std::hex << int(sub);
    for (uint8_t sub : {0x05, 0x85, 0x06, 0x10, 0x90, 0x42, 0xC3})
        EXPECT_FALSE(WriteGuard::admits(tf(0xEF, sub))) << "SET FEATURES " << std::hex << int(sub);
    // Nothing unknown slips through: of all 256 opcodes only the listed ones pass.
    int passed = 0;
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never
    // end. Feature D0h admits B0h but not EFh, so the total is the 18 opcodes of the pass list
    // plus one.
    for (int op = 0; op < 256; ++op) passed += WriteGuard::admits(tf(static_cast<uint8_t>(op), 0xD0));
    EXPECT_EQ(passed, 19);
}

}  // namespace
