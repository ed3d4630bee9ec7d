#include "direct/ahci_channels.h"

#include "direct/direct.h"
#include "host/ata_commands.h"

namespace kavro::direct {

using namespace host;

namespace {

constexpr uint16_t kBlock = 0x40;              // one emulated controller's ports
constexpr uint16_t kCtlAt[2] = {0x08, 0x18};   // control blocks; the register is at +2
constexpr uint16_t kCmdAt[2] = {0x00, 0x10};
constexpr uint16_t kBmAt = 0x20;
constexpr uint32_t kNativeBusMaster = 0x010185;
constexpr uint32_t kBouncePages = 33;          // 256 sectors and the ECC bytes of a raw read
constexpr uint64_t kIdentifyUs = 10000000;

bool overlaps(const std::vector<PortRange>& taken, uint16_t first, uint16_t count) {
    for (const PortRange& r : taken)
        if (first < r.first + r.count && r.first < first + count) return true;
    return false;
}

void put32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> 8 * i);
}

}  // namespace

AhciChannels::AhciChannels(std::vector<DirectAhci>& hbas, const DmaLayout& dma, const std::set<std::string>& writable,
                           AhciTime time, const std::vector<PortRange>& taken, std::vector<std::string>& notes)
    : time_(std::move(time)) {
    for (const platform::DmaArea& a : dma.segments) memory_.push_back(a);
    memory_.push_back(dma.prd);
    size_t spare = 0;
    uint16_t block = static_cast<uint16_t>(0x10000 - kBlock);
    for (DirectAhci& hba : hbas) {
        Mmio& regs = *hba.regs;
        // Polled: no one takes the HBA's interrupt while kavro has it.
        regs.write32(ahci::kGhc, regs.read32(ahci::kGhc) & ~ahci::kGhcIe);
        for (int n : ahci_ports_with_device(regs)) {
            const std::string where = "AHCI port " + std::to_string(n) + " of " + hba.function.address;
            if (spare + 1 + kBouncePages > dma.spare.size()) {
                notes.push_back("kavro: " + where + " left out: no bus-master memory for it");
                continue;
            }
            AhciMemory mem;
            mem.page = dma.spare[spare++];
            for (uint32_t i = 0; i < kBouncePages; ++i) mem.bounce.push_back(dma.spare[spare++]);
            auto port = std::make_unique<AhciPort>(regs, n, std::move(mem), time_);
            std::string error;
            uint8_t id[512];
            if (!port->start(error) || !ahci_identify(*port, time_, id, kIdentifyUs)) {
                notes.push_back("kavro: " + where + " left out: " + (error.empty() ? "its disk does not answer" : error));
                port->stop();
                continue;
            }
            uint16_t words[256];
            ata::identify_words(id, words);
            const ata::IdentifyInfo info = ata::decode_identify(words);
            if (emulated_.size() % 2 == 0) {
                // A new emulated controller, at ports no real one of the session has.
                while (block >= 0x1000 && overlaps(taken, block, kBlock)) block = static_cast<uint16_t>(block - kBlock);
                PciFunction f;
                f.address = hba.function.address;
                f.bus_dev_fn = static_cast<uint16_t>(0xFF00 | functions_.size() << 3);
                std::copy(hba.function.config, hba.function.config + 4, f.config);  // vendor and device
                put32(f.config + 4, 0x0005);
                put32(f.config + 8, kNativeBusMaster << 8);
                for (int c = 0; c < 2; ++c) {
                    put32(f.config + 0x10 + 8 * c, uint32_t{block} + kCmdAt[c] + 1);
                    put32(f.config + 0x14 + 8 * c, uint32_t{block} + kCtlAt[c] + 1);
                }
                put32(f.config + 0x20, uint32_t{block} + kBmAt + 1);
                functions_.push_back(f);
                block = static_cast<uint16_t>(block - kBlock);
            }
            const uint16_t base = static_cast<uint16_t>(functions_.back().dword(0x10 + 8 * (emulated_.size() % 2)) & ~1u);
            auto d = std::make_unique<Drive>();
            d->serial = info.serial;
            if (info.udma_supported >= 0) d->udma_max = info.udma_supported;
            d->udma_selected = info.udma_selected;
            const bool may_write = !info.serial.empty() && writable.count(info.serial) != 0;
            auto server = std::make_unique<AhciDisk>(
                std::move(port), [this](const uint8_t* h, uint32_t& p) { return phys_of(h, p); }, may_write,
                info.ecc_bytes);
            d->disk = server.get();
            d->server = std::move(server);
            Emulated e;
            e.channel = &channels_.add_channel();
            e.channel->bm.present = true;
            e.command = base;
            e.control = static_cast<uint16_t>(base + (kCtlAt[emulated_.size() % 2] - kCmdAt[emulated_.size() % 2]) + 2);
            e.busmaster = static_cast<uint16_t>((functions_.back().dword(0x20) & ~1u) + 8 * (emulated_.size() % 2));
            d->channel = e.channel;
            d->position = 0;
            channels_.attach(*d);
            e.drive = d.get();
            emulated_.push_back(e);
            drives_.push_back(std::move(d));
        }
    }
}

