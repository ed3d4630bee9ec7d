// The PC's own I/O ports for the direct machine: only the ranges granted,
// never the whole port space; a fake takes their place in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/machine.h"

namespace kavro::host {

struct PortRange {
    uint16_t first = 0;
    uint16_t count = 0;
    std::string owner;  // "0000:00:01.1 primary command block", "COM1"
    bool contains(uint16_t port, uint16_t width) const {
        return port >= first && uint32_t{port} + width <= uint32_t{first} + count;
    }
};

// The processor's port space, reached only once ranges of it are granted.
class PortIo : public platform::PortSpace {
public:
    // Makes `ranges` accessible; false and `error` (one line) when the
    // kernel refuses one.
    virtual bool grant(const std::vector<PortRange>& ranges, std::string& error) = 0;
};

// The processor's IN and OUT, after ioperm for each range (iopl(3) only
// when ioperm cannot reach a range).
class KernelPorts : public PortIo {
public:
    bool grant(const std::vector<PortRange>& ranges, std::string& error) override;
    uint32_t in(uint16_t port, platform::PortWidth width) override;
    void out(uint16_t port, platform::PortWidth width, uint32_t value) override;
    void ins16(uint16_t port, uint16_t* dst, size_t count) override;
    bool used_iopl() const { return iopl_; }

private:
    bool iopl_ = false;
};

// True when [port, port + width) lies inside one of `ranges`.
bool port_granted(const std::vector<PortRange>& ranges, uint16_t port, uint16_t width);

// Ranges that overlap, merged for the kernel (ioperm takes any span).
std::vector<PortRange> merged(std::vector<PortRange> ranges);

}  // namespace kavro::host
