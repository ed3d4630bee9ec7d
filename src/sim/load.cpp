// machine.toml: the description of a simulated PC, and the machine built from it.
//
// Top level: base ("demo"), clock ("virtual" | "host"), pci_bios, apm,
// stats (file), time ("HH:MM:SS", default 12:00:00), read_ahead.
// [[controller]]: name, class, bars (BAR0..BAR4).
// [[drive]]: name, at ("CTL primary|secondary master|slave"), model, serial,
//   firmware, sectors, content, udma (default 5), atapi, defects, smart,
//   smart_status, writable, and the timing keys below. With content
//   "device:PATH" (a real disk) only name, at, content and writable.
// [[biosdisk]]: number, content, sectors, removable, device_base, defects,
//   writable and the timing keys; "device:PATH" takes no sectors, defects
//   or timing.
// Timing keys (defaults): seed 1, mb_per_s 120, seek_ms 8, spinup_ms 3000,
//   fail_ms 2000, fail_noretry_ms 300.
// [[serial]]: port, relay (drive name), device (a tty of this host). [console], [viewer]: read by the
//   platform.
// File names are taken from the description's folder; images may lie
// anywhere, other files may not leave it.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <toml++/toml.h>

#include "host/clock.h"
#include "host/pci.h"
#include "sim/machine_internal.h"
#include "sim/sim.h"

