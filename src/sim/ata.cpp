// Emulated ATA drives and the bus master of their channel.
//
// Commands run through one table indexed by opcode; the handlers only start
// the work (decode, schedule), and the drive's phase decides what the
// status register shows: BSY until the modelled time has passed, DRQ while
// data wait for the host, then the final status.
#include <algorithm>
#include <cstring>

#include "host/ata_commands.h"
#include "host/guard.h"
#include "sim/machine_internal.h"

namespace kavro::sim {

namespace {

using namespace host::ata;

constexpr uint8_t kReady = kStatusReady;
constexpr uint8_t kError = kStatusError;
constexpr Nanos kCommandOverhead = 20 * kUs;
constexpr Nanos kResetTime = 2 * kMs;

// ---- command handlers -------------------------------------------------------
// What each command does on the modelled media; which opcodes, their
// addressing and their retries are the command table's.

using Handler = void (*)(SimMachine&, AtaDrive&, const CommandInfo&);

void cmd_identify(SimMachine& m, AtaDrive& d, const CommandInfo&) {
    uint8_t data[512];
    m.build_identify(d, data);
    m.start_info(d, data);
}

void cmd_set_features(SimMachine& m, AtaDrive& d, const CommandInfo&) {
    const SubCommand* sub = set_features_subcommand(d.feature);
    // Only transfer mode and the caches are known; a mode the drive does not have is refused.
    if (!sub || (sub->code == kSetTransferMode && !m.select_transfer_mode(d))) {
        m.finish(d, kError, kAbrt);
        return;
    }
    d.finish_status = kReady;
    m.schedule(d, m.now() + kCommandOverhead, Due::Finish);
}

void cmd_read(SimMachine& m, AtaDrive& d, const CommandInfo& c) { m.start_pio_read(d, c.ext, c.retries, false); }
void cmd_read_long(SimMachine& m, AtaDrive& d, const CommandInfo& c) { m.start_pio_read(d, c.ext, c.retries, true); }
void cmd_write(SimMachine& m, AtaDrive& d, const CommandInfo& c) { m.start_pio_write(d, c.ext); }
void cmd_verify(SimMachine& m, AtaDrive& d, const CommandInfo& c) { m.start_verify(d, c.ext); }
void cmd_dma(SimMachine& m, AtaDrive& d, const CommandInfo& c) { m.start_dma(d, c.ext, c.to_device); }

// FLUSH CACHE (EXT): what the cache holds goes to the medium and the host
// syncs the image behind it; a flush defect a written sector touched fails
// it (naming that sector) or hangs the drive.
void cmd_flush(SimMachine& m, AtaDrive& d, const CommandInfo& c) {
    d.ext = c.ext;
    Disk& disk = d.disk;
    if (disk.flush_defect && disk.flush_defect->kind == DefectKind::FlushHang) {
        d.phase = Phase::Hung;
        d.due = Due::None;
        d.until = kNever;
        return;
    }
    const uint64_t held = disk.content->held_sectors();
    d.finish_status = kReady;
    if (disk.flush_defect) {
        d.cur = disk.flush_lba;
        d.pending = SectorOutcome{};
        d.pending.error = kAbrt;
        d.finish_status = kError;
    } else if (disk.content->sync() != 0) {
        d.cur = 0;
        d.pending = SectorOutcome{};
        d.pending.error = kAbrt;
        d.finish_status = kError;
    }
    // Writing the cache out costs a seek and the media time of what it held.
    const Nanos out = held ? static_cast<Nanos>(disk.model.seek_ms * 1e6) + disk.media_time(held) : 0;
    m.schedule(d, m.now() + kCommandOverhead + out, Due::Finish);
}

void cmd_smart(SimMachine& m, AtaDrive& d, const CommandInfo&) {
    const SubCommand* sub = smart_subcommand(d.feature);
    if (d.lba[1] != kSmartLbaMid || d.lba[2] != kSmartLbaHigh || !sub || !sub->served) {
        m.finish(d, kError, kAbrt);
        return;
    }
    if (sub->code == kSmartEnable || sub->code == kSmartDisable) {
        d.smart_enabled = sub->code == kSmartEnable;
        d.finish_status = kReady;
        m.schedule(d, m.now() + kCommandOverhead, Due::Finish);
        return;
    }
    if (!d.smart_enabled) {
        m.finish(d, kError, kAbrt);
        return;
    }
    if (sub->code == kSmartReturnStatus) {
        d.lba[1] = d.desc.smart_bad ? kSmartFailingMid : kSmartLbaMid;
        d.lba[2] = d.desc.smart_bad ? kSmartFailingHigh : kSmartLbaHigh;
        d.finish_status = kReady;
        m.schedule(d, m.now() + kCommandOverhead, Due::Finish);
        return;
    }
    uint8_t data[512];
    m.build_smart(d, sub->code == kSmartReadThresholds, data);
    m.start_info(d, data);
}

void cmd_standby(SimMachine& m, AtaDrive& d, const CommandInfo&) {
    const bool was_spinning = !d.standby;
    d.standby = true;
    d.finish_status = kReady;
    m.schedule(d, m.now() + (was_spinning ? 100 * kMs : kCommandOverhead), Due::Finish);
}

void cmd_idle(SimMachine& m, AtaDrive& d, const CommandInfo&) {
    // The spindle is left as it is; a stopped one starts with the next media access.
    d.finish_status = kReady;
    m.schedule(d, m.now() + kCommandOverhead, Due::Finish);
}

void cmd_check_power(SimMachine& m, AtaDrive& d, const CommandInfo&) {
    d.count = d.standby ? kPowerStandby : kPowerActive;
    d.finish_status = kReady;
    m.schedule(d, m.now() + kCommandOverhead, Due::Finish);
}

Handler handler_of(Kind kind) {
    switch (kind) {
    case Kind::Identify: return cmd_identify;
    case Kind::SetFeatures: return cmd_set_features;
    case Kind::ReadSectors: return cmd_read;
    case Kind::ReadLong: return cmd_read_long;
    case Kind::WriteSectors: return cmd_write;
    case Kind::Verify: return cmd_verify;
    case Kind::ReadDma:
    case Kind::WriteDma: return cmd_dma;
    case Kind::Smart: return cmd_smart;
    case Kind::Flush: return cmd_flush;
    case Kind::Standby: return cmd_standby;
    case Kind::Idle: return cmd_idle;
    case Kind::CheckPower: return cmd_check_power;
    }
    return nullptr;
}

}  // namespace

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

// ---- events -----------------------------------------------------------------

void SimMachine::raise_irq(AtaDrive& d) {
    if (d.channel->bm.present) d.channel->bm.status |= kBmInterrupt;
}

void SimMachine::finish(AtaDrive& d, uint8_t status, uint8_t error) {
    d.phase = Phase::Ready;
    d.due = Due::None;
    d.until = kNever;
    d.status = status;
    if (status & kErr) d.error = error;
    raise_irq(d);
}

// An error at a sector: the LBA registers name it, as drives report it.
void SimMachine::fail_at(AtaDrive& d, uint64_t lba, uint8_t error) {
    host::Taskfile tf;
    tf.device = d.device;
    set_lba(tf, d.ext, lba);
    std::memcpy(d.lba, tf.lba, 3);
    if (d.ext) std::memcpy(d.lba_hob, tf.lba_hob, 3);
    d.device = tf.device;
    finish(d, kError, error);
}

// Makes the drive busy until `at`; sync_drive then lets run_due carry out `due`. A drive has one
// pending event, so a second call replaces the first.
void SimMachine::schedule(AtaDrive& d, Nanos at, Due due) {
    d.phase = Phase::Busy;
    d.until = at;
    d.due = due;
}

void SimMachine::reset_drive(AtaDrive& d, Nanos ready_at) {
    d.near.clear();
    d.remaining = 0;
    // Unbinds the drive from the bus master too; otherwise a later start bit would still find it
    // as the channel's DMA drive.
    if (d.channel->dma_drive == &d) {
        d.channel->dma_drive = nullptr;
        d.channel->plan.active = false;
    }
    schedule(d, ready_at, Due::ResetDone);
}

void SimMachine::power(AtaDrive& d, bool on) {
    if (!on) {
        if (d.channel->dma_drive == &d) {
            d.channel->dma_drive = nullptr;
            d.channel->plan.active = false;
        }
        d.phase = Phase::Off;
        d.due = Due::None;
        d.until = kNever;
        if (d.disk.content) d.disk.content->power_cut();  // the cache is volatile
        d.disk.flush_defect = nullptr;
        if (d.pass) pass_power(d, false);
        return;
    }
    if (d.powered()) return;
    d.standby = false;
    d.smart_enabled = true;
    d.udma_selected = d.desc.udma;
    if (d.pass) {
        pass_power(d, true);  // busy until the disk opens again
        return;
    }
    reset_drive(d, now() + static_cast<Nanos>(d.disk.model.spinup_ms) * kMs);
}

bool SimMachine::select_transfer_mode(AtaDrive& d) {
    const TransferMode t = transfer_mode(d.count);
    switch (t.kind) {
    case TransferMode::Pio: return true;  // the Ultra DMA selection stays as it is
    case TransferMode::MultiwordDma: d.udma_selected = -1; return true;
    case TransferMode::UltraDma:
        if (t.mode > d.desc.udma) return false;
        d.udma_selected = t.mode;
        return true;
    case TransferMode::Invalid: break;
    }
    return false;
}

// Gives the time at which the medium is ready, and wakes a stopped drive as it does so. With
// spinup_ms at 5000 the first access after standby starts 5 s later; the next one pays just the
// overhead.
Nanos SimMachine::media_start(AtaDrive& d) {
    Nanos t = now() + kCommandOverhead;
    if (d.standby) {
        d.standby = false;
        t += static_cast<Nanos>(d.disk.model.spinup_ms) * kMs;
    }
    return t;
}

// Sector range of the command in the taskfile; false (and ABRT/IDNF ended) when unusable.
bool SimMachine::decode_range(AtaDrive& d, bool ext) {
    d.ext = ext;
    const host::Taskfile tf = taskfile_of(d);
    d.cur = lba_of(tf, ext);
    d.remaining = taskfile_count(tf, ext);
    if (!(d.device & kDeviceLba)) {
        finish(d, kError, kAbrt);  // only LBA addressing is modelled
        return false;
    }
    if (d.cur >= d.disk.sectors) {
        fail_at(d, d.cur, kIdnf);
        return false;
    }
    d.disk.defects_in(d.cur, d.remaining, d.near);
    return true;
}

void SimMachine::start_info(AtaDrive& d, const uint8_t* data) {
    std::memcpy(d.buf, data, 512);
    d.words = 256;
    d.pos = 0;
    d.drq_status = kStatusData;
    d.data = AtaDrive::Data::Info;
    schedule(d, now() + 100 * kUs, Due::InfoReady);
}

// Works out how reading the current sector goes and when the drive knows.
void SimMachine::fetch_sector(AtaDrive& d, Nanos start) {
    // A multi-sector read gets here after its last valid sector. The failure goes through the same
    // event as a bad sector, with no media time added.
    if (d.cur >= d.disk.sectors) {
        schedule(d, start, Due::FetchSector);
        d.pending = SectorOutcome{};
        d.pending.kind = SectorOutcome::Fail;
        d.pending.error = kIdnf;
        return;
    }
    // Without defects nearby the default outcome stands for a good read, so the lookup is skipped.
    SectorOutcome o = d.near.empty() ? SectorOutcome{} : d.disk.read_outcome(d.cur, d.near);
    if (d.long_read && o.kind == SectorOutcome::DataErr) o.kind = SectorOutcome::Ok;  // raw: clean
    Nanos t = start + d.disk.seek_time(d.cur);
    d.disk.head = d.cur + 1;
    // No event is left pending, so time alone never ends this: the drive stays busy through a soft
    // reset, and it takes power() to bring it back.
    if (o.kind == SectorOutcome::Hang) {
        ++d.disk.failed_reads;
        d.phase = Phase::Hung;
        d.due = Due::None;
        d.until = kNever;
        return;
    }
    if (o.kind == SectorOutcome::Ok) {
        t += d.disk.media_time(1) + static_cast<Nanos>(o.slow_ms) * kMs;
    } else {
        // The time a bad sector costs depends on whether the command allows retries. It counts for
        // damaged data as well as for an outright failure.
        const uint32_t ms = d.retries ? d.disk.model.fail_ms : d.disk.model.fail_noretry_ms;
        t += static_cast<Nanos>(ms) * kMs;
        d.disk.failed_ms += ms;
        ++d.disk.failed_reads;
    }
    // Kept until FetchSector, which needs the outcome to decide between data, damaged data and an
    // error.
    d.pending = o;
    schedule(d, t, Due::FetchSector);
}

void SimMachine::start_pio_read(AtaDrive& d, bool ext, bool retries, bool long_read) {
    d.retries = retries;
    d.long_read = long_read;
    if (!decode_range(d, ext)) return;
    // Has to follow decode_range, which takes remaining from the count register; a long read gives
    // one sector whatever was asked for.
    if (long_read) d.remaining = 1;
    // media_start is evaluated once per command, so spin-up and overhead are charged to the first
    // sector; read_data fetches the others from now().
    fetch_sector(d, media_start(d));
}

void SimMachine::start_pio_write(AtaDrive& d, bool ext) {
    if (!decode_range(d, ext)) return;
    // The defect's delay falls before the first data request and looks at the first sector alone;
    // the rest are timed as their data arrive.
    const uint32_t wait = d.near.empty() ? 0 : d.disk.write_wait_ms(d.cur, d.near);
    schedule(d, media_start(d) + static_cast<Nanos>(wait) * kMs, Due::WriteReady);
}

void SimMachine::start_verify(AtaDrive& d, bool ext) {
    // No data go to the host, so the whole range is worked out here and one Finish event delivers
    // the result.
    if (!decode_range(d, ext)) return;
    const bool retries = d.remaining > 1;
    Nanos t = media_start(d) + d.disk.seek_time(d.cur);
    // Held at the end of the disk, so the loop doesn't ask for sectors that don't exist.
    const uint64_t end = std::min<uint64_t>(d.cur + d.remaining, d.disk.sectors);
    uint64_t lba = d.cur;
    d.finish_status = kReady;
    // With no defects the time follows from the sector count and the loop below has nothing left
    // to do.
    if (d.near.empty()) {
        t += d.disk.media_time(end - lba);
        lba = end;
    }
    for (; lba < end; ++lba) {
        SectorOutcome o = d.disk.read_outcome(lba, d.near);
        if (o.kind == SectorOutcome::Hang) {
            ++d.disk.failed_reads;
            d.phase = Phase::Hung;
            d.due = Due::None;
            d.until = kNever;
            return;
        }
        if (o.kind != SectorOutcome::Ok) {
            const uint32_t ms = retries ? d.disk.model.fail_ms : d.disk.model.fail_noretry_ms;
            t += static_cast<Nanos>(ms) * kMs;
            d.disk.failed_ms += ms;
            ++d.disk.failed_reads;
            // run_due takes the error code from pending and the failing sector from cur when
            // finish_status carries ERR, so all three must be set together.
            d.pending = o;
            d.cur = lba;
            d.finish_status = kError;
            break;
        }
        t += d.disk.media_time(1) + static_cast<Nanos>(o.slow_ms) * kMs;
    }
    // Example: 20 sectors from 990 on a disk of 1000. The scan ends at 1000, short of 1010, and
    // the command fails with sector not found at 1000.
    if (d.finish_status == kReady && lba < d.cur + d.remaining) {
        d.pending = SectorOutcome{};
        d.pending.error = kIdnf;
        d.cur = lba;
        d.finish_status = kError;  // ran off the end of the disk
    }
    d.disk.head = lba + 1;
    schedule(d, t, Due::Finish);
}

void SimMachine::start_dma(AtaDrive& d, bool ext, bool write) {
    d.retries = true;
    d.long_read = false;
    d.op = write ? kWriteDma : kReadDma;
    if (!decode_range(d, ext)) return;
    d.dma_ready = media_start(d);
    d.phase = Phase::DmaWait;
    d.due = Due::None;
    d.until = kNever;
    Channel& ch = *d.channel;
    ch.dma_drive = &d;
    if (ch.bm.present && (ch.bm.command & kBmStart) && (ch.bm.status & kBmActive)) dma_begin(ch, d);
}

// ---- the central exec -------------------------------------------------------

void SimMachine::command(AtaDrive& d, uint8_t op) {
    if (!d.powered() || d.busy()) return;  // a busy drive ignores the command register
    ++d.disk.commands;
    d.op = op;
    d.near.clear();
    if (d.channel->dma_drive == &d) d.channel->dma_drive = nullptr;
    if ((d.guarded || (d.pass && !d.pass->writable)) && !host::WriteGuard::admits(taskfile_of(d))) {
        finish(d, kError, kAbrt);  // nothing alters a source, or a disk not given as writable
        return;
    }
    if (d.pass) {
        pass_command(d);
        return;
    }
    const CommandInfo* c = command_info(op);
    if (!c || d.desc.atapi) {
        finish(d, kError, kAbrt);  // unknown here, or a packet device
        return;
    }
    handler_of(c->kind)(*this, d, *c);
}

void SimMachine::run_due(AtaDrive& d) {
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
            fail_at(d, d.cur, d.pending.error);
        } else {
            finish(d, d.finish_status, 0);
        }
        break;
    case Due::ResetDone:
        if (pass_reset_pending(d)) {
            schedule(d, now() + kMs, Due::ResetDone);  // the disk is still at an old command
            break;
        }
        d.phase = Phase::Ready;
        d.status = kReady;
        d.error = kDiagnosticsPassed;
        d.count = d.lba[0] = 1;  // the signature: sector count and number one
        d.lba[1] = d.desc.atapi ? kAtapiLbaMid : 0;
        d.lba[2] = d.desc.atapi ? kAtapiLbaHigh : 0;
        d.count_hob = d.lba_hob[0] = d.lba_hob[1] = d.lba_hob[2] = 0;
        d.device = 0;
        break;
    case Due::FetchSector: {
        const SectorOutcome& o = d.pending;
        if (o.kind == SectorOutcome::Fail) {
            fail_at(d, d.cur, o.error);
            break;
        }
        // An image whose host disk fails the read is a sector that does not read.
        if (d.disk.content->read(d.cur * 512, d.buf, 512) != 512) {
            ++d.disk.failed_reads;
            fail_at(d, d.cur, kUnc);
            break;
        }
        d.drq_status = kStatusData;
        if (o.kind == SectorOutcome::DataErr) {
            d.disk.damage(d.cur, o.attempt, o.bits, d.buf);
            d.error = kUnc;
            d.drq_status = kStatusDataError;
        }
        d.words = 256;
        if (d.long_read) {
            uint64_t h = mix64(d.cur);
            for (int i = 0; i < 512; ++i) h = mix64(h ^ d.buf[i]);
            std::memcpy(d.buf + 512, &h, 8);
            d.words = 260;
        }
        d.pos = 0;
        d.data = AtaDrive::Data::Sectors;
        d.phase = Phase::DataIn;
        raise_irq(d);
        break;
    }
    case Due::WriteReady:
        d.pos = 0;
        d.words = 256;
        d.drq_status = kStatusData;
        d.data = AtaDrive::Data::Write;
        d.phase = Phase::DataOut;
        break;
    case Due::WriteDone:
        if (d.cur >= d.disk.sectors) {
            fail_at(d, d.cur, kIdnf);
            break;
        }
        if (!d.near.empty() && d.disk.write_fails(d.cur, d.near)) {
            fail_at(d, d.cur, kIdnf);
            break;
        }
        // What the host disk does not take is a write fault, as wfail's.
        if (d.disk.content->write(d.cur * 512, d.buf, 512) != 512) {
            fail_at(d, d.cur, kIdnf);
            break;
        }
        ++d.disk.sectors_written;
        if (!d.near.empty()) d.disk.note_written(d.cur, 1, d.near);
        ++d.cur;
        if (--d.remaining == 0) {
            finish(d, kReady, 0);
        } else {
            d.pos = 0;
            d.phase = Phase::DataOut;
            raise_irq(d);
        }
        break;
    case Due::DmaDone: dma_end(*d.channel, d); break;
    }
}

