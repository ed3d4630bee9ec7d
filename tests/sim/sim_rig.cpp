/*
 * Builds simulated machines from text descriptions and drives their ATA channels through the port
 * registers. Rig writes its files into a fresh folder, loads machine.toml there and owns the
 * result, while legacy_machine and drive put the description text together. The issue functions
 * only start a command; the caller then polls with wait_ready or wait_drq and moves the data with
 * read_block or port accesses of its own. `base` is the channel's first port throughout, with
 * status and command at base + 7.
 */
#include "sim/sim_rig.h"

#include <cstring>
#include <filesystem>

#include "sim/sim_internal.h"

namespace sim_test {

Rig::Rig(const std::string& toml, const std::vector<std::pair<std::string, std::string>>& files) {
    dir = kavro_test::make_temp_dir("sim");
    for (const auto& [name, text] : files) {
        const std::filesystem::path path = std::filesystem::path(dir) / name;
        std::filesystem::create_directories(path.parent_path());
        kavro_test::write_file(path.string(), text);
    }
    kavro_test::write_file(dir + "/machine.toml", toml);
    built = kavro::sim::load_machine_file(dir + "/machine.toml");
    // Borrowed from `built`, and null when the load failed, so a test expecting an error must look
    // at built.error and not use the machine.
    m = built.machine.get();
}

Rig::~Rig() {
    built.machine.reset();  // closes the images first
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

std::string legacy_machine(const std::string& drives, const std::string& extra) {
    return "clock = \"virtual\"\n" + extra +
           "\n[[controller]]\nname = \"ide0\"\nclass = 0x01018A\n"
           "bars = [0x1F1, 0x3F5, 0x171, 0x375, 0xC001]\n" +
           drives;
}

std::string drive(const std::string& name, const std::string& at, const std::string& keys) {
    return "\n[[drive]]\nname = \"" + name + "\"\nat = \"" + at + "\"\n" + keys + "\n";
}

uint8_t wait_ready(Machine& m, uint16_t base, uint64_t limit_us) {
    const uint64_t end = m.now_us() + limit_us;
    uint8_t s = m.in8(base + 7);
    while ((s & 0x80) && m.now_us() < end) s = m.in8(base + 7);
    // After a timeout BSY is still set in the returned status, so callers compare the value.
    return s;
}

// 50h (ready, no data) keeps it polling, while 58h with DRQ and 51h with ERR end it.
uint8_t wait_drq(Machine& m, uint16_t base, uint64_t limit_us) {
    const uint64_t end = m.now_us() + limit_us;
    uint8_t s = m.in8(base + 7);
    while (((s & 0x80) || !(s & 0x09)) && m.now_us() < end) s = m.in8(base + 7);
    return s;
}

void issue28(Machine& m, uint16_t base, uint8_t device, uint32_t lba, uint8_t count, uint8_t cmd,
             uint8_t feature) {
    m.out8(base + 6, static_cast<uint8_t>(device | ((lba >> 24) & 0x0F)));
    m.out8(base + 1, feature);
    m.out8(base + 2, count);
    m.out8(base + 3, static_cast<uint8_t>(lba));
    m.out8(base + 4, static_cast<uint8_t>(lba >> 8));
    m.out8(base + 5, static_cast<uint8_t>(lba >> 16));
    m.out8(base + 7, cmd);
}

void issue48(Machine& m, uint16_t base, uint8_t device, uint64_t lba, uint16_t count, uint8_t cmd) {
    m.out8(base + 6, device);
    // Each register keeps the previous byte behind the newest, so the high half goes first: count
    // 0100h is written as 01h, then 00h.
    m.out8(base + 2, static_cast<uint8_t>(count >> 8));
    m.out8(base + 3, static_cast<uint8_t>(lba >> 24));
    m.out8(base + 4, static_cast<uint8_t>(lba >> 32));
    m.out8(base + 5, static_cast<uint8_t>(lba >> 40));
    m.out8(base + 2, static_cast<uint8_t>(count));
    m.out8(base + 3, static_cast<uint8_t>(lba));
    m.out8(base + 4, static_cast<uint8_t>(lba >> 8));
    m.out8(base + 5, static_cast<uint8_t>(lba >> 16));
    m.out8(base + 7, cmd);
}

std::vector<uint8_t> read_block(Machine& m, uint16_t base) {
    std::vector<uint8_t> out(512);
    for (int i = 0; i < 256; ++i) {
        const uint16_t w = m.in16(base);
        out[i * 2] = static_cast<uint8_t>(w);
        out[i * 2 + 1] = static_cast<uint8_t>(w >> 8);
    }
    return out;
}

std::vector<uint16_t> identify(Machine& m, uint16_t base, uint8_t device) {
    wait_ready(m, base);
    m.out8(base + 6, device);
    m.out8(base + 7, 0xEC);
    std::vector<uint16_t> w;
    // The mask wants DRQ alone of BSY, DRQ and ERR; on an error or a timeout the caller gets an
    // empty vector.
    if ((wait_drq(m, base) & 0x89) != 0x08) return w;
    for (int i = 0; i < 256; ++i) w.push_back(m.in16(base));
    return w;
}

std::vector<uint8_t> synthetic(uint64_t seed, uint64_t lba) {
    std::vector<uint8_t> out(512);
    kavro::sim::synthetic_sector(seed, lba, out.data());
    return out;
}

}  // namespace sim_test
