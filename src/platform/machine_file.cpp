/*
 * Parses a machine's TOML description and hands out its values with type and range checked. A
 * reader opens the file first, which fills the document and clears the old error, then passes
 * nodes from it to the typed readers. Those return false through one shared reporter that keeps
 * the first problem, so a caller can stop at once and show it. Disk contents and file names are
 * checked as plain text and need no open file.
 */
#include "platform/machine_file.h"

#include <filesystem>

namespace kavro::platform {

namespace fs = std::filesystem;

// Splits at the first colon, so a path may hold more of them: "image:a:b.img" gives Image with arg
// "a:b.img". The empty text and "null" are matched first because they have no colon and would end
// as Unknown.
ContentSpec parse_content(const std::string& text) {
    using Kind = ContentSpec::Kind;
    ContentSpec c;
    c.text = text;
    if (text.empty()) {
        c.kind = Kind::None;
        return c;
    }
    if (text == "null") {
        c.kind = Kind::Null;
        return c;
    }
    const size_t colon = text.find(':');
    if (colon == std::string::npos) {
        c.kind = Kind::Unknown;
        return c;
    }
    const std::string kind = text.substr(0, colon);
    c.arg = text.substr(colon + 1);
    c.kind = kind == "image"       ? Kind::Image
             : kind == "blank"     ? Kind::Blank
             : kind == "synthetic" ? Kind::Synthetic
             : kind == "device"    ? Kind::Device
                                   : Kind::Unknown;
    return c;
}

std::string ContentSpec::path_in(const std::string& dir) const {
    // An empty arg stays empty instead of turning into the bare folder "dir/".
    if (arg.empty() || arg[0] == '/' || dir.empty()) return arg;
    return dir + "/" + arg;
}

bool safe_relative_name(const std::string& name) {
    if (name.empty() || name[0] == '/') return false;
    size_t start = 0;
    // Runs up to and including name.size(), so the last part is checked too: "a/.." fails at start
    // 2, while "a/..b" passes because that part has three characters.
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        if (slash == std::string::npos) slash = name.size();
        if (name.compare(start, slash - start, "..") == 0 && slash - start == 2) return false;
        start = slash + 1;
    }
    return true;
}

bool MachineFile::open(const std::string& path, const std::string& name, bool may_be_missing) {
    label = name;
    dir = fs::path(path).parent_path().string();
    doc = toml::table{};
    // fail() keeps an error already set, so one left from an earlier file would hide this file's
    // problem.
    error.clear();
    std::error_code ec;
    if (may_be_missing && !fs::exists(path, ec)) return true;
    try {
        doc = toml::parse_file(path);
    } catch (const toml::parse_error& e) {
        return fail(static_cast<int>(e.source().begin.line), std::string(e.description()));
    }
    return true;
}

std::string MachineFile::base() const {
    if (auto b = doc["base"].value<std::string>()) return *b;
    return "";
}

bool MachineFile::fail(int line, const std::string& problem) {
    if (error.empty()) error = label + ":" + std::to_string(line) + ": " + problem;
    return false;
}

bool MachineFile::integer(const toml::node& n, const std::string& key, int64_t lo, int64_t hi, int64_t& out) {
    const auto* v = n.as_integer();
    // narrow() casts the result without a further check, so the lo and hi it passes on must fit
    // the target type.
    if (!v || v->get() < lo || v->get() > hi)
        return fail(line_of(n), "bad value for " + key + " (an integer " + std::to_string(lo) + ".." +
                                    std::to_string(hi) + ")");
    out = v->get();
    return true;
}

bool MachineFile::number(const toml::node& n, const std::string& key, double lo, double hi, double& out) {
    if (const auto* i = n.as_integer())
        out = static_cast<double>(i->get());
    else if (const auto* f = n.as_floating_point())
        out = f->get();
    else
        return fail(line_of(n), "bad value for " + key + " (a number)");
    // Written as a negated test so that NaN, which TOML can express, is refused: it fails both
    // comparisons. By now out already holds the refused value.
    if (!(out >= lo && out <= hi)) return fail(line_of(n), "bad value for " + key);
    return true;
}

bool MachineFile::text(const toml::node& n, const std::string& key, std::string& out) {
    const auto* s = n.as_string();
    if (!s) return fail(line_of(n), "bad value for " + key + " (a string)");
    out = s->get();
    return true;
}

bool MachineFile::boolean(const toml::node& n, const std::string& key, bool& out) {
    const auto* b = n.as_boolean();
    if (!b) return fail(line_of(n), "bad value for " + key + " (true or false)");
    out = b->get();
    return true;
}

bool MachineFile::file_name(const toml::node& n, const std::string& key, std::string& out) {
    if (!text(n, key, out)) return false;
    if (!safe_relative_name(out)) return fail(line_of(n), key + " must name a file inside the machine's folder");
    return true;
}

bool MachineFile::unknown(const toml::key& k, const char* table) {
    return fail(line_of(k), "unknown key " + std::string(k.str()) + " in " + table);
}

bool MachineFile::tables_of(const toml::node& n, const std::string& name, std::vector<const toml::table*>& out) {
    const auto* arr = n.as_array();
    if (!arr) return fail(line_of(n), name + " must be written [[" + name + "]]");
    for (const toml::node& e : *arr) {
        const auto* t = e.as_table();
        if (!t) return fail(line_of(e), name + " must be written [[" + name + "]]");
        // These pointers lead into the parsed document and hold until it is changed or another
        // file is opened. Entries already in out stay.
        out.push_back(t);
    }
    return true;
}

}  // namespace kavro::platform