bool SimMachine::sync_drive(AtaDrive& d) {
    // A pass-through drive is polled first, as its progress may change the phase that the loop
    // then looks at.
    bool changed = d.pass ? pass_poll(d) : false;
    // Tested again after each event, since handling one may schedule another. Time moves the
    // drives only through this call, so state is current as of the last sync.
    while (d.phase == Phase::Busy && d.until != kNever && now() >= d.until) {
        run_due(d);
        changed = true;
    }
    return changed;
}

// ---- registers --------------------------------------------------------------

uint8_t SimMachine::read_command_block(Channel& ch, uint8_t reg) {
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

void SimMachine::write_command_block(Channel& ch, uint8_t reg, uint8_t value) {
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

void SimMachine::write_control(Channel& ch, uint8_t value) {
    const bool was_reset = ch.control & kControlSrst;
    ch.control = value;
    const bool reset = value & kControlSrst;
    if (reset) ch.select = 0;
    for (AtaDrive* d : ch.drive) {
        if (!d || !d->powered() || d->phase == Phase::Hung) continue;  // SRST does not cure a hang
        if (reset && !was_reset) {
            if (d->pass) pass_abandon(*d);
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

uint16_t SimMachine::read_data(Channel& ch) {
    AtaDrive* d = ch.drive[ch.select];
    if (!d || !d->powered()) return 0xFFFF;
    if (d->phase != Phase::DataIn) return 0;
    const uint16_t v = static_cast<uint16_t>(d->buf[d->pos * 2] | (d->buf[d->pos * 2 + 1] << 8));
    if (++d->pos < d->words) return v;
    if (d->pass) {
        pass_sector_read(*d);
        return v;
    }
    // The whole sector (and any ECC bytes) has been taken.
    if (d->data == AtaDrive::Data::Info) {
        finish(*d, kReady, 0);
    } else if (d->drq_status & kErr) {
        fail_at(*d, d->cur, d->error);
    } else {
        ++d->disk.sectors_read;
        ++d->cur;
        if (--d->remaining == 0)
            finish(*d, kReady, 0);
        else
            fetch_sector(*d, now());
    }
    return v;
}

void SimMachine::write_data(Channel& ch, uint16_t value) {
    AtaDrive* d = ch.drive[ch.select];
    // Words sent when no data are wanted are dropped.
    if (!d || d->phase != Phase::DataOut) return;
    d->buf[d->pos * 2] = static_cast<uint8_t>(value);
    d->buf[d->pos * 2 + 1] = static_cast<uint8_t>(value >> 8);
    if (++d->pos < d->words) return;
    if (d->pass) {
        pass_sector_written(*d);
        return;
    }
    // The sector is full. It reaches the content only in WriteDone, after the seek and media time,
    // and the drive is busy until then.
    Nanos t = now() + d->disk.seek_time(d->cur) + d->disk.media_time(1);
    d->disk.head = d->cur + 1;
    schedule(*d, t, Due::WriteDone);
}

// ---- bus master (SFF-8038i) -------------------------------------------------

uint8_t SimMachine::read_bm(Channel& ch, uint8_t reg) {
    const BusMaster& bm = ch.bm;
    switch (reg) {
    case 0: return bm.command;
    case 2: return bm.status;
    case 4:
    case 5:
    case 6:
    // The table address is read bytewise, low byte first: register 5 gives bits 8 to 15.
    case 7: return static_cast<uint8_t>(bm.prd >> ((reg - 4) * 8));
    default: return 0;
    }
}

void SimMachine::write_bm(Channel& ch, uint8_t reg, uint8_t value) {
    BusMaster& bm = ch.bm;
    if (reg == 0) {
        const bool was_started = bm.command & kBmStart;
        bm.command = value & (kBmStart | kBmRead);
        if ((value & kBmStart) && !was_started) {
            bm.status |= kBmActive;
            if (ch.dma_drive && ch.dma_drive->phase == Phase::DmaWait) dma_begin(ch, *ch.dma_drive);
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

namespace {

void trim_segments(std::vector<iovec>& segs, uint64_t bytes) {
    size_t n = 0;
    for (; n < segs.size() && bytes > 0; ++n) {
        if (segs[n].iov_len > bytes) segs[n].iov_len = static_cast<size_t>(bytes);
        bytes -= segs[n].iov_len;
    }
    segs.resize(n);
}

}  // namespace

PrdMap SimMachine::map_prd(const Channel& ch, uint64_t bytes, bool write) {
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
        const uint8_t* e = phys(table + i * kEntryBytes, kEntryBytes);
        if (!e) {
            map.fit = PrdMap::Bad;
            break;
        }
        const uint32_t base = static_cast<uint32_t>(e[0] | (e[1] << 8) | (e[2] << 16)) | (uint32_t{e[3]} << 24);
        uint32_t len = static_cast<uint32_t>(e[4] | (e[5] << 8));
        if (len == 0) len = kLongest;
        uint8_t* host = phys(base & ~1u, len);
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

void SimMachine::bm_end(Channel& ch, BmEnd how) {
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

// The bus master has been started with a DMA command pending: map the PRD
// table, work out how far the drive gets and when, and move the data then.
void SimMachine::dma_begin(Channel& ch, AtaDrive& d) {
    if (d.pass) {
        pass_dma_begin(ch, d);
        return;
    }
    DmaPlan& plan = ch.plan;
    plan = DmaPlan{};
    const uint64_t total = d.remaining * 512;
    const bool write = d.op == kWriteDma;
    PrdMap map = map_prd(ch, total, write);
    plan.segs = std::move(map.segs);
    plan.table_longer = map.fit == PrdMap::Long;
    const uint64_t covered = map.covered;
    // How far the drive gets: to the first failing sector or the table's end.
    const uint64_t reach = std::min<uint64_t>(d.remaining, (covered + 511) / 512);
    Nanos t = std::max(now(), d.dma_ready) + d.disk.seek_time(d.cur);
    uint64_t good = reach;
    for (uint64_t i = 0; i < reach && !d.near.empty(); ++i) {
        const uint64_t lba = d.cur + i;
        if (lba >= d.disk.sectors) {
            good = i;
            plan.fail = true;
            plan.error = kIdnf;
            break;
        }
        if (write) {
            t += static_cast<Nanos>(d.disk.write_wait_ms(lba, d.near)) * kMs;
            if (d.disk.write_fails(lba, d.near)) {
                good = i;
                plan.fail = true;
                plan.error = kIdnf;
                break;
            }
            continue;
        }
        SectorOutcome o = d.disk.read_outcome(lba, d.near);
        if (o.kind == SectorOutcome::Hang) {
            ++d.disk.failed_reads;
            d.phase = Phase::Hung;  // the bus master stays active for ever
            d.disk.head = lba + 1;
            ch.dma_drive = nullptr;
            return;
        }
        t += static_cast<Nanos>(o.slow_ms) * kMs;
        if (o.kind != SectorOutcome::Ok) {
            good = i;
            plan.fail = true;
            plan.error = o.error;
            t += static_cast<Nanos>(d.disk.model.fail_ms) * kMs;
            d.disk.failed_ms += d.disk.model.fail_ms;
            ++d.disk.failed_reads;
            break;
        }
    }
    if (!plan.fail && d.cur + reach > d.disk.sectors) {
        good = d.disk.sectors - d.cur;
        plan.fail = true;
        plan.error = kIdnf;
    }
    plan.fail_lba = d.cur + good;
    plan.bytes = plan.fail ? std::min<uint64_t>(good * 512, covered) : covered;
    plan.bm_error = !plan.fail && (map.fit == PrdMap::Short || map.fit == PrdMap::Bad);
    if (plan.fail) plan.table_longer = false;
    t += d.disk.media_time((plan.bytes + 511) / 512);
    d.disk.head = d.cur + (plan.fail ? good + 1 : reach);
    trim_segments(plan.segs, plan.bytes);  // to the bytes that really move
    plan.active = true;
    schedule(d, t, Due::DmaDone);
}

void SimMachine::dma_end(Channel& ch, AtaDrive& d) {
    DmaPlan& plan = ch.plan;
    if (!plan.active) return;
    plan.active = false;
    ch.dma_drive = nullptr;
    if (!plan.segs.empty()) {
        const bool write = d.op == kWriteDma;
        const int n = static_cast<int>(plan.segs.size());
        const uint64_t moved = write ? d.disk.content->writev(d.cur * 512, plan.segs.data(), n)
                                     : d.disk.content->readv(d.cur * 512, plan.segs.data(), n);
        (write ? d.disk.sectors_written : d.disk.sectors_read) += moved / 512;
        if (write && !d.near.empty()) d.disk.note_written(d.cur, moved / 512, d.near);
        if (moved < plan.bytes) {
            // The host disk refused part of it: the command fails at the
            // first sector that did not move, as a write fault or a read error.
            plan.fail = true;
            plan.fail_lba = d.cur + moved / 512;
            plan.error = write ? kIdnf : kUnc;
            if (!write) ++d.disk.failed_reads;
        }
    }
    if (plan.fail) {
        bm_end(ch, BmEnd::Failed);
        fail_at(d, plan.fail_lba, plan.error);
        return;
    }
    if (plan.bm_error) {
        // The table ran out (or left memory) before the drive's data did: the
        // drive still waits to transfer the rest.
        bm_end(ch, BmEnd::TableShort);
        d.phase = Phase::DmaStuck;
        return;
    }
    d.phase = Phase::Ready;
    d.status = kReady;
    bm_end(ch, BmEnd::Done);
}

}  // namespace kavro::sim
