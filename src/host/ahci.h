// An AHCI port driven by kavro itself: the HBA's registers through a small
// memory-mapped seam (BAR5 through sysfs, or a model in tests), the port's
// command list, received-FIS area and command table in bus-master memory,
// one command slot. A command is a taskfile; its data lie in pieces of
// bus-master memory named by physical address. Nothing here waits for a
// command: the caller polls, and its own time-outs decide when to reset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/ata.h"
#include "platform/machine.h"

namespace kavro::host {

// 32-bit registers of a memory-mapped region, by byte offset.
class Mmio {
public:
    virtual ~Mmio() = default;
    virtual uint32_t read32(uint32_t offset) = 0;
    virtual void write32(uint32_t offset, uint32_t value) = 0;
};

// A memory BAR of a PCI function, mapped through sysfs (resourceN).
class MappedBar final : public Mmio {
public:
    // Null and `error` when the BAR cannot be mapped.
    static std::unique_ptr<MappedBar> open(const std::string& sys, const std::string& address, int bar,
                                           std::string& error);
    ~MappedBar() override;
    MappedBar(const MappedBar&) = delete;
    MappedBar& operator=(const MappedBar&) = delete;
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;

private:
    MappedBar() = default;
    volatile uint32_t* base_ = nullptr;
    size_t bytes_ = 0;
};

namespace ahci {

// HBA registers.
constexpr uint32_t kCap = 0x00, kGhc = 0x04, kIs = 0x08, kPi = 0x0C;
constexpr uint32_t kGhcAe = 0x80000000u, kGhcIe = 0x00000002u;
constexpr int kMaxPorts = 32;
// Port registers, from the port's base.
constexpr uint32_t port_base(int port) { return 0x100 + 0x80 * static_cast<uint32_t>(port); }
constexpr uint32_t kPxClb = 0x00, kPxClbu = 0x04, kPxFb = 0x08, kPxFbu = 0x0C, kPxIs = 0x10, kPxIe = 0x14;
constexpr uint32_t kPxCmd = 0x18, kPxTfd = 0x20, kPxSig = 0x24, kPxSsts = 0x28, kPxSctl = 0x2C;
constexpr uint32_t kPxSerr = 0x30, kPxSact = 0x34, kPxCi = 0x38;
// PxCMD.
constexpr uint32_t kCmdSt = 1u << 0, kCmdSud = 1u << 1, kCmdPod = 1u << 2, kCmdFre = 1u << 4;
constexpr uint32_t kCmdFr = 1u << 14, kCmdCr = 1u << 15;
// PxIS: the task file error, and the errors after which the port must be
// started again.
constexpr uint32_t kIsTfes = 1u << 30, kIsHbfs = 1u << 29, kIsHbds = 1u << 28, kIsIfs = 1u << 27;
constexpr uint32_t kIsFatal = kIsHbfs | kIsHbds | kIsIfs;
constexpr uint32_t kIsPrcs = 1u << 22;  // the link went or came
// PxSSTS.DET: a device is there and the link is up. PxSCTL.DET: COMRESET.
constexpr uint32_t kDetMask = 0x0F, kDetPresent = 0x3, kDetComreset = 0x1;
// FIS types.
constexpr uint8_t kFisH2d = 0x27, kFisD2h = 0x34, kFisPioSetup = 0x5F;
// Where the received FISes lie in the received-FIS area.
constexpr uint32_t kRfisPio = 0x20, kRfisD2h = 0x40;
// The layout of a port's structure page.
constexpr uint32_t kListAt = 0x000, kFisAt = 0x400, kTableAt = 0x500, kPrdtAt = kTableAt + 0x80;
constexpr uint32_t kPrdtEntries = (4096 - kPrdtAt) / 16;
// How long the HBA may take to stop a port's command list or FIS receive.
constexpr uint64_t kStopUs = 500000;
constexpr uint64_t kComresetHoldUs = 1000;
// How long a COMRESET is given to bring the link up before a reset repeats it.
constexpr uint64_t kLinkUs = 1000000;
// The device's signature of an ATA disk (PxSIG).
constexpr uint32_t kSigAta = 0x00000101;

}  // namespace ahci

// A piece of bus-master memory a command's data move through.
struct PhysPiece {
    uint32_t phys = 0;
    uint32_t bytes = 0;
};

// What a port works in: one page for its command list, received FISes and
// command table, and pages for the data of PIO commands (which the caller
// sees as one buffer, bounce()).
struct AhciMemory {
    platform::DmaArea page;
    std::vector<platform::DmaArea> bounce;  // whole pages
};

// Time as the port sees it; sleep is for the short bounded waits only.
struct AhciTime {
    std::function<uint64_t()> now_us;
    std::function<void(uint64_t)> sleep_us;
};

class AhciPort {
public:
    enum class State : uint8_t {
        Idle,       // started, no command
        Running,    // the slot holds a command
        Resetting,  // COMRESET given: waits for the link and the device
        Stopped,    // not started (before start(), after stop())
    };
    enum class Event : uint8_t {
        None,
        Done,   // the command ended: the result is there
        Ready,  // a reset ended: the device is ready for a command
    };

