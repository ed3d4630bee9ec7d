// The server of drives backed by real disks: the emulated drive keeps its
// registers, its phases and its bus master; the disk behind it serves the
// commands, through a worker thread.
#include <algorithm>
#include <cstring>
#include <thread>

#include "host/ata_commands.h"
#include "host/guard.h"
#include "sim/machine_internal.h"

namespace kavro::sim {

namespace {

using namespace host::ata;

constexpr Nanos kReopenEvery = 500 * kMs;
// How long a reopening waits for a command of the old descriptor to leave
// the kernel (its time-out and error handling) before it goes on with that
// descriptor, which still holds the disk exclusively.
constexpr Nanos kReopenWaitsForOld = 2 * Nanos{kPassTimeoutMs} * kMs;

DeviceOpener& opener() {
    static DeviceOpener o;
    return o;
}

bool is_read(uint8_t op) {
    const CommandInfo* c = command_info(op);
    return c && c->reads_media;
}

bool is_block_read(uint8_t op) {
    const CommandInfo* c = command_info(op);
    return c && c->kind == Kind::ReadDma;
}

void gather(const std::vector<iovec>& segs, uint8_t* to) {
    size_t at = 0;
    for (const iovec& v : segs) {
        std::memcpy(to + at, v.iov_base, v.iov_len);
        at += v.iov_len;
    }
}

bool same_command(const host::AtaCommand& a, const host::AtaCommand& b) {
    const host::Taskfile &x = a.tf, &y = b.tf;
    // The previous bytes count only in a 48-bit command.
    const bool hob = !a.ext || (x.feature_hob == y.feature_hob && x.count_hob == y.count_hob &&
                                std::memcmp(x.lba_hob, y.lba_hob, 3) == 0);
    return hob && x.feature == y.feature && x.count == y.count && std::memcmp(x.lba, y.lba, 3) == 0 &&
           x.device == y.device && x.command == y.command && a.protocol == b.protocol && a.ext == b.ext &&
           a.to_device == b.to_device && a.bytes == b.bytes && a.timeout_ms == b.timeout_ms;
}

// The worker lets go of the descriptor, closing it once a command it may
// still be at returns: an open of its own must not keep the disk from
// opening again.
void retire_worker(PassedDisk& p, Nanos now) {
    if (p.disk.device) {
        p.let_go = p.disk.device;
        p.let_go_ns = now;
        p.disk.device.reset();
    }
    if (!p.worker) return;
    p.worker->let_go();
    p.retired.push_back(std::move(p.worker));
}

// No command of an earlier worker can still reach the disk. A write waits
// for that: one the kernel still holds from before a power cycle must not
// land after it.
bool earlier_workers_done(PassedDisk& p) {
    auto& r = p.retired;
    r.erase(std::remove_if(r.begin(), r.end(), [](const auto& w) { return !w->running(); }), r.end());
    return r.empty();
}

}  // namespace

void set_device_opener(DeviceOpener o) { opener() = std::move(o); }

bool open_device(const std::string& path, bool writable, bool identify, host::PassThroughDisk& out,
                 std::string& error) {
    if (opener()) return opener()(path, writable, identify, out, error);
    return host::open_passthrough(path, writable, identify, out, error);
}

void PassedDisk::start(Channels& m, AtaDrive& drive, const CommandInfo& info) {
    SimDrive& d = sim_drive(drive);
    PassedDisk& p = *this;
    using host::Protocol;
    host::AtaCommand c;
    c.tf = taskfile_of(d);
    c.timeout_ms = kPassTimeoutMs;
    if (info.kind == Kind::SetFeatures && d.feature == kSetTransferMode) {
        // The kernel keeps the transfer mode to itself: the mode is ours to keep.
        if (!m.select_transfer_mode(d)) {
            m.finish(d, kStatusError, kAbrt);
            return;
        }
        d.finish_status = kStatusReady;
        m.schedule(d, m.now() + kCommandOverhead, Due::Finish);
        return;
    }
    Protocol protocol = info.protocol;
    uint32_t sectors = sector_count(info, c.tf);
    if (info.kind == Kind::Smart) {
        const SubCommand* sub = smart_subcommand(d.feature);
        if (!sub || !sub->served) {
            m.finish(d, kStatusError, kAbrt);
            return;
        }
        protocol = sub->protocol;
        sectors = sub->count == CountFrom::One ? 1 : 0;
    }
    if (protocol == Protocol::NonData) sectors = 0;  // a verify's sectors stay on the disk
    // A raw read gives the ECC bytes after the sector.
    const uint32_t sector_bytes = info.kind == Kind::ReadLong ? 512u + p.ecc_bytes : 512u;
    if (uint64_t{sectors} * sector_bytes > kPassCapacity) {
        m.finish(d, kStatusError, kAbrt);  // more than one command moves here
        return;
    }
    c.protocol = protocol;
    c.ext = info.ext;
    c.to_device = info.to_device;
    c.bytes = sectors * sector_bytes;
    p.cmd = c;
    p.sectors = sectors;
    p.sector_bytes = sector_bytes;
    p.at = 0;
    p.dma = protocol == Protocol::Dma;
    if (protocol == Protocol::PioOut) {
        p.stage = PassedDisk::Stage::DataOut;
        m.schedule(d, m.now() + kCommandOverhead, Due::WriteReady);
        return;
    }
    if (p.dma) {
        m.wait_for_bus_master(d);
        return;
    }
    submit(d);
}

void PassedDisk::submit(SimDrive& d, bool from_memory) {
    PassedDisk& p = *this;
    d.phase = Phase::Busy;
    d.due = Due::None;
    d.until = kNever;
    p.stage = PassedDisk::Stage::Running;
    p.in_sequence = is_block_read(d.op) && p.streak && lba_of(p.cmd.tf, p.cmd.ext) == p.next_lba;
    if (p.ahead) {
        p.ahead = false;
        // The block read ahead is this very command: its answer is this one's.
        if (same_command(p.ahead_cmd, p.cmd)) {
            p.queued = false;
            return;
        }
        p.worker->abandon();
    }
    if (p.cmd.to_device && !earlier_workers_done(p)) {
        if (from_memory) gather(d.channel->plan.segs, p.data.data());
        p.queued = true;
        return;
    }
    if (from_memory) {
        const std::vector<iovec>& segs = d.channel->plan.segs;
        if (p.worker && p.worker->submit_pieces(p.cmd, segs.data(), segs.size())) {
            p.queued = false;
            return;
        }
        gather(segs, p.data.data());
    }
    p.queued = !p.worker || !p.worker->submit(p.cmd, p.cmd.to_device ? p.data.data() : nullptr);
}

void PassedDisk::drop_ahead() {
    PassedDisk& p = *this;
    if (p.ahead && p.worker) p.worker->abandon();
    p.ahead = false;
    p.streak = 0;
}

void PassedDisk::read_next(SimDrive& d) {
    PassedDisk& p = *this;
    const uint64_t next = p.next_lba;
    // Only inside the disk and the command's own addressing.
    if (!p.read_ahead || p.streak < 2 || !p.worker || next + p.sectors > d.disk.sectors ||
        (!p.cmd.ext && next + p.sectors > (uint64_t{1} << 28)))
        return;
    host::AtaCommand c = p.cmd;
    set_lba(c.tf, c.ext, next);
    if (!p.worker->submit(c, nullptr)) return;
    p.ahead = true;
    p.ahead_cmd = c;
}

bool PassedDisk::poll(Channels& m, AtaDrive& drive) {
    SimDrive& d = sim_drive(drive);
    PassedDisk& p = *this;
    using Stage = PassedDisk::Stage;
    // A command queued while no worker is there waits for the opening too.
    if ((p.stage == Stage::Reopen || p.gone) && (p.stage != Stage::Running || !p.worker) &&
        m.now() >= p.next_open_ns) {
        retire_worker(p, m.now());
        p.ahead = false;
        p.streak = 0;
        host::PassThroughDisk disk;
        std::string error;
        // Served in the sectors it had; one that the kernel sees come back
        // with other sectors is not taken for the disk.
        bool opened = open_device(p.path, p.given_writable, false, disk, error) && disk.device &&
                      disk.kernel_logical == p.disk.kernel_logical &&
                      host::serve_as_512(p.path, p.disk.logical, disk, error);
        if (!opened && m.now() - p.let_go_ns >= kReopenWaitsForOld) {
            disk.device = p.let_go.lock();
            opened = disk.device != nullptr;
        }
        if (opened) {
            p.let_go.reset();
            p.disk.device = disk.device;
            p.worker = std::make_unique<host::CommandWorker>(disk.device, kPassCapacity);
            p.gone = false;
            if (p.stage == Stage::Reopen) {
                p.stage = Stage::Idle;
                m.reset_drive(d, m.now() + kResetTime);
            }
            return true;
        }
        p.next_open_ns = m.now() + kReopenEvery;
    }
    if (p.stage != Stage::Running) return false;
    if (d.phase != Phase::Busy) {  // the bus master was stopped under the command
        abandon(m, d);
        return false;
    }
    if (p.queued) {
        if (p.worker && (!p.cmd.to_device || earlier_workers_done(p)) &&
            p.worker->submit(p.cmd, p.cmd.to_device ? p.data.data() : nullptr))
            p.queued = false;
        return false;
    }
    if (!p.worker) return false;
    // In real time the program only polls meanwhile: let the disk's thread have the processor.
    if (m.real_time()) std::this_thread::yield();
    // Sectors of a DMA read stay in the worker's buffer until they are scattered.
    if (!p.worker->take(p.result, p.dma ? nullptr : p.data.data())) return false;
    apply(m, d);
    return true;
}

void PassedDisk::apply(Channels& m, SimDrive& d) {
    PassedDisk& p = *this;
    const host::AtaResult& r = p.result;
    p.stage = PassedDisk::Stage::Idle;
    if (r.kind != host::AtaResult::Done) {
        // No answer: the drive stays busy until the program resets or power-cycles it.
        p.stage = PassedDisk::Stage::Lost;
        p.streak = 0;
        if (is_read(d.op)) ++d.disk.failed_reads;
        if (r.kind == host::AtaResult::Gone) {
            p.gone = true;
            p.next_open_ns = m.now();
        }
        return;
    }
    host::AtaRegisters regs = r.regs;
    const bool failed = regs.status & (kErr | kDf);
    const bool whole = r.bytes_moved >= p.cmd.bytes;
    if (!failed && !whole && p.cmd.bytes && !p.cmd.to_device) {
        regs.status = kStatusError;  // cut short without a word: treat as refused
        regs.error = kAbrt;
    }
    const bool ok = !(regs.status & (kErr | kDf));
    if (p.dma) {
        Channel& ch = *d.channel;
        DmaPlan& plan = ch.plan;
        const bool ours = plan.active && ch.dma_drive == &d;
        const bool table_short = plan.bm_error;
        const bool whole_block = is_block_read(d.op) && !table_short;
        plan.active = false;
        if (ch.dma_drive == &d) ch.dma_drive = nullptr;
        if (ours && ok) {
            if (!p.cmd.to_device) {
                const uint8_t* from = p.worker->answer_data();
                if (whole_block) {
                    p.streak = p.in_sequence ? p.streak + 1 : 1;
                    p.next_lba = lba_of(p.cmd.tf, p.cmd.ext) + p.sectors;
                    // Into the worker's other buffer, while this block goes to memory.
                    read_next(d);
                }
                size_t at = 0;
                for (const iovec& v : plan.segs) {
                    std::memcpy(v.iov_base, from + at, v.iov_len);
                    at += v.iov_len;
                }
                d.disk.sectors_read += p.sectors;
            } else {
                d.disk.sectors_written += p.sectors;
            }
            if (table_short) {
                // What the table held has moved; the drive waits for the rest.
                p.streak = 0;
                p.stage = PassedDisk::Stage::Idle;
                m.bm_end(ch, BmEnd::TableShort);
                d.phase = Phase::DmaStuck;
                return;
            }
            m.bm_end(ch, BmEnd::Done);
        } else {
            m.bm_end(ch, BmEnd::Failed);
            if (is_read(d.op)) ++d.disk.failed_reads;
        }
        if (!(ours && ok && whole_block)) p.streak = 0;
        answer(m, d, regs);
        return;
    }
    p.streak = 0;
    if (ok && p.cmd.protocol == host::Protocol::PioIn) {
        if (d.op == kIdentify) {
            uint16_t words[256];
            identify_words(p.data.data(), words);
            p.ecc_bytes = decode_identify(words).ecc_bytes;
        }
        p.at = 0;
        p.stage = PassedDisk::Stage::DataIn;
        m.offer_sector(d, p.data.data(), p.sector_bytes, true);
        return;
    }
    if (!ok && is_read(d.op)) ++d.disk.failed_reads;
    if (ok && p.cmd.to_device) d.disk.sectors_written += p.sectors;
    answer(m, d, regs);
}

void PassedDisk::answer(Channels& m, SimDrive& d, const host::AtaRegisters& regs) {
    stage = Stage::Idle;
    m.finish_with(d, regs);
}

void PassedDisk::sector_taken(Channels& m, AtaDrive& drive) {
    SimDrive& d = sim_drive(drive);
    PassedDisk& p = *this;
    ++d.disk.sectors_read;
    if (++p.at < p.sectors) {
        m.offer_sector(d, p.data.data() + size_t{p.at} * p.sector_bytes, p.sector_bytes, false);
        return;
    }
    if (!is_read(d.op)) d.disk.sectors_read -= 1;  // not a sector of the disk
    answer(m, d, p.result.regs);
}

void PassedDisk::sector_given(Channels& m, AtaDrive& drive) {
    SimDrive& d = sim_drive(drive);
    PassedDisk& p = *this;
    std::memcpy(p.data.data() + size_t{p.at} * 512, d.buf, 512);
    if (++p.at < p.sectors) {
        m.ask_sector(d);
        return;
    }
    submit(d);
}

void PassedDisk::start_dma(Channels& m, Channel& ch, AtaDrive& drive) {
    SimDrive& d = sim_drive(drive);
    PassedDisk& p = *this;
    DmaPlan& plan = ch.plan;
    plan = DmaPlan{};
    const bool write = p.cmd.to_device;
    PrdMap map = m.map_prd(ch, p.cmd.bytes, write);
    plan.segs = std::move(map.segs);
    plan.table_longer = map.fit == PrdMap::Long;
    plan.bm_error = map.fit == PrdMap::Short || map.fit == PrdMap::Bad;
    if (plan.bm_error) {
        // The table holds less than the command moves: the disk is asked for
        // the sectors it holds (a read's last one in part), then the bus
        // master stops with an error and the drive keeps waiting, as the
        // modelled drive does.
        const uint32_t sectors = static_cast<uint32_t>((map.covered + 511) / 512);
        if (sectors == 0) {
            plan = DmaPlan{};
            ch.dma_drive = nullptr;
            m.bm_end(ch, BmEnd::TableShort);
            d.phase = Phase::DmaStuck;
            p.stage = PassedDisk::Stage::Idle;
            return;
        }
        p.cmd.tf.count = static_cast<uint8_t>(sectors);
        if (p.cmd.ext) p.cmd.tf.count_hob = static_cast<uint8_t>(sectors >> 8);
        p.cmd.bytes = sectors * 512;
        p.sectors = sectors;
    }
    // The kernel takes a write's sectors from machine memory itself when the
    // worker is free. A write abandoned in the kernel may still read that
    // memory after the program has moved on; it lands before any later
    // write of the disk, which is sent only once it has ended. Otherwise a
    // copy, held until the worker is free.
    const bool from_memory = write && p.worker && !p.worker->running();
    if (write && !from_memory) gather(plan.segs, p.data.data());
    plan.bytes = p.cmd.bytes;
    plan.active = true;
    submit(d, from_memory);
}

void PassedDisk::abandon(Channels&, AtaDrive&) {
    PassedDisk& p = *this;
    if (p.worker && p.stage == PassedDisk::Stage::Running && !p.queued) p.worker->abandon();
    p.queued = false;
    drop_ahead();
    if (p.stage != PassedDisk::Stage::Reopen) p.stage = PassedDisk::Stage::Idle;
}

void PassedDisk::power(Channels& m, AtaDrive& d, bool on) {
    PassedDisk& p = *this;
    if (!on) {
        abandon(m, d);
        retire_worker(p, m.now());  // a command still in the kernel finishes on its own
        p.stage = PassedDisk::Stage::Idle;
        return;
    }
    p.stage = PassedDisk::Stage::Reopen;
    p.next_open_ns = m.now();
    d.phase = Phase::Busy;
    d.due = Due::None;
    d.until = kNever;
}

void SimMachine::settle_passthrough() {
    for (auto& d : drives)
        if (PassedDisk* p = d->passed()) p->settle();
}

void SimMachine::guard_source(uint16_t base, uint8_t device, bool bios_disk) {
    if (bios_disk) {
        for (auto& b : biosdisks)
            if (b->desc.number == (base & 0xFF)) b->guarded = b->source = true;
        return;
    }
    const PortTarget t = ports[base];
    if (t.kind != PortTarget::Command || t.reg != 0) return;
    if (AtaDrive* d = ide.channels[t.index]->drive[(device >> 4) & 1]) d->guarded = d->source = true;
}

platform::WriteRefusal SimMachine::write_refusal(uint16_t base, uint8_t device, bool bios_disk) {
    using platform::WriteRefusal;
    if (bios_disk) {
        for (auto& b : biosdisks)
            if (b->desc.number == (base & 0xFF))
                return b->source ? WriteRefusal::source : !b->desc.writable ? WriteRefusal::not_writable : WriteRefusal::none;
        return WriteRefusal::none;
    }
    const PortTarget t = ports[base];
    if (t.kind != PortTarget::Command || t.reg != 0) return WriteRefusal::none;
    const AtaDrive* d = ide.channels[t.index]->drive[(device >> 4) & 1];
    if (!d) return WriteRefusal::none;
    if (d->source) return WriteRefusal::source;
    return d->guarded || !d->server->writable() ? WriteRefusal::not_writable : WriteRefusal::none;
}

}  // namespace kavro::sim
