// Seams between the files of ata/; nothing outside this folder includes it.
#pragma once

#include <cstdint>

#include "ata/ata.h"

namespace kavro {

// Status register bits.
constexpr uint8_t kBSY = 0x80;
constexpr uint8_t kDRDY = 0x40;
constexpr uint8_t kDF = 0x20;
constexpr uint8_t kDRQ = 0x08;
constexpr uint8_t kERR = 0x01;

// Bus-master status bits.
constexpr uint8_t kBmActive = 0x01;
constexpr uint8_t kBmInterrupt = 0x04;

// Clock reading at the start of the wait under way. Waits never nest, so the
// readiness waits and the inline waits of the transfers share it.
extern uint32_t wait_start;

// Starts a timed wait.
inline void start_wait() { wait_start = GetTime(); }
// True once more than `timeout` hundredths have passed since start_wait().
inline bool wait_expired(uint32_t timeout) {
    ResultTime(GetTime(), wait_start);
    return btime > timeout;
}

// How one ATA side of a DMA transfer ended. On a time-out the channel has
// been reset; on both failures the bus master is stopped.
enum class Side : uint8_t { done, timed_out, fault };

// What a DF seen after selecting the device counts as: the block transfers
// treat it as a fault, the BIOS-disk transfers as a time-out.
enum class DeviceFault : uint8_t { is_fault, is_timeout };

// Builds the PRD table for a 256-sector block over the four regions.
void build_prd_block();
// Builds the PRD table for `sectors` (1 or 127) over regions 0 and 1.
void build_prd_small(uint16_t sectors);

// One ATA drive's DMA command over the PRD table already built: bus-master
// set-up, device select, registers, command, start, completion.
// `sectors` is 256, 127 or 1; `to_memory` reads from the drive.
Side dma_side(uint32_t wait, uint64_t sector, uint16_t bm, uint16_t base, uint8_t device,
              bool ext, bool to_memory, uint16_t sectors, uint8_t sata, DeviceFault df);

}  // namespace kavro
