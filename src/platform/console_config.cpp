// The [console] and [viewer] tables of machine.toml: which front, its key
// script, its dump.
#include <filesystem>
#include <string>

#include <toml++/toml.h>

#include "platform/fronts.h"

namespace kavro::platform {

namespace fs = std::filesystem;

namespace {

std::string at(const std::string& file, const toml::source_region& where) {
    return file + ":" + std::to_string(where.begin.line) + ": ";
}

// A name that stays inside the directory it is read in.
bool stays_inside(const std::string& name) {
    // An empty name is refused because joining it to the directory would name the directory
    // itself, not a file in it.
    if (name.empty()) return false;
    fs::path p(name);
    // Joining a rooted path onto a directory drops the directory, so such names have to be refused
    // before any joining is done.
    if (p.is_absolute() || p.has_root_name() || p.has_root_directory()) return false;
    // Whole components are compared, so "a..b" passes, while "sub/../keys.txt" is refused although
    // it would resolve to a place inside.
    for (const auto& part : p)
        if (part == "..") return false;
    return true;
}

// Reads the file; false with `error` when it does not parse, true with an
// empty `doc` when it does not exist.
bool parse(const std::string& path, toml::table& doc, std::string& error) {
    std::error_code ec;
    // The overload taking an error code doesn't throw; a path that cannot be examined counts as
    // absent, just like a missing file.
    if (!fs::exists(path, ec)) return true;
    try {
        doc = toml::parse_file(path);
    } catch (const toml::parse_error& e) {
        error = at(path, e.source()) + std::string(e.description());
        return false;
    }
    return true;
}

// Writes into `config` key by key. Keys the table lacks keep the caller's values, and on failure
// the keys handled earlier have already been stored.
bool read_table(const std::string& path, const toml::node& node, const std::string& name,
                FrontConfig& config, std::string& error) {
    const toml::table* table = node.as_table();
    if (!table) {
        error = at(path, node.source()) + name + " must be a table";
        return false;
    }
    const fs::path dir = fs::path(path).parent_path();
    for (const auto& [key, value] : *table) {
        const std::string k(key.str());
        const std::string where = at(path, value.source());
        const auto* text = value.as_string();
        // Tested before the value's type, so a misspelt key is reported as unknown whatever it
        // holds, with the line of the key itself.
        if (k != "front" && k != "script" && k != "dump") {
            error = at(path, key.source()) + "unknown key '" + k + "' in [" + name + "]";
            return false;
        }
        if (!text) {
            error = where + k + " must be a string";
            return false;
        }
        const std::string s = text->get();
        if (k == "front") {
            if (s != "terminal" && s != "headless") {
                error = where + "front must be \"terminal\" or \"headless\", not \"" + s + "\"";
                return false;
            }
            config.front = s;
        } else {
            // For a config at conf/machine.toml, "keys.txt" becomes conf/keys.txt, while
            // "../keys.txt" stops the read with an error.
            if (!stays_inside(s)) {
                error = where + k + " must name a file in this directory, not \"" + s + "\"";
                return false;
            }
            // Names are taken from the file's own directory.
            (k == "script" ? config.script : config.dump) = (dir / s).string();
        }
    }
    return true;
}

}  // namespace

// A missing file or a missing table is no error: the result is true and `config` keeps what the
// caller put there.
bool read_console_config(const std::string& path, FrontConfig& config, std::string& error) {
    toml::table doc;
    if (!parse(path, doc, error)) return false;
    const toml::node* node = doc.get("console");
    return !node || read_table(path, *node, "console", config, error);
}

bool read_viewer_config(const std::string& path, FrontConfig& config, std::string& error) {
    toml::table doc;
    if (!parse(path, doc, error)) return false;
    // A [viewer] table replaces [console] as a whole. The two are not merged, so a script named
    // only in [console] is not picked up once [viewer] exists, even if it is empty.
    if (const toml::node* node = doc.get("viewer")) return read_table(path, *node, "viewer", config, error);
    const toml::node* node = doc.get("console");
    return !node || read_table(path, *node, "console", config, error);
}

}  // namespace kavro::platform
