// A pass-through ATA command and the registers a device returns, and the
// devices that run one: the kernel's SG_IO (sgio.h) or a fake in tests.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace kavro::host {

// Every register of the taskfile, each with the previous byte written (the
// high half of a 48-bit command).
struct Taskfile {
    uint8_t feature = 0, feature_hob = 0;
    uint8_t count = 0, count_hob = 0;
    uint8_t lba[3] = {0, 0, 0}, lba_hob[3] = {0, 0, 0};
    uint8_t device = 0;
    uint8_t command = 0;
};

enum class Protocol : uint8_t { NonData, PioIn, PioOut, Dma };

struct AtaCommand {
    Taskfile tf;
    Protocol protocol = Protocol::NonData;
    bool ext = false;       // 48-bit: the *_hob bytes count
    bool to_device = false; // data flow for PioOut and a DMA write
    uint32_t bytes = 0;     // data length; 0 for a non-data command
    uint32_t timeout_ms = 30000;
    // A write's data as pieces of the caller's memory, gathered by the
    // kernel; null: the data buffer execute() is given.
    const iovec* pieces = nullptr;
    uint16_t piece_count = 0;
};

// What the device's registers held at the end of a command.
struct AtaRegisters {
    uint8_t status = 0x50, error = 0;  // DRDY DSC: see ata_commands.h for the bits
    uint8_t count = 0, count_hob = 0;
    uint8_t lba[3] = {0, 0, 0}, lba_hob[3] = {0, 0, 0};
    uint8_t device = 0;
    bool hob_valid = false;  // the *_hob bytes were reported
};

struct AtaResult {
    enum Kind : uint8_t {
        Done,      // the device answered: `regs` hold its registers
        NoAnswer,  // the kernel gave up on the command (time-out, reset)
        Gone,      // the device is not there any more (unplugged, powered off)
    } kind = Done;
    AtaRegisters regs;
    uint32_t bytes_moved = 0;  // data transferred (0 after an error)
    int os_error = 0;          // errno of a failed system call, for messages
};

// A device that takes taskfiles. `data` holds `cmd.bytes` bytes (read into
// or written from). Runs on a worker thread: it must not touch anything but
// its own state.
class PassThroughDevice {
public:
    virtual ~PassThroughDevice() = default;
    virtual AtaResult execute(const AtaCommand& cmd, uint8_t* data) = 0;
};

}  // namespace kavro::host
