// Taking PCI disk controllers from their kernel drivers for a session, and
// giving them back on every way out: the end of the run, a signal, a crash
// (a guard process), or failing all of those, the next start.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/disk.h"

namespace kavro::host {

// The host's views, and the two the direct machine reads besides.
struct DirectPaths : HostPaths {
    std::string swaps = "/proc/swaps";
    // Which functions a session holds, so that the next start can give
    // them back when nothing else did: in /run, or /tmp where there is none.
    std::string record = default_record();
    static std::string default_record();
};

// A controller held for the session: its driver before, and its PCI
// command register before kavro set its decoding, bus-master and interrupt-disable bits.
struct HeldFunction {
    std::string address;  // 0000:00:01.1
    std::string driver;   // empty: none was bound
    uint16_t command = 0;
};

// What on the controller the system needs: "/dev/sda1 mounted on /",
// "/dev/sda2 is swap". Empty when nothing is known to.
std::string controller_in_use(const DirectPaths& paths, const std::string& address);

// Block devices whose sysfs path lies below the PCI function (sda, sdb).
std::vector<std::string> disks_of(const DirectPaths& paths, const std::string& address);

bool unbind(const DirectPaths& paths, const HeldFunction& f, std::string& error);

// What became of a controller kavro holds, set to `command`: empty while no
// driver is bound to it and its I/O, memory and bus-master enable bits are as set;
// otherwise what changed ("ata_piix bound to it").
std::string held_changed(const DirectPaths& paths, const std::string& address, uint16_t command);

// Puts the command register back, then binds the driver again; a function
// a driver has already taken is left to it. Carries on past a failure;
// false with the first `error`.
bool give_back(const DirectPaths& paths, const std::vector<HeldFunction>& held, std::string& error);

// The record file: one line "ADDRESS DRIVER COMMAND" per function ("-" for
// no driver, the command in hex), after a first line "pid N".
bool write_record(const std::string& path, pid_t owner, const std::vector<HeldFunction>& held,
                  std::string& error);
bool read_record(const std::string& path, pid_t& owner, std::vector<HeldFunction>& held);

// A child process that outlives a crash: it waits on a pipe and, when kavro
// ends without saying that it gave the controllers back itself, gives them
// back and removes the record.
class ReleaseGuard {
public:
    bool start(const DirectPaths& paths, const std::vector<HeldFunction>& held, std::string& error);
    // kavro gave them back: the guard ends without touching anything.
    void dismiss();
    ~ReleaseGuard();

private:
    int pipe_ = -1;
    pid_t child_ = -1;
};

}  // namespace kavro::host
