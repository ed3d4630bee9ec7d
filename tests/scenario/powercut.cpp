/*
 * Runs one session in a forked child that writes its storage events to a trace file, then works
 * out from that trace what a power cut would leave on disk. Once the child has ended, the parent
 * parses the records back. Replaying them up to a cut gives each file a number that survives
 * renames and marks the events no later sync covers. Rebuilding copies the earlier folder and
 * applies the same events to it, leaving out those the chosen cut loses. Each query replays from
 * the first event, so nothing is carried from one cut to another.
 */
#include "scenario/powercut.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "platform/console.h"
#include "platform/fronts.h"
#include "platform/hardware.h"
#include "platform/storage.h"
#include "shell/shell.h"
#include "sim/sim.h"

namespace kavro_test {

namespace fs = std::filesystem;
using kavro::platform::StorageEvent;
using kavro::platform::StorageOp;

namespace {

// Stays -1 in the parent; only the forked child opens it, so the observer writes nothing anywhere
// else.
int g_trace = -1;

// Carries on after a short write until all n bytes are out. An error abandons the rest without a
// report.
void put(const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        const ssize_t w = ::write(g_trace, c, n);
        if (w <= 0) return;
        c += w;
        n -= static_cast<size_t>(w);
    }
}

void put_string(const char* s, size_t n) {
    const uint64_t len = n;
    put(&len, sizeof len);
    put(s, n);
}

// Layout of one record: op byte, image byte, 32-bit error, offset, then path, target and data,
// each behind a 64-bit length. The reading loop in run_recorded must keep the same order and
// widths. Numbers are in native byte order, as both ends are the same program.
void record(const StorageEvent& e) {
    if (g_trace < 0) return;
    const uint8_t head[2] = {static_cast<uint8_t>(e.op), static_cast<uint8_t>(e.image ? 1 : 0)};
    put(head, sizeof head);
    const int32_t error = e.error;
    put(&error, sizeof error);
    put(&e.offset, sizeof e.offset);
    put_string(e.path, std::strlen(e.path));
    put_string(e.to ? e.to : "", e.to ? std::strlen(e.to) : 0);
    // Only a write carries data. Other events store length 0, so the data pointer is not read for
    // them.
    put_string(static_cast<const char*>(e.data), e.op == StorageOp::Write ? e.size : 0);
}

bool get(std::istream& in, void* p, size_t n) { return static_cast<bool>(in.read(static_cast<char*>(p), n)); }

// False when the file ends inside the length or the text, which makes the caller drop the whole
// record.
bool get_string(std::istream& in, std::string& s) {
    uint64_t len = 0;
    if (!get(in, &len, sizeof len)) return false;
    s.resize(len);
    return len == 0 || get(in, s.data(), len);
}

// "a/b/c.cfg" gives "a/b", without a trailing slash. The result is looked up among the paths of
// folder syncs, so both must be spelt alike.
std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The trace replayed with every event kept: which file (by identity) each
// event touched, and whether a later sync covered it by the cut.
struct Replay {
    std::vector<int> inode;          // per event, -1 for none
    std::vector<bool> names;         // per event: it made, moved or removed a name
    std::vector<bool> pending;       // per event: no sync covered it
    std::map<std::string, int> initial;  // names before the session
    int inodes = 0;
};

// `initial`: the files before the session, named as the trace names them.
Replay replay(const std::vector<StorageRecord>& trace, size_t events, const std::vector<std::string>& initial) {
    Replay r;
    std::map<std::string, int> ns;
    for (const std::string& path : initial) {
        // Numbers are given out from 0 and never reused, so a file removed and made again under
        // its old name counts as a different file.
        ns[path] = r.inodes;
        r.initial[path] = r.inodes++;
    }
    r.inode.assign(events, -1);
    r.names.assign(events, false);
    std::map<int, size_t> synced;             // inode -> events before its last sync
    std::map<std::string, size_t> dir_synced;  // folder -> events before its last sync
    for (size_t i = 0; i < events; ++i) {
        const StorageRecord& e = trace[i];
        switch (static_cast<StorageOp>(e.op)) {
        case StorageOp::Write:
        case StorageOp::Truncate: {
            auto it = ns.find(e.path);
            // No event stands for creation: the first write or truncation of an unknown name is
            // taken as making the file.
            if (it == ns.end()) {
                it = ns.emplace(e.path, r.inodes++).first;
                r.names[i] = true;
            }
            r.inode[i] = it->second;
            break;
        }
        case StorageOp::Sync: {
            auto it = ns.find(e.path);
            // A failed sync covers nothing. The sync is kept by file number, so it also covers
            // writes made under a name the file had before a rename.
            if (it != ns.end() && e.error == 0) synced[it->second] = i;
            break;
        }
        case StorageOp::Rename: {
            auto it = ns.find(e.path);
            if (it == ns.end()) break;
            const int id = it->second;
            ns.erase(it);
            // A file already standing under the target name loses it here, as rename replaces its
            // target.
            ns[e.to] = id;
            r.inode[i] = id;
            r.names[i] = true;
            break;
        }
        case StorageOp::Remove:
            ns.erase(e.path);
            r.names[i] = true;
            break;
        case StorageOp::DirSync:
            if (e.error == 0) dir_synced[e.path] = i;
            break;
        }
    }
    // Coverage needs the whole walk first, since it depends on syncs that come later. Example:
    // event 0 writes a new file, 1 syncs it, 2 syncs its folder, 3 writes again. With four events,
    // 0 is covered (1 and 2 are both later) and 3 is pending; with two events, 0 is still pending
    // because its name is not yet synced.
    r.pending.assign(events, false);
    for (size_t i = 0; i < events; ++i) {
        const StorageRecord& e = trace[i];
        const StorageOp op = static_cast<StorageOp>(e.op);
        if (op == StorageOp::Sync || op == StorageOp::DirSync) continue;
        bool covered = false;
        if (r.names[i]) {
            // A rename is made durable by the folder it moves into, not by the one it leaves.
            auto d = dir_synced.find(folder_of(op == StorageOp::Rename ? e.to : e.path));
            covered = d != dir_synced.end() && d->second > i;
            // The data of a new file is its inode's, whether the name stays or not.
            if (covered && r.inode[i] >= 0 && op != StorageOp::Rename) {
                auto s = synced.find(r.inode[i]);
                covered = s != synced.end() && s->second > i;
            }
        } else if (r.inode[i] >= 0) {
            auto s = synced.find(r.inode[i]);
            covered = s != synced.end() && s->second > i;
        }
        r.pending[i] = !covered;
    }
    return r;
}

// Writes the first `keep` bytes of the data. A gap before the offset fills with zeros: 5 bytes at
// 20 into a 10-byte file make it 25 long, with 10 to 19 zero. Keeping nothing must not lengthen
// the file either.
void apply_write(std::string& content, uint64_t offset, const std::string& data, size_t keep) {
    if (keep == 0) return;
    if (content.size() < offset + keep) content.resize(offset + keep, '\0');
    std::memcpy(content.data() + offset, data.data(), keep);
}

}  // namespace

