/*
 * Detaches PCI functions from their kernel drivers through sysfs and restores them afterwards.
 * controller_in_use() tells what the system still needs on a function, unbind() detaches it, and
 * give_back() writes the saved command register and binds the driver again. One list of
 * HeldFunction entries serves the session's own give_back(), the guard process forked by
 * ReleaseGuard::start(), and the record file that read_record() can load later. In a normal ending
 * give_back() must come before dismiss(), because a dismissed guard exits without restoring
 * anything.
 */
#include "host/binding.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/disk.h"
#include "host/pci.h"
#include "host/sysfs.h"

namespace kavro::host {

namespace fs = std::filesystem;

namespace {

// Sends the text in a single write and counts a short one as a failure, as a sysfs attribute takes
// its value from one write. The error text is made before close(), which could change errno.
bool write_text(const fs::path& p, const std::string& text, std::string& error) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        error = p.string() + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    ::close(fd);
    return true;
}

// Reads the "major:minor" form of sysfs dev files, so "8:1" becomes makedev(8, 1). An empty or
// malformed string returns false and leaves `out` alone.
bool parse_devno(const std::string& s, dev_t& out) {
    unsigned ma = 0, mi = 0;
    if (std::sscanf(s.c_str(), "%u:%u", &ma, &mi) != 2) return false;
    out = makedev(ma, mi);
    return true;
}

}  // namespace

std::string DirectPaths::default_record() {
    std::error_code ec;
    return fs::is_directory("/run", ec) ? "/run/kavro-direct.held" : "/tmp/kavro-direct.held";
}

std::vector<std::string> disks_of(const DirectPaths& paths, const std::string& address) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(paths.sys) / "block", ec)) {
        // Entries in the block directory are links; resolving them gives the device path that
        // contains the PCI address.
        const fs::path real = fs::canonical(e.path(), ec);
        if (ec) {
            ec.clear();
            continue;
        }
        // The slashes on both sides make the address match a whole path component, not a part of a
        // longer name.
        if (real.string().find("/" + address + "/") != std::string::npos)
            out.push_back(e.path().filename().string());
    }
    return out;
}