uint8_t* AhciChannels::phys(uint32_t address, uint64_t len) {
    for (const platform::DmaArea& a : memory_)
        if (a.host && address >= a.phys && uint64_t{address} - a.phys + len <= a.bytes) return a.host + (address - a.phys);
    return nullptr;
}

bool AhciChannels::phys_of(const uint8_t* host, uint32_t& out) const {
    for (const platform::DmaArea& a : memory_)
        if (a.host && host >= a.host && host < a.host + a.bytes) {
            out = a.phys + static_cast<uint32_t>(host - a.host);
            return true;
        }
    return false;
}

AhciChannels::Emulated* AhciChannels::decode(uint16_t port, int& reg) {
    for (Emulated& e : emulated_) {
        if (port >= e.command && port < e.command + 8) {
            reg = port - e.command;
            return &e;
        }
        if (port == e.control) {
            reg = 8;
            return &e;
        }
        if (port >= e.busmaster && port < e.busmaster + 8) {
            reg = 16 + port - e.busmaster;
            return &e;
        }
    }
    return nullptr;
}

bool AhciChannels::owns(uint16_t port) const {
    int reg = 0;
    return const_cast<AhciChannels*>(this)->decode(port, reg) != nullptr;
}

uint8_t AhciChannels::in8(uint16_t port) {
    int reg = 0;
    Emulated* e = decode(port, reg);
    if (!e) return 0xFF;
    channels_.sync();
    if (reg >= 16) return channels_.read_bm(*e->channel, static_cast<uint8_t>(reg - 16));
    if (reg == 8) return channels_.read_command_block(*e->channel, 7);  // alternate status
    if (reg == 0) return static_cast<uint8_t>(channels_.read_data(*e->channel));
    return channels_.read_command_block(*e->channel, static_cast<uint8_t>(reg));
}

uint16_t AhciChannels::in16(uint16_t port) {
    int reg = 0;
    Emulated* e = decode(port, reg);
    if (!e || reg != 0) return static_cast<uint16_t>(0xFF00 | in8(port));
    channels_.sync();
    return channels_.read_data(*e->channel);
}

void AhciChannels::out8(uint16_t port, uint8_t value) {
    int reg = 0;
    Emulated* e = decode(port, reg);
    if (!e) return;
    channels_.sync();
    if (reg >= 16) return channels_.write_bm(*e->channel, static_cast<uint8_t>(reg - 16), value);
    if (reg == 8) return channels_.write_control(*e->channel, value);
    if (reg == 0) return;
    channels_.write_command_block(*e->channel, static_cast<uint8_t>(reg), value);
}

void AhciChannels::out16(uint16_t port, uint16_t value) {
    int reg = 0;
    Emulated* e = decode(port, reg);
    if (!e) return;
    channels_.sync();
    if (reg == 0) return channels_.write_data(*e->channel, value);
    out8(port, static_cast<uint8_t>(value));
}

void AhciChannels::out32(uint16_t port, uint32_t value) {
    int reg = 0;
    Emulated* e = decode(port, reg);
    if (!e) return;
    channels_.sync();
    if (reg == 16 + 4) return channels_.write_prd_address(*e->channel, value);
    for (int i = 0; i < 4; ++i) out8(static_cast<uint16_t>(port + i), static_cast<uint8_t>(value >> 8 * i));
}

const AhciChannels::Emulated* AhciChannels::at_base(uint16_t base) const {
    for (const Emulated& e : emulated_)
        if (e.command == base) return &e;
    return nullptr;
}

bool AhciChannels::has_channel(uint16_t base) const { return at_base(base) != nullptr; }

void AhciChannels::guard_source(uint16_t base) {
    if (const Emulated* e = at_base(base)) e->drive->guarded = e->drive->source = true;
}

platform::WriteRefusal AhciChannels::write_refusal(uint16_t base) const {
    using platform::WriteRefusal;
    const Emulated* e = at_base(base);
    if (!e) return WriteRefusal::none;
    if (e->drive->source) return WriteRefusal::source;
    return e->drive->server->writable() ? WriteRefusal::none : WriteRefusal::not_writable;
}

std::string AhciChannels::serial_at(uint16_t base) const {
    const Emulated* e = at_base(base);
    return e ? e->drive->serial : "";
}

void AhciChannels::stop() {
    for (auto& d : drives_) d->disk->port().stop();
}

}  // namespace kavro::direct