    AhciPort(Mmio& hba, int port, AhciMemory memory, AhciTime time);

    // Points the port at its structures and starts it; a port whose device
    // stays busy is reset. False and `error` when the HBA does not stop.
    bool start(std::string& error);
    // Stops the command list and FIS receive (the end of the session).
    void stop();

    bool link_up();
    uint32_t signature();
    // The device's status and error as the port holds them (PxTFD).
    uint8_t status();
    uint8_t error();
    State state() const { return state_; }

    // The PIO bounce: where a PIO command's data are read or written by
    // the caller, bounce_bytes() long.
    uint32_t bounce_bytes() const;
    void copy_from_bounce(uint8_t* to, uint32_t bytes) const;
    void copy_to_bounce(const uint8_t* from, uint32_t bytes);

    // Puts `cmd` in the slot: a DMA command's data move through `pieces`,
    // a PIO command's through the bounce. False when the port is not idle
    // or the data do not fit (the caller ends the command as aborted).
    bool issue(const AtaCommand& cmd, const PhysPiece* pieces, size_t count);
    // Looks at the port once. Done: `out` holds the registers and the bytes
    // moved (an HBA error, or the link gone, gives NoAnswer or Gone).
    Event poll(AtaResult& out);
    // Drops the command under way: the port stops, and when the command does
    // not end with it, or the device stays busy, a COMRESET follows and the
    // port waits (poll: Ready) for the link and the device. During a
    // COMRESET younger than kLinkUs it does nothing.
    void reset();
    // A COMRESET whatever the port is doing: after the device's power came back.
    void comreset();

private:
    uint32_t reg(uint32_t r) { return hba_.read32(ahci::port_base(port_) + r); }
    void set(uint32_t r, uint32_t v) { hba_.write32(ahci::port_base(port_) + r, v); }
    bool wait_clear(uint32_t r, uint32_t bits, uint64_t us);
    bool halt();  // ST and FRE off; false when the HBA does not stop in time
    void begin();  // FRE and ST on
    bool device_busy();
    void clear_fises();
    AtaRegisters registers_of(uint8_t status, uint8_t error);
    void recover();  // after an error: the port started again for the next command

    Mmio& hba_;
    int port_;
    AhciMemory mem_;
    AhciTime time_;
    State state_ = State::Stopped;
    uint64_t comreset_us_ = 0;  // when the last COMRESET was given
};

// IDENTIFY DEVICE through the port, after a reset the port may still be
// in; false when the device does not answer within `within_us`.
bool ahci_identify(AhciPort& port, const AhciTime& time, uint8_t* data512, uint64_t within_us);

// The ports of an HBA that have a device on their link (PxSSTS.DET = 3),
// among the ports it implements (PI).
std::vector<int> ahci_ports_with_device(Mmio& hba);

}  // namespace kavro::host
