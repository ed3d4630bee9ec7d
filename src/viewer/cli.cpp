// pitlog's command line: another series than the current one, and ddrescue
// mapfiles out of and into series files.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/console.h"
#include "platform/storage.h"
#include "seriesfile/seriesfile.h"
#include "viewer/viewer.h"

namespace pitlog {

using namespace kavro::platform;

// Parses pitlog's arguments and converts between series files and ddrescue mapfiles. Exporting
// chooses a series, opens it and renders its records as a map; importing parses a map, writes a
// new series file and then makes it current. The export side works through shared state:
// pitlog_name, the open `file`, what `scan` found in it, and map_sectors, the disk's size with 0
// for unknown. All of it must be set before write_mapfile runs. Failures come back as text, and
// the command functions also return the exit status.
uint64_t map_sectors = 0;

namespace {

// import_mapfile's 13-byte name buffer is this length plus the closing zero, so the two change
// together.
constexpr size_t kMaxSeriesName = 12;  // what kavro keeps of a series name

// Beyond the length, refuses blanks, control characters and every byte from 7Fh up, so a name
// stays one printable ASCII word.
bool series_name_ok(const char* name) {
    if (!kavro::safe_file_name(name) || std::strlen(name) > kMaxSeriesName) return false;
    for (const char* c = name; *c; ++c)
        if (static_cast<unsigned char>(*c) <= 0x20 || static_cast<unsigned char>(*c) >= 0x7F) return false;
    return true;
}

bool exists(const std::string& path) {
    FILE* f = dos_fopen(path.c_str(), "rb");
    if (!f) return false;
    std::fclose(f);
    return true;
}

// Returns 0, or the errno of what failed.
int read_whole(const char* path, std::string& out) {
    FILE* f = dos_fopen(path, "rb");
    // A failed open may leave errno at 0, which the caller would take for success; EIO stands in
    // for it.
    if (!f) return errno ? errno : EIO;
    char buf[65536];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    // fread gives 0 both at the end and on an error, so ferror has to tell them apart, and before
    // fclose can change errno.
    const int e = std::ferror(f) ? (errno ? errno : EIO) : 0;
    std::fclose(f);
    return e;
}

// The series the command works on: NAME, or the one startup.cfg names.
// Returns 0, or the exit status with `message` set.
int choose_series(const Arguments& args, std::string& message) {
    // Clearing the whole buffer and copying one byte less than its size keeps the name terminated,
    // whatever its length.
    std::memset(pitlog_name, 0, sizeof pitlog_name);
    if (args.name) {
        std::strncpy(pitlog_name, args.name, sizeof pitlog_name - 1);
        return 0;
    }
    kavro::StartupSettings startup;
    kavro::read_startup_cfg(startup);
    if (startup.chk_series == 0) {
        message = "Error: Series not present";
        return 1;
    }
    std::strncpy(pitlog_name, startup.pitlog_name, sizeof pitlog_name - 1);
    return 0;
}

}  // namespace

bool writable_output(const char* name) { return kavro::safe_file_name(name) && !kavro_file(name); }

// Returns null on success, otherwise a reason worded to follow the file's name. The name is tested
// here too, so the rule holds for callers that do not come through parse_arguments.
const char* write_mapfile(const char* out_name) {
    if (!writable_output(out_name)) return "a mapfile is written in the current folder, never over kavro's own files";
    if (scan.bad_offset >= 0 && map_sectors == 0)
        return "the series file is cut short by a damaged record, so what follows it is not known to be "
               "copied up to the disk's end: give the disk's size with --sectors N";
    std::vector<kavro::SeriesEntry> records;
    collect_records(records);
    // From here on an empty list implies a known size, so map_sectors - 1 below cannot wrap: with
    // --sectors 1000 the single record covers 0 to 999.
    if (records.empty() && map_sectors == 0)
        return "the series lists nothing, so the disk's size is unknown: give it with --sectors N";
    // A file holding only its header was cut before its first rest record
    // or found nothing left to do; a continued series takes it as no series
    // and copies everything again, and so does the map.
    if (records.empty()) records.push_back(kavro::SeriesEntry{kavro::kRecordJumped, 0, map_sectors - 1});
    // Testing the larger end makes the limit hold whichever way round a record names its range.
    for (const kavro::SeriesEntry& r : records)
        if (std::max(r.lo, r.hi) > kavro::kLastMapSector) return "the series names a sector past what a mapfile can hold";
    // The command is rebuilt from the current state rather than taken from argv, so it names the
    // series really used even when startup.cfg chose it.
    std::string command = "pitlog ";
    command += pitlog_name;
    command += " --mapfile ";
    command += out_name;
    if (map_sectors) command += " --sectors " + std::to_string(map_sectors);
    const std::string text =
        kavro::series_to_mapfile(records, change == 1, map_sectors, std::string("series/") + pitlog_name, command);
    FILE* out = dos_fopen(out_name, "wb");
    if (!out) return "cannot be created";
    const bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    // fclose stands first so that it runs even after a short write; it also reports buffered data
    // that failed to go out.
    if (std::fclose(out) != 0 || !ok) return "could not be written in full";
    return nullptr;
}

// The exit statuses listed here are kept by hand in the functions below: 1 when startup.cfg has no
// current series, 2 for the other failures.
const char* usage_text() {
    return "Usage: pitlog [NAME] [--sectors N]\n"
           "       pitlog [NAME] --mapfile OUT.map [--sectors N]\n"
           "       pitlog --from-mapfile IN.map [NEWNAME] [--sectors N]\n"
           "       pitlog --help | --version\n"
           "\n"
           "Without arguments pitlog shows the current series (startup.cfg names it);\n"
           "NAME shows series/NAME instead. Keys: arrows, PgUp, PgDn; F2 saves the\n"
           "table as text, F3 the series as a GNU ddrescue mapfile; Esc ends.\n"
           "\n"
           "  --mapfile OUT.map       write the series as a ddrescue mapfile OUT.map\n"
           "                          (in the current folder) and end\n"
           "  --sectors N             the disk's size in sectors; without it the map\n"
           "                          ends after the last sector the series names, and\n"
           "                          a series made from a map lists all past the\n"
           "                          map's end as not copied, up to sector FFFFFFFFh\n"
           "  --from-mapfile IN.map   make the next series file of the current series\n"
           "                          (or series/NEWNAME) from a ddrescue mapfile and\n"
           "                          make it current, so that \"Continue a series\"\n"
           "                          goes on where ddrescue stopped\n"
           "  --help                  show this text\n"
           "  --version               show pitlog's version\n"
           "\n"
           "Exit status: 0 done (or Esc), 1 no current series, 2 bad arguments, a\n"
           "malformed mapfile (FILE:LINE: problem) or a file that cannot be written.\n";
}

// Options and names may come in any order. The results point into argv, which must therefore
// outlive `args`; `problem` is set when this returns false.
bool parse_arguments(int argc, const char* const* argv, Arguments& args, std::string& problem) {
    args = Arguments{};
    const char* positional[2] = {nullptr, nullptr};
    int positionals = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves the loop's own index on, so the value is not parsed again as an argument. It is
        // taken as it stands, even when it starts with a dash.
        auto value = [&](const char*& out) {
            if (i + 1 >= argc) {
                problem = a + " needs a file name";
                return false;
            }
            out = argv[++i];
            return true;
        };
        if (a == "--help" || a == "-h") {
            args.help = true;
        } else if (a == "--version") {
            args.version = true;
        } else if (a == "--mapfile") {
            if (!value(args.mapfile)) return false;
        } else if (a == "--from-mapfile") {
            if (!value(args.from_mapfile)) return false;
        } else if (a == "--sectors") {
            const char* n = nullptr;
            if (i + 1 >= argc) {
                problem = "--sectors needs a number";
                return false;
            }
            n = argv[++i];
            // strtoull sets errno on overflow but does not clear it on success, so an old value
            // would look like a bad number.
            errno = 0;
            char* end = nullptr;
            const unsigned long long v = std::strtoull(n, &end, 0);
            // The first character must be a digit because strtoull also takes blanks and signs,
            // and would wrap "-1" to a huge number. Base 0 lets "0x100" mean 256, and "010" mean
            // 8. The upper limit is spelled out in the message, so it must follow kLastMapSector.
            if (n[0] < '0' || n[0] > '9' || errno != 0 || *end != '\0' || v == 0 || v > kavro::kLastMapSector + 1) {
                problem = std::string("--sectors ") + n + ": not a disk size in sectors (1 to 36028797018963967)";
                return false;
            }
            args.sectors = v;
        } else if (a.size() > 1 && a[0] == '-') {
            // A lone "-" does not come here; it is taken as a name.
            problem = "unknown option " + a;
            return false;
        } else {
            if (positionals == 2) {
                problem = "too many names";
                return false;
            }
            // The test above keeps a third name from running past the array's two places.
            positional[positionals++] = argv[i];
        }
    }
    // Help and version win over the conflicts checked below, but not over an error already met in
    // the loop.
    if (args.help || args.version) return true;
    if (args.mapfile && args.from_mapfile) {
        problem = "--mapfile and --from-mapfile go one at a time";
        return false;
    }
    if (args.from_mapfile) {
        if (positionals > 1) {
            problem = "too many names";
            return false;
        }
        // In this mode the name is that of the series to create; in the others it is an existing
        // one to read.
        args.new_name = positional[0];
        if (args.new_name && !series_name_ok(args.new_name)) {
            problem = std::string(args.new_name) + ": a series name is one word of at most 12 characters, no folder";
            return false;
        }
        return true;
    }
    if (positionals > 1) {
        problem = "too many names";
        return false;
    }
    args.name = positional[0];
    if (args.name && !series_name_ok(args.name)) {
        problem = std::string(args.name) + ": a series name is one word of at most 12 characters, no folder";
        return false;
    }
    if (args.mapfile && !writable_output(args.mapfile)) {
        problem = std::string(args.mapfile) +
                  ": a mapfile is written in the current folder, never over kavro's own files";
        return false;
    }
    return true;
}

