// A machine with nothing on its buses and a clock the test moves by hand.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/machine.h"

namespace kavro_test {

class FakeMachine : public kavro::platform::Machine {
public:
    uint64_t us = 0;
    uint32_t start_hundredths = 0;
    uint64_t port_cost_us = 0;  // machine time each port access costs
    int shutdowns = 0;
    std::vector<uint16_t> ports_read;

    uint32_t in(uint16_t port, kavro::platform::PortWidth w) override {
        if (w != kavro::platform::PortWidth::byte) return 0;
        ports_read.push_back(port);
        us += port_cost_us;
        return 0x50;
    }
    void out(uint16_t, kavro::platform::PortWidth, uint32_t) override {}
    kavro::platform::PciPresence pci_bios_present() override { return {}; }
    bool pci_find_class(uint32_t, uint16_t, uint16_t&) override { return false; }
    bool pci_read_dword(uint16_t, uint8_t, uint32_t&) override { return false; }
    kavro::platform::EddCheck edd_check(uint8_t) override { return {}; }
    uint8_t edd_get_parameters(uint8_t, uint8_t*, bool& carry) override {
        carry = true;
        return 1;
    }
    uint8_t edd_read(uint8_t, const uint8_t*) override { return 1; }
    uint8_t edd_write(uint8_t, const uint8_t*) override { return 1; }
    uint16_t peek16(uint16_t, uint16_t) override { return 0; }
    void serial_init(uint8_t, uint8_t) override {}
    bool apm_call(uint16_t, uint16_t, uint16_t) override { return false; }
    uint64_t now_us() override {
        ++clock_reads;
        return us;
    }
    // With a cheap clock the machine can tell that a time has not come yet.
    bool cheap_clock = false;
    int clock_reads = 0;
    bool surely_before(uint64_t t) override { return cheap_clock && us < t; }
    void wait_us(uint64_t n) override { us += n; }
    uint32_t start_time_of_day() override { return start_hundredths; }
    kavro::platform::DmaArea dma_region(int) override { return {}; }
    kavro::platform::DmaArea prd_area() override { return {}; }
    void shutdown() override { ++shutdowns; }
};

// Ends a program run inside a test: terminate() throws this.
struct ProgramExit {
    int status;
};
[[noreturn]] inline void throw_exit(int status) { throw ProgramExit{status}; }

}  // namespace kavro_test
