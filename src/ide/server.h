// What serves an emulated ATA drive's commands. The drive's registers, its
// phases (BSY, DRQ, ERR) and its channel's bus master are the channels'; a
// server does the work of a command: modelled media (content, defects,
// timing), a disk passed through, a port kavro drives itself. A new kind of
// disk behind a drive is a new server; nothing else changes. A server
// reaches the machine only through the `Channels` it is given: the drive
// events, machine time, and the bus master's map of machine memory.
#pragma once

#include <cstdint>

#include "host/ata_commands.h"

namespace kavro::ide {

class Channels;
struct AtaDrive;
struct Channel;
enum class Due : uint8_t;

class MediaServer {
public:
    virtual ~MediaServer() = default;

    // A command the drive took and the write guard let through.
    virtual void start(Channels& m, AtaDrive& d, const host::ata::CommandInfo& c) = 0;
    // The bus master was started while the drive's DMA command waited for it.
    virtual void start_dma(Channels& m, Channel& ch, AtaDrive& d) = 0;
    // The host took the sector the drive offered, or gave the one it asked for.
    virtual void sector_taken(Channels& m, AtaDrive& d) = 0;
    virtual void sector_given(Channels& m, AtaDrive& d) = 0;
    // Machine time reached an event the server scheduled.
    virtual void due(Channels&, AtaDrive&, Due) {}
    // At every access: an answer from outside the machine. True when the drive changed.
    virtual bool poll(Channels&, AtaDrive&) { return false; }
    // A soft reset: the command under way is dropped.
    virtual void abandon(Channels&, AtaDrive&) {}
    // True while the end of a reset has to wait for the server.
    virtual bool reset_waits() const { return false; }
    // The drive's power was switched off, or on again (the drive is then busy
    // until the server has it reset).
    virtual void power(Channels& m, AtaDrive& d, bool on) = 0;
    // False for a disk kavro may not write unless it was given as writable.
    virtual bool writable() const { return true; }
    // The server works outside machine time: a virtual clock waits for it.
    virtual bool outside_time() const { return false; }
};

}  // namespace kavro::ide