int export_mapfile(const Arguments& args, std::string& message) {
    if (const int status = choose_series(args, message)) return status;
    map_sectors = args.sectors;
    if (const char* why = open_series()) {
        message = std::string("series/") + pitlog_name + ": " + why;
        return 2;
    }
    // The verdict is held until the series file that open_series left open is closed, so success
    // and failure both release it. Nulling `file` keeps the closed handle from being used again.
    const char* why = write_mapfile(args.mapfile);
    std::fclose(file);
    file = nullptr;
    if (why) {
        message = std::string(args.mapfile) + ": " + why;
        return 2;
    }
    return 0;
}

// The map is read, parsed and converted before anything is created, so a malformed one changes
// nothing on disk. The series file comes next and startup.cfg last.
int import_mapfile(const Arguments& args, std::string& message) {
    std::string text;
    // Asked before opening, since reading a pipe or a terminal could wait without end.
    if (dos_not_regular(args.from_mapfile)) {
        message = std::string(args.from_mapfile) + ": cannot be read: not a regular file";
        return 2;
    }
    if (const int e = read_whole(args.from_mapfile, text)) {
        message = std::string(args.from_mapfile) + ": cannot be read: " + std::strerror(e);
        return 2;
    }
    kavro::Mapfile map;
    std::vector<kavro::SeriesEntry> records;
    std::string problem;
    if (!kavro::parse_mapfile(text, map, problem) ||
        !kavro::mapfile_to_series(map, args.sectors, records, problem)) {
        // No blank after the colon: the problem text starts with the line number, giving
        // FILE:LINE: problem.
        message = std::string(args.from_mapfile) + ":" + problem;
        return 2;
    }

    // Read even when NEWNAME is given, because the waits and the SMART setting are written back
    // unchanged with the new name.
    kavro::StartupSettings startup;
    kavro::read_startup_cfg(startup);
    char name[13] = {};
    if (args.new_name) {
        std::strncpy(name, args.new_name, sizeof name - 1);
    } else {
        if (startup.chk_series == 0) {
            message = "Error: Series not present (name the new series: pitlog --from-mapfile IN.map NEWNAME)";
            return 1;
        }
        std::strncpy(name, startup.pitlog_name, sizeof name - 1);
        kavro::series_next_name(name);
    }
    const std::string path = std::string("series/") + name;
    // A series file is never replaced from here: the operator removes it or
    // names another.
    if (exists(path)) {
        message = path + ": exists already; remove it or give another NEWNAME";
        return 2;
    }
    FILE* out = dos_fopen(path.c_str(), "wb");
    if (!out) {
        message = path + ": cannot be created (is there a series folder?)";
        return 2;
    }
    // The larger size wins: --sectors 1000 over a map of 800 makes 999 the last sector. When both
    // are 0, the call below passes 0 instead of wrapping.
    const uint64_t extent = std::max(args.sectors, kavro::mapfile_sectors(map));
    // Durable, its name in the folder too, before startup.cfg names it.
    const bool written = kavro::write_series_records(out, records, map.reverse, extent ? extent - 1 : 0) &&
                         kavro::platform::sync_file(out) == 0 && kavro::platform::sync_dir("series") == 0;
    // The partial file is removed, so that a second try under the same name is not refused as
    // existing.
    if (std::fclose(out) != 0 || !written) {
        std::remove(path.c_str());
        message = path + ": could not be written in full";
        return 2;
    }
    // If this fails the finished series file stays, and must be removed or another name given
    // before the import is repeated.
    if (!kavro::write_startup_cfg(1, name, startup.id_wait, startup.power_wait, startup.read_smart)) {
        message = "startup.cfg: cannot be written; series/" + std::string(name) + " is not current";
        return 2;
    }
    return 0;
}

}  // namespace pitlog
