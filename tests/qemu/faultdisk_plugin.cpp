// nbdkit plugin "kavro-faultdisk": one QEMU PC disk served from an image file,
// with the sim's defect list deciding which reads fail, crawl or hang.
//
//   nbdkit --unix SOCK ./nbdkit-kavro-faultdisk-plugin.so image=src.img
//          [defects=src.defects] [faults=faults.src] [power=power.src]
//          [cache=true] [events=FILE cut=N victim=PIDFILE] [arm=true]
//
// A read that touches a failing sector fails with EIO (as a drive's UNC does
// to the guest), a slow sector delays the answer, a hanging one answers only
// after its delay (60 s unless ms= says) - or ends with EIO as soon as the
// file `power` grows: the relay stand-in appends a byte there whenever it
// switches the disk off. `faults` holds the number of failed reads and of
// the hung reads among them that a switch-off ended, and with a cache the
// sectors it held when the disk went away.
//
// cache=true gives the disk a volatile write cache: writes are held in memory
// (reads see them) and reach the image only at a flush, as a FUA write, or,
// with cache_sectors=N, oldest first when more than N sectors are held (as
// a drive writes its cache out by itself); a switch-off by the relay, the
// plugin's end or nbdkit being killed drop what is held.
//
// events=FILE counts every write and flush once a disk with arm=true has
// been written (the guest does that just before it starts kavro), in all
// and for each disk (index=I) that shares the file. The request that makes
// this disk's count reach cut=N is not done: the process in victim= (QEMU)
// is killed at once, and every disk refuses whatever still comes, as after
// a power cut.
#define NBDKIT_API_VERSION 2
#define THREAD_MODEL NBDKIT_THREAD_MODEL_PARALLEL
#include <nbdkit-plugin.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

enum class Kind { fail, weak, slow, hang, wfail, none };

// One line of the defect list. Both ends are inclusive sector numbers, so 9000-9015 covers 16
// sectors.
struct Span {
    uint64_t first = 0, last = 0;
    Kind kind = Kind::fail;
    double p = 0.0;    // weak
    uint32_t ms = 0;   // slow, hang
};

std::string image_path, defects_path, faults_path, power_path, events_path, victim_path;
bool cached = false, arms = false;
uint64_t cut_at = 0, disk_index = 0, cache_limit = 0;
int image_fd = -1;
int64_t image_size = 0;
// Filled by parse_defects during configuration and only read afterwards, which lets parallel reads
// and writes walk it without a lock.
std::vector<Span> spans;
std::atomic<uint64_t> failed_reads{0};
std::atomic<uint64_t> hangs_ended{0};  // hung reads the power cut ended
std::atomic<uint64_t> weak_draws{0};

// The volatile cache: sector -> its 512 bytes, held until a flush; `age`
// orders the held sectors by their first write since they were clean.
std::mutex cache_mutex;
std::map<uint64_t, std::string> cache;
std::map<uint64_t, uint64_t> age;  // write number -> sector
uint64_t writes_held = 0;
off_t power_seen = 0;               // switch-offs already taken into account
std::atomic<uint64_t> dropped{0};   // sectors lost at switch-offs and at the end

// Shared by every disk of one PC (a file mapped by each nbdkit).
constexpr uint64_t kEventDisks = 16;
struct Events {
    uint64_t armed;
    uint64_t count;
    uint64_t cut;  // 1 once the power was cut
    uint64_t of_disk[kEventDisks];
};
Events* events = nullptr;

// Base 0 accepts decimal, 0x hex and leading-zero octal, so "0x200" is 512. The whole string has
// to be used up ("12k" is refused), and errno is cleared first because strtoull reports overflow
// through it.
bool parse_number(const std::string& s, uint64_t& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtoull(s.c_str(), &end, 0);
    return errno == 0 && end && *end == '\0';
}

