/*
 * Turns a description of a virtual PC into a run of a shell script and parses the text files found
 * in its directory afterwards. QemuPc::run writes the inputs, blocks until the script ends and
 * returns its exit status and output. The read_* functions take only the directory, so they have
 * to be called after the run and before the directory is removed.
 */
#include "qemu/qemu_pc.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace kavro_test {

void QemuPc::write_disks_toml(const std::string& dir) const {
    std::ostringstream t;
    // These keys must come before the first [[disk]]: in TOML, a key after a table header belongs
    // to that table.
    if (!relay.empty()) t << "relay = \"" << relay << "\"\n";
    if (!without.empty()) t << "without = \"" << without << "\"\n";
    if (!native.empty()) t << "native = \"" << native << "\"\n";
    for (const QemuDisk& d : disks) {
        t << "\n[[disk]]\nname = \"" << d.name << "\"\nbus = \"" << d.bus << "\"\nat = " << d.at
          << "\nimage = \"" << d.image << "\"\n";
        if (!d.defects.empty()) t << "defects = \"" << d.defects << "\"\n";
        if (!d.model.empty()) t << "model = \"" << d.model << "\"\n";
        if (d.mounted) t << "mounted = true\n";
        if (d.cache) t << "cache = true\n";
        if (d.cache_sectors) t << "cache_sectors = " << d.cache_sectors << "\n";
        if (d.folder) t << "folder = true\n";
        if (!d.usb.empty()) t << "usb = \"" << d.usb << "\"\n";
        if (d.sector) t << "sector = " << d.sector << "\n";
    }
    write_file(dir + "/disks.toml", t.str());
}

ProgramRun QemuPc::run(const std::string& dir) const {
    write_disks_toml(dir);
    if (!script.empty()) write_file(dir + "/.guest.sh", script);
    ProgramRun run;
    const std::string out = dir + "/.qemu-stdout", err = dir + "/.qemu-stderr";
    // Variables set in front of a command reach that command alone, so nothing carries over into
    // the next run. The script variable is passed only when `script` is set, so a .guest.sh left
    // in `dir` by an earlier run is not picked up.
    const std::string cmd = "BUILD_DIR='" KAVRO_BUILD_DIR "' KAVRO_QEMU_TIMEOUT=" + std::to_string(timeout_s) +
                            " KAVRO_QEMU_ARGS='" + args + "' KAVRO_QEMU_EXTRA='" + extra + "' KAVRO_QEMU_TRACE='" + trace + "'" + (nbd_log ? " KAVRO_QEMU_NBD_LOG=1" : "") +
                            (cut.empty() ? "" : " KAVRO_QEMU_CUT=" + cut) +
                            (script.empty() ? "" : " KAVRO_QEMU_SCRIPT='" + dir + "/.guest.sh'") + " '" KAVRO_SOURCE_DIR "/scripts/qemu-pc.sh' '" + dir +
                            "' </dev/null >'" + out + "' 2>'" + err + "'";
    const int rc = std::system(cmd.c_str());
    // If the shell could not be started or was ended by a signal, run.status keeps its initial
    // value.
    if (rc != -1 && WIFEXITED(rc)) run.status = WEXITSTATUS(rc);
    run.out = read_file(out);
    run.err = read_file(err);
    return run;
}

std::map<std::string, uint64_t> read_faults(const std::string& dir) {
    std::map<std::string, uint64_t> faults;
    std::istringstream in(read_file(dir + "/faults.txt"));
    std::string name, key;
    uint64_t n = 0;
    // Stops at the first entry that is not two words and a number; a disk without a failed_reads
    // entry is absent from the map.
    while (in >> name >> key >> n)
        if (key == "failed_reads") faults[name] = n;
    return faults;
}

uint64_t read_power_events(const std::string& dir, const std::string& disk) {
    std::istringstream in(read_file(dir + "/power.txt"));
    const std::string want = disk.empty() ? "events " : "events " + disk + " ";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(want, 0) != 0) continue;
        const std::string rest = line.substr(want.size());
        // With no disk given, "events 15" leaves "15" and counts, while "events src 12" leaves
        // "src 12", whose space marks it as a single disk's line.
        if (!rest.empty() && rest.find(' ') == std::string::npos) return std::strtoull(rest.c_str(), nullptr, 10);
    }
    return 0;
}

std::vector<std::string> read_relay_log(const std::string& dir) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(dir + "/relay.txt"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string file_sha256(const std::string& path) {
    FILE* p = ::popen(("sha256sum '" + path + "' 2>/dev/null").c_str(), "r");
    if (!p) return "";
    char buf[65] = {};
    const size_t n = std::fread(buf, 1, 64, p);
    ::pclose(p);
    // sha256sum prints the 64 hex digits first; fewer mean it failed.
    return n == 64 ? std::string(buf, 64) : "";
}

}  // namespace kavro_test
