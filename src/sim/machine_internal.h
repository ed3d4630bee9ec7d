// The simulated PC: channels with their ATA drives and bus masters, the
// BIOS disks, serial ports, APM and the clock.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "host/ata_commands.h"
#include "host/bios_services.h"
#include "sim/passthrough.h"
#include "sim/sim_internal.h"

namespace kavro::sim {

class SimMachine;
struct Channel;

// What a drive is doing; the status register follows from it.
enum class Phase : uint8_t {
    Off,       // switched off by the relay: the bus floats
    Ready,     // no command: `status` holds 50h or 51h
    Busy,      // BSY until `until`, then `due` runs
    Hung,      // BSY until the power is cycled
    Reset,     // SRST held
    DataIn,    // DRQ: the host reads `buf`
    DataOut,   // DRQ: the host writes `buf`
    DmaWait,   // a DMA command waits for its bus master
    DmaStuck,  // a DMA transfer the bus master left unfinished
};

enum class Due : uint8_t { None, Finish, InfoReady, FetchSector, WriteReady, WriteDone, DmaDone, ResetDone };

struct AtaDrive {
    DriveSpec desc;
    Disk disk;
    Channel* channel = nullptr;
    int position = 0;

    std::unique_ptr<MediaServer> server = std::make_unique<ModelledMedia>();
    bool guarded = false;             // chosen as source: write-class commands end with ABRT
    bool source = false;              // chosen as source (guarded for that reason)

    bool standby = false;
    bool smart_enabled = true;
    int udma_selected = -1;

    // Taskfile; *_hob hold the previous byte written (48-bit commands).
    uint8_t feature = 0, feature_hob = 0, count = 0, count_hob = 0;
    uint8_t lba[3] = {0, 0, 0}, lba_hob[3] = {0, 0, 0};
    uint8_t device = 0, error = host::ata::kDiagnosticsPassed, status = host::ata::kStatusReady;

    Phase phase = Phase::Ready;
    Due due = Due::None;
    Nanos until = kNever;

    // The command under way.
    uint8_t op = 0;
    bool ext = false, retries = true, long_read = false;
    uint64_t cur = 0, remaining = 0;
    SectorOutcome pending;
    std::vector<const Defect*> near;
    uint8_t finish_status = host::ata::kStatusReady;
    Nanos dma_ready = 0;

    // PIO data: one sector plus the ECC bytes of READ LONG.
    uint8_t buf[512 + 64] = {};
    uint32_t words = 0, pos = 0;
    uint8_t drq_status = host::ata::kStatusData;
    enum class Data : uint8_t { Info, Sectors, Write } data = Data::Info;

    // The disk behind the drive, when its commands are passed through.
    PassedDisk* passed() const { return dynamic_cast<PassedDisk*>(server.get()); }
    bool powered() const { return phase != Phase::Off; }
    bool busy() const {
        return phase == Phase::Busy || phase == Phase::Hung || phase == Phase::Reset ||
               phase == Phase::DmaWait;
    }
    uint8_t status_value() const;
};

// The taskfile of the command `d.op` as the drive latched it.
host::Taskfile taskfile_of(const AtaDrive& d);

// What a PRD table gives a transfer: the pieces of machine memory, up to
// the transfer's bytes, and how the table fits it.
struct PrdMap {
    std::vector<iovec> segs;
    uint64_t covered = 0;  // bytes the pieces hold (a write's: whole sectors)
    enum Fit : uint8_t {
        Exact,  // the table ends with the transfer
        Long,   // the table names more than the transfer: the bus master stays active
        Short,  // the table ends first: the drive keeps waiting
        Bad,    // an entry outside memory, or the bus master set the other way
    } fit = Exact;
};

// Cuts the pieces down to their first `bytes`.
void trim_segments(std::vector<iovec>& segs, uint64_t bytes);

// How the bus master ends a transfer.
enum class BmEnd : uint8_t { Done, Failed, TableShort };

struct DmaPlan {
    bool active = false;
    std::vector<iovec> segs;  // machine memory, trimmed to the bytes that move
    uint64_t bytes = 0;
    bool fail = false;        // the drive ends with ERR
    uint8_t error = 0;
    uint64_t fail_lba = 0;
    bool bm_error = false;    // table too short or outside memory
    bool table_longer = false;
};

struct BusMaster {
    bool present = false;
    uint8_t command = 0, status = 0;
    uint32_t prd = 0;
};

struct Channel {
    AtaDrive* drive[2] = {nullptr, nullptr};
    uint8_t select = 0;  // DEV bit of the last device register write
    uint8_t control = 0;
    BusMaster bm;
    DmaPlan plan;
    AtaDrive* dma_drive = nullptr;
};

struct BiosDisk {
    BiosDiskSpec desc;
    Disk disk;
    std::unique_ptr<host::BlockDisk> block;  // device or image file, read with O_DIRECT
    bool guarded = false;                     // chosen as source: never written
    bool source = false;                      // chosen as source (guarded for that reason)
    host::HostRefusal refusal;  // said at the end
};

// A serial port; with a tty, bytes go out and come back on a real line.
struct Uart : host::UartStandIn {
    AtaDrive* relay = nullptr;
    Nanos rx_at = kNever;  // the modelled relay's answer arrives
};

struct PciFunction {
    uint32_t class_code = 0;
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
bool attach_real_drive(AtaDrive& drive, RealDisks& seen, std::string& problem);
// A [[biosdisk]] through the block layer: a device, or the image file its content names.
bool attach_block_disk(BiosDisk& disk, RealDisks& seen, std::string& problem);

class SimMachine final : public platform::Machine {
public:
    SimMachine();
    ~SimMachine() override;

