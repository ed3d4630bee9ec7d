// An ATA disk with 4096-byte logical sectors, passed through as a disk of
// 512-byte sectors: its IDENTIFY data, addresses and transfers turned into
// the 512-byte sectors the program works in, over the sector emulation of
// sectors.h.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "host/ata.h"
#include "host/sectors.h"

namespace kavro::host {

// The logical sector size IDENTIFY DEVICE data gives (words 106, 117-118):
// 512 unless the disk says otherwise.
uint32_t identify_logical_bytes(const uint16_t* words);
// IDENTIFY data of a disk of `logical`-byte sectors as the same disk in
// 512-byte ones: capacities, the sector size words, the integrity word.
void identify_as_512(uint16_t* words, uint32_t logical);

class Emulated512Device final : public PassThroughDevice, private NativeSectors {
public:
    Emulated512Device(std::shared_ptr<PassThroughDevice> inner, uint32_t logical);
    bool ready() const { return emulated_.ready(); }
    AtaResult execute(const AtaCommand& cmd, uint8_t* data) override;

private:
    IoStatus read_native(uint64_t first, uint32_t count, uint8_t* buf) override;
    IoStatus write_native(uint64_t first, uint32_t count, const uint8_t* buf) override;
    IoStatus native(uint8_t op, uint64_t first, uint32_t count, uint8_t* buf);

    std::shared_ptr<PassThroughDevice> inner_;
    uint32_t logical_, per_;
    Emulated512 emulated_;
    AtaCommand cmd_;           // the command being served
    uint8_t read_op_ = 0, write_op_ = 0;
    AtaResult last_;           // of the last native command
    uint8_t last_cmd_op_ = 0;  // its opcode and sectors
    uint64_t last_first_ = 0;
    uint32_t last_count_ = 0;
    std::vector<uint8_t> gathered_;  // a write's pieces
};

}  // namespace kavro::host
