// The server of an emulated drive whose disk is on an AHCI port kavro
// drives itself: each command the drive takes goes into the port's one
// slot, DMA data straight between the disk and the program's memory. While
// the port runs it the drive shows BSY and the program's waits decide; its
// soft reset becomes a port reset, the relay's power cycle a COMRESET.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "host/ahci.h"
#include "ide/channels.h"

namespace kavro::direct {

// The physical address of machine memory at `host`; false outside it.
using PhysOfHost = std::function<bool(const uint8_t* host, uint32_t& phys)>;

class AhciDisk final : public ide::MediaServer {
public:
    AhciDisk(std::unique_ptr<host::AhciPort> port, PhysOfHost phys_of, bool writable, uint16_t ecc_bytes);

    void start(ide::Channels& m, ide::AtaDrive& d, const host::ata::CommandInfo& c) override;
    void start_dma(ide::Channels& m, ide::Channel& ch, ide::AtaDrive& d) override;
    void sector_taken(ide::Channels& m, ide::AtaDrive& d) override;
    void sector_given(ide::Channels& m, ide::AtaDrive& d) override;
    bool poll(ide::Channels& m, ide::AtaDrive& d) override;
    void abandon(ide::Channels& m, ide::AtaDrive& d) override;
    bool reset_waits() const override { return port_->state() == host::AhciPort::State::Resetting; }
    void power(ide::Channels& m, ide::AtaDrive& d, bool on) override;
    bool writable() const override { return writable_; }
    bool outside_time() const override { return stage_ == Stage::Running; }

    host::AhciPort& port() { return *port_; }

private:
    enum class Stage : uint8_t {
        Idle,
        Running,   // the port has the command: the drive shows BSY
        DataIn,    // the sectors came: the host takes them one by one
        DataOut,   // the host writes the sectors before they go out
        Lost,      // no answer: BSY until a reset or a power cycle
        PowerOn,   // switched on again: BSY until the port has the device
    };
    void issue(ide::Channels& m, ide::AtaDrive& d, const host::PhysPiece* pieces, size_t count);
    void apply(ide::Channels& m, ide::AtaDrive& d, const host::AtaResult& r);
    void answer(ide::Channels& m, ide::AtaDrive& d, const host::AtaRegisters& regs);

    std::unique_ptr<host::AhciPort> port_;
    PhysOfHost phys_of_;
    bool writable_;
    uint16_t ecc_bytes_;
    Stage stage_ = Stage::Idle;
    host::AtaCommand cmd_;
    bool dma_ = false;
    std::vector<uint8_t> data_;  // a PIO command's sectors
    uint32_t sectors_ = 0, at_ = 0, sector_bytes_ = 512;
    host::AtaRegisters end_;     // a PIO read's registers, shown after its last sector
};

}  // namespace kavro::direct
