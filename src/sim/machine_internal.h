// The simulated PC: its drives on emulated channels (ide/), the BIOS disks,
// serial ports, APM, machine memory and the clock.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "host/ata_commands.h"
#include "host/bios_services.h"
#include "ide/channels.h"
#include "sim/media.h"
#include "sim/passthrough.h"
#include "sim/sim_internal.h"

namespace kavro::sim {

class SimMachine;
using ide::AtaDrive;
using ide::BmEnd;
using ide::Channel;
using ide::Channels;
using ide::DmaPlan;
using ide::Due;
using ide::kCommandOverhead;
using ide::kResetTime;
using ide::Phase;
using ide::PrdMap;

// A drive of the simulated PC: the emulated drive, what its description
// says, and the disk behind it (its modelled media, or the statistics of a
// disk passed through).
struct SimDrive final : AtaDrive {
    SimDrive() { server = modelled_media(); }
    DriveSpec desc;
    Disk disk;
    // The modelled media's: the defects near the command, and what reading
    // the sector at hand gives.
    std::vector<const Defect*> near;
    SectorOutcome pending;

    // The disk behind the drive, when its commands are passed through.
    PassedDisk* passed() const { return dynamic_cast<PassedDisk*>(server.get()); }
};

// Every server of the simulated PC serves its drives, never another machine's.
inline SimDrive& sim_drive(AtaDrive& d) { return static_cast<SimDrive&>(d); }

// The modelled drive's IDENTIFY DEVICE data, and its SMART data or thresholds.
void build_identify(const SimDrive& d, uint8_t* out);
void build_smart(const SimDrive& d, bool thresholds, uint8_t* out);

// The file name an image or blank content names, for the fault hook and
// the end of the run.
inline std::string image_name(const ContentSpec& content) {
    return content.image_file() ? content.arg : std::string();
}

// A BIOS disk of the simulated PC: its modelled media (defects, timing)
// over generated content, an image, or the host's block layer.
struct BiosDisk final : host::BiosDiskServer {
    SimMachine* machine = nullptr;
    BiosDiskSpec desc;
    Disk disk;
    std::unique_ptr<host::BlockDisk> block;  // device or image file, read with O_DIRECT
    bool guarded = false;                     // chosen as source: never written
    bool source = false;                      // chosen as source (guarded for that reason)
    uint32_t table = 0xFFFFFFFF;              // segment:offset of its parameter table
    host::HostRefusal refusal;  // said at the end

    uint64_t sectors() const override { return disk.sectors; }
    void describe(host::DriveParameters& p) const override;
    const host::BlockDisk* host_disk() const override { return block.get(); }
    void called() override { ++disk.commands; }
    uint8_t past_end() override;
    uint8_t read(const host::DiskPacket& k, uint8_t* dst) override;
    uint8_t write(const host::DiskPacket& k, const uint8_t* src) override;
    uint8_t sync() override;
};

// A serial port; with a tty, bytes go out and come back on a real line.
struct Uart : host::UartStandIn {
    SimDrive* relay = nullptr;
    Nanos rx_at = kNever;  // the modelled relay's answer arrives
};

struct PciFunction {
    uint8_t config[256] = {};
};

// Where a port leads.
struct PortTarget {
    enum Kind : uint8_t { None, Command, Control, BusMasterReg, Serial } kind = None;
    uint8_t reg = 0;
    uint16_t index = 0;
};

// Real disks met while building, to refuse one disk named twice.
using RealDisks = std::vector<std::pair<uint64_t, std::string>>;
// A [[drive]] with device content: its disk opened and identified.
bool attach_real_drive(SimDrive& drive, RealDisks& seen, std::string& problem);
// A [[biosdisk]] through the block layer: a device, or the image file its content names.
bool attach_block_disk(BiosDisk& disk, RealDisks& seen, std::string& problem);

class SimMachine final : public host::BiosMachine, public ide::ChannelHost {
public:
    SimMachine();
    ~SimMachine() override;

