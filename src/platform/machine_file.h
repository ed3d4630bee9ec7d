// machine.toml read once: the parsed file, its values read by type with
// "FILE:LINE: problem" errors, and what a disk's content names. The
// simulated PC, kavro --direct and the fronts all read it through this.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <toml++/toml.h>

namespace kavro::platform {

// What `content = "..."` of a disk names.
struct ContentSpec {
    enum class Kind : uint8_t {
        None,       // nothing given ("" or no content and no sectors)
        Null,       // "null": reads zeros, keeps nothing
        Image,      // "image:PATH": an image file the user keeps
        Blank,      // "blank:PATH": an image file made (or grown) for the disk
        Synthetic,  // "synthetic:SEED": generated data
        Device,     // "device:PATH": a disk of this host
        Unknown,    // anything else
    };
    Kind kind = Kind::Null;
    std::string arg;            // after "KIND:": a path, or the seed as written
    std::string text = "null";  // as written, for messages

    bool device() const { return kind == Kind::Device; }
    bool image_file() const { return kind == Kind::Image || kind == Kind::Blank; }
    // The path of an image, blank or device, taken from `dir` when relative.
    std::string path_in(const std::string& dir) const;
};

ContentSpec parse_content(const std::string& text);

// A file name from a description: relative, and not reaching outside its folder.
bool safe_relative_name(const std::string& name);

// One machine.toml, parsed. Every reader of it reports its first problem
// here as "label:line: problem".
struct MachineFile {
    std::string label;  // how messages name the file
    std::string dir;    // the file's folder ("" for the current one)
    toml::table doc;    // empty when there is no file
    std::string error;

    // Parses `path`, named `label` in messages; false (and `error`) when it
    // does not parse. A missing file is an empty one when `may_be_missing`.
    bool open(const std::string& path, const std::string& label, bool may_be_missing = true);
    bool open(const std::string& path) { return open(path, path); }

    // The `base` the file names ("" for none).
    std::string base() const;

    bool fail(int line, const std::string& problem);
    static int line_of(const toml::node& n) { return static_cast<int>(n.source().begin.line); }
    static int line_of(const toml::key& k) { return static_cast<int>(k.source().begin.line); }

    bool integer(const toml::node& n, const std::string& key, int64_t lo, int64_t hi, int64_t& out);
    bool number(const toml::node& n, const std::string& key, double lo, double hi, double& out);
    bool text(const toml::node& n, const std::string& key, std::string& out);
    bool boolean(const toml::node& n, const std::string& key, bool& out);
    // A file inside the description's folder.
    bool file_name(const toml::node& n, const std::string& key, std::string& out);
    template <class T>
    bool narrow(const toml::node& n, const std::string& key, int64_t lo, int64_t hi, T& out) {
        int64_t v = 0;
        if (!integer(n, key, lo, hi, v)) return false;
        out = static_cast<T>(v);
        return true;
    }
    bool unknown(const toml::key& k, const char* table);

    // One key a mode of the file takes, and how its value is read into T;
    // no reader: a key read elsewhere (the fronts' [console] and [viewer]).
    template <class T>
    struct Key {
        const char* name;
        bool (*read)(MachineFile& file, const std::string& key, const toml::node& value, T& out);
    };
    // Reads the top level by `keys`; `refuse(key, value)` reports a key the
    // mode does not take.
    template <class T, size_t N, class Refuse>
    bool read_keys(const Key<T> (&keys)[N], T& out, Refuse&& refuse) {
        for (const auto& [key, value] : doc) {
            const std::string k(key.str());
            const Key<T>* found = nullptr;
            for (const Key<T>& e : keys)
                if (k == e.name) found = &e;
            if (!found) return refuse(key, value);
            if (found->read && !found->read(*this, k, value, out)) return false;
        }
        return true;
    }
    // Each [[name]] entry as a table; false when the key is not an array of tables.
    bool tables_of(const toml::node& n, const std::string& name, std::vector<const toml::table*>& out);
};

}  // namespace kavro::platform
