// The [console] and [viewer] tables of machine.toml: which front, its key
// script, its dump.
#include <filesystem>
#include <string>

#include "platform/fronts.h"
#include "platform/machine_file.h"

namespace kavro::platform {

namespace fs = std::filesystem;

namespace {

bool read_table(MachineFile& file, const toml::node& node, const std::string& name, FrontConfig& config) {
    const toml::table* table = node.as_table();
    if (!table) return file.fail(MachineFile::line_of(node), name + " must be a table");
    for (const auto& [key, value] : *table) {
        const std::string k(key.str());
        const int line = MachineFile::line_of(value);
        const auto* text = value.as_string();
        if (k != "front" && k != "script" && k != "dump")
            return file.fail(MachineFile::line_of(key), "unknown key '" + k + "' in [" + name + "]");
        if (!text) return file.fail(line, k + " must be a string");
        const std::string s = text->get();
        if (k == "front") {
            if (s != "terminal" && s != "headless")
                return file.fail(line, "front must be \"terminal\" or \"headless\", not \"" + s + "\"");
            config.front = s;
        } else {
            if (!safe_relative_name(s))
                return file.fail(line, k + " must name a file in this directory, not \"" + s + "\"");
            // Names are taken from the file's own directory.
            (k == "script" ? config.script : config.dump) = (fs::path(file.dir) / s).string();
        }
    }
    return true;
}

bool read_front(const std::string& path, bool viewer, FrontConfig& config, std::string& error) {
    MachineFile file;
    const bool ok = file.open(path) && (viewer ? read_viewer_config(file, config) : read_console_config(file, config));
    if (!ok) error = file.error;
    return ok;
}

}  // namespace

bool read_console_config(MachineFile& file, FrontConfig& config) {
    const toml::node* node = file.doc.get("console");
    return !node || read_table(file, *node, "console", config);
}

bool read_viewer_config(MachineFile& file, FrontConfig& config) {
    if (const toml::node* node = file.doc.get("viewer")) return read_table(file, *node, "viewer", config);
    return read_console_config(file, config);
}

bool read_console_config(const std::string& path, FrontConfig& config, std::string& error) {
    return read_front(path, false, config, error);
}

bool read_viewer_config(const std::string& path, FrontConfig& config, std::string& error) {
    return read_front(path, true, config, error);
}

}  // namespace kavro::platform