    uint8_t in8(uint16_t port) override;
    uint16_t in16(uint16_t port) override;
    void out8(uint16_t port, uint8_t value) override;
    void out16(uint16_t port, uint16_t value) override;
    void out32(uint16_t port, uint32_t value) override;
    void ins16(uint16_t port, uint16_t* dst, size_t count) override;

    platform::PciPresence pci_bios_present() override;
    bool pci_find_class(uint32_t class_code, uint16_t index, uint16_t& bus_dev_fn) override;
    bool pci_read_dword(uint16_t bus_dev_fn, uint8_t offset, uint32_t& value) override;

    platform::EddCheck edd_check(uint8_t drive) override;
    uint8_t edd_get_parameters(uint8_t drive, uint8_t* result, bool& carry) override;
    uint8_t edd_read(uint8_t drive, const uint8_t* packet) override;
    uint8_t edd_write(uint8_t drive, const uint8_t* packet) override;
    uint8_t bios_disk_sync(uint8_t drive) override;
    uint16_t peek16(uint16_t segment, uint16_t offset) override;
    bool bios_disk_identity(uint8_t drive, platform::BiosDiskIdentity& out) override;
    bool bios_disk_health(uint8_t drive, platform::BiosDiskHealth& out) override;

    void serial_init(uint8_t port_index, uint8_t params) override;
    bool apm_call(uint16_t ax, uint16_t bx, uint16_t cx) override;

    uint64_t now_us() override;
    bool surely_before(uint64_t us) override;
    void wait_us(uint64_t us) override;
    void idle() override;
    uint32_t start_time_of_day() override { return time_of_day_; }

    platform::DmaArea dma_region(int index) override;
    platform::DmaArea prd_area() override;
    void shutdown() override;
    void guard_source(uint16_t base, uint8_t device, bool bios_disk) override;
    platform::WriteRefusal write_refusal(uint16_t base, uint8_t device, bool bios_disk) override;

    // Waits until no pass-through command runs (tests, after a fake disk answered).
    void settle_passthrough();

    // ---- building (load.cpp) ----
    bool host_clock = false, pci_bios = true, apm = true;
    bool pass_read_ahead = false;  // passed disks read the next block ahead (real time)
    uint32_t time_of_day_ = 4320000;
    std::string stats_path;
    std::vector<std::unique_ptr<AtaDrive>> drives;
    std::vector<std::unique_ptr<Channel>> channels;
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
    uint8_t* phys(uint32_t address, uint64_t len);

    Nanos now();

private:
    // Clock.
    Nanos virtual_now_ = 0;
    Nanos quantum_ = 0;
    uint32_t idle_accesses_ = 0;
    std::chrono::steady_clock::time_point host_start_;
    std::vector<uint16_t> last_read_;  // per port, to tell idle polling apart
    bool stats_written_ = false;
    bool switched_off_ = false, told_off_ = false;
    void write_stats();
    void say_refused(const Disk& disk);
    void say_switched_off();
    host::ApmBios apm_bios_;
    // Page aligned, as real memory is: the copies in and out of the images run faster.
    struct FreeMemory {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t[], FreeMemory> memory_;
    uint8_t bios_area_[256] = {};

    uint8_t disk_call(uint8_t drive, const uint8_t* packet, BiosDisk*& b, host::DiskPacket& k, uint8_t*& buffer);
    void access(bool changed);
    bool sync();
    Nanos next_event() const;
    void pass(Nanos ns);

    // ATA (ata.cpp).
    uint8_t read_command_block(Channel& ch, uint8_t reg);
    void write_command_block(Channel& ch, uint8_t reg, uint8_t value);
    void write_control(Channel& ch, uint8_t value);
    uint16_t read_data(Channel& ch);
    void write_data(Channel& ch, uint16_t value);
    uint8_t read_bm(Channel& ch, uint8_t reg);
    void write_bm(Channel& ch, uint8_t reg, uint8_t value);
    bool sync_drive(AtaDrive& d);
    void command(AtaDrive& d, uint8_t op);
    void run_due(AtaDrive& d);

public:
    // The one walk of a PRD table: what any server moves, and where.
    PrdMap map_prd(const Channel& ch, uint64_t bytes, bool write);
    void bm_end(Channel& ch, BmEnd how);
    // A DMA command waits for its bus master; the server starts moving the
    // data once it runs (now, when it was started first).
    void wait_for_bus_master(AtaDrive& d);

    // Drive events, used by the servers.
    void finish(AtaDrive& d, uint8_t status, uint8_t error);
    void fail_at(AtaDrive& d, uint64_t lba, uint8_t error);
    void raise_irq(AtaDrive& d);
    void schedule(AtaDrive& d, Nanos at, Due due);
    void reset_drive(AtaDrive& d, Nanos ready_at);
    void power(AtaDrive& d, bool on);
    void build_identify(const AtaDrive& d, uint8_t* out) const;
    void build_smart(const AtaDrive& d, bool thresholds, uint8_t* out) const;
    // SET FEATURES 03h with the mode in the count register; false: a mode
    // the drive does not have.
    bool select_transfer_mode(AtaDrive& d);
    void switch_off();
};

}  // namespace kavro::sim
