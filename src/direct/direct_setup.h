// kavro --direct: reading what machine.toml says for the real PC, and taking
// hold of it, refusing with one line whatever cannot be done safely.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/binding.h"
#include "direct/direct.h"
#include "platform/machine_file.h"

namespace kavro::direct {

using host::DirectPaths;
using host::DmaArena;
using host::HeldFunction;
using host::KernelPorts;
using host::PhysOf;
using host::pagemap_phys;

struct DirectBiosDiskSpec {
    uint8_t number = 0x80;
    platform::ContentSpec content = platform::parse_content("");  // device, image or blank
    std::string path;     // what content names; an image's taken from the file's folder
    uint64_t sectors = 0; // blank: the size to create
    bool writable = false;
};

struct DirectSerialSpec {
    uint16_t port = 0;
    std::string device;   // a tty standing in for the UART
};

struct DirectConfig {
    std::set<std::string> writable;
    bool allow_power_off = false;
    // PCI addresses; empty: every IDE-layout one. An AHCI controller is
    // taken only when named here.
    std::vector<std::string> controllers;
    std::vector<DirectBiosDiskSpec> biosdisks;
    std::vector<DirectSerialSpec> serials;
};

// Reads `path` (machine.toml with base = "host"; a missing file gives the
// defaults). False with "file:line: problem".
bool read_direct_config(const std::string& path, DirectConfig& config, std::string& error);
// The same of a file already read; the problem goes to file.error.
bool read_direct_config(platform::MachineFile& file, DirectConfig& config);

// What the setup takes from the host; tests give fakes.
struct DirectHost {
    DirectPaths paths;
    std::function<std::unique_ptr<PortIo>()> ports = [] { return std::make_unique<KernelPorts>(); };
    PhysOf phys_of = pagemap_phys;
    // The DMA arena: the default asks the kernel for it.
    std::function<std::unique_ptr<DmaArena>(std::string& error)> arena;
    std::function<void()> power_off;
    // An AHCI controller's registers, once it is taken: the default maps BAR5.
    std::function<std::unique_ptr<host::Mmio>(const std::string& address, std::string& error)> hba;
    bool guard_process = true;
    pid_t self = 0;  // default: getpid()
};

struct DirectSession {
    std::unique_ptr<DirectMachine> machine;
    std::unique_ptr<DmaArena> arena;
    std::vector<HeldFunction> held;
    std::vector<std::string> notes;  // lines for the user before the screen starts
};

// Chooses the controllers, refuses one that carries the system, gets the
// DMA memory and the ports, and only then takes the controllers from their
// drivers and enables their I/O and bus mastering. Null and `error`.
std::unique_ptr<DirectSession> open_direct(const DirectConfig& config, DirectHost host,
                                           std::string& error);

// The controllers a session left held when it ended without giving them
// back (its process is gone): given back now. Returns what was done, one
// line each.
std::vector<std::string> recover_held(const DirectPaths& paths, pid_t self);

// COM ports whose UART the kernel found (ttyS* with a type), except the
// console's.
std::vector<uint16_t> uart_ports(const DirectPaths& paths);

}  // namespace kavro::direct
