// A simulated machine built from a description written for the test, and
// the register-level moves a driver makes on it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/run_program.h"
#include "platform/machine.h"
#include "sim/sim.h"

namespace sim_test {

using kavro::platform::Machine;

// Ports of the legacy channels.
constexpr uint16_t kPri = 0x1F0, kSec = 0x170, kPriCtl = 0x3F6, kSecCtl = 0x376;
constexpr uint16_t kBm = 0xC000;  // BAR4 C001h

struct Rig {
    std::string dir;
    kavro::sim::LoadResult built;
    Machine* m = nullptr;

    // Writes machine.toml (and `files`: name, text pairs) into a fresh folder and loads it.
    explicit Rig(const std::string& toml,
                 const std::vector<std::pair<std::string, std::string>>& files = {});
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;
    Machine& operator*() { return *m; }
    Machine* operator->() { return m; }
};

// One legacy controller; `drives` are [[drive]] tables to add.
std::string legacy_machine(const std::string& drives, const std::string& extra = "");
// A [[drive]] table with the given position and keys.
std::string drive(const std::string& name, const std::string& at, const std::string& keys = "");

// Polls the status register until BSY clears (or `limit_us` of machine time).
uint8_t wait_ready(Machine& m, uint16_t base, uint64_t limit_us = 60'000'000);
// Polls until DRQ or ERR shows with BSY clear.
uint8_t wait_drq(Machine& m, uint16_t base, uint64_t limit_us = 60'000'000);
// Selects the device, writes the 28-bit taskfile and the command.
void issue28(Machine& m, uint16_t base, uint8_t device, uint32_t lba, uint8_t count, uint8_t cmd,
             uint8_t feature = 0);
// The 48-bit taskfile: high bytes first.
void issue48(Machine& m, uint16_t base, uint8_t device, uint64_t lba, uint16_t count, uint8_t cmd);
// Reads one 512-byte block from the data port.
std::vector<uint8_t> read_block(Machine& m, uint16_t base);
// Reads IDENTIFY DEVICE words.
std::vector<uint16_t> identify(Machine& m, uint16_t base, uint8_t device);
// The synthetic data of a sector, as the sim generates it for `seed`.
std::vector<uint8_t> synthetic(uint64_t seed, uint64_t lba);

}  // namespace sim_test
