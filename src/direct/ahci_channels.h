// The AHCI ports of a --direct session as the program sees them: each port
// with a disk is the master of an emulated IDE channel, two channels to an
// emulated native-mode controller (class 010185h) at ports no real
// controller has, so the program's register-level code runs unchanged.
// The drives' servers are the ports themselves (AhciDisk).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "direct/ahci_disk.h"
#include "host/dma.h"
#include "host/pci.h"
#include "host/ports.h"
#include "ide/channels.h"
#include "platform/machine.h"

namespace kavro::direct {

struct DirectAhci;

class AhciChannels final : public ide::ChannelHost {
public:
    // Starts and identifies every port of `hbas` with a disk, its structures
    // in `dma.spare`. `taken`: the real ports of the session, which the
    // emulated ones keep clear of. `notes` gets a line for each port left out.
    AhciChannels(std::vector<DirectAhci>& hbas, const host::DmaLayout& dma, const std::set<std::string>& writable,
                 host::AhciTime time, const std::vector<host::PortRange>& taken, std::vector<std::string>& notes);

    bool owns(uint16_t port) const;
    uint8_t in8(uint16_t port);
    uint16_t in16(uint16_t port);
    void out8(uint16_t port, uint8_t value);
    void out16(uint16_t port, uint16_t value);
    void out32(uint16_t port, uint32_t value);

    // The emulated controllers, for the PCI BIOS.
    const std::vector<host::PciFunction>& functions() const { return functions_; }
    // Whether an emulated channel's command block is at `base`.
    bool has_channel(uint16_t base) const;
    void guard_source(uint16_t base);
    platform::WriteRefusal write_refusal(uint16_t base) const;
    std::string serial_at(uint16_t base) const;
    size_t drives() const { return drives_.size(); }
    // Every port stopped (the end of the session).
    void stop();

    ide::Nanos now() override { return time_.now_us() * ide::kUs; }
    bool real_time() const override { return true; }
    uint8_t* phys(uint32_t address, uint64_t len) override;

private:
    struct Drive : ide::AtaDrive {
        std::string serial;
        AhciDisk* disk = nullptr;
    };
    struct Emulated {
        uint16_t command = 0, control = 0, busmaster = 0;
        ide::Channel* channel = nullptr;
        Drive* drive = nullptr;
    };
    // reg: 0..7 command block, 8 control, 16..23 bus master.
    Emulated* decode(uint16_t port, int& reg);
    const Emulated* at_base(uint16_t base) const;
    bool phys_of(const uint8_t* host, uint32_t& out) const;

    host::AhciTime time_;
    std::vector<platform::DmaArea> memory_;  // what the program's tables may name
    ide::Channels channels_{*this};
    std::vector<std::unique_ptr<Drive>> drives_;
    std::vector<Emulated> emulated_;
    std::vector<host::PciFunction> functions_;
};

}  // namespace kavro::direct
