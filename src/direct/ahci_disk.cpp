#include "direct/ahci_disk.h"

#include <cstring>

#include "host/ata_commands.h"

namespace kavro::direct {

using namespace host::ata;
using host::AhciPort;
using host::Protocol;
using ide::Due;
using ide::Phase;

AhciDisk::AhciDisk(std::unique_ptr<host::AhciPort> port, PhysOfHost phys_of, bool writable, uint16_t ecc_bytes)
    : port_(std::move(port)), phys_of_(std::move(phys_of)), writable_(writable), ecc_bytes_(ecc_bytes) {}

void AhciDisk::start(ide::Channels& m, ide::AtaDrive& d, const CommandInfo& info) {
    host::AtaCommand c;
    c.tf = ide::taskfile_of(d);
    if (info.kind == Kind::SetFeatures && d.feature == kSetTransferMode) {
        // The link has no transfer mode of its own: the mode is the drive's to keep.
        if (!m.select_transfer_mode(d)) return m.finish(d, kStatusError, kAbrt);
        return m.finish(d, kStatusReady, 0);
    }
    Protocol protocol = info.protocol;
    uint32_t sectors = sector_count(info, c.tf);
    if (info.kind == Kind::Smart) {
        const SubCommand* sub = smart_subcommand(d.feature);
        if (!sub || !sub->served) return m.finish(d, kStatusError, kAbrt);
        protocol = sub->protocol;
        sectors = sub->count == CountFrom::One ? 1 : 0;
    }
    if (protocol == Protocol::NonData) sectors = 0;  // a verify's sectors stay on the disk
    // A raw read gives the ECC bytes after the sector.
    sector_bytes_ = info.kind == Kind::ReadLong ? 512u + ecc_bytes_ : 512u;
    const uint64_t bytes = uint64_t{sectors} * sector_bytes_;
    if (protocol != Protocol::Dma && bytes > port_->bounce_bytes()) return m.finish(d, kStatusError, kAbrt);
    c.protocol = protocol;
    c.ext = info.ext;
    c.to_device = info.to_device;
    c.bytes = static_cast<uint32_t>(bytes);
    cmd_ = c;
    sectors_ = sectors;
    at_ = 0;
    dma_ = protocol == Protocol::Dma;
    if (protocol == Protocol::PioOut) {
        data_.assign(bytes, 0);
        stage_ = Stage::DataOut;
        m.schedule(d, m.now(), Due::WriteReady);
        return;
    }
    if (dma_) return m.wait_for_bus_master(d);
    issue(m, d, nullptr, 0);
}

void AhciDisk::issue(ide::Channels& m, ide::AtaDrive& d, const host::PhysPiece* pieces, size_t count) {
    if (cmd_.protocol == Protocol::PioOut) port_->copy_to_bounce(data_.data(), cmd_.bytes);
    if (!port_->link_up()) {
        // No disk on the link: busy until one is back, as the program's waits expect.
        port_->stop();
        stage_ = Stage::Lost;
        d.phase = Phase::Busy;
        d.due = Due::None;
        d.until = ide::kNever;
        return;
    }
    if (!port_->issue(cmd_, pieces, count)) {
        stage_ = Stage::Idle;
        if (dma_) {
            d.channel->plan.active = false;
            m.bm_end(*d.channel, ide::BmEnd::Failed);
        }
        return m.finish(d, kStatusError, kAbrt);
    }
    d.phase = Phase::Busy;
    d.due = Due::None;
    d.until = ide::kNever;
    stage_ = Stage::Running;
}

void AhciDisk::start_dma(ide::Channels& m, ide::Channel& ch, ide::AtaDrive& d) {
    ide::DmaPlan& plan = ch.plan;
    plan = ide::DmaPlan{};
    ide::PrdMap map = m.map_prd(ch, cmd_.bytes, cmd_.to_device);
    std::vector<host::PhysPiece> pieces;
    bool mapped = map.fit == ide::PrdMap::Exact || map.fit == ide::PrdMap::Long;
    for (const iovec& v : map.segs) {
        uint32_t phys = 0;
        mapped = mapped && phys_of_(static_cast<const uint8_t*>(v.iov_base), phys);
        if (!mapped) break;
        // Pieces that follow each other in memory are one entry of the port's table.
        if (!pieces.empty() && pieces.back().phys + pieces.back().bytes == phys)
            pieces.back().bytes += static_cast<uint32_t>(v.iov_len);
        else
            pieces.push_back(host::PhysPiece{phys, static_cast<uint32_t>(v.iov_len)});
    }
    if (!mapped) {
        // The table holds less than the command moves, or names memory the
        // port cannot reach: nothing moves, the drive keeps waiting.
        ch.dma_drive = nullptr;
        m.bm_end(ch, ide::BmEnd::TableShort);
        d.phase = Phase::DmaStuck;
        stage_ = Stage::Idle;
        return;
    }
    plan.segs = std::move(map.segs);
    plan.table_longer = map.fit == ide::PrdMap::Long;
    plan.bytes = cmd_.bytes;
    plan.active = true;
    issue(m, d, pieces.data(), pieces.size());
}

bool AhciDisk::poll(ide::Channels& m, ide::AtaDrive& d) {
    host::AtaResult r;
    if (stage_ == Stage::Lost && port_->state() == AhciPort::State::Stopped && port_->link_up()) {
        // The disk left its link (its power was switched off) and is back:
        // a new start, and the drive is ready once the port has it.
        port_->comreset();
        stage_ = Stage::PowerOn;
        return false;
    }
    if (stage_ == Stage::PowerOn || (stage_ != Stage::Running && port_->state() == AhciPort::State::Resetting)) {
        if (port_->poll(r) != AhciPort::Event::Ready) return false;
        if (stage_ == Stage::PowerOn) {
            stage_ = Stage::Idle;
            m.reset_drive(d, m.now());
        }
        return true;
    }
    if (stage_ != Stage::Running) return false;
    if (d.phase != Phase::Busy) {  // the bus master was stopped under the command
        abandon(m, d);
        return false;
    }
    if (port_->poll(r) != AhciPort::Event::Done) return false;
    apply(m, d, r);
    return true;
}

void AhciDisk::apply(ide::Channels& m, ide::AtaDrive& d, const host::AtaResult& r) {
    stage_ = Stage::Idle;
    if (r.kind != host::AtaResult::Done) {
        // The drive stays busy until the program resets it or the disk is
        // back on its link; its bus master waits on, as for a drive that
        // never asks for the data.
        stage_ = Stage::Lost;
        if (dma_ && d.channel->dma_drive == &d) {
            d.channel->plan.active = false;
            d.channel->dma_drive = nullptr;
        }
        return;
    }
    host::AtaRegisters regs = r.regs;
    const bool failed = regs.status & (kErr | kDf);
    if (!failed && cmd_.bytes && r.bytes_moved < cmd_.bytes) {
        regs.status = kStatusError;  // cut short without a word: treat as refused
        regs.error = kAbrt;
    }
    const bool ok = !(regs.status & (kErr | kDf));
    if (dma_) {
        ide::Channel& ch = *d.channel;
        const bool ours = ch.plan.active && ch.dma_drive == &d;
        ch.plan.active = false;
        if (ch.dma_drive == &d) ch.dma_drive = nullptr;
        m.bm_end(ch, ours && ok ? ide::BmEnd::Done : ide::BmEnd::Failed);
        return answer(m, d, regs);
    }
    if (ok && cmd_.protocol == Protocol::PioIn && sectors_) {
        data_.resize(cmd_.bytes);
        port_->copy_from_bounce(data_.data(), cmd_.bytes);
        end_ = regs;
        at_ = 0;
        stage_ = Stage::DataIn;
        m.offer_sector(d, data_.data(), sector_bytes_, true);
        return;
    }
    answer(m, d, regs);
}

void AhciDisk::answer(ide::Channels& m, ide::AtaDrive& d, const host::AtaRegisters& regs) {
    stage_ = Stage::Idle;
    m.finish_with(d, regs);
}

void AhciDisk::sector_taken(ide::Channels& m, ide::AtaDrive& d) {
    if (++at_ < sectors_) {
        m.offer_sector(d, data_.data() + size_t{at_} * sector_bytes_, sector_bytes_, false);
        return;
    }
    answer(m, d, end_);
}

void AhciDisk::sector_given(ide::Channels& m, ide::AtaDrive& d) {
    std::memcpy(data_.data() + size_t{at_} * 512, d.buf, 512);
    if (++at_ < sectors_) {
        m.ask_sector(d);
        return;
    }
    issue(m, d, nullptr, 0);
}

void AhciDisk::abandon(ide::Channels&, ide::AtaDrive&) {
    // A soft reset is a port reset: the port stops, and a command that
    // does not end with it gets a COMRESET (reset_waits() until the link is back).
    port_->reset();
    if (stage_ != Stage::PowerOn) stage_ = Stage::Idle;
}

void AhciDisk::power(ide::Channels&, ide::AtaDrive& d, bool on) {
    if (!on) {
        port_->stop();
        stage_ = Stage::Idle;
        return;
    }
    // Switched on: the drive is busy until the port has the device again.
    port_->comreset();
    stage_ = Stage::PowerOn;
    d.phase = Phase::Busy;
    d.due = Due::None;
    d.until = ide::kNever;
}

}  // namespace kavro::direct
