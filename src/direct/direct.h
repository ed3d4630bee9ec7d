// The real PC as the program's machine (kavro --direct): its own ports for
// the disk controllers and serial ports chosen, PCI BIOS answers from the
// configuration space, bus-master memory with physical addresses, the
// host's block devices as BIOS disks, CLOCK_MONOTONIC. Every part comes in
// from outside, so tests give fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "direct/ahci_channels.h"
#include "host/ahci.h"
#include "host/ata.h"
#include "host/bios_services.h"
#include "host/disk.h"
#include "host/dma.h"
#include "host/pci.h"
#include "host/ports.h"
#include "host/tty.h"
#include "platform/machine.h"

namespace kavro::direct {

using host::ApmBios;
using host::BlockDisk;
using host::DiskPacket;
using host::DmaLayout;
using host::HostRefusal;
using host::IdeChannel;
using host::IdeController;
using host::PortIo;
using host::PortRange;
using host::Taskfile;
using host::UartStandIn;

// A BIOS disk: one of this host's block devices or images.
using DirectBiosDisk = host::BlockBiosDisk;

// A serial port at one of the four COM addresses: the UART itself (no tty,
// its ports granted) or a tty of this host standing in for it.
using DirectSerial = UartStandIn;

// An AHCI controller taken for the session, its registers mapped.
struct DirectAhci {
    host::PciFunction function;
    std::unique_ptr<host::Mmio> regs;
};

struct DirectParts {
    std::unique_ptr<PortIo> ports;
    std::vector<PortRange> granted;        // every port the machine may touch
    std::vector<IdeController> controllers;
    std::vector<DirectAhci> ahci;
    DmaLayout dma;
    std::vector<DirectBiosDisk> biosdisks;
    std::vector<DirectSerial> serials;
    std::set<std::string> writable;        // serial numbers of drives that may be written
    bool allow_power_off = false;
    std::function<void()> power_off;       // switches the PC off
    std::function<void()> release;         // gives the controllers back (once)
    // Empty while the controllers are as kavro set them; else the line that
    // says which one was taken and how. Asked once a second of machine time.
    std::function<std::string()> held_check;
    std::function<uint64_t()> clock_us;    // default: CLOCK_MONOTONIC
    std::function<void(uint64_t)> sleep_us;
    uint32_t start_time_of_day = 0;        // hundredths since midnight
};

class DirectMachine : public host::BiosMachine {
public:
    explicit DirectMachine(DirectParts parts);
    ~DirectMachine() override;

    uint32_t in(uint16_t port, platform::PortWidth width) override;
    void out(uint16_t port, platform::PortWidth width, uint32_t value) override;
    void ins16(uint16_t port, uint16_t* dst, size_t count) override;

    uint64_t now_us() override;
    void wait_us(uint64_t us) override;
    uint32_t start_time_of_day() override { return parts_.start_time_of_day; }

    platform::DmaArea dma_region(int index) override;
    platform::DmaArea prd_area() override;

    void guard_source(uint16_t base, uint8_t device, bool bios_disk) override;
    platform::WriteRefusal write_refusal(uint16_t base, uint8_t device, bool bios_disk) override;
    void shutdown() override;

    // What IDENTIFY DEVICE told of the drive at a channel's position.
    std::string serial_at(uint16_t command_base, int position) const;
    // Lines for the user before the screen starts: AHCI ports left out.
    const std::vector<std::string>& notes() const { return notes_; }

private:
    struct Channel {
        IdeChannel regs;
        std::string controller;
        Taskfile tf;
        bool refused = false;        // a command ended locally with ABRT
        int identify = -1;           // position whose IDENTIFY data are being read
        uint16_t words[256] = {};
        int word_count = 0;
        std::string serial[2];
        bool source[2] = {false, false};
    };
    Channel* channel_of(uint16_t port, int& reg);  // reg 0..7, 8 control
    std::vector<host::PciConfigSpace> pci_functions() const override;
    bool may_write(const Channel& ch, int position) const;
    void command(Channel& ch, uint8_t value);
    void took_word(Channel& ch, uint16_t w);
    DirectBiosDisk* bios_disk(uint8_t drive) override;
    uint8_t* packet_buffer(const DiskPacket& k) override;
    DirectSerial* uart_at(uint16_t port) override;
    void init_own_uart(uint16_t port, uint8_t params) override;
    bool apm_answers() override;
    void switch_off() override;
    DirectSerial* serial(uint16_t port, int& reg);

    DirectParts parts_;
    std::vector<Channel> channels_;
    bool power_refused_ = false;
    bool released_ = false;
    uint64_t next_check_us_ = 0;
    std::string taken_;  // what took a controller from kavro
    std::vector<std::string> notes_;
    std::unique_ptr<AhciChannels> ahci_;  // the AHCI ports, on emulated channels
};

}  // namespace kavro::direct