// `dir` must be absolute and without a trailing slash: the child opens the trace after changing
// folder, the parent from its own, and the trace has to land beside the folder, not in it.
// Statuses 120 to 123 come from a failed setup in the child.
std::vector<StorageRecord> run_recorded(const std::string& dir, int& status) {
    const std::string trace_path = dir + ".trace";
    status = -1;
    // Working folder, streams, signal handling and hooks are all changed in the child alone, so
    // the test program can record many sessions.
    const pid_t pid = fork();
    if (pid == 0) {
        if (::chdir(dir.c_str()) != 0) _exit(120);
        FILE* in = std::freopen("/dev/null", "r", stdin);
        FILE* out = std::freopen(".stdout", "w", stdout);
        FILE* err = std::freopen(".stderr", "w", stderr);
        (void)in, (void)out, (void)err;
        g_trace = ::open(trace_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (g_trace < 0) _exit(121);
        using namespace kavro;
        // With the signal ignored, a write past the file size limit fails with an error instead of
        // killing the process.
        std::signal(SIGXFSZ, SIG_IGN);
        platform::set_drive_root(fs::current_path().string());
        platform::set_storage_observer(record);
        // Out without the test program's own ends (its temporary folders
        // are removed at exit).
        platform::set_exit_hook([](int code) {
            // _exit does not flush stdio, so buffered text would otherwise be missing from .stdout
            // and .stderr.
            std::fflush(nullptr);
            _exit(code);
        });
        // As kavro's own start does for a simulated machine.
        sim::LoadResult built = sim::load_machine_file("machine.toml");
        if (!built.error.empty()) _exit(122);
        platform::install_machine(built.machine.get());
        built.console.program = "kavro";
        std::string error;
        std::unique_ptr<platform::Front> front = platform::make_front(built.console, error);
        if (!front) _exit(123);
        platform::install_front(front.get());
        front->start();
        platform::terminate(main_program());
    }
    int st = 0;
    // On a failed fork or wait, status keeps its -1 and the trace is empty. A child killed by a
    // signal also gives -1, but its records are still read.
    if (pid < 0 || waitpid(pid, &st, 0) != pid) return {};
    status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::vector<StorageRecord> trace;
    std::ifstream f(trace_path, std::ios::binary);
    for (;;) {
        StorageRecord r;
        uint8_t head[2];
        int32_t error = 0;
        // The end of the file, or a record cut short, ends the loop; the complete records before
        // it are kept.
        if (!get(f, head, sizeof head) || !get(f, &error, sizeof error) || !get(f, &r.offset, sizeof r.offset) ||
            !get_string(f, r.path) || !get_string(f, r.to) || !get_string(f, r.data))
            break;
        r.op = head[0];
        // "dir/./dst.img" and "dir/dst.img" are one file.
        r.path = fs::path(r.path).lexically_normal().string();
        if (!r.to.empty()) r.to = fs::path(r.to).lexically_normal().string();
        // Normalising keeps the slash of "dir/", which would never match what folder_of returns.
        // The size test spares the root "/".
        if (r.path.size() > 1 && r.path.back() == '/') r.path.pop_back();
        r.image = head[1] != 0;
        r.error = error;
        trace.push_back(std::move(r));
    }
    std::remove(trace_path.c_str());
    return trace;
}

namespace {

// The files of `pristine`, relative to it.
std::vector<std::string> files_of(const std::string& pristine) {
    std::vector<std::string> out;
    std::error_code ec;
    // Cutting off the length of `pristine` leaves "/series/x" with its leading slash, so it can be
    // appended straight to another folder's name. A folder that cannot be read gives an empty
    // list.
    for (const auto& e : fs::recursive_directory_iterator(pristine, ec))
        if (e.is_regular_file()) out.push_back(e.path().string().substr(pristine.size()));
    return out;
}

std::vector<std::string> initial_names(const PowerCut& p) {
    std::vector<std::string> out;
    for (const std::string& rel : files_of(p.pristine)) out.push_back(p.recorded_dir + rel);
    return out;
}

}  // namespace

// `events` must not exceed the trace's size. An event listed for one cut may be missing for a
// later one, once its sync falls before the cut.
std::vector<size_t> PowerCut::unsynced(size_t events) const {
    const Replay r = replay(trace, events, initial_names(*this));
    std::vector<size_t> out;
    for (size_t i = 0; i < events; ++i)
        if (r.pending[i]) out.push_back(i);
    return out;
}

// Keeps contents by file number and names in a separate map, so that a name and the data behind it
// can be lost independently. False when the copy or the writing of a file fails; `to` may then be
// half made.
bool PowerCut::rebuild(const CutChoice& cut, const std::string& to) const {
    std::error_code ec;
    fs::remove_all(to, ec);
    fs::copy(pristine, to, fs::copy_options::recursive, ec);
    if (ec) return false;
    const Replay r = replay(trace, cut.events, initial_names(*this));
    // Names of the trace are under recorded_dir; they go under `to`.
    auto mapped = [&](const std::string& p) {
        // An empty result marks a path outside the recorded folder; its events are skipped.
        return p.compare(0, recorded_dir.size(), recorded_dir) == 0 ? to + p.substr(recorded_dir.size())
                                                                    : std::string();
    };
    std::map<int, std::string> content;
    std::map<std::string, int> ns;
    for (const auto& [path, id] : r.initial) {
        content[id] = read_all(pristine + path.substr(recorded_dir.size()));
        ns[mapped(path)] = id;
    }
    // A covered event survives whatever the choice says. The choice only decides among pending
    // ones, and a `drop` of -1 matches no index.
    auto kept = [&](size_t i) {
        if (!r.pending[i]) return true;
        if (!cut.keep_unsynced || (cut.lose_image && trace[i].image)) return false;
        return static_cast<long>(i) != cut.drop;
    };
    for (size_t i = 0; i < cut.events; ++i) {
        const StorageRecord& e = trace[i];
        const StorageOp op = static_cast<StorageOp>(e.op);
        const bool keep = kept(i) || static_cast<long>(i) == cut.tear;
        const std::string path = mapped(e.path);
        if (path.empty()) continue;
        if (op == StorageOp::Write || op == StorageOp::Truncate) {
            // The number comes from the full replay, not from the names here: after a lost rename,
            // a write to the new name must still reach the file that keeps its old one.
            const int id = r.inode[i];
            // If the event that made the file is lost, no later write names it, and its content is
            // never written out.
            if (r.names[i] && keep) ns[path] = id;
            if (!keep) continue;
            std::string& c = content[id];
            if (op == StorageOp::Truncate) {
                // For a truncation the offset is the new length; growing fills with zeros.
                c.resize(e.offset, '\0');
                continue;
            }
            size_t n = e.data.size();
            if (static_cast<long>(i) == cut.tear) {
                const uint64_t end = e.offset + n;
                // Start of the last disk sector the write touches. 30 bytes at 500 end at 530, so
                // the boundary is 512 and 12 bytes stay. 10 bytes at 520 lie in one sector: the
                // boundary 512 is below the offset and nothing stays.
                const uint64_t boundary = (end - 1) / 512 * 512;
                n = boundary > e.offset ? static_cast<size_t>(boundary - e.offset) : 0;
            }
            apply_write(c, e.offset, e.data, n);
        } else if (op == StorageOp::Rename && keep) {
            const std::string target = mapped(e.to);
            auto it = ns.find(path);
            // The source is absent when the event that made it was lost; the rename then has no
            // effect.
            if (it != ns.end() && !target.empty()) {
                const int id = it->second;
                ns.erase(it);
                ns[target] = id;
            }
        } else if (op == StorageOp::Remove && keep) {
            ns.erase(path);
        }
    }
    // The folder as the names now stand.
    for (const auto& [path, id] : r.initial) fs::remove(mapped(path), ec);
    for (const auto& [path, id] : ns) {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        const std::string& c = content[id];
        f.write(c.data(), static_cast<std::streamsize>(c.size()));
        if (!f) return false;
    }
    return true;
}

}  // namespace kavro_test
