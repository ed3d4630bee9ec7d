#include "direct/direct_setup.h"

#include <signal.h>
#include <sys/reboot.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "host/clock.h"
#include "host/sysfs.h"

namespace kavro::direct {

using namespace host;

namespace fs = std::filesystem;

namespace {

using platform::ContentSpec;
using platform::MachineFile;

bool com_port(int64_t p) { return p == 0x3F8 || p == 0x2F8 || p == 0x3E8 || p == 0x2E8; }

// The keys a [[biosdisk]] or [[serial]] takes with base = "host", and the
// values each may hold: false refuses the entry.
struct EntryKey {
    const char* table;
    const char* key;
    bool (*take)(const toml::node& v, DirectBiosDiskSpec& b, DirectSerialSpec& s);
};

const EntryKey kEntryKeys[] = {
    {"biosdisk", "number",
     [](const toml::node& v, DirectBiosDiskSpec& b, DirectSerialSpec&) {
         const auto n = v.value<int64_t>();
         if (!n || *n < 0x80 || *n > 0xFF) return false;
         b.number = static_cast<uint8_t>(*n);
         return true;
     }},
    {"biosdisk", "content",
     [](const toml::node& v, DirectBiosDiskSpec& b, DirectSerialSpec&) {
         const auto t = v.value<std::string>();
         if (t) b.content = platform::parse_content(*t);
         return t.has_value();
     }},
    {"biosdisk", "sectors",
     [](const toml::node& v, DirectBiosDiskSpec& b, DirectSerialSpec&) {
         const auto n = v.value<int64_t>();
         if (!n || *n <= 0) return false;
         b.sectors = static_cast<uint64_t>(*n);
         return true;
     }},
    {"biosdisk", "writable",
     [](const toml::node& v, DirectBiosDiskSpec& b, DirectSerialSpec&) {
         const auto w = v.value<bool>();
         if (w) b.writable = *w;
         return w.has_value();
     }},
    {"serial", "port",
     [](const toml::node& v, DirectBiosDiskSpec&, DirectSerialSpec& s) {
         const auto n = v.value<int64_t>();
         if (!n || !com_port(*n)) return false;
         s.port = static_cast<uint16_t>(*n);
         return true;
     }},
    {"serial", "device",
     [](const toml::node& v, DirectBiosDiskSpec&, DirectSerialSpec& s) {
         const auto t = v.value<std::string>();
         if (!t || t->empty()) return false;
         s.device = *t;
         return true;
     }},
};

bool read_entry(MachineFile& file, const std::string& k, const toml::table& t, DirectConfig& config) {
    DirectBiosDiskSpec b;
    DirectSerialSpec s;
    for (const auto& [tk, tv] : t) {
        const std::string name(tk.str());
        bool taken = false;
        for (const EntryKey& e : kEntryKeys)
            if (k == e.table && name == e.key) taken = e.take(tv, b, s);
        if (!taken)
            return file.fail(MachineFile::line_of(tv), "[[" + k + "]] " + name + ": not a value kavro --direct takes");
    }
    if (k == "serial") {
        if (!s.port || s.device.empty()) return file.fail(MachineFile::line_of(t), "[[serial]] needs port and device");
        config.serials.push_back(s);
        return true;
    }
    using Kind = ContentSpec::Kind;
    const Kind kind = b.content.kind;
    if (kind != Kind::Device && kind != Kind::Image && kind != Kind::Blank)
        return file.fail(MachineFile::line_of(t),
                         "[[biosdisk]] content must be \"device:PATH\", \"image:PATH\" or \"blank:PATH\"");
    b.path = b.content.arg;
    if (kind != Kind::Device && fs::path(b.path).is_relative()) b.path = (fs::path(file.dir) / b.path).string();
    config.biosdisks.push_back(b);
    return true;
}

// A list of texts: writable, controllers.
bool read_texts(MachineFile& file, const std::string& k, const toml::node& v, auto&& put) {
    const toml::array* a = v.as_array();
    if (!a) return file.fail(MachineFile::line_of(v), k + " must be a list of texts");
    for (const toml::node& e : *a) {
        auto s = e.value<std::string>();
        if (!s || s->empty()) return file.fail(MachineFile::line_of(e), k + " must be a list of texts");
        put(*s);
    }
    return true;
}

bool read_entries(MachineFile& file, const std::string& k, const toml::node& v, DirectConfig& config) {
    const toml::array* a = v.as_array();
    if (!a || !a->is_array_of_tables()) return file.fail(MachineFile::line_of(v), "[[" + k + "]] must be tables");
    for (const toml::node& n : *a)
        if (!read_entry(file, k, *n.as_table(), config)) return false;
    return true;
}

// The keys of base = "host" (the fronts read theirs).
const MachineFile::Key<DirectConfig> kHostKeys[] = {
    {"console", nullptr},
    {"viewer", nullptr},
    {"base",
     [](MachineFile& file, const std::string&, const toml::node& v, DirectConfig&) {
         if (v.value<std::string>() == std::optional<std::string>("host")) return true;
         return file.fail(MachineFile::line_of(v), "base must be \"host\" for kavro --direct");
     }},
    {"writable",
     [](MachineFile& file, const std::string& k, const toml::node& v, DirectConfig& config) {
         return read_texts(file, k, v, [&](const std::string& s) { config.writable.insert(s); });
     }},
    {"controllers",
     [](MachineFile& file, const std::string& k, const toml::node& v, DirectConfig& config) {
         return read_texts(file, k, v, [&](const std::string& s) { config.controllers.push_back(s); });
     }},
    {"allow_power_off",
     [](MachineFile& file, const std::string&, const toml::node& v, DirectConfig& config) {
         const auto b = v.value<bool>();
         if (!b) return file.fail(MachineFile::line_of(v), "allow_power_off must be true or false");
         config.allow_power_off = *b;
         return true;
     }},
    {"biosdisk", read_entries},
    {"serial", read_entries},
};

}  // namespace

bool read_direct_config(MachineFile& file, DirectConfig& config) {
    return file.read_keys(kHostKeys, config, [&](const toml::key& key, const toml::node& v) {
        return file.fail(MachineFile::line_of(v), "'" + std::string(key.str()) + "' is not used with base = \"host\"");
    });
}

bool read_direct_config(const std::string& path, DirectConfig& config, std::string& error) {
    MachineFile file;
    if (file.open(path) && read_direct_config(file, config)) return true;
    error = file.error;
    return false;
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
        if (com_port(static_cast<int64_t>(port))) out.push_back(static_cast<uint16_t>(port));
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

namespace {

// The controllers: every function in the IDE register layout, or the ones
// machine.toml names (each must be one, or an AHCI controller); none that
// the system uses.
bool choose_controllers(const DirectConfig& config, const DirectPaths& paths, std::vector<IdeController>& chosen,
                        std::vector<PciFunction>& ahci, std::string& error) {
    const std::vector<PciFunction> all = scan_pci(paths.sys);
    for (const std::string& want : config.controllers) {
        bool found = false;
        for (const PciFunction& f : all) {
            if (f.address != want) continue;
            found = true;
            IdeController c;
            if (f.class_code() == kAhciClass) {
                ahci.push_back(f);
            } else if (ide_layout(f, c)) {
                chosen.push_back(c);
            } else {
                char cls[8];
                std::snprintf(cls, sizeof cls, "%06X", f.class_code());
                error = "kavro --direct: " + want + " is no disk controller kavro can drive (class " + cls + ")";
                return false;
            }
        }
        if (!found) {
            error = "kavro --direct: no PCI function " + want;
            return false;
        }
    }
    // Unnamed, an AHCI controller is left alone: it is where a PC keeps its
    // own disks, and one not mounted may still be the system's.
    if (config.controllers.empty())
        for (const PciFunction& f : all) {
            IdeController c;
            if (ide_layout(f, c)) chosen.push_back(c);
        }
    if (chosen.empty() && ahci.empty() && config.biosdisks.empty()) {
        error = "kavro --direct: no IDE or SATA controller with the IDE register layout on this PC";
        return false;
    }
    std::vector<std::string> addresses;
    for (const IdeController& c : chosen) addresses.push_back(c.function.address);
    for (const PciFunction& f : ahci) addresses.push_back(f.address);
    for (const std::string& a : addresses) {
        const std::string use = controller_in_use(paths, a);
        if (!use.empty()) {
            error = "kavro --direct: " + a + " carries " + use + ": kavro does not take a controller the system uses";
            return false;
        }
    }
    return true;
}

// The serial ports machine.toml hands to a tty, then every other UART the
// kernel found, its ports granted.
bool add_serials(const DirectConfig& config, const DirectPaths& paths, DirectParts& parts, std::string& why) {
    std::vector<uint16_t> uarts = uart_ports(paths);
    for (const DirectSerialSpec& s : config.serials) {
        DirectSerial ds;
        ds.port = s.port;
        ds.tty = Tty::open(s.device, why);
        if (!ds.tty) return false;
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
    return true;
}

bool open_biosdisks(const DirectConfig& config, DirectParts& parts, std::string& why) {
    using Kind = platform::ContentSpec::Kind;
    for (const DirectBiosDiskSpec& b : config.biosdisks) {
        const Kind kind = b.content.kind;
        const BlockDisk::Mode mode = kind == Kind::Blank                         ? BlockDisk::Mode::Blank
                                     : (kind == Kind::Image || b.writable) ? BlockDisk::Mode::ReadWrite
                                                                           : BlockDisk::Mode::ReadOnly;
        DirectBiosDisk d;
        d.number = b.number;
        d.writable = kind != Kind::Device || b.writable;
        if (kind != Kind::Device) d.image = b.content.arg;
        d.disk = BlockDisk::open(b.path, mode, b.sectors, why);
        if (!d.disk) return false;
        parts.biosdisks.push_back(std::move(d));
    }
    return true;
}

// A function to take and the command register bits it needs: I/O and
// bus mastering for the IDE layout, memory and bus mastering for AHCI.
struct Taking {
    PciFunction* function;
    uint16_t enable;
};
constexpr uint16_t kIoBusMaster = 0x0005, kMemoryBusMaster = 0x0006;
// And interrupts off for the session. The channels run with nIEN clear, and
// once the driver is unbound nobody claims their interrupt: on a line another
// device shares, the kernel would disable the line for it. The bus master's
// interrupt status bit, which kavro polls, is set all the same.
constexpr uint16_t kInterruptDisable = 0x0400;

// The controllers recorded, guarded, taken from their drivers, their
// decoding and bus mastering enabled and their interrupt disabled; `parts`
// gets how to give them back and how to see them taken away.
bool take_controllers(const DirectPaths& paths, const DirectHost& host, const std::vector<Taking>& taking,
                      DirectSession& session, DirectParts& parts, std::string& why) {
    for (const Taking& t : taking)
        session.held.push_back(HeldFunction{t.function->address, t.function->driver, t.function->command()});
    auto guard = std::make_shared<ReleaseGuard>();
    if (!session.held.empty()) {
        if (!write_record(paths.record, host.self, session.held, why) ||
            (host.guard_process && !guard->start(paths, session.held, why)))
            return false;
    }
    const std::vector<HeldFunction> held = session.held;
    auto release = [paths, held, guard] {
        std::string e;
        if (!give_back(paths, held, e)) std::fprintf(stderr, "kavro: %s\n", e.c_str());
        ::unlink(paths.record.c_str());
        guard->dismiss();
    };
    std::vector<std::pair<std::string, uint16_t>> set;
    for (size_t i = 0; i < taking.size(); ++i) {
        PciFunction& f = *taking[i].function;
        const uint16_t cmd = static_cast<uint16_t>(f.command() | taking[i].enable | kInterruptDisable);
        set.emplace_back(f.address, cmd);
        if (!unbind(paths, session.held[i], why) || !write_command(paths.sys, f.address, cmd, why)) {
            release();
            return false;
        }
        f.config[4] = static_cast<uint8_t>(cmd);
        f.config[5] = static_cast<uint8_t>(cmd >> 8);
    }
    parts.release = release;
    parts.held_check = [paths, set] {
        for (const auto& [address, cmd] : set) {
            const std::string what = held_changed(paths, address, cmd);
            if (!what.empty())
                return address + " was taken from kavro during the session (" + what + "): kavro stopped";
        }
        return std::string();
    };
    return true;
}

// The registers of each AHCI controller taken; false and `why`.
bool map_ahci(const DirectHost& host, std::vector<PciFunction>& ahci, DirectParts& parts, std::string& why) {
    for (PciFunction& f : ahci) {
        DirectAhci a;
        a.function = f;
        a.regs = host.hba ? host.hba(f.address, why) : MappedBar::open(host.paths.sys, f.address, kAhciBar, why);
        if (!a.regs) return false;
        parts.ahci.push_back(std::move(a));
    }
    return true;
}

}  // namespace

std::unique_ptr<DirectSession> open_direct(const DirectConfig& config, DirectHost host,
                                           std::string& error) {
    const DirectPaths& paths = host.paths;
    if (host.self == 0) host.self = ::getpid();
    auto session = std::make_unique<DirectSession>();
    session->notes = recover_held(paths, host.self);
    std::vector<IdeController> chosen;
    std::vector<PciFunction> ahci;
    if (!choose_controllers(config, paths, chosen, ahci, error)) return nullptr;
    std::vector<Taking> taking;
    for (IdeController& c : chosen) taking.push_back(Taking{&c.function, kIoBusMaster});
    for (PciFunction& f : ahci) taking.push_back(Taking{&f, kMemoryBusMaster});

    // Memory and ports before any device is touched.
    std::string why;
    session->arena = host.arena ? host.arena(why) : DmaArena::open(host.phys_of, why);
    DirectParts parts;
    const bool ready = [&] {
        if (!session->arena) return false;
        parts.dma = session->arena->layout();
        for (const IdeController& c : chosen)
            for (const PortRange& r : c.ranges()) parts.granted.push_back(r);
        if (!add_serials(config, paths, parts, why) || !open_biosdisks(config, parts, why)) return false;
        parts.ports = host.ports();
        if (!parts.ports->grant(parts.granted, why) || !take_controllers(paths, host, taking, *session, parts, why))
            return false;
        if (map_ahci(host, ahci, parts, why)) return true;
        parts.release();
        return false;
    }();
    if (!ready) {
        error = "kavro --direct: " + why;
        return nullptr;
    }
    parts.controllers = chosen;
    parts.writable = config.writable;
    parts.allow_power_off = config.allow_power_off;
    parts.power_off = host.power_off ? host.power_off : [] {
        ::sync();
        ::reboot(RB_POWER_OFF);
    };
    parts.start_time_of_day = local_time_of_day();
    session->machine = std::make_unique<DirectMachine>(std::move(parts));
    for (const std::string& n : session->machine->notes()) session->notes.push_back(n);
    return session;
}

}  // namespace kavro::direct
