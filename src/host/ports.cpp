/*
 * Opens port ranges to this process and carries out port reads and writes with the processor's own
 * instructions. grant must succeed before in, out or ins16 touch a port, as the processor faults
 * an access the kernel has not opened. Those three do not compare a port with the granted ranges;
 * port_granted answers that question for a caller.
 */
#include "host/ports.h"

#include <sys/io.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kavro::host {

// One range must hold the whole access; one that runs across two adjoining entries is refused.
bool port_granted(const std::vector<PortRange>& ranges, uint16_t port, uint16_t width) {
    for (const PortRange& r : ranges)
        if (r.contains(port, width)) return true;
    return false;
}

std::vector<PortRange> merged(std::vector<PortRange> ranges) {
    std::sort(ranges.begin(), ranges.end(),
              [](const PortRange& a, const PortRange& b) { return a.first < b.first; });
    std::vector<PortRange> out;
    for (const PortRange& r : ranges) {
        if (r.count == 0) continue;
        // Sorted by first port, a range can only join the last one kept. Adjoining ranges join
        // too: 1F0h with 8 ports and 1F8h with 8 become 1F0h with 16, under the first one's owner.
        if (!out.empty() && uint32_t{out.back().first} + out.back().count >= r.first) {
            const uint32_t end = std::max<uint32_t>(uint32_t{out.back().first} + out.back().count,
                                                    uint32_t{r.first} + r.count);
            out.back().count = static_cast<uint16_t>(end - out.back().first);
        } else {
            out.push_back(r);
        }
    }
    return out;
}

bool KernelPorts::grant(const std::vector<PortRange>& ranges, std::string& error) {
    for (const PortRange& r : merged(ranges)) {
        if (ioperm(r.first, r.count, 1) == 0) continue;
        const int err = errno;
        // Older kernels let ioperm reach only the first 400h ports.
        if (err == EINVAL && !iopl_ && iopl(3) == 0) {
            iopl_ = true;
            continue;
        }
        // With iopl(3) in force every port is open, so a later ioperm failure does not matter.
        if (iopl_) continue;
        char line[160];
        std::snprintf(line, sizeof line, "ports %04Xh-%04Xh (%s): %s", r.first,
                      r.first + r.count - 1, r.owner.c_str(), std::strerror(err));
        error = line;
        return false;
    }
    return true;
}

uint32_t KernelPorts::in(uint16_t port, platform::PortWidth width) {
    switch (width) {
    case platform::PortWidth::byte: return inb(port);
    case platform::PortWidth::word: return inw(port);
    case platform::PortWidth::dword: return inl(port);
    }
    return 0xFFFFFFFF;
}

void KernelPorts::out(uint16_t port, platform::PortWidth width, uint32_t value) {
    switch (width) {
    case platform::PortWidth::byte: outb(static_cast<uint8_t>(value), port); break;
    case platform::PortWidth::word: outw(static_cast<uint16_t>(value), port); break;
    case platform::PortWidth::dword: outl(value, port); break;
    }
}

void KernelPorts::ins16(uint16_t port, uint16_t* dst, size_t count) {
    // `count` is in 16-bit words, not bytes.
    insw(port, dst, static_cast<unsigned long>(count));
}

}  // namespace kavro::host
