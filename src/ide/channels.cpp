// Emulated ATA drives and the bus master of their channel: one state machine
// whatever serves the commands. The drive's phase decides what the status
// register shows: BSY until its server is done, DRQ while data wait for the
// host, then the final status.
#include <algorithm>
#include <cstring>

#include "host/ata_commands.h"
#include "host/guard.h"
#include "ide/channels.h"

namespace kavro::ide {

using namespace host::ata;

uint8_t AtaDrive::status_value() const {
    switch (phase) {
    case Phase::Off: return kFloatingBus;
    case Phase::Ready: return status;
    case Phase::DataIn:
    case Phase::DataOut: return drq_status;
    case Phase::DmaStuck: return kStatusData;
    default: return kBsy;  // BSY hides the other bits
    }
}

host::Taskfile taskfile_of(const AtaDrive& d) {
    host::Taskfile tf;
    tf.feature = d.feature;
    tf.feature_hob = d.feature_hob;
    tf.count = d.count;
    tf.count_hob = d.count_hob;
    std::memcpy(tf.lba, d.lba, 3);
    std::memcpy(tf.lba_hob, d.lba_hob, 3);
    tf.device = d.device;
    tf.command = d.op;
    return tf;
}

// ---- the machine's side -----------------------------------------------------

Channel& Channels::add_channel() {
    channels.push_back(std::make_unique<Channel>());
    return *channels.back();
}

void Channels::attach(AtaDrive& d) {
    d.channel->drive[d.position] = &d;
    drives.push_back(&d);
}

bool Channels::sync() {
    bool changed = false;
    for (AtaDrive* d : drives) changed |= sync_drive(*d);
    return changed;
}

Nanos Channels::next_event() const {
    Nanos next = kNever;
    for (const AtaDrive* d : drives)
        if (d->phase == Phase::Busy) next = std::min(next, d->until);
    return next;
}

bool Channels::outside_time() const {
    for (const AtaDrive* d : drives)
        if (d->server->outside_time()) return true;
    return false;
}

// ---- drive events -----------------------------------------------------------

void Channels::raise_irq(AtaDrive& d) {
    if (!d.channel->bm.present) return;
    d.channel->bm.status |= kBmInterrupt;
    host_.interrupt(*d.channel);
}

void Channels::finish(AtaDrive& d, uint8_t status, uint8_t error) {
    d.phase = Phase::Ready;
    d.due = Due::None;
    d.until = kNever;
    d.status = status;
    if (status & kErr) d.error = error;
    raise_irq(d);
}

void Channels::finish_with(AtaDrive& d, const host::AtaRegisters& regs) {
    d.count = regs.count;
    std::memcpy(d.lba, regs.lba, 3);
    if (regs.hob_valid) {
        d.count_hob = regs.count_hob;
        std::memcpy(d.lba_hob, regs.lba_hob, 3);
    }
    d.device = static_cast<uint8_t>((d.device & ~kDeviceHeadBits) | (regs.device & kDeviceHeadBits));
    finish(d, static_cast<uint8_t>(regs.status & ~(kBsy | kDrq)), regs.error);
}

void Channels::offer_sector(AtaDrive& d, const uint8_t* sector, uint32_t bytes, bool first) {
    std::memcpy(d.buf, sector, bytes);
    if (first) {
        d.words = bytes / 2;
        d.data = AtaDrive::Data::Sectors;
        d.drq_status = kStatusData;
    }
    d.pos = 0;
    d.phase = Phase::DataIn;
    raise_irq(d);
}

void Channels::ask_sector(AtaDrive& d) {
    d.pos = 0;
    d.phase = Phase::DataOut;
    raise_irq(d);
}

// An error at a sector: the LBA registers name it, as drives report it.
void Channels::fail_at(AtaDrive& d, uint64_t lba, uint8_t error) {
    host::Taskfile tf;
    tf.device = d.device;
    set_lba(tf, d.ext, lba);
    std::memcpy(d.lba, tf.lba, 3);
    if (d.ext) std::memcpy(d.lba_hob, tf.lba_hob, 3);
    d.device = tf.device;
    finish(d, kStatusError, error);
}

void Channels::schedule(AtaDrive& d, Nanos at, Due due) {
    d.phase = Phase::Busy;
    d.until = at;
    d.due = due;
}

void Channels::reset_drive(AtaDrive& d, Nanos ready_at) {
    d.remaining = 0;
    if (d.channel->dma_drive == &d) {
        d.channel->dma_drive = nullptr;
        d.channel->plan.active = false;
    }
    schedule(d, ready_at, Due::ResetDone);
}

void Channels::power(AtaDrive& d, bool on) {
    if (!on) {
        if (d.channel->dma_drive == &d) {
            d.channel->dma_drive = nullptr;
            d.channel->plan.active = false;
        }
        d.phase = Phase::Off;
        d.due = Due::None;
        d.until = kNever;
        d.server->power(*this, d, false);
        return;
    }
    if (d.powered()) return;
    d.standby = false;
    d.smart_enabled = true;
    d.udma_selected = d.udma_max;
    d.server->power(*this, d, true);  // busy until the server has the drive reset
}

bool Channels::select_transfer_mode(AtaDrive& d) {
    const TransferMode t = transfer_mode(d.count);
    switch (t.kind) {
    case TransferMode::Pio: return true;  // the Ultra DMA selection stays as it is
    case TransferMode::MultiwordDma: d.udma_selected = -1; return true;
    case TransferMode::UltraDma:
        if (t.mode > d.udma_max) return false;
        d.udma_selected = t.mode;
        return true;
    case TransferMode::Invalid: break;
    }
    return false;
}

// ---- the central exec -------------------------------------------------------

void Channels::command(AtaDrive& d, uint8_t op) {
    if (!d.powered() || d.busy()) return;  // a busy drive ignores the command register
    ++d.commands;
    d.op = op;
    if (d.channel->dma_drive == &d) d.channel->dma_drive = nullptr;
    if ((d.guarded || !d.server->writable()) && !host::WriteGuard::admits(taskfile_of(d))) {
        finish(d, kStatusError, kAbrt);  // nothing alters a source, or a disk not given as writable
        return;
    }
    const CommandInfo* c = command_info(op);
    if (!c || d.atapi) {
        finish(d, kStatusError, kAbrt);  // unknown here, or a packet device
        return;
    }
    d.server->start(*this, d, *c);
}

void Channels::run_due(AtaDrive& d) {
    const Due due = d.due;
    d.due = Due::None;
    d.until = kNever;
    switch (due) {
    case Due::None: break;
    case Due::InfoReady:
        d.phase = Phase::DataIn;
        raise_irq(d);
        break;
    case Due::Finish:
        if (d.finish_status & kErr) {
            fail_at(d, d.cur, d.finish_error);
        } else {
            finish(d, d.finish_status, 0);
        }
        break;
    case Due::ResetDone:
        if (d.server->reset_waits()) {
            schedule(d, now() + kMs, Due::ResetDone);  // the disk is still at an old command
            break;
        }
        d.phase = Phase::Ready;
        d.status = kStatusReady;
        d.error = kDiagnosticsPassed;
        d.count = d.lba[0] = 1;  // the signature: sector count and number one
        d.lba[1] = d.atapi ? kAtapiLbaMid : 0;
        d.lba[2] = d.atapi ? kAtapiLbaHigh : 0;
        d.count_hob = d.lba_hob[0] = d.lba_hob[1] = d.lba_hob[2] = 0;
        d.device = 0;
        break;
    case Due::WriteReady:
        d.pos = 0;
        d.words = 256;
        d.drq_status = kStatusData;
        d.data = AtaDrive::Data::Write;
        d.phase = Phase::DataOut;
        break;
    case Due::FetchSector:
    case Due::WriteDone:
    case Due::DmaDone: d.server->due(*this, d, due); break;
    }
}

bool Channels::sync_drive(AtaDrive& d) {
    bool changed = d.server->poll(*this, d);
    while (d.phase == Phase::Busy && d.until != kNever && now() >= d.until) {
        run_due(d);
        changed = true;
    }
    return changed;
}

// ---- registers --------------------------------------------------------------

uint8_t Channels::read_command_block(Channel& ch, uint8_t reg) {
    AtaDrive* d = ch.drive[ch.select];
    if (!d) {
        // A missing device is answered for by the other one on the cable:
        // status 00h, the taskfile both latched. An empty cable floats.
        AtaDrive* other = ch.drive[ch.select ^ 1];
        if (!other || !other->powered()) return kFloatingBus;
        switch (reg) {
        case 1: return 0;
        case 2: return other->count;
        case 3:
        case 4:
        case 5: return other->lba[reg - 3];
        case 6: return static_cast<uint8_t>(other->device | kDeviceFixedBits);
        default: return 0;
        }
    }
    if (!d->powered()) return kFloatingBus;
    const bool hob = ch.control & kControlHob;
    switch (reg) {
    case 1: return d->error;
    case 2: return hob ? d->count_hob : d->count;
    case 3:
    case 4:
    case 5: return hob ? d->lba_hob[reg - 3] : d->lba[reg - 3];
    case 6: return static_cast<uint8_t>(d->device | kDeviceFixedBits);
    case 7: return d->status_value();
    default: return kFloatingBus;
    }
}

void Channels::write_command_block(Channel& ch, uint8_t reg, uint8_t value) {
    ch.control &= static_cast<uint8_t>(~kControlHob);  // a taskfile write clears HOB
    if (reg == 7) {
        AtaDrive* d = ch.drive[ch.select];
        if (d) command(*d, value);
        return;
    }
    if (reg == 6) ch.select = (value & kDeviceDev) ? 1 : 0;
    // Both drives of a channel latch the taskfile.
    for (AtaDrive* d : ch.drive) {
        if (!d || !d->powered() || d->busy()) continue;
        switch (reg) {
        case 1:
            d->feature_hob = d->feature;
            d->feature = value;
            break;
        case 2:
            d->count_hob = d->count;
            d->count = value;
            break;
        case 3:
        case 4:
        case 5:
            d->lba_hob[reg - 3] = d->lba[reg - 3];
            d->lba[reg - 3] = value;
            break;
        case 6: d->device = value; break;
        default: break;
        }
    }
}

void Channels::write_control(Channel& ch, uint8_t value) {
    const bool was_reset = ch.control & kControlSrst;
    ch.control = value;
    const bool reset = value & kControlSrst;
    if (reset) ch.select = 0;
    for (AtaDrive* d : ch.drive) {
        if (!d || !d->powered() || d->phase == Phase::Hung) continue;  // SRST does not cure a hang
        if (reset && !was_reset) {
            d->server->abandon(*this, *d);
            if (ch.dma_drive == d) {
                ch.dma_drive = nullptr;
                ch.plan.active = false;
            }
            d->phase = Phase::Reset;
            d->due = Due::None;
            d->until = kNever;
        } else if (!reset && was_reset && d->phase == Phase::Reset) {
            reset_drive(*d, now() + kResetTime);
        }
    }
}

uint16_t Channels::read_data(Channel& ch) {
    AtaDrive* d = ch.drive[ch.select];
    if (!d || !d->powered()) return 0xFFFF;
    if (d->phase != Phase::DataIn) return 0;
    const uint16_t v = static_cast<uint16_t>(d->buf[d->pos * 2] | (d->buf[d->pos * 2 + 1] << 8));
    if (++d->pos < d->words) return v;
    // The whole sector (and any ECC bytes) has been taken.
    if (d->data == AtaDrive::Data::Info)
        finish(*d, kStatusReady, 0);
    else
        d->server->sector_taken(*this, *d);
    return v;
}

void Channels::write_data(Channel& ch, uint16_t value) {
    AtaDrive* d = ch.drive[ch.select];
    if (!d || d->phase != Phase::DataOut) return;
    d->buf[d->pos * 2] = static_cast<uint8_t>(value);
    d->buf[d->pos * 2 + 1] = static_cast<uint8_t>(value >> 8);
    if (++d->pos < d->words) return;
    d->server->sector_given(*this, *d);
}

// ---- bus master (SFF-8038i) -------------------------------------------------

uint8_t Channels::read_bm(Channel& ch, uint8_t reg) {
    const BusMaster& bm = ch.bm;
    switch (reg) {
    case 0: return bm.command;
    case 2: return bm.status;
    case 4:
    case 5:
    case 6:
    case 7: return static_cast<uint8_t>(bm.prd >> ((reg - 4) * 8));
    default: return 0;
    }
}

void Channels::write_bm(Channel& ch, uint8_t reg, uint8_t value) {
    BusMaster& bm = ch.bm;
    if (reg == 0) {
        const bool was_started = bm.command & kBmStart;
        bm.command = value & (kBmStart | kBmRead);
        if ((value & kBmStart) && !was_started) {
            bm.status |= kBmActive;
            if (ch.dma_drive && ch.dma_drive->phase == Phase::DmaWait)
                ch.dma_drive->server->start_dma(*this, ch, *ch.dma_drive);
        } else if (!(value & kBmStart) && was_started) {
            // Stop: whatever has not finished is abandoned; the drive keeps waiting.
            if (ch.plan.active && ch.dma_drive) {
                ch.plan.active = false;
                ch.dma_drive->phase = Phase::DmaStuck;
                ch.dma_drive->due = Due::None;
                ch.dma_drive->until = kNever;
            }
            bm.status &= static_cast<uint8_t>(~kBmActive);
        }
    } else if (reg == 2) {
        // Active is read only, error and interrupt clear on a one.
        const uint8_t clear_on_one = kBmError | kBmInterrupt;
        bm.status = static_cast<uint8_t>((bm.status & kBmActive) | (bm.status & clear_on_one & ~value) |
                                         (value & kBmCapable));
    } else if (reg >= 4) {
        const int shift = (reg - 4) * 8;
        bm.prd = (bm.prd & ~(0xFFu << shift)) | (uint32_t{value} << shift);
    }
}

void trim_segments(std::vector<iovec>& segs, uint64_t bytes) {
    size_t n = 0;
    for (; n < segs.size() && bytes > 0; ++n) {
        if (segs[n].iov_len > bytes) segs[n].iov_len = static_cast<size_t>(bytes);
        bytes -= segs[n].iov_len;
    }
    segs.resize(n);
}

PrdMap Channels::map_prd(const Channel& ch, uint64_t bytes, bool write) {
    PrdMap map;
    if (((ch.bm.command & kBmRead) != 0) != !write) {
        map.fit = PrdMap::Bad;  // the bus master moves the other way
        return map;
    }
    constexpr uint32_t kMaxEntries = 8192, kEntryBytes = 8, kLongest = 0x10000;
    const uint32_t table = ch.bm.prd & ~3u;
    map.fit = PrdMap::Short;
    for (uint32_t i = 0; i < kMaxEntries; ++i) {
        if (map.covered >= bytes) {
            map.fit = PrdMap::Long;  // the drive's data end before the table does
            break;
        }
        const uint8_t* e = host_.phys(table + i * kEntryBytes, kEntryBytes);
        if (!e) {
            map.fit = PrdMap::Bad;
            break;
        }
        const uint32_t base = static_cast<uint32_t>(e[0] | (e[1] << 8) | (e[2] << 16)) | (uint32_t{e[3]} << 24);
        uint32_t len = static_cast<uint32_t>(e[4] | (e[5] << 8));
        if (len == 0) len = kLongest;
        uint8_t* host = host_.phys(base & ~1u, len);
        if (!host) {
            map.fit = PrdMap::Bad;
            break;
        }
        const uint64_t take = std::min<uint64_t>(len, bytes - map.covered);
        map.segs.push_back(iovec{host, static_cast<size_t>(take)});
        map.covered += take;
        if (take < len) {
            map.fit = PrdMap::Long;
            break;
        }
        if (e[7] & kPrdEnd) {
            map.fit = map.covered == bytes ? PrdMap::Exact : PrdMap::Short;
            break;
        }
    }
    // A drive writes whole sectors only: a part sector stays with the host.
    if (write) {
        map.covered &= ~uint64_t{511};
        trim_segments(map.segs, map.covered);
    }
    return map;
}

void Channels::wait_for_bus_master(AtaDrive& d) {
    d.phase = Phase::DmaWait;
    d.due = Due::None;
    d.until = kNever;
    Channel& ch = *d.channel;
    ch.dma_drive = &d;
    if (ch.bm.present && (ch.bm.command & kBmStart) && (ch.bm.status & kBmActive)) d.server->start_dma(*this, ch, d);
}

void Channels::bm_end(Channel& ch, BmEnd how) {
    BusMaster& bm = ch.bm;
    switch (how) {
    case BmEnd::Done:
        // A table longer than the transfer leaves the bus master active.
        if (!ch.plan.table_longer) bm.status &= static_cast<uint8_t>(~kBmActive);
        bm.status |= kBmInterrupt;
        break;
    case BmEnd::Failed: bm.status = static_cast<uint8_t>((bm.status & ~kBmActive) | kBmInterrupt); break;
    case BmEnd::TableShort:
        bm.status = static_cast<uint8_t>((bm.status & ~kBmActive) | kBmError | kBmInterrupt);
        break;
    }
}

}  // namespace kavro::ide