namespace kavro::sim {

namespace {

namespace fs = std::filesystem;

using platform::MachineFile;
using platform::parse_content;

// Two answers come back: false means a value was refused and the reason is in `r`, while true with
// `known` false means that `k` is no timing key and the caller has to look further.
bool read_model_key(MachineFile& r, const std::string& k, const toml::node& v, DiskModel& m, bool& known) {
    known = true;
    if (k == "seed") {
        int64_t s = 0;
        if (!r.integer(v, k, 0, INT64_MAX, s)) return false;
        m.seed = static_cast<uint64_t>(s);
        return true;
    }
    if (k == "mb_per_s") return r.number(v, k, 0.001, 100000, m.mb_per_s);
    if (k == "seek_ms") return r.number(v, k, 0, 100000, m.seek_ms);
    if (k == "spinup_ms") return r.narrow(v, k, 0, 600000, m.spinup_ms);
    if (k == "fail_ms") return r.narrow(v, k, 0, 600000, m.fail_ms);
    if (k == "fail_noretry_ms") return r.narrow(v, k, 0, 600000, m.fail_noretry_ms);
    known = false;
    return true;
}

// A row such as [5, 100, 100, 36, 12] becomes attribute 5 with raw value 12. The flags cannot be
// given, so they keep the default of SmartAttr.
bool read_smart(MachineFile& r, const toml::node& v, std::vector<SmartAttr>& out) {
    const auto* arr = v.as_array();
    const char* shape = "smart must be [[id, current, worst, threshold, raw], ...]";
    // Thirty rows are what build_smart can place in its sector; refusing more here keeps a row
    // from being dropped there without a word.
    if (!arr || arr->size() > 30) return r.fail(MachineFile::line_of(v), shape);
    // read_drive has put the default table here; the list in the file replaces it whole rather
    // than adding to it.
    out.clear();
    for (const toml::node& e : *arr) {
        const auto* row = e.as_array();
        if (!row || row->size() != 5) return r.fail(MachineFile::line_of(e), shape);
        int64_t f[5];
        for (size_t i = 0; i < 5; ++i) {
            const auto* x = (*row)[i].as_integer();
            // The raw value has six bytes in the SMART sector, the other columns one each. Id 0 is
            // refused because it marks an unused entry there.
            const int64_t hi = i == 4 ? 0xFFFFFFFFFFFFll : 255;
            if (!x || x->get() < 0 || x->get() > hi || (i == 0 && x->get() == 0))
                return r.fail(MachineFile::line_of(e), shape);
            f[i] = x->get();
        }
        SmartAttr a;
        a.id = static_cast<uint8_t>(f[0]);
        a.current = static_cast<uint8_t>(f[1]);
        a.worst = static_cast<uint8_t>(f[2]);
        a.threshold = static_cast<uint8_t>(f[3]);
        a.raw = static_cast<uint64_t>(f[4]);
        out.push_back(a);
    }
    return true;
}

// Keys left out keep the defaults of ControllerSpec; bars, when given, must have all five entries,
// since place_controllers picks them by position.
bool read_controller(MachineFile& r, const toml::table& t, ControllerSpec& c) {
    c.line = MachineFile::line_of(t);
    bool named = false;
    for (const auto& [key, v] : t) {
        const std::string k(key.str());
        if (k == "name") {
            if (!r.text(v, k, c.name)) return false;
            // An empty name counts as none: drives find their controller by name, and
            // put_over_base matches on it too.
            named = !c.name.empty();
        } else if (k == "class") {
            if (!r.narrow(v, k, 0, 0xFFFFFF, c.class_code)) return false;
        } else if (k == "bars") {
            const auto* arr = v.as_array();
            if (!arr || arr->size() != 5)
                return r.fail(MachineFile::line_of(v), "bars must list BAR0..BAR4 (5 numbers)");
            for (size_t i = 0; i < 5; ++i)
                if (!r.narrow((*arr)[i], "bars", 0, 0xFFFFFFFFll, c.bars[i])) return false;
        } else {
            return r.unknown(key, "[[controller]]");
        }
    }
    if (!named) return r.fail(c.line, "a controller needs a name");
    return true;
}

// A disk given neither content nor sectors: the default, "null", needs a size.
constexpr const char* kNeedsContent =
    " needs content: \"image:PATH\", \"device:PATH\", \"blank:PATH\" with sectors, \"synthetic:SEED\" or "
    "\"null\" with sectors";

// A real disk answers for itself: of a [[drive]] or [[biosdisk]] with
// device content only these keys may be given.
bool real_disk_key(const std::string& k) {
    return k == "name" || k == "at" || k == "content" || k == "writable" || k == "number" ||
           k == "removable" || k == "device_base";
}

// Looks at the keys of the table and not at the values read, because a field holding its default
// does not tell whether the file set it. It has to wait until the whole table is read, as content
// may come after the keys it rules out.
bool check_real_disk(MachineFile& r, const toml::table& t, const ContentSpec& content) {
    if (!content.device()) return true;
    for (const auto& [key, v] : t) {
        const std::string k(key.str());
        if (real_disk_key(k)) continue;
        // Chooses between two messages: facts a real disk reports itself, and settings that have a
        // meaning for simulated disks alone.
        const bool own = k == "model" || k == "serial" || k == "firmware" || k == "sectors" || k == "udma" ||
                         k == "atapi" || k == "smart" || k == "smart_status";
        return r.fail(MachineFile::line_of(key),
                      own ? k + " of a real disk comes from the disk itself: leave it out"
                          : k + " is for simulated disks: a real disk has its own faults and timing");
    }
    return true;
}

// at = "CONTROLLER primary|secondary master|slave"
bool read_at(MachineFile& r, const toml::node& v, DriveSpec& d) {
    std::string at;
    if (!r.text(v, "at", at)) return false;
    std::istringstream in(at);
    std::string ctl, chan, pos, extra;
    in >> ctl >> chan >> pos >> extra;
    // A missing word leaves its string empty and so fails its test, while `extra` catches a fourth
    // word. Whether the controller exists is left to channel_of, since it may come from the base
    // or from a later table.
    if (ctl.empty() || (chan != "primary" && chan != "secondary") || (pos != "master" && pos != "slave") ||
        !extra.empty())
        return r.fail(MachineFile::line_of(v), "at must read \"CONTROLLER primary|secondary master|slave\"");
    d.controller = ctl;
    // "ide0 secondary slave" gives channel 1 and position 1; primary and master are 0.
    d.channel = chan == "secondary";
    d.position = pos == "slave";
    return true;
}

// content = "KIND:ARG", kept as what it names.
bool read_content(MachineFile& r, const toml::node& v, ContentSpec& content, int& line) {
    std::string text;
    if (!r.text(v, "content", text)) return false;
    content = parse_content(text);
    // The line also serves as the mark that content was given: finish_disk takes 0 to mean it was
    // not.
    line = MachineFile::line_of(v);
    return true;
}

// The keys a [[drive]] and a [[biosdisk]] share: writable, the timing
// model, sectors, content and defects. `known` tells whether `k` was one.
template <class DiskDesc>
bool read_disk_key(MachineFile& r, const std::string& k, const toml::node& v, DiskDesc& s, bool& writable_given,
                   bool& known) {
    known = true;
    if (k == "writable") {
        // Noted apart from the value, because finish_disk has to tell a stated `writable = true`
        // from the default before it protects a real device.
        writable_given = true;
        return r.boolean(v, k, s.writable);
    }
    // The upper limit is 2^48 sectors, the reach of 48-bit addressing; 0 is refused, so it can go
    // on meaning that no size was given.
    if (k == "sectors") return r.narrow(v, k, 1, 0x1000000000000ll, s.sectors);
    if (k == "content") return read_content(r, v, s.content, s.content_line);
    if (k == "defects") {
        // Just the name is kept here. The list is opened when the machine is built, and
        // defects_line lets a failure then still point at this key.
        if (!r.file_name(v, k, s.defects)) return false;
        s.defects_line = MachineFile::line_of(v);
        return true;
    }
    known = false;
    // read_model_key has the last word on `known`, so the value set above it matters only if that
    // call changes.
    return read_model_key(r, k, v, s.timing, known);
}

// A [[drive]] or [[biosdisk]] table: the keys both take here, the others
// by `own` (false: the table is refused).
template <class DiskDesc, class Own>
bool read_disk_table(MachineFile& r, const toml::table& t, const std::string& dir, DiskDesc& s, bool& writable_given,
                     Own own) {
    s.line = MachineFile::line_of(t);
    s.dir = dir;
    for (const auto& [key, v] : t) {
        const std::string k(key.str());
        bool known = false;
        if (!read_disk_key(r, k, v, s, writable_given, known)) return false;
        // `own` sees just the keys that are neither shared nor timing keys, and its false covers
        // both a bad value and an unknown key. A new shared key therefore belongs in
        // read_disk_key, or it has to be added to both callers.
        if (!known && !own(key, k, v)) return false;
    }
    return true;
}

// What either takes when its table is read: content not given is said when
// the machine is built; a device is written only when told.
template <class DiskDesc>
bool finish_disk(MachineFile& r, const toml::table& t, DiskDesc& s, bool writable_given) {
    // Has to come before content_line is filled in below, which would hide that content was left
    // out. With sectors given alone the default content stays as it is.
    if (s.content_line == 0 && s.sectors == 0) s.content = parse_content("");
    if (s.content_line == 0) s.content_line = s.line;
    if (!check_real_disk(r, t, s.content)) return false;
    // A real disk is written only after an explicit `writable = true`; place_drive turns the false
    // set here into the drive's guard.
    if (s.content.device() && !writable_given) s.writable = false;
    return true;
}

// The default SMART table goes in before the keys are read, so that a smart key can replace it.
// Name and place are checked after the loop, because the keys may come in any order.
bool read_drive(MachineFile& r, const toml::table& t, const std::string& dir, DriveSpec& d) {
    d.smart = default_smart();
    bool placed = false;
    bool writable_given = false;
    const bool read = read_disk_table(r, t, dir, d, writable_given, [&](const toml::key& key, const std::string& k,
                                                                         const toml::node& v) {
        if (k == "name") {
            if (!r.text(v, k, d.name)) return false;
        } else if (k == "at") {
            if (!read_at(r, v, d)) return false;
            placed = true;
        } else if (k == "model" || k == "serial" || k == "firmware") {
            std::string s;
            if (!r.text(v, k, s)) return false;
            // The limits are the sizes of the IDENTIFY fields that build_identify fills: 20 words
            // for the model, 10 for the serial number and 4 for the firmware. Longer text would be
            // cut there.
            const size_t limit = k == "model" ? 40 : k == "serial" ? 20 : 8;
            if (s.size() > limit)
                return r.fail(MachineFile::line_of(v), k + " is longer than " + std::to_string(limit));
            (k == "model" ? d.model : k == "serial" ? d.serial : d.firmware) = s;
        } else if (k == "udma") {
            // Mode 6 makes the mask of supported modes in build_identify 0x7F, seven bits, which
            // still leaves the byte of the selected mode apart.
            if (!r.narrow(v, k, 0, 6, d.udma)) return false;
        } else if (k == "atapi") {
            if (!r.boolean(v, k, d.atapi)) return false;
        } else if (k == "write_cache") {
            if (!r.boolean(v, k, d.write_cache)) return false;
        } else if (k == "cache_sectors") {
            // Up to 16777216 sectors. The value has an effect only together with write_cache,
            // which is what makes place_drive wrap the content.
            if (!r.narrow(v, k, 1, 1 << 24, d.cache_sectors)) return false;
        } else if (k == "smart") {
            if (!read_smart(r, v, d.smart)) return false;
        } else if (k == "smart_status") {
            std::string s;
            if (!r.text(v, k, s)) return false;
            if (s != "good" && s != "bad")
                return r.fail(MachineFile::line_of(v), "smart_status must be \"good\" or \"bad\"");
            d.smart_bad = s == "bad";
        } else {
            return r.unknown(key, "[[drive]]");
        }
        return true;
    });
    if (!read) return false;
    // The name is checked first because the next message quotes it.
    if (d.name.empty()) return r.fail(d.line, "a drive needs a name");
    if (!placed) return r.fail(d.line, "drive " + d.name + " needs at");
    return finish_disk(r, t, d, writable_given);
}

// Follows the same path as read_drive with its own keys. A BIOS disk has no place on a controller;
// its number is what identifies it, so that is the one key it cannot do without.
bool read_biosdisk(MachineFile& r, const toml::table& t, const std::string& dir, BiosDiskSpec& b) {
    bool numbered = false;
    bool writable_given = false;
    const bool read = read_disk_table(r, t, dir, b, writable_given, [&](const toml::key& key, const std::string& k,
                                                                         const toml::node& v) {
        if (k == "number") {
            // BIOS numbers for hard disks start at 0x80. A separate flag records that one was
            // given, as the field alone cannot show it.
            if (!r.narrow(v, k, 0x80, 0xFF, b.number)) return false;
            numbered = true;
        } else if (k == "removable") {
            if (!r.boolean(v, k, b.removable)) return false;
        } else if (k == "device_base") {
            if (!r.narrow(v, k, 0, 0xFFFF, b.device_base)) return false;
        } else {
            return r.unknown(key, "[[biosdisk]]");
        }
        return true;
    });
    if (!read) return false;
    if (!numbered) return r.fail(b.line, "a biosdisk needs a number");
    return finish_disk(r, t, b, writable_given);
}

// Checks the shape only. Whether the relay names a drive is settled in place_serial, when the
// drives of the base and of the file have been merged and built.
bool read_serial(MachineFile& r, const toml::table& t, SerialSpec& s) {
    s.line = MachineFile::line_of(t);
    bool has_port = false;
    for (const auto& [key, v] : t) {
        const std::string k(key.str());
        if (k == "port") {
            if (!r.narrow(v, k, 0, 0xFFFF, s.port)) return false;
            if (!host::is_com_port(s.port))
                return r.fail(MachineFile::line_of(v), "port must be 0x3F8, 0x2F8, 0x3E8 or 0x2E8");
            has_port = true;
        } else if (k == "relay") {
            if (!r.text(v, k, s.relay)) return false;
        } else if (k == "device") {
            if (!r.text(v, k, s.device)) return false;
            // An empty device stands for "no real port" in check_clock and place_serial, so a
            // stated but empty one would be ignored if it passed here.
            if (s.device.empty()) return r.fail(MachineFile::line_of(v), "device must name a serial port");
            s.device_line = MachineFile::line_of(v);
        } else {
            return r.unknown(key, "[[serial]]");
        }
    }
    if (!has_port) return r.fail(s.line, "a serial port needs port");
    return true;
}

// Turns "HH:MM:SS" into hundredths of a second since midnight: "12:34:56" gives 45296 seconds and
// so 4529600. The largest value, 8639900, fits the type easily. `hundredths` is left alone on
// failure.
bool parse_time(const std::string& s, uint32_t& hundredths) {
    unsigned h = 0, m = 0, sec = 0;
    char tail = 0;
    // Exactly three conversions may succeed. In "1:23:456", which is also eight characters long,
    // the seconds take 45 and the 6 lands in `tail`, so a fourth conversion gives it away.
    if (s.size() != 8 || std::sscanf(s.c_str(), "%2u:%2u:%2u%c", &h, &m, &sec, &tail) != 3 ||
        h > 23 || m > 59 || sec > 59)
        return false;
    hundredths = ((h * 60 + m) * 60 + sec) * 100;
    return true;
}

// The [[...]] entries the file names, before they go over the base.
struct Entries {
    std::vector<ControllerSpec> controllers;
    std::vector<DriveSpec> drives;
    std::vector<BiosDiskSpec> biosdisks;
    std::vector<SerialSpec> serials;
};

// What the top level is read into.
struct Description {
    // A reference: plain keys go straight into the machine's spec, while the tables wait in
    // `entries` until put_over_base has checked them against one another.
    MachineSpec& desc;
    std::string dir;
    Entries entries;
};

bool read_clock(MachineFile& r, const std::string& k, const toml::node& v, Description& d) {
    std::string c;
    if (!r.text(v, k, c)) return false;
    if (c != "virtual" && c != "host") return r.fail(MachineFile::line_of(v), "clock must be \"virtual\" or \"host\"");
    // With base "demo" this can also turn the demo's host clock off; check_clock looks at the
    // outcome once everything is merged.
    d.desc.host_clock = c == "host";
    return true;
}

bool read_time(MachineFile& r, const std::string& k, const toml::node& v, Description& d) {
    std::string s;
    if (!r.text(v, k, s)) return false;
    if (!parse_time(s, d.desc.time_of_day)) return r.fail(MachineFile::line_of(v), "time must read \"HH:MM:SS\"");
    // Keeps a stated time apart from the default, as build_machine otherwise starts a machine on
    // the host clock at the host's local time.
    d.desc.time_given = true;
    return true;
}

// One reader serves four keys and tells them apart by `k`; the last branch takes whatever is left,
// so a new table in kMachineKeys needs a branch of its own before it. Duplicates within the file
// are refused here, except for drives, which put_over_base compares by place and by name.
bool read_entries(MachineFile& r, const std::string& k, const toml::node& v, Description& d) {
    Entries& e = d.entries;
    std::vector<const toml::table*> tables;
    if (!r.tables_of(v, k, tables)) return false;
    for (const toml::table* t : tables) {
        if (k == "controller") {
            ControllerSpec c;
            if (!read_controller(r, *t, c)) return false;
            for (const ControllerSpec& o : e.controllers)
                if (o.name == c.name) return r.fail(c.line, "controller " + c.name + " named twice");
            e.controllers.push_back(c);
        } else if (k == "drive") {
            DriveSpec dr;
            if (!read_drive(r, *t, d.dir, dr)) return false;
            e.drives.push_back(dr);
        } else if (k == "biosdisk") {
            BiosDiskSpec b;
            if (!read_biosdisk(r, *t, d.dir, b)) return false;
            for (const BiosDiskSpec& o : e.biosdisks)
                if (o.number == b.number) return r.fail(b.line, "biosdisk number used twice");
            e.biosdisks.push_back(b);
        } else {
            SerialSpec s;
            if (!read_serial(r, *t, s)) return false;
            for (const SerialSpec& o : e.serials)
                if (o.port == s.port) return r.fail(s.line, "serial port used twice");
            e.serials.push_back(s);
        }
    }
    return true;
}

// The keys of a simulated PC's description (base is read first, the fronts read theirs).
const MachineFile::Key<Description> kMachineKeys[] = {
    {"base", nullptr},
    {"console", nullptr},
    {"viewer", nullptr},
    {"clock", read_clock},
    {"time", read_time},
    {"pci_bios", [](MachineFile& r, const std::string& k, const toml::node& v,
                    Description& d) { return r.boolean(v, k, d.desc.pci_bios); }},
    {"apm", [](MachineFile& r, const std::string& k, const toml::node& v,
               Description& d) { return r.boolean(v, k, d.desc.apm); }},
    {"read_ahead", [](MachineFile& r, const std::string& k, const toml::node& v,
                      Description& d) { return r.boolean(v, k, d.desc.read_ahead); }},
    {"stats", [](MachineFile& r, const std::string& k, const toml::node& v,
                 Description& d) { return r.file_name(v, k, d.desc.stats); }},
    {"controller", read_entries},
    {"drive", read_entries},
    {"biosdisk", read_entries},
    {"serial", read_entries},
};

bool same_place(const DriveSpec& a, const DriveSpec& b) {
    return a.controller == b.controller && a.channel == b.channel && a.position == b.position;
}

// What the file names replaces what the base had at the same place.
bool put_over_base(MachineFile& r, const Entries& e, MachineSpec& desc) {
    // Over the demo, a controller named "ide0" replaces the demo's and leaves its drives in place,
    // since they refer to it by name; one named "ide1" is added beside it. A replaced controller
    // moves to the end of the list, which also changes the device number that fill_config_space
    // derives from its index.
    for (const ControllerSpec& c : e.controllers) {
        std::erase_if(desc.controllers, [&](const ControllerSpec& o) { return o.name == c.name; });
        desc.controllers.push_back(c);
    }
    for (size_t i = 0; i < e.drives.size(); ++i) {
        const DriveSpec& d = e.drives[i];
        // Compares with the file's earlier drives alone, so each pair is looked at once and the
        // message points at the later of the two.
        for (size_t j = 0; j < i; ++j) {
            const DriveSpec& o = e.drives[j];
            if (same_place(o, d))
                return r.fail(d.line, "position " + d.controller + (d.channel ? " secondary" : " primary") +
                                          (d.position ? " slave" : " master") + " used twice");
            if (o.name == d.name) return r.fail(d.line, "drive name " + d.name + " used twice");
        }
        // A relay of the demo goes on powering whatever drive now sits in its drive's place.
        for (const DriveSpec& o : desc.drives)
            if (same_place(o, d))
                for (SerialSpec& s : desc.serials)
                    if (s.relay == o.name) s.relay = d.name;
        // Comes after the relay step, which needs the name of the base drive about to go. With a
        // drive "old" at ide0 primary master over the demo, the relay on COM1 moves from "src" to
        // "old", and then "src" is removed.
        std::erase_if(desc.drives, [&](const DriveSpec& o) { return same_place(o, d) || o.name == d.name; });
    }
    // Added after the loop, so that the steps in it work on the base's drives and do not treat the
    // file's own as ones to replace.
    desc.drives.insert(desc.drives.end(), e.drives.begin(), e.drives.end());
    for (const BiosDiskSpec& b : e.biosdisks) {
        std::erase_if(desc.biosdisks, [&](const BiosDiskSpec& o) { return o.number == b.number; });
        desc.biosdisks.push_back(b);
    }
    // The whole entry is exchanged: a [[serial]] at the demo's port that names no relay leaves the
    // machine without one. The relay names in the file are used as written, since the renaming
    // above touched the base's ports only.
    for (const SerialSpec& s : e.serials) {
        std::erase_if(desc.serials, [&](const SerialSpec& o) { return o.port == s.port; });
        desc.serials.push_back(s);
    }
    return true;
}

// A real device works in real time: its answers cannot wait for a virtual clock.
bool check_clock(MachineFile& r, const MachineSpec& desc) {
    // Looks at the merged spec, so it catches a device from a table whatever order the keys had in
    // the file. The message points at the device's own line, not at the clock.
    if (desc.host_clock) return true;
    const char* need = "a real device needs clock = \"host\"";
    for (const DriveSpec& d : desc.drives)
        if (d.content.device()) return r.fail(d.content_line, need);
    for (const BiosDiskSpec& b : desc.biosdisks)
        if (b.content.device()) return r.fail(b.content_line, need);
    for (const SerialSpec& s : desc.serials)
        if (!s.device.empty()) return r.fail(s.device_line, need);
    return true;
}

// Reads the whole description into `desc`.
bool read_description(MachineFile& r, const std::string& dir, MachineSpec& desc) {
    // base first: it decides what the tables add to.
    if (const toml::node* b = r.doc.get("base")) {
        std::string base;
        if (!r.text(*b, "base", base)) return false;
        if (base != "demo")
            return r.fail(MachineFile::line_of(*b), "base must be \"demo\" (or \"host\": this PC's own controllers)");
        // Overwrites the whole spec, its folder and label included. The folder is set again on the
        // next line, the label by load_machine_file after the reading is done.
        desc = demo_spec();
        desc.dir = dir;
        // The demo's drives carry no folder of their own; with this one their image names are
        // taken from the description's folder, like those in its tables.
        for (DriveSpec& d : desc.drives) d.dir = dir;
    }
    Description d{desc, dir, {}};
    const auto refuse = [&](const toml::key& key, const toml::node&) { return r.unknown(key, "the machine"); };
    // The order matters: the tables are merged after all keys are read, and the clock rule is
    // tested on the merged machine. The first step that fails ends the chain and leaves its
    // message in `r`.
    return r.read_keys(kMachineKeys, d, refuse) && put_over_base(r, d.entries, desc) && check_clock(r, desc);
}

// Drops the programming interface byte and compares class and subclass: 0x01018A gives 0x0101.
bool is_ide_class(uint32_t cls) { return (cls >> 8) == host::kIdeSubclass; }

// ---- building ---------------------------------------------------------------

// A BIOS disk's name in messages.
std::string biosdisk_label(uint8_t number) {
    char what[24];
    std::snprintf(what, sizeof what, "biosdisk 0x%02X", number);
    return what;
}

// The simulated controllers' identity: vendor 4B56h, devices 0110h up,
// status 0280h (medium DEVSEL timing, fast back-to-back), revision 1.
constexpr uint16_t kSimVendor = 0x4B56, kSimFirstDevice = 0x0110, kSimStatus = 0x0280;
constexpr uint8_t kSimRevision = 1, kSimIrq = 14, kIntA = 1;

// PCI configuration space is little-endian, so the low byte goes to the lower offset.
void put_config16(uint8_t* cfg, uint8_t at, uint16_t v) {
    cfg[at] = static_cast<uint8_t>(v);
    cfg[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Writes the registers of one controller's PCI function. `index` is its position in the
// description: the first gets device 0x0110, the second 0x0111. Registers not written here keep
// what PciFunction starts with.
void fill_config_space(const ControllerSpec& c, size_t index, PciFunction& f) {
    namespace pc = host::pci_config;
    uint8_t* cfg = f.config;
    put_config16(cfg, pc::kVendor, kSimVendor);
    put_config16(cfg, pc::kDevice, static_cast<uint16_t>(kSimFirstDevice + index));
    // A program that reads the command register finds port decoding and bus mastering already
    // switched on.
    put_config16(cfg, pc::kCommand, pc::kIoSpace | pc::kBusMaster);
    put_config16(cfg, pc::kStatus, kSimStatus);
    cfg[pc::kRevision] = kSimRevision;
    // The low byte comes first: 0x01018A becomes 8A 01 01, with the programming interface at the
    // lowest offset.
    for (int k = 0; k < 3; ++k) cfg[pc::kClass + k] = static_cast<uint8_t>(c.class_code >> (8 * k));
    // The values go in as the description gives them, flag bits included: 0x1F1 keeps bit 0, which
    // marks a port range. place_controllers masks such bits off for its own use.
    for (int b = 0; b < 5; ++b)
        for (int k = 0; k < pc::kBarBytes; ++k)
            cfg[pc::kBar0 + b * pc::kBarBytes + k] = static_cast<uint8_t>(c.bars[b] >> (8 * k));
    put_config16(cfg, pc::kSubsystemVendor, kSimVendor);
    cfg[pc::kInterruptLine] = kSimIrq;
    cfg[pc::kInterruptPin] = kIntA;
}

// The channels of each controller (null where it has none).
struct Placed {
    // Borrowed pointers, indexed 0 for primary and 1 for secondary; the channels themselves come
    // from the machine's `ide`.
    Channel* ch[2] = {nullptr, nullptr};
};

// Controllers: configuration space and the channels' ports.
bool place_controllers(MachineFile& r, const MachineSpec& desc, SimMachine& m, std::vector<Placed>& placed) {
    // `placed` runs parallel to desc.controllers, and channel_of relies on the same index in both.
    placed.resize(desc.controllers.size());
    for (size_t i = 0; i < desc.controllers.size(); ++i) {
        const ControllerSpec& c = desc.controllers[i];
        PciFunction f;
        fill_config_space(c, i, f);
        m.pci.push_back(f);

        const uint8_t iface = static_cast<uint8_t>(c.class_code);
        // The flag bits of BAR4 are cut off: 0xC001 gives 0xC000, with the primary channel's bus
        // master registers there and the secondary's at 0xC008. A BAR4 of 0 means no bus master,
        // which is passed on as 0 for both channels.
        const uint16_t bm = static_cast<uint16_t>(c.bars[4] & ~0xFu);
        for (int chan = 0; chan < 2; ++chan) {
            // A class other than IDE takes its ports from the BARs. For an IDE controller one
            // interface bit per channel decides: in 0x8A both bits are clear, so both channels sit
            // at the legacy ports.
            const bool native = !is_ide_class(c.class_code) || (iface & (chan ? host::kSecondaryNative : host::kPrimaryNative));
            uint16_t command = 0, control = 0;
            if (native) {
                command = static_cast<uint16_t>(c.bars[chan * 2] & ~3u);
                const uint32_t ctl_bar = c.bars[chan * 2 + 1] & ~3u;
                // In native mode the control BAR covers four ports and the register in use is the
                // third: a BAR of 0xD401 gives port 0xD402.
                control = static_cast<uint16_t>(ctl_bar ? ctl_bar + 2 : 0);  // 0: no control block
                // The slot in `placed` stays null, which channel_of later reports if a drive asks
                // for this channel.
                if (command == 0) continue;  // no ports: no channel
            } else {
                // The first four BARs play no part in this mode, though they can still be read in
                // configuration space.
                command = chan ? host::kSecondaryCommand : host::kPrimaryCommand;
                control = chan ? host::kSecondaryControl : host::kPrimaryControl;
            }
            Channel* ch = &m.ide.add_channel();
            if (!m.map_channel(ch, command, control, bm ? static_cast<uint16_t>(bm + chan * 8) : 0))
                return r.fail(c.line, "ports of controller " + c.name + " overlap another device");
            placed[i].ch[chan] = ch;
        }
    }
    return true;
}

// A defect list file of the description's folder.
bool read_defect_file(MachineFile& r, const std::string& dir, const std::string& name, int line, DefectList& list) {
    // The list's name is handed on to parse_defects, which reports through r.error directly; a
    // file that cannot be opened is reported at the description's line instead.
    std::ifstream in(fs::path(dir) / name);
    if (!in) return r.fail(line, "cannot open defect list " + name);
    std::stringstream text;
    text << in.rdbuf();
    return parse_defects(text.str(), name, list, r.error);
}

// The channel a drive's at names.
Channel* channel_of(MachineFile& r, const MachineSpec& desc, const std::vector<Placed>& placed, const DriveSpec& d) {
    // Returns null with the message already in `r`, so the caller just has to stop. The search
    // runs over the merged controllers, which lets a drive from the file sit on one of the base's.
    size_t ci = 0;
    while (ci < desc.controllers.size() && desc.controllers[ci].name != d.controller) ++ci;
    if (ci == desc.controllers.size()) {
        r.fail(d.line, "drive " + d.name + ": no controller " + d.controller + ": add a [[controller]] named " +
                           d.controller + " (kavro --scan writes one)");
        return nullptr;
    }
    // d.channel is 0 or 1. The slot is null when a native controller has no command ports for that
    // channel.
    Channel* ch = placed[ci].ch[d.channel];
    if (!ch)
        r.fail(d.line, "drive " + d.name + ": controller " + d.controller + " has no " +
                           (d.channel ? "secondary" : "primary") + " channel");
    return ch;
}

// Builds the drive completely before the machine gets it, so a failure on the way leaves nothing
// half attached. The backing comes first, then the defects, then the attachment to the channel.
bool place_drive(MachineFile& r, const DriveSpec& d, Channel* ch, RealDisks& real, SimMachine& m) {
    auto drive = std::make_unique<SimDrive>();
    drive->desc = d;
    drive->channel = ch;
    drive->position = d.position;
    // The drive starts with its described mode already selected, and build_identify reports it so
    // until that changes.
    drive->udma_selected = d.udma;
    Disk& disk = drive->disk;
    disk.name = d.name;
    disk.model = d.timing;
    disk.sectors = d.sectors;
    std::string problem;
    if (d.content.device()) {
        if (!attach_real_drive(*drive, real, problem)) return r.fail(d.content_line, problem);
    } else if (d.content.kind == ContentSpec::Kind::None) {
        problem = "drive " + d.name + kNeedsContent;
    } else {
        disk.content = open_content(d.content, d.dir, disk.sectors, problem);
        // The cache takes over ownership of the content and stands in its place, so later users of
        // disk.content go through it.
        if (disk.content && d.write_cache) disk.content = with_write_cache(std::move(disk.content), d.cache_sectors);
    }
    // One test for the last two cases: a drive without content and one whose content could not be
    // opened both arrive here with the reason in `problem`. A passed disk has no content of its
    // own and is let through.
    if (!disk.content && !drive->passed()) return r.fail(d.content_line, problem);
    drive->guarded = !d.writable;
    // Defects written into the spec, as the demo's are, and those from a file go into the same
    // list. The first kind has no file, so messages call it by the drive's name, such as
    // "src.defects".
    if (!d.defects_text.empty() && !parse_defects(d.defects_text, d.name + ".defects", disk.defects, r.error))
        return false;
    if (!d.defects.empty() && !read_defect_file(r, d.dir, d.defects, d.defects_line, disk.defects)) return false;
    drive->udma_max = drive->desc.udma;  // a passed disk's own, once identified
    drive->atapi = d.atapi;
    if (PassedDisk* p = drive->passed()) p->read_ahead = m.pass_read_ahead;
    // The channel gets a reference to the object before the pointer moves into m.drives; the move
    // passes on ownership and leaves the object at its address.
    m.ide.attach(*drive);
    m.drives.push_back(std::move(drive));
    return true;
}

// Works like place_drive without a channel: these disks are known by number, and disk 0x80 gets
// the name "bios80".
bool place_biosdisk(MachineFile& r, const BiosDiskSpec& b, RealDisks& real, SimMachine& m) {
    auto disk = std::make_unique<BiosDisk>();
    // The pointer back stays good because build_machine keeps the machine on the heap and hands on
    // just the owning pointer.
    disk->machine = &m;
    disk->desc = b;
    char name[16];
    std::snprintf(name, sizeof name, "bios%02x", b.number);
    disk->disk.name = name;
    disk->disk.model = b.timing;
    disk->disk.sectors = b.sectors;
    std::string problem;
    // Checked here, because the opening below does not treat this kind separately and
    // attach_block_disk would otherwise get a disk with nothing behind it.
    if (b.content.kind == ContentSpec::Kind::None)
        return r.fail(b.content_line, biosdisk_label(b.number) + kNeedsContent);
    if (!b.content.device()) {
        disk->disk.content = open_content(b.content, b.dir, disk->disk.sectors, problem);
        if (!disk->disk.content) return r.fail(b.content_line, problem);
    }
    // Called for real and simulated disks alike; a simulated one must have its content open by
    // now.
    if (!attach_block_disk(*disk, real, problem)) return r.fail(b.content_line, problem);
    if (!b.defects.empty() && !read_defect_file(r, b.dir, b.defects, b.defects_line, disk->disk.defects))
        return false;
    m.biosdisks.push_back(std::move(disk));
    return true;
}

// Two disks on one file: a copy between them would write onto its source.
bool check_shared_files(MachineFile& r, const MachineSpec& desc, const SimMachine& m) {
    // `what` and `line` serve the message; `content` is borrowed from the machine and null for a
    // real disk.
    struct Backing {
        std::string what;
        int line;
        const Content* content;
    };
    std::vector<Backing> backings;
    // The two lists match index by index, because build_parts places one drive for each entry in
    // order and stops at the first failure.
    for (size_t i = 0; i < m.drives.size(); ++i)
        backings.push_back({"drive " + desc.drives[i].name, desc.drives[i].content_line, m.drives[i]->disk.content.get()});
    for (size_t i = 0; i < m.biosdisks.size(); ++i)
        backings.push_back({biosdisk_label(desc.biosdisks[i].number), desc.biosdisks[i].content_line,
                            m.biosdisks[i]->disk.content.get()});
    for (size_t i = 0; i < backings.size(); ++i) {
        uint64_t dev = 0, ino = 0;
        // Files are compared by device and inode number, not by name, so two paths that lead to
        // one file are still found. Content that answers false has no such identity and is passed
        // over.
        if (!backings[i].content || !backings[i].content->file_identity(dev, ino)) continue;  // real disks: by device number
        for (size_t j = 0; j < i; ++j) {
            uint64_t dev2 = 0, ino2 = 0;
            if (!backings[j].content || !backings[j].content->file_identity(dev2, ino2) || dev2 != dev || ino2 != ino)
                continue;
            return r.fail(backings[i].line, backings[i].what + " uses the same file as " + backings[j].what);
        }
    }
    return true;
}

// Must run after the drives are placed: the relay is kept as a plain pointer to the drive whose
// power it switches, and m.drives goes on owning that drive.
bool place_serial(MachineFile& r, const SerialSpec& s, SimMachine& m) {
    Uart u;
    u.port = s.port;
    if (!s.relay.empty()) {
        for (auto& d : m.drives)
            if (d->desc.name == s.relay) u.relay = d.get();
        // Still null after the loop means that no drive has the name, perhaps because the file
        // replaced the one meant.
        if (!u.relay) return r.fail(s.line, "relay names no drive " + s.relay);
    }
    if (!s.device.empty()) {
        std::string problem;
        u.tty = host::Tty::open(s.device, problem);
        if (!u.tty) return r.fail(s.device_line, problem);
    }
    // The port joins the list before it is mapped, since map_uart is told which one by its index.
    m.uarts.push_back(std::move(u));
    if (!m.map_uart(m.uarts.size() - 1)) return r.fail(s.line, "serial port overlaps another device");
    return true;
}

// Each step builds on those before it: drives need the channels, the comparison of backing files
// needs both kinds of disk, and the serial ports need the drives for their relays. On failure the
// half-built machine is left for the caller to discard.
bool build_parts(MachineFile& r, const MachineSpec& desc, SimMachine& m) {
    std::vector<Placed> placed;
    if (!place_controllers(r, desc, m, placed)) return false;
    // A single record goes to the drives and the BIOS disks alike, so a real disk named in both
    // kinds of table is seen by both.
    RealDisks real;
    for (const DriveSpec& d : desc.drives) {
        Channel* ch = channel_of(r, desc, placed, d);
        if (!ch || !place_drive(r, d, ch, real, m)) return false;
    }
    for (const BiosDiskSpec& b : desc.biosdisks)
        if (!place_biosdisk(r, b, real, m)) return false;
    m.place_bios_tables();
    if (!check_shared_files(r, desc, m)) return false;
    for (const SerialSpec& s : desc.serials)
        if (!place_serial(r, s, m)) return false;
    return true;
}

}  // namespace

// Here MachineFile just carries the label and the first message; no file is opened. On failure the
// unfinished machine is destroyed, `error` holds the reason and null is returned.
std::unique_ptr<platform::Machine> build_machine(const MachineSpec& desc, std::string& error) {
    MachineFile r;
    r.label = desc.label;
    auto m = std::make_unique<SimMachine>();
    m->host_clock = desc.host_clock;
    // Reading ahead on real disks needs the host clock as well; on a virtual one the setting has
    // no effect.
    m->pass_read_ahead = desc.host_clock && desc.read_ahead;
    m->pci_bios = desc.pci_bios;
    m->apm = desc.apm;
    // A stated time wins on either clock. With clock "host" and no time the machine starts at the
    // host's local time; with time "08:00:00" it starts at 2880000 hundredths.
    m->time_of_day_ = desc.host_clock && !desc.time_given ? host::local_time_of_day() : desc.time_of_day;
    if (!desc.stats.empty()) m->stats_path = (fs::path(desc.dir) / desc.stats).string();
    if (!build_parts(r, desc, *m)) {
        error = r.error;
        return nullptr;
    }
    return m;
}

// Reads the description, then the console settings, then builds the machine. The caller has to
// test result.machine: when it is null, result.error says why.
LoadResult load_machine_file(const std::string& path) {
    LoadResult result;
    MachineFile r;
    if (!r.open(path, fs::path(path).filename().string(), false)) {
        result.error = r.error;
        return result;
    }
    // A path without a folder gives the current one.
    const std::string dir = r.dir.empty() ? "." : r.dir;
    MachineSpec desc;
    desc.dir = dir;
    desc.label = r.label;
    if (!read_description(r, dir, desc)) {
        result.error = r.error;
        return result;
    }
    // Needed a second time: base "demo" replaced the spec and with it the label, and messages from
    // the building would otherwise name the demo instead of this file.
    desc.label = r.label;
    if (!platform::read_console_config(r, desc.console)) {
        result.error = r.error;
        return result;
    }
    // The console settings are handed over even when the building fails.
    result.machine = build_machine(desc, result.error);
    result.console = desc.console;
    return result;
}

// Nothing is parsed here, so the checks of read_description do not run; demo_spec itself has to
// keep places, names and ports distinct.
LoadResult demo_machine() {
    LoadResult result;
    MachineSpec desc = demo_spec();
    result.machine = build_machine(desc, result.error);
    result.console = desc.console;
    return result;
}

}  // namespace kavro::sim
