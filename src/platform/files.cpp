// Files and directories as DOS keeps them: text files with CR LF line ends
// on disk, one drive whose root is the directory the program started in.
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/internal.h"
#include "platform/storage.h"

namespace kavro::platform {

namespace fs = std::filesystem;

namespace {

std::string dos_path(const char* name) {
    std::string p = name;
    std::replace(p.begin(), p.end(), '\\', '/');
    return p;
}

// ---- text streams ---------------------------------------------------------
// The program sees "\n"; the disk holds CR LF. Positions are those the
// program sees, so ftell and fseek agree with what was read and written.

struct TextFile {
    FILE* raw = nullptr;
    off64_t pos = 0;  // position as the program sees it
    std::string path;
    FILE* stream = nullptr;  // the program's side of this file
    bool append = false;     // every write lands at the end
};

// Streams the program still holds; closed at the end so that nothing it
// wrote is lost and nothing it opened outlives it.
std::vector<TextFile*>& open_files() {
    static std::vector<TextFile*> files;
    return files;
}

// ---- the fault hook -----------------------------------------------------------

FileFault g_fault;
bool g_fault_set = false;
uint32_t g_writes = 0;  // host writes to matching files since the hook was set

bool fault_matches(const std::string& path) {
    return g_fault_set && (g_fault.name.empty() || path.find(g_fault.name) != std::string::npos);
}

// True when this host write is to go through; errno is set when not.
bool host_write_allowed(const std::string& path) {
    if (!fault_matches(path)) return true;
    if (g_writes >= g_fault.writes_ok) {
        errno = g_fault.error;
        return false;
    }
    ++g_writes;
    return true;
}

void host_write_done(const std::string& path) {
    if (fault_matches(path) && g_fault.after_write) g_fault.after_write(path.c_str(), g_writes);
}

// Where the next host write of the file lands, for the storage observer.
uint64_t write_offset(TextFile* t) {
    if (t->append) {
        struct stat st {};
        return ::fstat(fileno(t->raw), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    }
    const off64_t at = ftello(t->raw);
    return at < 0 ? 0 : static_cast<uint64_t>(at);
}

void tell_write(TextFile* t, uint64_t offset, const void* data, size_t size) {
    StorageEvent e;
    e.op = StorageOp::Write;
    e.path = t->path.c_str();
    e.offset = offset;
    e.data = data;
    e.size = size;
    tell_storage(e);
}

void tell_path(StorageOp op, const std::string& path, uint64_t offset = 0, const char* to = nullptr) {
    StorageEvent e;
    e.op = op;
    e.path = path.c_str();
    e.offset = offset;
    e.to = to;
    tell_storage(e);
}

// Reads one translated byte; EOF at the end.
int text_getc(TextFile* t) {
    int c = std::fgetc(t->raw);
    if (c == '\r') {
        int next = std::fgetc(t->raw);
        if (next == '\n') return '\n';
        if (next != EOF) std::ungetc(next, t->raw);
    }
    return c;
}

ssize_t text_read(void* cookie, char* buf, size_t size) {
    auto* t = static_cast<TextFile*>(cookie);
    size_t n = 0;
    while (n < size) {
        int c = text_getc(t);
        if (c == EOF) break;
        buf[n++] = static_cast<char>(c);
    }
    if (n == 0 && std::ferror(t->raw)) return -1;
    t->pos += static_cast<off64_t>(n);
    return static_cast<ssize_t>(n);
}

// Each flush of the program's stream reaches the host file at once, so that
// a flush or a close that returns success means the host took the bytes.
ssize_t text_write(void* cookie, const char* buf, size_t size) {
    auto* t = static_cast<TextFile*>(cookie);
    if (!host_write_allowed(t->path)) return -1;
    // Translated a piece at a time; each piece reaches the host file (and
    // the storage observer) as one write.
    char out[1024];
    size_t i = 0;
    while (i < size) {
        size_t n = 0;
        for (; i < size && n + 2 <= sizeof out; ++i) {
            if (buf[i] == '\n') out[n++] = '\r';
            out[n++] = buf[i];
        }
        const bool observed = storage_observed();
        const uint64_t offset = observed ? write_offset(t) : 0;
        const size_t put = std::fwrite(out, 1, n, t->raw);
        const bool flushed = std::fflush(t->raw) == 0;
        if (observed && put > 0) tell_write(t, offset, out, put);
        if (put != n || !flushed) return -1;
    }
    t->pos += static_cast<off64_t>(size);
    host_write_done(t->path);
    return static_cast<ssize_t>(size);
}

// Walks the file from its start to the translated position `target` (or to
// its end when target < 0); returns the position reached.
off64_t text_walk(TextFile* t, off64_t target) {
    std::fseek(t->raw, 0, SEEK_SET);
    off64_t pos = 0;
    while (target < 0 || pos < target) {
        if (text_getc(t) == EOF) break;
        ++pos;
    }
    return pos;
}

int text_seek(void* cookie, off64_t* offset, int whence) {
    auto* t = static_cast<TextFile*>(cookie);
    off64_t target = *offset;
    if (whence == SEEK_CUR) {
        target += t->pos;
    } else if (whence == SEEK_END) {
        target += text_walk(t, -1);
    }
    if (target < 0) return -1;
    if (whence == SEEK_CUR && *offset == 0) {
        // A plain position query: leave the underlying stream alone.
        *offset = t->pos;
        return 0;
    }
    off64_t reached = text_walk(t, target);
    // Past the end, as fseek allows: the gap is filled on the next write.
    if (reached < target) std::fseek(t->raw, static_cast<long>(target - reached), SEEK_END);
    t->pos = target;
    *offset = target;
    return 0;
}

int text_close(void* cookie) {
    auto* t = static_cast<TextFile*>(cookie);
    auto& files = open_files();
    files.erase(std::remove(files.begin(), files.end(), t), files.end());
    int r = std::fclose(t->raw);
    delete t;
    return r;
}

// ---- byte streams ---------------------------------------------------------------
// Untranslated, but through the same hook; the host stream is unbuffered, so
// the program's stream holds the only buffer and its flush is the host write.

ssize_t byte_read(void* cookie, char* buf, size_t size) {
    auto* t = static_cast<TextFile*>(cookie);
    const size_t n = std::fread(buf, 1, size, t->raw);
    if (n == 0 && std::ferror(t->raw)) return -1;
    return static_cast<ssize_t>(n);
}

ssize_t byte_write(void* cookie, const char* buf, size_t size) {
    auto* t = static_cast<TextFile*>(cookie);
    if (!host_write_allowed(t->path)) return -1;
    const bool observed = storage_observed();
    const uint64_t offset = observed ? write_offset(t) : 0;
    const size_t n = std::fwrite(buf, 1, size, t->raw);
    if (observed && n > 0) tell_write(t, offset, buf, n);
    if (n == 0) return -1;
    host_write_done(t->path);
    return static_cast<ssize_t>(n);
}

int byte_seek(void* cookie, off64_t* offset, int whence) {
    auto* t = static_cast<TextFile*>(cookie);
    if (fseeko(t->raw, *offset, whence) != 0) return -1;
    const off64_t at = ftello(t->raw);
    if (at < 0) return -1;
    *offset = at;
    return 0;
}

// ---- the drive ------------------------------------------------------------

fs::path g_root;      // empty: the drive root is wherever we are
std::string g_cwd;    // relative to the root, '/' separated, no leading '/'

// Without set_drive_root the drive starts wherever the first chdir finds us.
fs::path root_path() {
    if (g_root.empty()) {
        std::error_code ec;
        g_root = fs::current_path(ec);
    }
    return g_root;
}

bool is_under(const fs::path& p, const fs::path& root) {
    auto r = root.begin(), q = p.begin();
    for (; r != root.end(); ++r, ++q) {
        if (r->empty()) continue;  // trailing separator
        if (q == p.end() || *q != *r) return false;
    }
    return true;
}

}  // namespace

FILE* dos_fopen(const char* name, const char* mode) {
    if (!name || !mode) return nullptr;
    const std::string path = dos_path(name);
    const bool bytes = std::strchr(mode, 'b') != nullptr;
    const bool writes = mode[0] == 'w' || mode[0] == 'a' || std::strchr(mode, '+') != nullptr;
    if (writes && g_fault.at_open && fault_matches(path)) {
        errno = g_fault.error;
        return nullptr;
    }

    std::string raw_mode;
    for (const char* m = mode; *m; ++m)
        if (*m != 't' && *m != 'b') raw_mode += *m;
    const std::string cookie_mode = raw_mode;
    raw_mode += 'b';
    FILE* raw = std::fopen(path.c_str(), raw_mode.c_str());
    if (!raw) return nullptr;
    if (raw_mode[0] == 'w') tell_path(StorageOp::Truncate, path);
    auto* t = new TextFile{raw, 0, path};
    t->append = raw_mode[0] == 'a';
    cookie_io_functions_t io{text_read, text_write, text_seek, text_close};
    if (bytes) {
        std::setvbuf(raw, nullptr, _IONBF, 0);
        io = cookie_io_functions_t{byte_read, byte_write, byte_seek, text_close};
    } else if (raw_mode[0] == 'a') {
        std::fseek(raw, 0, SEEK_END);
        t->pos = text_walk(t, -1);
    }
    FILE* f = fopencookie(t, cookie_mode.c_str(), io);
    if (!f) {
        const int e = errno;
        std::fclose(raw);
        delete t;
        errno = e;
        return nullptr;
    }
    t->stream = f;
    open_files().push_back(t);
    return f;
}

int dos_rename(const char* from, const char* to) {
    if (!from || !to) return -1;
    const std::string a = dos_path(from), b = dos_path(to);
    const int r = std::rename(a.c_str(), b.c_str());
    if (r == 0) tell_path(StorageOp::Rename, a, 0, b.c_str());
    return r;
}

int dos_remove(const char* name) {
    if (!name) return -1;
    const std::string p = dos_path(name);
    const int r = std::remove(p.c_str());
    if (r == 0) tell_path(StorageOp::Remove, p);
    return r;
}

int dos_truncate(const char* name, uint32_t length) {
    if (!name) return -1;
    const std::string p = dos_path(name);
    const int r = ::truncate(p.c_str(), static_cast<off_t>(length));
    if (r == 0) tell_path(StorageOp::Truncate, p, length);
    return r;
}

bool host_file_of(FILE* f, int& fd, const char*& path) {
    for (TextFile* t : open_files()) {
        if (t->stream != f) continue;
        fd = fileno(t->raw);
        path = t->path.c_str();
        return true;
    }
    return false;
}

void close_dos_files() {
    while (!open_files().empty()) std::fclose(open_files().back()->stream);
}

void set_file_fault(const FileFault& fault) {
    g_fault = fault;
    g_fault_set = true;
    g_writes = 0;
}

void clear_file_fault() {
    g_fault = FileFault{};
    g_fault_set = false;
    g_writes = 0;
}

void set_drive_root(const std::string& path) {
    std::error_code ec;
    fs::path canon = fs::canonical(path, ec);
    g_root = ec ? fs::path(path) : canon;
    g_cwd.clear();
    if (::chdir(g_root.c_str()) != 0) {
        // Stay where we are; the root still bounds every chdir.
    }
}

int getcurdir(int drive, char* directory) {
    (void)drive;  // one drive only
    std::string dos = g_cwd;
    std::replace(dos.begin(), dos.end(), '/', '\\');
    if (dos.size() > 65) {
        directory[0] = '\0';
        return -1;
    }
    std::memcpy(directory, dos.c_str(), dos.size() + 1);
    return 0;
}

int chdir(const char* path) {
    if (!path) return -1;
    std::string p = dos_path(path);
    if (p.empty()) return -1;
    const fs::path root = root_path();
    fs::path rel = p[0] == '/' ? fs::path() : fs::path(g_cwd);
    // Resolve "." and ".." by hand: a path that climbs above the root is
    // refused even when the directory it names exists.
    std::vector<std::string> parts;
    for (const auto& part : rel) parts.push_back(part.string());
    for (const auto& part : fs::path(p).relative_path()) {
        const std::string s = part.string();
        if (s.empty() || s == ".") continue;
        if (s == "..") {
            if (parts.empty()) return -1;
            parts.pop_back();
        } else {
            parts.push_back(s);
        }
    }
    fs::path target = root;
    std::string joined;
    for (const auto& s : parts) {
        target /= s;
        joined += (joined.empty() ? "" : "/") + s;
    }
    std::error_code ec;
    if (!fs::is_directory(target, ec)) return -1;
    // A link inside the drive must not lead out of it either.
    fs::path real = fs::canonical(target, ec);
    if (ec || !is_under(real, fs::canonical(root, ec))) return -1;
    if (::chdir(target.c_str()) != 0) return -1;
    g_cwd = joined;
    return 0;
}

int mkdir(const char* path) {
    if (!path || path[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    const std::string p = dos_path(path);
    // Only a name inside the current directory: the drive's bounds hold.
    if (p.find('/') != std::string::npos || p == "." || p == "..") {
        errno = EACCES;
        return -1;
    }
    return ::mkdir(p.c_str(), 0777);
}

namespace {

bool matches(const char* pattern, const std::string& name) {
    if (!pattern || std::strcmp(pattern, "*.*") == 0 || std::strcmp(pattern, "*") == 0) return true;
    return fnmatch(pattern, name.c_str(), FNM_CASEFOLD) == 0;
}

int next_entry(ffblk* block) {
    if (block->pending.empty()) return -1;
    const std::string name = block->pending.front();
    block->pending.pop_front();
    std::memset(block->ff_name, 0, sizeof block->ff_name);
    std::memcpy(block->ff_name, name.c_str(), name.size());
    block->ff_attrib = 0;
    std::error_code ec;
    auto size = fs::file_size(name, ec);
    block->ff_fsize = ec ? 0 : static_cast<long>(size);
    return 0;
}

}  // namespace

int findfirst(const char* pattern, ffblk* block, int attrib) {
    (void)attrib;  // only ordinary files are ever listed
    block->pending.clear();
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(".", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.' || name.size() > 12) continue;
        std::error_code fec;
        if (!it->is_regular_file(fec)) continue;
        if (matches(pattern, name)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    block->pending.assign(names.begin(), names.end());
    return next_entry(block);
}

int findnext(ffblk* block) { return next_entry(block); }

}  // namespace kavro::platform
