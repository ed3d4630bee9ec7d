// Emulated IDE channels: ATA drives with their taskfile registers and phase
// (the one drive state machine), and the bus master of each channel. What a
// command does is its drive's server's (ide/server.h).
//
// A machine hosts the channels through two narrow seams:
// - `ChannelHost`, what the channels need of the machine: machine time, the
//   machine memory the bus master reaches by physical address, and word that
//   a drive raised its interrupt;
// - `Channels`, what the machine calls: the registers of each channel for its
//   port decoding, `sync` at every access (the drive events that fell due
//   and the servers' answers from outside), `next_event` and `outside_time`
//   for a virtual clock, `power` for a relay.
// The machine owns the drives (of its own type, derived from `AtaDrive`,
// when it keeps more about them) and names them to the channels.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "host/ata.h"
#include "host/ata_commands.h"
#include "ide/machine_time.h"
#include "ide/server.h"

namespace kavro::ide {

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

// What an emulated drive takes over a command before its work starts, and
// to come back from a soft reset.
constexpr Nanos kCommandOverhead = 20 * kUs;
constexpr Nanos kResetTime = 2 * kMs;

enum class Due : uint8_t { None, Finish, InfoReady, FetchSector, WriteReady, WriteDone, DmaDone, ResetDone };

struct AtaDrive {
    virtual ~AtaDrive() = default;

    Channel* channel = nullptr;
    int position = 0;
    std::unique_ptr<MediaServer> server;

    // What the drive is.
    int udma_max = 5;     // the highest Ultra DMA mode it has
    bool atapi = false;   // a packet device: ATA commands end with ABRT
    bool guarded = false; // chosen as source: write-class commands end with ABRT
    bool source = false;  // chosen as source (guarded for that reason)
    uint64_t commands = 0;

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
    uint8_t finish_status = host::ata::kStatusReady;
    uint8_t finish_error = 0;  // the error register of a finish with ERR, at `cur`
    Nanos dma_ready = 0;

    // PIO data: one sector plus the ECC bytes of READ LONG.
    uint8_t buf[512 + 64] = {};
    uint32_t words = 0, pos = 0;
    uint8_t drq_status = host::ata::kStatusData;
    enum class Data : uint8_t { Info, Sectors, Write } data = Data::Info;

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

// What the channels need of the machine that hosts them.
class ChannelHost {
public:
    virtual ~ChannelHost() = default;
    // Machine time; the events the channels schedule fall due against it.
    virtual Nanos now() = 0;
    // True when machine time is the host's own time (work done outside it
    // then costs what it costs).
    virtual bool real_time() const = 0;
    // `len` bytes of machine memory at physical `address`; null outside it.
    virtual uint8_t* phys(uint32_t address, uint64_t len) = 0;
    // A drive raised its interrupt: the bus master's INT bit is set.
    virtual void interrupt(Channel&) {}
};

class Channels {
public:
    explicit Channels(ChannelHost& host) : host_(host) {}

    std::vector<std::unique_ptr<Channel>> channels;
    std::vector<AtaDrive*> drives;  // on the channels; the machine owns them

    // ---- the machine's side ----
    Channel& add_channel();
    // Puts the drive on its channel and position (set in `d`).
    void attach(AtaDrive& d);

    // The registers: command block 1..7 (0 is the data port), the device
    // control register, the bus master's 0..7.
    uint8_t read_command_block(Channel& ch, uint8_t reg);
    void write_command_block(Channel& ch, uint8_t reg, uint8_t value);
    void write_control(Channel& ch, uint8_t value);
    uint16_t read_data(Channel& ch);
    void write_data(Channel& ch, uint16_t value);
    uint8_t read_bm(Channel& ch, uint8_t reg);
    void write_bm(Channel& ch, uint8_t reg, uint8_t value);
    void write_prd_address(Channel& ch, uint32_t value) { ch.bm.prd = value; }

    // Runs the drive events that fell due and the servers' answers; true
    // when a drive changed.
    bool sync();
    // The earliest drive event to come; kNever when none.
    Nanos next_event() const;
    // A server works outside machine time: a virtual clock waits for it.
    bool outside_time() const;
    // A relay switched the drive's power.
    void power(AtaDrive& d, bool on);

    // ---- the servers' side ----
    Nanos now() { return host_.now(); }
    bool real_time() const { return host_.real_time(); }
    void finish(AtaDrive& d, uint8_t status, uint8_t error);
    // A command ended by a device outside: its registers become the drive's
    // (BSY and DRQ stay the emulated drive's to show).
    void finish_with(AtaDrive& d, const host::AtaRegisters& regs);
    // PIO data a device outside moved as a whole, a sector at a time at the
    // data port: `bytes` of one offered to the host (the first of a command
    // also opens the data phase), or the next one asked of it.
    void offer_sector(AtaDrive& d, const uint8_t* sector, uint32_t bytes, bool first);
    void ask_sector(AtaDrive& d);
    // An error at a sector: the LBA registers name it.
    void fail_at(AtaDrive& d, uint64_t lba, uint8_t error);
    void raise_irq(AtaDrive& d);
    void schedule(AtaDrive& d, Nanos at, Due due);
    void reset_drive(AtaDrive& d, Nanos ready_at);
    // SET FEATURES 03h with the mode in the count register; false: a mode
    // the drive does not have.
    bool select_transfer_mode(AtaDrive& d);
    // The one walk of a PRD table: what any server moves, and where.
    PrdMap map_prd(const Channel& ch, uint64_t bytes, bool write);
    void bm_end(Channel& ch, BmEnd how);
    // A DMA command waits for its bus master; the server starts moving the
    // data once it runs (now, when it was started first).
    void wait_for_bus_master(AtaDrive& d);

private:
    ChannelHost& host_;
    void command(AtaDrive& d, uint8_t op);
    void run_due(AtaDrive& d);
    bool sync_drive(AtaDrive& d);
};

}  // namespace kavro::ide
