#include "direct/direct_setup.h"

#include <signal.h>
#include <sys/reboot.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <toml++/toml.h>

#include "host/clock.h"

namespace kavro::host {

namespace fs = std::filesystem;

namespace {

std::string at(const std::string& path, const toml::source_region& where) {
    return path + ":" + std::to_string(where.begin.line) + ": ";
}

std::string first_line(const fs::path& p) {
    std::ifstream in(p);
    std::string s;
    std::getline(in, s);
    return s;
}

}  // namespace

std::string machine_base(const std::string& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return "";
    try {
        const toml::table doc = toml::parse_file(path);
        if (auto b = doc["base"].value<std::string>()) return *b;
    } catch (const toml::parse_error&) {
    }
    return "";
}

bool read_direct_config(const std::string& path, DirectConfig& config, std::string& error) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return true;
    toml::table doc;
    try {
        doc = toml::parse_file(path);
    } catch (const toml::parse_error& e) {
        error = at(path, e.source()) + std::string(e.description());
        return false;
    }
    const fs::path dir = fs::path(path).parent_path();
    auto texts = [&](const toml::node& v, const std::string& k, auto&& put) {
        const toml::array* a = v.as_array();
        if (!a) {
            error = at(path, v.source()) + k + " must be a list of texts";
            return false;
        }
        for (const toml::node& e : *a) {
            auto s = e.value<std::string>();
            if (!s || s->empty()) {
                error = at(path, e.source()) + k + " must be a list of texts";
                return false;
            }
            put(*s);
        }
        return true;
    };
    for (const auto& [key, v] : doc) {
        const std::string k(key.str());
        if (k == "console" || k == "viewer") continue;
        if (k == "base") {
            if (v.value<std::string>() != std::optional<std::string>("host")) {
                error = at(path, v.source()) + "base must be \"host\" for kavro --direct";
                return false;
            }
        } else if (k == "writable") {
            if (!texts(v, k, [&](const std::string& s) { config.writable.insert(s); })) return false;
        } else if (k == "controllers") {
            if (!texts(v, k, [&](const std::string& s) { config.controllers.push_back(s); })) return false;
        } else if (k == "allow_power_off") {
            auto b = v.value<bool>();
            if (!b) {
                error = at(path, v.source()) + "allow_power_off must be true or false";
                return false;
            }
            config.allow_power_off = *b;
        } else if (k == "biosdisk" || k == "serial") {
            const toml::array* a = v.as_array();
            if (!a || !a->is_array_of_tables()) {
                error = at(path, v.source()) + "[[" + k + "]] must be tables";
                return false;
            }
            for (const toml::node& n : *a) {
                const toml::table& t = *n.as_table();
                DirectBiosDiskSpec b;
                DirectSerialSpec s;
                for (const auto& [tk, tv] : t) {
                    const std::string name(tk.str());
                    const std::string where = at(path, tv.source());
                    auto num = tv.value<int64_t>();
                    auto text = tv.value<std::string>();
                    if (k == "biosdisk" && name == "number" && num && *num >= 0x80 && *num <= 0xFF) {
                        b.number = static_cast<uint8_t>(*num);
                    } else if (k == "biosdisk" && name == "content" && text) {
                        b.content = *text;
                    } else if (k == "biosdisk" && name == "sectors" && num && *num > 0) {
                        b.sectors = static_cast<uint64_t>(*num);
                    } else if (k == "biosdisk" && name == "writable" && tv.value<bool>()) {
                        b.writable = *tv.value<bool>();
                    } else if (k == "serial" && name == "port" && num &&
                               (*num == 0x3F8 || *num == 0x2F8 || *num == 0x3E8 || *num == 0x2E8)) {
                        s.port = static_cast<uint16_t>(*num);
                    } else if (k == "serial" && name == "device" && text && !text->empty()) {
                        s.device = *text;
                    } else {
                        error = where + "[[" + k + "]] " + name + ": not a value kavro --direct takes";
                        return false;
                    }
                }
                if (k == "biosdisk") {
                    const size_t colon = b.content.find(':');
                    const std::string kind = colon == std::string::npos ? "" : b.content.substr(0, colon);
                    if (kind != "device" && kind != "image" && kind != "blank") {
                        error = at(path, t.source()) +
                                "[[biosdisk]] content must be \"device:PATH\", \"image:PATH\" or \"blank:PATH\"";
                        return false;
                    }
                    std::string file = b.content.substr(colon + 1);
                    if (kind != "device" && fs::path(file).is_relative()) file = (dir / file).string();
                    b.content = kind + ":" + file;
                    config.biosdisks.push_back(b);
                } else {
                    if (!s.port || s.device.empty()) {
                        error = at(path, t.source()) + "[[serial]] needs port and device";
                        return false;
                    }
                    config.serials.push_back(s);
                }
            }
        } else {
            error = at(path, v.source()) + "'" + k + "' is not used with base = \"host\"";
            return false;
        }
    }
    return true;
}