// One entry a line: FIRST[-LAST] KIND [ARGS], '#' starts a comment.
bool parse_defects(const std::string& text) {
    size_t pos = 0;
    int line_no = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        // A last line without a newline still counts.
        if (eol == std::string::npos) eol = text.size();
        std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        ++line_no;
        if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::vector<std::string> words;
        std::string w;
        for (char c : line) {
            if (std::isspace(static_cast<unsigned char>(c))) {
                // Only non-empty words are kept, so runs of blanks, tabs or a trailing carriage
                // return add nothing.
                if (!w.empty()) words.push_back(w), w.clear();
            } else {
                w += c;
            }
        }
        if (!w.empty()) words.push_back(w);
        if (words.empty()) continue;
        if (words.size() < 2) {
            nbdkit_error("%s:%d: a sector and a kind are needed", defects_path.c_str(), line_no);
            return false;
        }
        Span s;
        const std::string& range = words[0];
        // Without a dash the first number is parsed again as the last, giving a span of one
        // sector. "1000-" is refused because the part after its dash is empty.
        const size_t dash = range.find('-');
        if (!parse_number(range.substr(0, dash), s.first) ||
            !parse_number(dash == std::string::npos ? range.substr(0, dash) : range.substr(dash + 1), s.last) ||
            s.last < s.first) {
            nbdkit_error("%s:%d: bad sector range '%s'", defects_path.c_str(), line_no, range.c_str());
            return false;
        }
        const std::string& kind = words[1];
        if (kind == "unc" || kind == "idnf" || kind == "amnf" || kind == "abrt" || kind == "dataerr" ||
            kind.rfind("err=", 0) == 0) {
            s.kind = Kind::fail;  // data with an error does not cross the kernel either
        } else if (kind == "weak") {
            s.kind = Kind::weak;
            // The defaults set in these branches stand unless a p= or ms= argument, read further
            // down, replaces them.
            s.p = 0.5;
        } else if (kind == "slow") {
            s.kind = Kind::slow;
            s.ms = 3000;
        } else if (kind == "hang") {
            s.kind = Kind::hang;
            s.ms = 60000;
        } else if (kind == "wfail") {
            s.kind = Kind::wfail;
        } else {
            nbdkit_error("%s:%d: unknown kind '%s'", defects_path.c_str(), line_no, kind.c_str());
            return false;
        }
        // An argument that matches neither form, or an ms= whose number does not parse, is passed
        // over and leaves the default in place.
        for (size_t i = 2; i < words.size(); ++i) {
            const std::string& a = words[i];
            uint64_t v = 0;
            if (a.rfind("ms=", 0) == 0 && parse_number(a.substr(3), v)) s.ms = uint32_t(v);
            else if (a.rfind("p=", 0) == 0) s.p = std::atof(a.c_str() + 2);
            // bits= and seed-like arguments of other kinds mean nothing here
        }
        spans.push_back(s);
    }
    return true;
}

void write_faults() {
    if (faults_path.empty()) return;
    const std::string tmp = faults_path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return;
    std::fprintf(f, "%llu %llu %llu\n", static_cast<unsigned long long>(failed_reads.load()),
                 static_cast<unsigned long long>(hangs_ended.load()), static_cast<unsigned long long>(dropped.load()));
    std::fclose(f);
    std::rename(tmp.c_str(), faults_path.c_str());
}

// The count is written out before the error is returned, so it is on disk by the time the guest
// learns of the failure. The -1 is passed straight on as the result of fd_pread.
int fail_read() {
    failed_reads.fetch_add(1);
    write_faults();
    nbdkit_set_error(EIO);
    return -1;
}

// The size of the power file stands in for a count of switch-offs. With no path or no file yet it
// is 0, so a file that appears later with one byte also counts as a change.
off_t power_events() {
    struct stat st;
    if (power_path.empty() || ::stat(power_path.c_str(), &st) != 0) return 0;
    return st.st_size;
}

// Deterministic draws, so that runs repeat.
double next_draw() {
    // Each call takes its own counter value, even among parallel reads, and scrambles it. The top
    // 53 bits divided by 2^53 give a value from 0 up to, but not including, 1.
    uint64_t x = weak_draws.fetch_add(1) * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return double(x >> 11) / double(1ull << 53);
}

