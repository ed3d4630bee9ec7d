// Drives backed by real disks: the server of a drive whose commands are
// passed through to a disk, and how such disks are opened.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/ata.h"
#include "host/disk.h"
#include "host/passthrough.h"
#include "host/tty.h"
#include "host/worker.h"
#include "ide/server.h"

namespace kavro::sim {

// Opens the disk of "device:PATH" for pass-through. Tests put a fake here.
// `identify`: ask the disk who it is (at load; not when it comes back on).
using DeviceOpener = std::function<bool(const std::string& path, bool writable, bool identify,
                                        host::PassThroughDisk& out, std::string& error)>;
void set_device_opener(DeviceOpener opener);  // empty: the real one
bool open_device(const std::string& path, bool writable, bool identify, host::PassThroughDisk& out,
                 std::string& error);

// How long the kernel may take over one passed command before it gives up.
// Longer than the program's own way to a power cycle with its usual waits
// (a block's time-out and three single-sector ones, about 32 s): the
// kernel's error handling resets the port and may hold a hung disk, so it
// must come after kavro's soft reset and the relay, not before them.
constexpr uint32_t kPassTimeoutMs = 60000;

// The largest transfer one passed command may make: 256 sectors and the
// ECC bytes of a raw read.
constexpr uint32_t kPassCapacity = 256 * 512 + 512;

// The disk's commands run on a worker thread. While the worker has one the
// drive shows BSY, so the program's own time-outs, resets and power cycles
// decide; the answer is applied at a polling point, never by the worker.
struct SimDrive;

class PassedDisk final : public ide::MediaServer {
public:
    void start(ide::Channels& m, ide::AtaDrive& d, const host::ata::CommandInfo& c) override;
    void start_dma(ide::Channels& m, ide::Channel& ch, ide::AtaDrive& d) override;
    void sector_taken(ide::Channels& m, ide::AtaDrive& d) override;
    void sector_given(ide::Channels& m, ide::AtaDrive& d) override;
    bool poll(ide::Channels& m, ide::AtaDrive& d) override;
    void abandon(ide::Channels& m, ide::AtaDrive& d) override;
    bool reset_waits() const override { return worker && worker->running(); }
    void power(ide::Channels& m, ide::AtaDrive& d, bool on) override;
    bool writable() const override { return given_writable; }
    bool outside_time() const override { return stage == Stage::Running; }
    // Waits until no command runs (tests, after a fake disk answered).
    void settle() {
        if (worker) worker->wait_idle();
    }

    std::string path;
    bool given_writable = false;
    bool read_ahead = false;  // the next block is read ahead (a host clock only)
    host::PassThroughDisk disk;
    std::unique_ptr<host::CommandWorker> worker;
    // Workers left behind by a power cycle or a reopening, kept until the
    // command they may still be at in the kernel ends.
    std::vector<std::unique_ptr<host::CommandWorker>> retired;

    enum class Stage : uint8_t {
        Idle,     // nothing passed
        Running,  // the worker has the command; the drive shows BSY
        DataIn,   // the sectors came back: the host takes them one by one
        DataOut,  // the host writes the sectors before they go out
        Lost,     // the kernel gave up: BSY until a reset or a power cycle
        Reopen,   // switched on again: BSY until the disk opens
    } stage = Stage::Idle;
    bool dma = false;
    bool queued = false;        // waits for the worker to finish an abandoned command
    bool gone = false;          // the disk left: open it again at the next chance
    host::AtaCommand cmd;
    std::vector<uint8_t> data;  // the command's sectors
    uint32_t sectors = 0, at = 0;
    uint32_t sector_bytes = 512;
    host::AtaResult result;
    uint16_t ecc_bytes = 4;
    uint64_t next_open_ns = 0;  // machine time of the next attempt to open
    // The descriptor let go of for the reopening, still open while a command
    // of a retired worker is in the kernel on it (it holds the disk
    // exclusively), and since when.
    std::weak_ptr<host::PassThroughDevice> let_go;
    uint64_t let_go_ns = 0;
    // Reading ahead: after two block reads in a row, the next block is read
    // into the worker's buffer while the program writes the last one out.
    // It answers the program's next command only when that command is the
    // same one; anything else drops it.
    bool ahead = false;          // the worker is at the block read ahead
    host::AtaCommand ahead_cmd;
    bool in_sequence = false;    // the command running follows the last good block read
    uint32_t streak = 0;         // good block reads in a row
    uint64_t next_lba = 0;       // where the last good block read ended

private:
    // from_memory: a DMA write whose sectors the kernel takes from machine memory.
    void submit(SimDrive& d, bool from_memory = false);
    void apply(ide::Channels& m, SimDrive& d);
    void answer(ide::Channels& m, SimDrive& d, const host::AtaRegisters& regs);
    void read_next(SimDrive& d);
    void drop_ahead();
};

}  // namespace kavro::sim
