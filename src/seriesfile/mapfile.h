// GNU ddrescue mapfiles, both ways: a series as a mapfile, and a mapfile as
// the records of a new series. Text and record work only; the callers open
// the files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kavro {

constexpr uint32_t kSectorBytes = 512;
// The last sector whose end a mapfile's 64-bit positions can give.
constexpr uint64_t kLastMapSector = UINT64_MAX / kSectorBytes - 1;
constexpr uint8_t kRecordImportedDefect = 0x40;  // a "-" sector without a kavro comment
// The most defect records a mapfile may turn into (9 bytes each on disk).
constexpr uint64_t kMaxImportedDefects = 1u << 24;

// Records as the readers use them: a zone (C0h) from lo to hi; any other
// type a run of defect sectors lo..hi of that type (one sector: lo == hi).
struct SeriesEntry {
    uint8_t type = 0;
    uint64_t lo = 0, hi = 0;
    bool operator==(const SeriesEntry&) const = default;
};

// One line of a mapfile's block list, in bytes.
struct MapArea {
    uint64_t pos = 0, size = 0;
    char status = '?';
    int line = 0;  // where it stands in the file
};

struct Mapfile {
    uint64_t current_pos = 0;
    char current_status = '?';
    unsigned current_pass = 1;
    std::vector<MapArea> areas;  // ascending and contiguous, none empty
    // From "# kavro defect SECTOR TYPE" comments: the type of a "-" sector.
    std::vector<SeriesEntry> defect_types;
    bool reverse = false;  // "# kavro series reverse"
};

// Parses a mapfile as ddrescue reads one: comments, the current-position
// line "POS STATUS [PASS]", then "POS SIZE STATUS" lines, numbers as C
// literals. Returns false with `problem` set to "LINE: problem" when the
// text is malformed.
bool parse_mapfile(const std::string& text, Mapfile& out, std::string& problem);

// The mapfile of a series. `records` are normalised, in any order;
// `sectors` is the size of the disk, or 0 to end the map after the last
// sector a record names. Sectors past kLastMapSector are left out.
// `source` and `command_line` go into the head.
std::string series_to_mapfile(const std::vector<SeriesEntry>& records, bool reverse,
                              uint64_t sectors, const std::string& source,
                              const std::string& command_line);

// The sectors a mapfile covers: up to the end of its last area, a part of a
// sector counting whole. 0 without areas.
uint64_t mapfile_sectors(const Mapfile& map);

// The records of a series (ascending) that say what the mapfile says: "-"
// sectors are defects, "?" "*" "/" zones, "+" nothing, and anything before
// the first area or after the last one a zone. That last zone ends at the
// disk's last sector when `sectors` gives the disk's size, else at
// FFFFFFFFh (kLastMapSector for a map past it). Areas round outwards to
// whole sectors; the worse status takes a shared sector. Returns false with
// `problem` ("LINE: problem") when the defects would be too many, an area
// reaches past kLastMapSector or past `sectors`.
bool mapfile_to_series(const Mapfile& map, uint64_t sectors, std::vector<SeriesEntry>& out,
                       std::string& problem);

// Writes a whole series file: the header, then `records` (ascending, defect
// runs one record per sector); a reverse series lists them descending,
// zones (higher, lower). 17-byte records for a disk whose last sector (at
// least `last`, and what the records reach) lies past FFFFFFFFh, else 9-byte
// ones. Returns false when a write fails.
bool write_series_records(FILE* f, const std::vector<SeriesEntry>& records, bool reverse, uint64_t last);

}  // namespace kavro