int fd_config(const char* key, const char* value) {
    const std::string k = key;
    if (k == "image" || k == "defects" || k == "faults" || k == "power" || k == "events" || k == "victim") {
        char* abs = nbdkit_absolute_path(value);
        if (!abs) return -1;
        (k == "image" ? image_path : k == "defects" ? defects_path : k == "faults" ? faults_path
         : k == "power" ? power_path : k == "events" ? events_path : victim_path) = abs;
        std::free(abs);
        return 0;
    }
    if (k == "cache" || k == "arm") {
        const int v = nbdkit_parse_bool(value);
        if (v < 0) return -1;
        (k == "cache" ? cached : arms) = v == 1;
        return 0;
    }
    if (k == "cut") return nbdkit_parse_uint64_t("cut", value, &cut_at);
    if (k == "cache_sectors") return nbdkit_parse_uint64_t("cache_sectors", value, &cache_limit);
    if (k == "index") {
        if (nbdkit_parse_uint64_t("index", value, &disk_index) != 0) return -1;
        if (disk_index < kEventDisks) return 0;
        nbdkit_error("index=%s: below %llu", value, static_cast<unsigned long long>(kEventDisks));
        return -1;
    }
    nbdkit_error("unknown parameter '%s'", key);
    return -1;
}

int fd_config_complete() {
    if (image_path.empty()) {
        nbdkit_error("image=FILE is needed");
        return -1;
    }
    image_fd = ::open(image_path.c_str(), O_RDWR | O_CLOEXEC);
    if (image_fd < 0) {
        nbdkit_error("%s: %s", image_path.c_str(), std::strerror(errno));
        return -1;
    }
    struct stat st;
    if (::fstat(image_fd, &st) != 0) return -1;
    image_size = st.st_size & ~int64_t(511);
    if (!defects_path.empty()) {
        FILE* f = std::fopen(defects_path.c_str(), "r");
        if (f) {
            std::string text;
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
            std::fclose(f);
            if (!parse_defects(text)) return -1;
        }
    }
    if (!events_path.empty()) {
        const int fd = ::open(events_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || ::ftruncate(fd, sizeof(Events)) != 0) {
            nbdkit_error("%s: %s", events_path.c_str(), std::strerror(errno));
            return -1;
        }
        void* m = ::mmap(nullptr, sizeof(Events), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (m == MAP_FAILED) {
            nbdkit_error("%s: %s", events_path.c_str(), std::strerror(errno));
            return -1;
        }
        events = static_cast<Events*>(m);
    }
    power_seen = power_events();
    write_faults();
    return 0;
}

// No state is kept per connection, so all share one dummy handle; it must not be null, which
// nbdkit takes as a failed open.
void* fd_open(int) {
    static int handle;
    return &handle;
}

int64_t fd_get_size(void*) { return image_size; }
int fd_can_write(void*) { return 1; }
int fd_can_flush(void*) { return 1; }
int fd_can_fua(void*) { return NBDKIT_FUA_NATIVE; }
int fd_can_multi_conn(void*) { return 1; }

// Waits `ms`, or less when the disk's power is switched off meanwhile.
// Returns true when the power went.
bool hang_for(uint32_t ms) {
    // Taken on entry, so only a switch-off during this wait ends it; earlier ones do not count.
    // The file is looked at every 20 ms, up to 3000 times for the default 60 s.
    const off_t before = power_events();
    for (uint32_t waited = 0; waited < ms; waited += 20) {
        if (power_events() != before) return true;
        nbdkit_nanosleep(0, 20 * 1000 * 1000);
    }
    return false;
}

// A switch-off by the relay takes whatever the cache held.
void drop_on_power_off() {
    const off_t now = power_events();
    if (now == power_seen) return;
    power_seen = now;
    dropped.fetch_add(cache.size());
    cache.clear();
    age.clear();
    write_faults();
}

bool power_cut() { return events && __atomic_load_n(&events->cut, __ATOMIC_SEQ_CST) != 0; }

// One write or flush: counted once armed; the one the cut falls on kills the
// PC instead of being done. False when the request must be refused.
bool count_event() {
    if (!events) return true;
    if (power_cut()) return false;
    if (arms) return true;  // the disk that arms the count is not part of it
    if (!__atomic_load_n(&events->armed, __ATOMIC_SEQ_CST)) return true;
    __atomic_add_fetch(&events->count, 1, __ATOMIC_SEQ_CST);
    const uint64_t n = __atomic_add_fetch(&events->of_disk[disk_index], 1, __ATOMIC_SEQ_CST);
    if (cut_at == 0 || n != cut_at) return true;
    __atomic_store_n(&events->cut, 1, __ATOMIC_SEQ_CST);
    FILE* f = victim_path.empty() ? nullptr : std::fopen(victim_path.c_str(), "r");
    long pid = 0;
    if (f) {
        if (std::fscanf(f, "%ld", &pid) != 1) pid = 0;
        std::fclose(f);
    }
    if (pid > 0) ::kill(pid_t(pid), SIGKILL);
    else nbdkit_error("cut at event %llu: no process to kill in %s", static_cast<unsigned long long>(n), victim_path.c_str());
    return false;
}

int read_image(char* p, uint32_t count, uint64_t offset) {
    while (count > 0) {
        const ssize_t n = ::pread(image_fd, p, count, off_t(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            nbdkit_set_error(errno);
            return -1;
        }
        if (n == 0) {  // a hole at the end of a short image
            std::memset(p, 0, count);
            break;
        }
        p += n;
        count -= uint32_t(n);
        offset += uint64_t(n);
    }
    return 0;
}

int write_image(const char* p, uint32_t count, uint64_t offset) {
    while (count > 0) {
        const ssize_t n = ::pwrite(image_fd, p, count, off_t(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            nbdkit_set_error(errno);
            return -1;
        }
        p += n;
        count -= uint32_t(n);
        offset += uint64_t(n);
    }
    return 0;
}

// The cache's sectors over what the image holds.
void overlay_cache(char* buf, uint32_t count, uint64_t offset) {
    const uint64_t end = offset + count;
    for (auto it = cache.lower_bound(offset / 512); it != cache.end() && it->first * 512 < end; ++it) {
        const uint64_t s = it->first * 512;
        const uint64_t from = s > offset ? s : offset, to = s + 512 < end ? s + 512 : end;
        std::memcpy(buf + (from - offset), it->second.data() + (from - s), to - from);
    }
}

int write_out_cache() {
    for (const auto& [sector, bytes] : cache)
        if (write_image(bytes.data(), 512, sector * 512) != 0) return -1;
    cache.clear();
    age.clear();
    return 0;
}

// A full cache writes out its oldest sectors by itself.
int write_out_oldest() {
    while (cache_limit && cache.size() > cache_limit) {
        const auto oldest = age.begin();
        const auto it = cache.find(oldest->second);
        if (write_image(it->second.data(), 512, it->first * 512) != 0) return -1;
        cache.erase(it);
        age.erase(oldest);
    }
    return 0;
}

int fd_pread(void*, void* buf, uint32_t count, uint64_t offset, uint32_t) {
    const uint64_t first = offset / 512, last = (offset + count - 1) / 512;
    bool failed = false;
    uint32_t slow_ms = 0, hang_ms = 0;
    for (const Span& s : spans) {
        if (s.last < first || s.first > last) continue;
        switch (s.kind) {
        case Kind::fail: failed = true; break;
        case Kind::weak: if (next_draw() >= s.p) failed = true; break;
        case Kind::slow: if (s.ms > slow_ms) slow_ms = s.ms; break;
        case Kind::hang: if (s.ms > hang_ms) hang_ms = s.ms; break;
        case Kind::wfail: case Kind::none: break;
        }
    }
    if (hang_ms && hang_for(hang_ms)) {
        hangs_ended.fetch_add(1);
        return fail_read();
    }
    if (slow_ms) nbdkit_nanosleep(slow_ms / 1000, (slow_ms % 1000) * 1000 * 1000);
    if (failed) return fail_read();
    char* p = static_cast<char*>(buf);
    if (!cached) return read_image(p, count, offset);
    std::lock_guard<std::mutex> lock(cache_mutex);
    drop_on_power_off();
    if (read_image(p, count, offset) != 0) return -1;
    overlay_cache(p, count, offset);
    return 0;
}

int fd_pwrite(void*, const void* buf, uint32_t count, uint64_t offset, uint32_t flags) {
    const uint64_t first = offset / 512, last = (offset + count - 1) / 512;
    for (const Span& s : spans)
        if (s.kind == Kind::wfail && s.last >= first && s.first <= last) {
            nbdkit_set_error(EIO);
            return -1;
        }
    if (arms && events) __atomic_store_n(&events->armed, 1, __ATOMIC_SEQ_CST);
    if (!count_event()) {
        nbdkit_set_error(EIO);
        return -1;
    }
    const char* p = static_cast<const char*>(buf);
    if (!cached) return write_image(p, count, offset);
    std::lock_guard<std::mutex> lock(cache_mutex);
    drop_on_power_off();
    if (flags & NBDKIT_FLAG_FUA) {
        // Durable by itself; what the cache held of these sectors is stale now.
        if (write_image(p, count, offset) != 0) return -1;
        const uint64_t end = offset + count;
        for (auto it = cache.lower_bound(offset / 512); it != cache.end() && it->first * 512 < end;) {
            const uint64_t s = it->first * 512;
            if (s >= offset && s + 512 <= end) {
                for (auto a = age.begin(); a != age.end(); ++a)
                    if (a->second == it->first) {
                        age.erase(a);
                        break;
                    }
                it = cache.erase(it);
            } else {  // a sector the write covers in part: keep it, merged
                const uint64_t from = s > offset ? s : offset, to = s + 512 < end ? s + 512 : end;
                std::memcpy(it->second.data() + (from - s), p + (from - offset), to - from);
                ++it;
            }
        }
        return 0;
    }
    const uint64_t end = offset + count;
    for (uint64_t s = offset / 512 * 512; s < end; s += 512) {
        std::string& sector = cache[s / 512];
        if (sector.empty()) {
            sector.resize(512);
            if (read_image(sector.data(), 512, s) != 0) return -1;
            age[++writes_held] = s / 512;
        }
        const uint64_t from = s > offset ? s : offset, to = s + 512 < end ? s + 512 : end;
        std::memcpy(sector.data() + (from - s), p + (from - offset), to - from);
    }
    return write_out_oldest();
}

int fd_flush(void*, uint32_t) {
    if (!count_event()) {
        nbdkit_set_error(EIO);
        return -1;
    }
    if (cached) {
        std::lock_guard<std::mutex> lock(cache_mutex);
        drop_on_power_off();
        if (write_out_cache() != 0) return -1;
    }
    if (::fdatasync(image_fd) != 0) {
        nbdkit_set_error(errno);
        return -1;
    }
    return 0;
}

void fd_unload() {
    // The end of nbdkit is the disk's power going: nothing unflushed survives.
    dropped.fetch_add(cache.size());
    cache.clear();
    write_faults();
    if (image_fd >= 0) ::close(image_fd);
}

struct nbdkit_plugin make_plugin() {
    struct nbdkit_plugin p {};
    p.name = "kavro-faultdisk";
    p.description = "an image file whose defect list fails, delays or hangs reads";
    p.unload = fd_unload;
    p.config = fd_config;
    p.config_complete = fd_config_complete;
    p.config_help =
        "image=FILE      the disk's content (written in place)\n"
        "defects=FILE    the defect list\n"
        "faults=FILE     where the counts of failed and ended hung reads are kept\n"
        "power=FILE      grows when the relay switches the disk off\n"
        "cache=true      a volatile write cache, written out by flushes and FUA\n"
        "cache_sectors=N the cache writes out its oldest sectors beyond N\n"
        "events=FILE     writes and flushes counted across the disks sharing it\n"
        "arm=true        a write here starts the count\n"
        "index=I         this disk's own count in events= (0..15)\n"
        "cut=N           this disk's N-th counted request kills victim= instead\n"
        "victim=FILE     pid file of the process a cut kills (QEMU)";
    p.open = fd_open;
    p.get_size = fd_get_size;
    p.can_write = fd_can_write;
    p.can_flush = fd_can_flush;
    p.can_fua = fd_can_fua;
    p.can_multi_conn = fd_can_multi_conn;
    p.pread = fd_pread;
    p.pwrite = fd_pwrite;
    p.flush = fd_flush;
    p.errno_is_preserved = 0;
    return p;
}

struct nbdkit_plugin plugin = make_plugin();

}  // namespace

NBDKIT_REGISTER_PLUGIN(plugin)
