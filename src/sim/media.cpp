// The modelled media: a drive's content, defect list and timing serving its
// commands. The handlers only start the work (decode, schedule); the drive's
// phase, which the machine keeps, decides what the status register shows.
#include <algorithm>
#include <cstring>

#include "host/ata_commands.h"
#include "sim/machine_internal.h"

namespace kavro::sim {

namespace {

using namespace host::ata;

constexpr uint8_t kReady = kStatusReady;
constexpr uint8_t kError = kStatusError;
constexpr Nanos kCommandOverhead = 20 * kUs;

// The drive stays busy until its power is cycled.
void hang(SimDrive& d) {
    d.phase = Phase::Hung;
    d.due = Due::None;
    d.until = kNever;
}

Nanos media_start(Channels& m, SimDrive& d) {
    Nanos t = m.now() + kCommandOverhead;
    if (d.standby) {
        d.standby = false;
        t += static_cast<Nanos>(d.disk.model.spinup_ms) * kMs;
    }
    return t;
}

// Sector range of the command in the taskfile; false (and ABRT/IDNF ended) when unusable.
bool decode_range(Channels& m, SimDrive& d, bool ext) {
    d.ext = ext;
    const host::Taskfile tf = taskfile_of(d);
    d.cur = lba_of(tf, ext);
    d.remaining = taskfile_count(tf, ext);
    if (!(d.device & kDeviceLba)) {
        m.finish(d, kError, kAbrt);  // only LBA addressing is modelled
        return false;
    }
    if (d.cur >= d.disk.sectors) {
        m.fail_at(d, d.cur, kIdnf);
        return false;
    }
    d.disk.defects_in(d.cur, d.remaining, d.near);
    return true;
}

void start_info(Channels& m, SimDrive& d, const uint8_t* data) {
    std::memcpy(d.buf, data, 512);
    d.words = 256;
    d.pos = 0;
    d.drq_status = kStatusData;
    d.data = AtaDrive::Data::Info;
    m.schedule(d, m.now() + 100 * kUs, Due::InfoReady);
}

// Works out how reading the current sector goes and when the drive knows.
void fetch_sector(Channels& m, SimDrive& d, Nanos start) {
    if (d.cur >= d.disk.sectors) {
        m.schedule(d, start, Due::FetchSector);
        d.pending = SectorOutcome{};
        d.pending.kind = SectorOutcome::Fail;
        d.pending.error = kIdnf;
        return;
    }
    SectorOutcome o = d.near.empty() ? SectorOutcome{} : d.disk.read_outcome(d.cur, d.near);
    if (d.long_read && o.kind == SectorOutcome::DataErr) o.kind = SectorOutcome::Ok;  // raw: clean
    Nanos t = start + d.disk.seek_time(d.cur);
    d.disk.head = d.cur + 1;
    if (o.kind == SectorOutcome::Hang) {
        ++d.disk.failed_reads;
        hang(d);
        return;
    }
    if (o.kind == SectorOutcome::Ok) {
        t += d.disk.media_time(1) + static_cast<Nanos>(o.slow_ms) * kMs;
    } else {
        const uint32_t ms = d.retries ? d.disk.model.fail_ms : d.disk.model.fail_noretry_ms;
        t += static_cast<Nanos>(ms) * kMs;
        d.disk.failed_ms += ms;
        ++d.disk.failed_reads;
    }
    d.pending = o;
    m.schedule(d, t, Due::FetchSector);
}

void start_pio_read(Channels& m, SimDrive& d, bool ext, bool retries, bool long_read) {
    d.retries = retries;
    d.long_read = long_read;
    if (!decode_range(m, d, ext)) return;
    if (long_read) d.remaining = 1;
    fetch_sector(m, d, media_start(m, d));
}

void start_pio_write(Channels& m, SimDrive& d, bool ext) {
    if (!decode_range(m, d, ext)) return;
    const uint32_t wait = d.near.empty() ? 0 : d.disk.write_wait_ms(d.cur, d.near);
    m.schedule(d, media_start(m, d) + static_cast<Nanos>(wait) * kMs, Due::WriteReady);
}

void start_verify(Channels& m, SimDrive& d, bool ext) {
    if (!decode_range(m, d, ext)) return;
    const bool retries = d.remaining > 1;
    Nanos t = media_start(m, d) + d.disk.seek_time(d.cur);
    const uint64_t end = std::min<uint64_t>(d.cur + d.remaining, d.disk.sectors);
    uint64_t lba = d.cur;
    d.finish_status = kReady;
    if (d.near.empty()) {
        t += d.disk.media_time(end - lba);
        lba = end;
    }
    for (; lba < end; ++lba) {
        SectorOutcome o = d.disk.read_outcome(lba, d.near);
        if (o.kind == SectorOutcome::Hang) {
            ++d.disk.failed_reads;
            hang(d);
            return;
        }
        if (o.kind != SectorOutcome::Ok) {
            const uint32_t ms = retries ? d.disk.model.fail_ms : d.disk.model.fail_noretry_ms;
            t += static_cast<Nanos>(ms) * kMs;
            d.disk.failed_ms += ms;
            ++d.disk.failed_reads;
            d.finish_error = o.error;
            d.cur = lba;
            d.finish_status = kError;
            break;
        }
        t += d.disk.media_time(1) + static_cast<Nanos>(o.slow_ms) * kMs;
    }
    if (d.finish_status == kReady && lba < d.cur + d.remaining) {
        d.finish_error = kIdnf;
        d.cur = lba;
        d.finish_status = kError;  // ran off the end of the disk
    }
    d.disk.head = lba + 1;
    m.schedule(d, t, Due::Finish);
}

void start_dma_command(Channels& m, SimDrive& d, bool ext, bool write) {
    d.retries = true;
    d.long_read = false;
    d.op = write ? kWriteDma : kReadDma;
    if (!decode_range(m, d, ext)) return;
    d.dma_ready = media_start(m, d);
    m.wait_for_bus_master(d);
}

void dma_end(Channels& m, Channel& ch, SimDrive& d) {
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
        m.bm_end(ch, BmEnd::Failed);
        m.fail_at(d, plan.fail_lba, plan.error);
        return;
    }
    if (plan.bm_error) {
        // The table ran out (or left memory) before the drive's data did: the
        // drive still waits to transfer the rest.
        m.bm_end(ch, BmEnd::TableShort);
        d.phase = Phase::DmaStuck;
        return;
    }
    d.phase = Phase::Ready;
    d.status = kReady;
    m.bm_end(ch, BmEnd::Done);
}

// ---- command handlers -------------------------------------------------------
// What each command does on the modelled media; which opcodes, their
// addressing and their retries are the command table's.

using Handler = void (*)(Channels&, SimDrive&, const CommandInfo&);

void cmd_identify(Channels& m, SimDrive& d, const CommandInfo&) {
    uint8_t data[512];
    build_identify(d, data);
    start_info(m, d, data);
}

void cmd_set_features(Channels& m, SimDrive& d, const CommandInfo&) {
    const SubCommand* sub = set_features_subcommand(d.feature);
    // Only transfer mode and the caches are known; a mode the drive does not have is refused.
    if (!sub || (sub->code == kSetTransferMode && !m.select_transfer_mode(d))) {
        m.finish(d, kError, kAbrt);
        return;
    }
    d.finish_status = kReady;
    m.schedule(d, m.now() + kCommandOverhead, Due::Finish);
}

void cmd_read(Channels& m, SimDrive& d, const CommandInfo& c) { start_pio_read(m, d, c.ext, c.retries, false); }
void cmd_read_long(Channels& m, SimDrive& d, const CommandInfo& c) { start_pio_read(m, d, c.ext, c.retries, true); }
void cmd_write(Channels& m, SimDrive& d, const CommandInfo& c) { start_pio_write(m, d, c.ext); }
void cmd_verify(Channels& m, SimDrive& d, const CommandInfo& c) { start_verify(m, d, c.ext); }
void cmd_dma(Channels& m, SimDrive& d, const CommandInfo& c) { start_dma_command(m, d, c.ext, c.to_device); }

// FLUSH CACHE (EXT): what the cache holds goes to the medium and the host
// syncs the image behind it; a flush defect a written sector touched fails
// it (naming that sector) or hangs the drive.
void cmd_flush(Channels& m, SimDrive& d, const CommandInfo& c) {
    d.ext = c.ext;
    Disk& disk = d.disk;
    if (disk.flush_defect && disk.flush_defect->kind == DefectKind::FlushHang) {
        hang(d);
        return;
    }
    const uint64_t held = disk.content->held_sectors();
    d.finish_status = kReady;
    if (disk.flush_defect) {
        d.cur = disk.flush_lba;
        d.finish_error = kAbrt;
        d.finish_status = kError;
    } else if (disk.content->sync() != 0) {
        d.cur = 0;
        d.finish_error = kAbrt;
        d.finish_status = kError;
    }
    // Writing the cache out costs a seek and the media time of what it held.
    const Nanos out = held ? static_cast<Nanos>(disk.model.seek_ms * 1e6) + disk.media_time(held) : 0;
    m.schedule(d, m.now() + kCommandOverhead + out, Due::Finish);
}

void cmd_smart(Channels& m, SimDrive& d, const CommandInfo&) {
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
    build_smart(d, sub->code == kSmartReadThresholds, data);
    start_info(m, d, data);
}

void cmd_standby(Channels& m, SimDrive& d, const CommandInfo&) {
    const bool was_spinning = !d.standby;
    d.standby = true;
    d.finish_status = kReady;
    m.schedule(d, m.now() + (was_spinning ? 100 * kMs : kCommandOverhead), Due::Finish);
}

void cmd_idle(Channels& m, SimDrive& d, const CommandInfo&) {
    // The spindle is left as it is; a stopped one starts with the next media access.
    d.finish_status = kReady;
    m.schedule(d, m.now() + kCommandOverhead, Due::Finish);
}

void cmd_check_power(Channels& m, SimDrive& d, const CommandInfo&) {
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

void ModelledMedia::start(Channels& m, AtaDrive& drive, const CommandInfo& c) {
    SimDrive& d = sim_drive(drive);
    d.near.clear();
    handler_of(c.kind)(m, d, c);
}

// The bus master has been started with the DMA command waiting: map the PRD
// table, work out how far the drive gets and when, and move the data then.
void ModelledMedia::start_dma(Channels& m, Channel& ch, AtaDrive& drive) {
    SimDrive& d = sim_drive(drive);
    DmaPlan& plan = ch.plan;
    plan = DmaPlan{};
    const uint64_t total = d.remaining * 512;
    const bool write = d.op == kWriteDma;
    PrdMap map = m.map_prd(ch, total, write);
    plan.segs = std::move(map.segs);
    plan.table_longer = map.fit == PrdMap::Long;
    const uint64_t covered = map.covered;
    // How far the drive gets: to the first failing sector or the table's end.
    const uint64_t reach = std::min<uint64_t>(d.remaining, (covered + 511) / 512);
    Nanos t = std::max(m.now(), d.dma_ready) + d.disk.seek_time(d.cur);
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
    ide::trim_segments(plan.segs, plan.bytes);  // to the bytes that really move
    plan.active = true;
    m.schedule(d, t, Due::DmaDone);
}

void ModelledMedia::due(Channels& m, AtaDrive& drive, Due due) {
    SimDrive& d = sim_drive(drive);
    switch (due) {
    case Due::FetchSector: {
        const SectorOutcome& o = d.pending;
        if (o.kind == SectorOutcome::Fail) {
            m.fail_at(d, d.cur, o.error);
            break;
        }
        // An image whose host disk fails the read is a sector that does not read.
        if (d.disk.content->read(d.cur * 512, d.buf, 512) != 512) {
            ++d.disk.failed_reads;
            m.fail_at(d, d.cur, kUnc);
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
        m.raise_irq(d);
        break;
    }
    case Due::WriteDone:
        if (d.cur >= d.disk.sectors) {
            m.fail_at(d, d.cur, kIdnf);
            break;
        }
        if (!d.near.empty() && d.disk.write_fails(d.cur, d.near)) {
            m.fail_at(d, d.cur, kIdnf);
            break;
        }
        // What the host disk does not take is a write fault, as wfail's.
        if (d.disk.content->write(d.cur * 512, d.buf, 512) != 512) {
            m.fail_at(d, d.cur, kIdnf);
            break;
        }
        ++d.disk.sectors_written;
        if (!d.near.empty()) d.disk.note_written(d.cur, 1, d.near);
        ++d.cur;
        if (--d.remaining == 0) {
            m.finish(d, kReady, 0);
        } else {
            d.pos = 0;
            d.phase = Phase::DataOut;
            m.raise_irq(d);
        }
        break;
    case Due::DmaDone: dma_end(m, *d.channel, d); break;
    default: break;
    }
}

void ModelledMedia::sector_taken(Channels& m, AtaDrive& drive) {
    SimDrive& d = sim_drive(drive);
    if (d.drq_status & kErr) {
        m.fail_at(d, d.cur, d.error);
        return;
    }
    ++d.disk.sectors_read;
    ++d.cur;
    if (--d.remaining == 0)
        m.finish(d, kReady, 0);
    else
        fetch_sector(m, d, m.now());
}

void ModelledMedia::sector_given(Channels& m, AtaDrive& drive) {
    SimDrive& d = sim_drive(drive);
    const Nanos t = m.now() + d.disk.seek_time(d.cur) + d.disk.media_time(1);
    d.disk.head = d.cur + 1;
    m.schedule(d, t, Due::WriteDone);
}

void ModelledMedia::power(Channels& m, AtaDrive& drive, bool on) {
    SimDrive& d = sim_drive(drive);
    if (!on) {
        if (d.disk.content) d.disk.content->power_cut();  // the cache is volatile
        d.disk.flush_defect = nullptr;
        return;
    }
    m.reset_drive(d, m.now() + static_cast<Nanos>(d.disk.model.spinup_ms) * kMs);
}

}  // namespace kavro::sim