std::vector<uint16_t> uart_ports(const DirectPaths& paths) {
    std::vector<uint16_t> out;
    std::string console;
    {
        std::ifstream c(fs::path(paths.sys) / "class/tty/console/active");
        std::getline(c, console);
    }
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(paths.sys) / "class/tty", ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("ttyS", 0) != 0) continue;
        if (console.find(name) != std::string::npos) continue;
        const std::string type = first_line(e.path() / "type");
        if (type.empty() || type == "0") continue;
        const unsigned long port = std::strtoul(first_line(e.path() / "port").c_str(), nullptr, 0);
        if (port == 0x3F8 || port == 0x2F8 || port == 0x3E8 || port == 0x2E8)
            out.push_back(static_cast<uint16_t>(port));
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> recover_held(const DirectPaths& paths, pid_t self) {
    std::vector<std::string> done;
    pid_t owner = 0;
    std::vector<HeldFunction> held;
    if (!read_record(paths.record, owner, held)) return done;
    if (owner != self && owner > 0 && (::kill(owner, 0) == 0 || errno == EPERM)) return done;
    std::string error;
    const bool ok = give_back(paths, held, error);
    for (const HeldFunction& f : held)
        done.push_back("kavro: " + f.address + " given back" +
                       (f.driver.empty() ? "" : " to " + f.driver) +
                       " (a session before did not end in order)");
    if (!ok) done.push_back("kavro: " + error);
    ::unlink(paths.record.c_str());
    return done;
}