    // Port decoding (ports.cpp).
    uint32_t in(uint16_t port, platform::PortWidth width) override;
    void out(uint16_t port, platform::PortWidth width, uint32_t value) override;

    // Clock, memory and the end of the run (machine.cpp).
    uint64_t now_us() override;
    bool surely_before(uint64_t us) override;
    void wait_us(uint64_t us) override;
    void idle() override;
    uint32_t start_time_of_day() override { return time_of_day_; }

    platform::DmaArea dma_region(int index) override;
    platform::DmaArea prd_area() override;
    void shutdown() override;

    // The write guard's side (passthrough.cpp).
    void guard_source(uint16_t base, uint8_t device, bool bios_disk) override;
    platform::WriteRefusal write_refusal(uint16_t base, uint8_t device, bool bios_disk) override;

    // Waits until no pass-through command runs (tests, after a fake disk answered).
    void settle_passthrough();

    // ---- building (load.cpp) ----
    bool host_clock = false, pci_bios = true, apm = true;
    bool pass_read_ahead = false;  // passed disks read the next block ahead (real time)
    uint32_t time_of_day_ = 4320000;
    std::string stats_path;
    std::vector<std::unique_ptr<SimDrive>> drives;
    Channels ide{*this};  // the channels the drives are on
    std::vector<std::unique_ptr<BiosDisk>> biosdisks;
    std::vector<Uart> uarts;
    std::vector<PciFunction> pci;
    std::vector<PortTarget> ports;  // 65536 entries
    // Maps a channel's ports; false when one is already taken.
    bool map_channel(Channel* ch, uint16_t command_base, uint16_t control_port, uint16_t bm_base);
    bool map_uart(size_t index);
    void place_bios_tables();

    // Machine memory: the PRD area and the four DMA segments, contiguous.
    static constexpr uint32_t kMemBase = 0x10000, kMemEnd = 0x60000;
    static constexpr uint32_t kPrdPhys = 0x10000, kDmaPhys = 0x20000;

    // What the channels are given: machine memory and machine time.
    uint8_t* phys(uint32_t address, uint64_t len) override;
    Nanos now() override;
    bool real_time() const override { return host_clock; }

private:
    // Clock.
    Nanos virtual_now_ = 0;
    Nanos quantum_ = 0;
    uint32_t idle_accesses_ = 0;
    std::chrono::steady_clock::time_point host_start_;
    std::vector<uint16_t> last_read_;  // per port, to tell idle polling apart
    bool stats_written_ = false;
    bool switched_off_ = false, told_off_ = false;
    // One byte at a port: the decoding every wider access comes down to.
    uint8_t read_port(uint16_t port);
    void write_port(uint16_t port, uint8_t value);
    void write_stats();
    void say_refused(const Disk& disk);
    void say_switched_off();
    // Page aligned, as real memory is: the copies in and out of the images run faster.
    struct FreeMemory {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t[], FreeMemory> memory_;
    uint8_t bios_area_[256] = {};

    // The BIOS disks' side of their calls (bios_disks.cpp).
    friend struct BiosDisk;
    BiosDisk* bios_disk(uint8_t drive) override;
    uint8_t* packet_buffer(const host::DiskPacket& k) override;
    uint16_t bios_word(uint32_t linear) override;
    void bios_call() override { access(true); }
    std::vector<host::PciConfigSpace> pci_functions() const override;
    bool pci_bios_answers() const override { return pci_bios; }
    Uart* uart_at(uint16_t port) override;
    bool apm_answers() override { return apm; }
    void access(bool changed);
    bool sync();
    Nanos next_event() const;
    // Machine time moves on by `ns` (a host clock: the machine sleeps).
    void let_time_pass(Nanos ns);

public:
    void switch_off() override;
};

}  // namespace kavro::sim