std::string controller_in_use(const DirectPaths& paths, const std::string& address) {
    std::string text;
    auto add = [&](const std::string& s) {
        if (!s.empty()) text += (text.empty() ? "" : ", ") + s;
    };
    for (const std::string& disk : disks_of(paths, address)) {
        const fs::path dir = fs::path(paths.sys) / "block" / disk;
        dev_t rdev = 0;
        if (!parse_devno(first_line(dir / "dev"), rdev)) continue;
        // Asks about the disk by device number; swap is looked up separately below.
        add(describe_use(rdev, paths));
        // Swap: /proc/swaps names the device; compare by device number.
        std::vector<std::pair<std::string, std::string>> members{{disk, first_line(dir / "dev")}};
        std::error_code ec;
        // Swap may sit on a partition, so the subdirectories holding a "partition" file join the
        // disk itself in the list to compare.
        for (const auto& p : fs::directory_iterator(dir, ec))
            if (fs::exists(p.path() / "partition", ec))
                members.push_back({p.path().filename().string(), first_line(p.path() / "dev")});
        std::ifstream swaps(paths.swaps);
        std::string line;
        std::getline(swaps, line);  // heading
        while (std::getline(swaps, line)) {
            std::istringstream f(line);
            std::string name;
            if (!(f >> name)) continue;
            const std::string base = fs::path(name).filename().string();
            struct stat st {};
            for (const auto& [m, devno] : members) {
                dev_t want = 0;
                const bool by_number = ::stat(name.c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
                                       parse_devno(devno, want) && st.st_rdev == want;
                // Either match is enough. The number catches a link with another name, since
                // stat() follows links; the name still works when the path cannot be examined.
                if (by_number || base == m) add(paths.dev + "/" + m + " is swap");
            }
        }
    }
    return text;
}

bool unbind(const DirectPaths& paths, const HeldFunction& f, std::string& error) {
    // A function that had no driver needs no detaching and counts as done.
    if (f.driver.empty()) return true;
    const fs::path p = fs::path(paths.sys) / "bus/pci/drivers" / f.driver / "unbind";
    if (!write_text(p, f.address, error)) {
        error = f.address + " cannot be taken from its driver " + f.driver + " (" + error + ")";
        return false;
    }
    return true;
}

std::string held_changed(const DirectPaths& paths, const std::string& address, uint16_t command) {
    std::error_code ec;
    // The "driver" link exists while a driver is bound, so being able to read it is already the
    // answer.
    const fs::path drv = fs::read_symlink(fs::path(paths.sys) / "bus/pci/devices" / address / "driver", ec);
    if (!ec) return "driver " + drv.filename().string() + " bound to it";
    constexpr uint16_t kDecodingAndBusMaster = 0x0007;  // I/O, memory, bus master
    uint16_t now = 0;
    if (!read_command(paths.sys, address, now)) return "its PCI configuration cannot be read";
    // Bits outside the mask may differ: 0407h against 0007h still counts as unchanged.
    if ((now & kDecodingAndBusMaster) == (command & kDecodingAndBusMaster)) return "";
    char text[96];
    std::snprintf(text, sizeof text, "its PCI command register reads %04Xh, kavro set %04Xh", now, command);
    return text;
}

bool give_back(const DirectPaths& paths, const std::vector<HeldFunction>& held, std::string& error) {
    bool ok = true;
    for (const HeldFunction& f : held) {
        std::string e;
        const fs::path bound = fs::path(paths.sys) / "bus/pci/devices" / f.address / "driver";
        std::error_code ec;
        if (fs::exists(bound, ec)) continue;  // a driver took it back: its registers are its own
        // The register goes back before the bind below, so that the driver starts with the
        // function as it was before the session. A failure here does not stop the bind from being
        // tried.
        if (!write_command(paths.sys, f.address, f.command, e) && ok) {
            error = e;
            ok = false;
        }
        if (f.driver.empty()) continue;
        const fs::path p = fs::path(paths.sys) / "bus/pci/drivers" / f.driver / "bind";
        // `ok` is still true only before the first failure, so later ones do not replace its
        // message.
        if (!write_text(p, f.address, e) && ok) {
            error = f.address + " cannot be given back to " + f.driver + " (" + e + ")";
            ok = false;
        }
    }
    return ok;
}

bool write_record(const std::string& path, pid_t owner, const std::vector<HeldFunction>& held,
                  std::string& error) {
    std::string text = "pid " + std::to_string(owner) + "\n";
    for (const HeldFunction& f : held) {
        char cmd[8];
        std::snprintf(cmd, sizeof cmd, "%04X", f.command);
        // The "-" keeps three fields on the line; with an empty field read_record() would take the
        // command for the driver. A line reads, for example, "0000:00:01.1 ata_piix 0007".
        text += f.address + " " + (f.driver.empty() ? "-" : f.driver) + " " + cmd + "\n";
    }
    // Written beside the final name and then renamed over it, so a reader finds the old record or
    // the new one, not half of one. The inner block closes the stream before the rename.
    const std::string tmp = path + ".new";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << text;
        if (!out.flush()) {
            error = tmp + ": cannot be written";
            return false;
        }
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool read_record(const std::string& path, pid_t& owner, std::vector<HeldFunction>& held) {
    std::ifstream in(path);
    std::string word;
    long pid = 0;
    // A missing file or wrong first line returns false with `owner` and `held` untouched.
    if (!(in >> word >> pid) || word != "pid") return false;
    owner = static_cast<pid_t>(pid);
    held.clear();
    std::string addr, drv, cmd;
    // Reading stops at the first line group without all three fields; entries before it are kept.
    while (in >> addr >> drv >> cmd) {
        HeldFunction f;
        f.address = addr;
        f.driver = drv == "-" ? "" : drv;
        f.command = static_cast<uint16_t>(std::strtoul(cmd.c_str(), nullptr, 16));
        held.push_back(f);
    }
    return true;
}

bool ReleaseGuard::start(const DirectPaths& paths, const std::vector<HeldFunction>& held,
                         std::string& error) {
    int fds[2];
    // Close-on-exec matters for the write end: a program started by kavro that inherited it would
    // hold the pipe open, and the guard would not notice kavro's end.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = std::string("no guard process: ") + std::strerror(errno);
        return false;
    }
    // Pending output is flushed first so that the child does not inherit a copy of it in its
    // buffers.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = std::string("no guard process: ") + std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    // The child works from its copy of `paths` and `held` as they stand at the fork; later changes
    // in kavro do not reach it.
    if (pid == 0) {
        // The terminal's signals are meant for kavro, which gives the
        // controllers back itself; the guard waits for it to end.
        ::setsid();
        ::signal(SIGINT, SIG_IGN);
        ::signal(SIGHUP, SIG_IGN);
        ::signal(SIGQUIT, SIG_IGN);
        ::signal(SIGTERM, SIG_IGN);
        // The DMA arena is shared with kavro: locked here too, its frames stay
        // kavro's until the controllers are given back, whatever ends kavro.
        (void)::mlockall(MCL_CURRENT);
        ::close(fds[1]);
        char c = 0;
        ssize_t n;
        // Blocks until kavro writes a byte or the last write end closes. The child has closed its
        // own write end above, as otherwise the end of file would not arrive.
        do n = ::read(fds[0], &c, 1);
        while (n < 0 && errno == EINTR);
        // One byte is the word from dismiss(). End of file or a read error means kavro ended
        // without it, so the guard restores the controllers and then removes the record.
        if (n != 1) {
            std::string e;
            give_back(paths, held, e);
            ::unlink(paths.record.c_str());
        }
        ::_exit(0);
    }
    ::close(fds[0]);
    pipe_ = fds[1];
    child_ = pid;
    return true;
}

void ReleaseGuard::dismiss() {
    // Does nothing when no guard is running, so a second call is harmless.
    if (pipe_ < 0) return;
    const char c = 'd';
    (void)!::write(pipe_, &c, 1);
    ::close(pipe_);
    pipe_ = -1;
    // Reaps the child. On this path the guard leaves the record file in place.
    int st = 0;
    ::waitpid(child_, &st, 0);
    child_ = -1;
}

ReleaseGuard::~ReleaseGuard() {
    // Without dismiss(), closing the pipe tells the guard to give them back.
    if (pipe_ >= 0) ::close(pipe_);
    // Waits until the guard has finished giving back, so the destructor can block for as long as
    // the drivers take to bind.
    if (child_ > 0) {
        int st = 0;
        ::waitpid(child_, &st, 0);
    }
}

}  // namespace kavro::host