std::unique_ptr<DirectSession> open_direct(const DirectConfig& config, DirectHost host,
                                           std::string& error) {
    const DirectPaths& paths = host.paths;
    if (host.self == 0) host.self = ::getpid();
    auto session = std::make_unique<DirectSession>();
    session->notes = recover_held(paths, host.self);

    // The controllers: every function in the IDE register layout, or the
    // ones machine.toml names (each must be one).
    std::vector<IdeController> chosen;
    const std::vector<PciFunction> all = scan_pci(paths.sys);
    for (const std::string& want : config.controllers) {
        bool found = false;
        for (const PciFunction& f : all) {
            if (f.address != want) continue;
            found = true;
            IdeController c;
            if (!ide_layout(f, c)) {
                error = "kavro --direct: " + want + " is no disk controller kavro can drive (class " +
                        [&] { char b[8]; std::snprintf(b, sizeof b, "%06X", f.class_code()); return std::string(b); }() +
                        ")";
                return nullptr;
            }
            chosen.push_back(c);
        }
        if (!found) {
            error = "kavro --direct: no PCI function " + want;
            return nullptr;
        }
    }
    if (config.controllers.empty())
        for (const PciFunction& f : all) {
            IdeController c;
            if (ide_layout(f, c)) chosen.push_back(c);
        }
    if (chosen.empty() && config.biosdisks.empty()) {
        error = "kavro --direct: no IDE or SATA controller with the IDE register layout on this PC";
        return nullptr;
    }
    for (const IdeController& c : chosen) {
        const std::string use = controller_in_use(paths, c.function.address);
        if (!use.empty()) {
            error = "kavro --direct: " + c.function.address + " carries " + use +
                    ": kavro does not take a controller the system uses";
            return nullptr;
        }
    }

    // Memory and ports before any device is touched.
    std::string why;
    session->arena = host.arena ? host.arena(why) : DmaArena::open(host.phys_of, why);
    if (!session->arena) {
        error = "kavro --direct: " + why;
        return nullptr;
    }
    DirectParts parts;
    parts.dma = session->arena->layout();
    for (const IdeController& c : chosen)
        for (const PortRange& r : c.ranges()) parts.granted.push_back(r);
    std::vector<uint16_t> uarts = uart_ports(paths);
    for (const DirectSerialSpec& s : config.serials) {
        DirectSerial ds;
        ds.port = s.port;
        ds.tty = Tty::open(s.device, why);
        if (!ds.tty) {
            error = "kavro --direct: " + why;
            return nullptr;
        }
        uarts.erase(std::remove(uarts.begin(), uarts.end(), s.port), uarts.end());
        parts.serials.push_back(std::move(ds));
    }
    for (uint16_t p : uarts) {
        char name[16];
        std::snprintf(name, sizeof name, "UART %03Xh", p);
        parts.granted.push_back(PortRange{p, 8, name});
        DirectSerial ds;
        ds.port = p;
        parts.serials.push_back(std::move(ds));
    }
    for (const DirectBiosDiskSpec& b : config.biosdisks) {
        const size_t colon = b.content.find(':');
        const std::string kind = b.content.substr(0, colon), file = b.content.substr(colon + 1);
        const BlockDisk::Mode mode = kind == "blank" ? BlockDisk::Mode::Blank
                                     : (kind == "image" || b.writable) ? BlockDisk::Mode::ReadWrite
                                                                       : BlockDisk::Mode::ReadOnly;
        DirectBiosDisk d;
        d.number = b.number;
        d.writable = kind != "device" || b.writable;
        if (kind != "device") d.image = file;
        d.disk = BlockDisk::open(file, mode, b.sectors, why);
        if (!d.disk) {
            error = "kavro --direct: " + why;
            return nullptr;
        }
        parts.biosdisks.push_back(std::move(d));
    }
    parts.ports = host.ports();
    if (!parts.ports->grant(parts.granted, why)) {
        error = "kavro --direct: " + why;
        return nullptr;
    }

    // Now the controllers: recorded, guarded, taken from their drivers,
    // their I/O and bus mastering enabled.
    for (const IdeController& c : chosen)
        session->held.push_back(HeldFunction{c.function.address, c.function.driver, c.function.command()});
    auto guard = std::make_shared<ReleaseGuard>();
    if (!session->held.empty()) {
        if (!write_record(paths.record, host.self, session->held, why) ||
            (host.guard_process && !guard->start(paths, session->held, why))) {
            error = "kavro --direct: " + why;
            return nullptr;
        }
    }
    const std::vector<HeldFunction> held = session->held;
    auto release = [paths, held, guard] {
        std::string e;
        if (!give_back(paths, held, e)) std::fprintf(stderr, "kavro: %s\n", e.c_str());
        ::unlink(paths.record.c_str());
        guard->dismiss();
    };
    std::vector<std::pair<std::string, uint16_t>> set;
    for (size_t i = 0; i < chosen.size(); ++i) {
        const uint16_t cmd = static_cast<uint16_t>(chosen[i].function.command() | 0x0005);
        set.emplace_back(chosen[i].function.address, cmd);
        if (!unbind(paths, session->held[i], why) || !write_command(paths.sys, chosen[i].function.address, cmd, why)) {
            release();
            error = "kavro --direct: " + why;
            return nullptr;
        }
        chosen[i].function.config[4] = static_cast<uint8_t>(cmd);
        chosen[i].function.config[5] = static_cast<uint8_t>(cmd >> 8);
    }
    parts.controllers = chosen;
    parts.writable = config.writable;
    parts.allow_power_off = config.allow_power_off;
    parts.power_off = host.power_off ? host.power_off : [] {
        ::sync();
        ::reboot(RB_POWER_OFF);
    };
    parts.release = release;
    parts.held_check = [paths, set] {
        for (const auto& [address, cmd] : set) {
            const std::string what = held_changed(paths, address, cmd);
            if (!what.empty())
                return address + " was taken from kavro during the session (" + what + "): kavro stopped";
        }
        return std::string();
    };
    parts.start_time_of_day = local_time_of_day();
    session->machine = std::make_unique<DirectMachine>(std::move(parts));
    return session;
}

}  // namespace kavro::host
