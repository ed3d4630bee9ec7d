// A fake PC for register-level tests: it records every port write (port,
// value, width) and every BIOS disk call, answers port reads from a script
// per port, and runs a clock that each port access moves on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "platform/machine.h"

namespace kavro_test {

struct PortWrite {
    uint16_t port;
    uint32_t value;
    uint8_t width;       // 8, 16 or 32
    size_t reads_before; // byte reads made before this write
    uint64_t at_us;      // machine time of the write
};

struct EddCall {
    bool write;  // 43h; false: 42h
    uint8_t drive;
    std::array<uint8_t, 16> packet;
};

class RecordingMachine : public kavro::platform::Machine {
public:
    // Machine time each port access costs, so that time-outs come.
    uint64_t port_cost_us = 100;
    uint64_t us = 0;
    uint32_t start_hundredths = 0;

    std::vector<PortWrite> writes;
    std::vector<uint16_t> reads;  // ports read with in8, in order
    uint64_t word_reads = 0;      // in16 calls
    std::vector<EddCall> edd_calls;

    // Byte reads: the script of a port is consumed front to back and its
    // last value then repeats. A port without a script reads `floating`.
    std::map<uint16_t, std::deque<uint8_t>> script;
    uint8_t floating = 0xFF;
    // Asked first; a value it returns wins over the script.
    std::function<std::optional<uint8_t>(uint16_t port)> on_read;
    // Word reads: consumed in order, then 0.
    std::map<uint16_t, std::deque<uint16_t>> words;
    // Statuses the BIOS disk calls return, in order; then 0.
    std::deque<uint8_t> edd_status;

    void set(uint16_t port, std::initializer_list<uint8_t> values) { script[port] = values; }

    // The writes to one port, in order.
    std::vector<uint32_t> written_to(uint16_t port) const {
        std::vector<uint32_t> v;
        for (const PortWrite& w : writes)
            if (w.port == port) v.push_back(w.value);
        return v;
    }
    // The byte writes to ports [from, to], in order, as (port, value).
    std::vector<std::pair<uint16_t, uint8_t>> bytes_between(uint16_t from, uint16_t to) const {
        std::vector<std::pair<uint16_t, uint8_t>> v;
        for (const PortWrite& w : writes)
            if (w.width == 8 && w.port >= from && w.port <= to)
                v.emplace_back(w.port, static_cast<uint8_t>(w.value));
        return v;
    }
    // Every write to base+1 ... base+7 was a single byte.
    bool taskfile_writes_are_bytes(uint16_t base) const {
        for (const PortWrite& w : writes)
            if (w.port > base && w.port <= base + 7 && w.width != 8) return false;
        return true;
    }
    bool wrote(uint16_t port, uint32_t value) const {
        for (const PortWrite& w : writes)
            if (w.port == port && w.value == value) return true;
        return false;
    }

    uint32_t in(uint16_t port, kavro::platform::PortWidth w) override {
        if (w != kavro::platform::PortWidth::byte) return read_word(port);
        us += port_cost_us;
        reads.push_back(port);
        if (on_read)
            if (std::optional<uint8_t> v = on_read(port)) return *v;
        auto it = script.find(port);
        if (it == script.end() || it->second.empty()) return floating;
        const uint8_t v = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
        return v;
    }
    uint16_t read_word(uint16_t port) {
        us += port_cost_us;
        ++word_reads;
        auto it = words.find(port);
        if (it == words.end() || it->second.empty()) return 0;
        const uint16_t v = it->second.front();
        it->second.pop_front();
        return v;
    }
    void out(uint16_t port, kavro::platform::PortWidth w, uint32_t value) override {
        us += port_cost_us;
        writes.push_back({port, value, static_cast<uint8_t>(8 * static_cast<unsigned>(w)), reads.size(), us});
    }

    kavro::platform::PciPresence pci_bios_present() override { return {}; }
    bool pci_find_class(uint32_t, uint16_t, uint16_t&) override { return false; }
    bool pci_read_dword(uint16_t, uint8_t, uint32_t&) override { return false; }
    kavro::platform::EddCheck edd_check(uint8_t) override { return {}; }
    uint8_t edd_get_parameters(uint8_t, uint8_t*, bool& carry) override {
        carry = true;
        return 1;
    }
    uint8_t edd_read(uint8_t drive, const uint8_t* packet) override { return edd(false, drive, packet); }
    uint8_t edd_write(uint8_t drive, const uint8_t* packet) override { return edd(true, drive, packet); }
    uint16_t peek16(uint16_t, uint16_t) override { return 0; }
    void serial_init(uint8_t, uint8_t) override {}
    bool apm_call(uint16_t, uint16_t, uint16_t) override { return false; }
    uint64_t now_us() override { return us; }
    void wait_us(uint64_t n) override { us += n; }
    uint32_t start_time_of_day() override { return start_hundredths; }

    // Four 64 KB segments at physical 20000h, 30000h, 40000h, 50000h; the
    // descriptor area at 1000h.
    static constexpr uint32_t kRegionPhys0 = 0x20000;
    static constexpr uint32_t kPrdPhys = 0x1000;
    std::vector<uint8_t> region_mem = std::vector<uint8_t>(4 * 0x10000);
    std::array<uint8_t, 64> prd_mem{};
    kavro::platform::DmaArea dma_region(int index) override {
        return {region_mem.data() + index * 0x10000, kRegionPhys0 + 0x10000u * index, 0x10000};
    }
    kavro::platform::DmaArea prd_area() override {
        return {prd_mem.data(), kPrdPhys, static_cast<uint32_t>(prd_mem.size())};
    }

private:
    uint8_t edd(bool write, uint8_t drive, const uint8_t* packet) {
        EddCall c{write, drive, {}};
        for (int i = 0; i < 16; ++i) c.packet[i] = packet[i];
        edd_calls.push_back(c);
        if (edd_status.empty()) return 0;
        const uint8_t s = edd_status.front();
        edd_status.pop_front();
        return s;
    }
};

}  // namespace kavro_test
