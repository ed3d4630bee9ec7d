// ddrescue mapfiles. A series lists what was not copied; a mapfile lists
// every byte of the disk with its status. Sectors here are 64-bit until they
// are written, in 9-byte or 17-byte records as their numbers need.
#include "seriesfile/mapfile.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "seriesfile/seriesfile.h"

namespace kavro {

namespace {

// A mapfile counts bytes in 64 bits: its last whole sector.
constexpr uint64_t kLastSector = kLastMapSector;

std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size() || line[i] == '#') break;  // a comment ends the line
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        words.push_back(line.substr(start, i - start));
    }
    return words;
}

// A C literal (hex, octal or decimal) without a sign.
bool parse_number(const std::string& word, uint64_t& out) {
    // strtoull itself takes leading blanks and signs and would turn "-1" into a huge number, hence
    // the digit test. Base 0 reads "0x200" as 512 and "010" as 8; "08" is refused because the
    // octal reading stops before the 8.
    if (word.empty() || word[0] < '0' || word[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(word.c_str(), &end, 0);
    if (errno != 0 || end == nullptr || *end != '\0') return false;
    out = v;
    return true;
}

std::string at(int line, const char* problem) { return std::to_string(line) + ": " + problem; }

// "# kavro defect SECTOR TYPE" and "# kavro series reverse"; other
// comments are the ddrescue user's own and are skipped.
bool parse_comment(const std::string& line, int number, Mapfile& out, std::string& problem) {
    std::vector<std::string> words;
    // The caller has seen that the first character past the blanks is #, so find succeeds.
    // words_of can't split this line, as it would stop at that #.
    size_t i = line.find('#') + 1;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    if (words.empty() || words[0] != "kavro") return true;
    if (words.size() == 3 && words[1] == "series" && words[2] == "reverse") {
        out.reverse = true;
        return true;
    }
    uint64_t sector = 0, type = 0;
    if (words.size() == 4 && words[1] == "defect" && parse_number(words[2], sector) &&
        parse_number(words[3], type)) {
        // One sector more would end at byte 2^64, which a 64-bit count cannot hold.
        if (sector > kLastSector) {
            problem = at(number, "defect sector beyond 36028797018963966");
            return false;
        }
        // Type 0 stands for no record and kRecordJumped for a zone, so neither can type a single
        // bad sector. The limit of 0xFF also keeps the cast below from changing the value.
        if (type == 0 || type > 0xFF || type == kRecordJumped) {
            problem = at(number, "not a defect's record type");
            return false;
        }
        // Holds the type alone: whether the sector is bad is up to the areas, and
        // mapfile_to_series looks this up just inside '-' areas.
        out.defect_types.push_back(SeriesEntry{record_type_byte(static_cast<int16_t>(type)), sector, sector});
        return true;
    }
    problem = at(number, "a kavro comment that is neither \"defect SECTOR TYPE\" nor \"series reverse\"");
    return false;
}

// Sector intervals with a rank: 1 not copied, 2 defective.
struct Interval {
    uint64_t first, last;
    int rank;
    int line;
};

void add_interval(std::vector<Interval>& out, Interval n) {
    if (!out.empty() && out.back().last >= n.first) {
        Interval& prev = out.back();
        if (prev.rank == n.rank) {
            // Two areas of one kind sharing a sector: one record for both.
            prev.last = std::max(prev.last, n.last);
            return;
        }
        if (prev.rank > n.rank) {
            if (prev.last >= n.last) return;
            n.first = prev.last + 1;
        } else if (prev.first >= n.first) {
            out.pop_back();
        } else {
            prev.last = n.first - 1;
        }
    }
    // Only the removal of prev can leave an overlap here, as the other branches cut one side clear
    // of the other. The list is then one shorter, so the recursion ends.
    if (!out.empty() && out.back().last >= n.first) {
        add_interval(out, n);  // the one before the removed interval may touch too
        return;
    }
    out.push_back(n);
}

// One record, 9 bytes, or 17 in a `wide` series.
bool put_record(FILE* f, bool wide, uint8_t type, uint64_t first, uint64_t second) {
    // Numbers go out high byte first: in a 9-byte record a first of 0x12345 fills bytes 1 to 4
    // with 00 01 23 45, and second takes bytes 5 to 8. A narrow record drops bits above 32, so the
    // caller has to choose wide by its largest sector.
    const int n = wide ? 8 : 4;
    uint8_t r[kWideRecordBytes] = {type};
    for (int i = 0; i < n; ++i) {
        r[n - i] = static_cast<uint8_t>(first >> (8 * i));
        r[2 * n - i] = static_cast<uint8_t>(second >> (8 * i));
    }
    const size_t bytes = static_cast<size_t>(1 + 2 * n);
    return std::fwrite(r, 1, bytes, f) == bytes;
}

}  // namespace

// Takes comments anywhere, one current-position line, then areas that follow each other without a
// gap. On success out has at least one area and each has a size above 0, which the functions below
// rely on. On failure out keeps what was read so far.
bool parse_mapfile(const std::string& text, Mapfile& out, std::string& problem) {
    out = Mapfile{};
    bool status_seen = false;
    uint64_t next = 0;  // where the next area has to begin
    int number = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Number parsing works on C strings and would stop at a NUL, taking the word's start for
        // the whole.
        if (line.find('\0') != std::string::npos) {
            problem = at(number, "a NUL byte");
            return false;
        }
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos) continue;
        if (line[first] == '#') {
            if (!parse_comment(line, number, out, problem)) return false;
            continue;
        }
        const std::vector<std::string> w = words_of(line);
        if (!status_seen) {
            uint64_t pos = 0, pass = 1;
            if ((w.size() != 2 && w.size() != 3) || !parse_number(w[0], pos) || w[1].size() != 1 ||
                std::strchr("?*/-FG+", w[1][0]) == nullptr || (w.size() == 3 && !parse_number(w[2], pass))) {
                problem = at(number, "expected the current-position line \"POS STATUS [PASS]\"");
                return false;
            }
            out.current_pos = pos;
            out.current_status = w[1][0];
            out.current_pass = pass > 0xFFFF ? 0xFFFF : unsigned(pass);
            status_seen = true;
            continue;
        }
        uint64_t pos = 0, size = 0;
        if (w.size() != 3 || !parse_number(w[0], pos) || !parse_number(w[1], size)) {
            problem = at(number, "expected an area \"POS SIZE STATUS\"");
            return false;
        }
        if (w[2].size() != 1 || std::strchr("?*/-+", w[2][0]) == nullptr) {
            problem = at(number, "status is none of ? * / - +");
            return false;
        }
        // The first area may begin past 0; after it, one of 0x1000 bytes at 0 has to be followed
        // by an area at 0x1000.
        if (!out.areas.empty() || next != 0) {
            if (pos != next) {
                problem = at(number, "areas are not contiguous");
                return false;
            }
        }
        // Subtracting keeps the test itself from wrapping, as pos + size could.
        if (size > UINT64_MAX - pos) {
            problem = at(number, "area ends beyond 2^64 bytes");
            return false;
        }
        next = pos + size;
        if (size == 0) {
            if (out.areas.empty()) next = pos;
            // Empty areas are dropped because pos + size - 1, used later as an area's last byte,
            // would lie before its start.
            continue;
        }
        out.areas.push_back(MapArea{pos, size, w[2][0], number});
    }
    if (!status_seen) {
        problem = at(number > 0 ? number : 1, "no current-position line");
        return false;
    }
    if (out.areas.empty()) {
        problem = at(number, "no areas");
        return false;
    }
    return true;
}

// Takes the last byte's sector plus one, which rounds up without adding to a byte count that may
// be near 2^64. As areas have no gaps, the last one decides.
uint64_t mapfile_sectors(const Mapfile& map) {
    if (map.areas.empty()) return 0;
    const MapArea& a = map.areas.back();
    return (a.pos + a.size - 1) / kSectorBytes + 1;
}

// Rounds outward to whole sectors, so a sector that a '+' area shares with a bad or untried one
// does not count as copied. The result ascends without overlap: one entry per not-copied interval,
// and defect runs split by type. A sectors of 0 means the disk's size is unknown.
bool mapfile_to_series(const Mapfile& map, uint64_t sectors, std::vector<SeriesEntry>& out,
                       std::string& problem) {
    out.clear();
    std::vector<Interval> bad;
    if (!map.areas.empty() && map.areas.front().pos > 0) {
        // Outside what ddrescue looked at: not known to be copied.
        const uint64_t last = (map.areas.front().pos - 1) / kSectorBytes;
        add_interval(bad, Interval{0, last, 1, map.areas.front().line});
    }
    for (const MapArea& a : map.areas) {
        if (a.status == '+') continue;
        const Interval n{a.pos / kSectorBytes, (a.pos + a.size - 1) / kSectorBytes, a.status == '-' ? 2 : 1,
                         a.line};
        add_interval(bad, n);
    }
    // Past the map's end nothing was tried either: up to the disk's last
    // sector, or, the disk's size unknown, to the last sector the series'
    // record size can name, which a continuation cuts at its own disk's end.
    const uint64_t extent = mapfile_sectors(map);
    if (extent > 0) {
        const int line = map.areas.back().line;
        if (sectors != 0 && extent > sectors) {
            const std::string why = "the map reaches past the disk's last sector (" + std::to_string(sectors - 1) + ")";
            problem = at(line, why.c_str());
            return false;
        }
        // extent - 1 is the map's last sector. While that fits a narrow record the tail stops at
        // the narrow limit, so the tail alone does not call for wide records.
        const uint64_t last = sectors != 0                      ? sectors - 1
                              : extent - 1 > kLastNarrowSector ? kLastSector
                                                                : kLastNarrowSector;
        if (extent <= last) add_interval(bad, Interval{extent, last, 1, line});
    }
    uint64_t defects = 0;
    for (const Interval& i : bad) {
        if (i.last > kLastSector) {
            problem = at(i.line, "area reaches sector 36028797018963967, whose end no mapfile can give");
            return false;
        }
        // Counted by sector because write_series_records gives each bad sector its own record,
        // while a not-copied interval takes one however long it is. The range test above, and
        // intervals that do not overlap, keep the sum from wrapping.
        if (i.rank == 2) defects += i.last - i.first + 1;
    }
    if (defects > kMaxImportedDefects) {
        problem = at(bad.back().line, "more bad sectors than a series file can take (16777216)");
        return false;
    }
    std::vector<SeriesEntry> types = map.defect_types;
    // Stable, so of two comments for one sector the first in the file wins.
    std::stable_sort(types.begin(), types.end(),
                     [](const SeriesEntry& a, const SeriesEntry& b) { return a.lo < b.lo; });
    for (const Interval& i : bad) {
        const uint64_t lo = i.first, hi = i.last;
        if (i.rank == 1) {
            out.push_back(SeriesEntry{kRecordJumped, lo, hi});
            continue;
        }
        // Runs of one type, split where a comment names another.
        auto t = std::lower_bound(types.begin(), types.end(), lo,
                                  [](const SeriesEntry& e, uint64_t s) { return e.lo < s; });
        uint64_t s = lo;
        // A defective interval 10..20 with a comment typing 15 gives three entries: 10..14
        // imported, 15 with its type, 16..20 imported. After the skip below, t is at s or beyond
        // it, so each round moves s on.
        while (s <= hi) {
            while (t != types.end() && t->lo < s) ++t;
            if (t != types.end() && t->lo == s) {
                out.push_back(SeriesEntry{t->type, s, s});
                ++s;
                continue;
            }
            const uint64_t run_end = (t != types.end() && t->lo <= hi) ? t->lo - 1 : hi;
            out.push_back(SeriesEntry{kRecordImportedDefect, s, run_end});
            s = run_end + 1;
        }
    }
    return true;
}

// Goes the other way: zones become '?' areas, defects '-' sectors and the rest '+', together
// covering sector 0 up to end without a gap, as parse_mapfile demands. Types that '-' can't
// express go into comments, so reading the text back restores them.
std::string series_to_mapfile(const std::vector<SeriesEntry>& records, bool reverse, uint64_t sectors,
                              const std::string& source, const std::string& command_line) {
    struct Defect {
        uint64_t sector;
        uint8_t type;
    };
    std::vector<Defect> defects;
    std::vector<Interval> zones;
    uint64_t end = std::min(sectors, kLastMapSector + 1);  // one past the last sector the map covers
    for (const SeriesEntry& r : records) {
        if (r.type == 0) continue;  // no record, as the saved table leaves it out
        // A reverse series names a zone from its high end, so the bounds are put in order first.
        const uint64_t lo = std::min(r.lo, r.hi), hi = std::min(std::max(r.lo, r.hi), kLastMapSector);
        if (lo > hi) continue;  // past what a mapfile can hold (callers refuse it first)
        end = std::max(end, hi + 1);
        if (r.type == kRecordJumped)
            zones.push_back(Interval{lo, hi, 1, 0});
        else
            for (uint64_t s = lo; s <= hi; ++s) defects.push_back(Defect{s, r.type});
    }
    std::stable_sort(defects.begin(), defects.end(),
                     [](const Defect& a, const Defect& b) { return a.sector < b.sector; });
    // unique keeps the first of equals, so after the stable sort the earliest record's type
    // stands.
    defects.erase(std::unique(defects.begin(), defects.end(),
                              [](const Defect& a, const Defect& b) { return a.sector == b.sector; }),
                  defects.end());
    std::sort(zones.begin(), zones.end(), [](const Interval& a, const Interval& b) { return a.first < b.first; });
    std::vector<Interval> merged;  // overlapping zones become one; touching ones stay apart
    for (const Interval& z : zones) {
        if (!merged.empty() && z.first <= merged.back().last)
            merged.back().last = std::max(merged.back().last, z.last);
        else
            merged.push_back(z);
    }

    struct Line {
        uint64_t first, last;
        char status;
    };
    std::vector<Line> lines;
    // Joins neighbours of one status, except '?': touching zones keep separate lines, and
    // add_interval, which joins areas only when they share a sector, reads them back as separate
    // records.
    auto emit = [&lines](uint64_t a, uint64_t b, char st) {
        if (a > b) return;
        if (!lines.empty() && st != '?' && lines.back().status == st && lines.back().last + 1 == a)
            lines.back().last = b;
        else
            lines.push_back(Line{a, b, st});
    };
    // Shared by all fill calls, which therefore have to go up the disk in order. A defect inside a
    // zone splits it: zone 10..20 with 15 bad gives '?' 10..14, '-' 15, '?' 16..20.
    size_t d = 0;
    auto fill = [&](uint64_t a, uint64_t b, char base) {
        if (a > b) return;
        while (d < defects.size() && defects[d].sector <= b) {
            const uint64_t s = defects[d].sector;
            if (s >= a) {
                if (s > a) emit(a, s - 1, base);
                emit(s, s, '-');
                a = s + 1;
            }
            ++d;
        }
        if (a <= b) emit(a, b, base);
    };
    uint64_t cur = 0;
    for (const Interval& z : merged) {
        if (z.first > cur) fill(cur, z.first - 1, '+');
        fill(z.first, z.last, '?');
        cur = z.last + 1;
    }
    if (end > cur) fill(cur, end - 1, '+');

    std::string t;
    char buf[128];
    t += "# Mapfile. Created by pitlog from " + source + "\n";
    t += "# Command line: " + command_line + "\n";
    const Line* first_left = nullptr;
    for (const Line& l : lines)
        if (l.status == '?') {
            first_left = &l;
            break;
        }
    t += first_left ? "# Copying non-tried blocks... Pass 1 (forwards)\n" : "# Finished\n";
    if (reverse) t += "# kavro series reverse\n";
    for (const Defect& x : defects) {
        // mapfile_to_series gives this type to a '-' sector without a comment, so writing one
        // would add nothing.
        if (x.type == kRecordImportedDefect) continue;
        std::snprintf(buf, sizeof buf, "# kavro defect 0x%08llX 0x%02X\n", static_cast<unsigned long long>(x.sector),
                      x.type);
        t += buf;
    }
    t += "# current_pos  current_status  current_pass\n";
    std::snprintf(buf, sizeof buf, "0x%08llX     %c               1\n",
                  static_cast<unsigned long long>(first_left ? first_left->first * kSectorBytes : 0),
                  first_left ? '?' : '+');
    t += buf;
    t += "#      pos        size  status\n";
    for (const Line& l : lines) {
        std::snprintf(buf, sizeof buf, "0x%08llX  0x%08llX  %c\n", static_cast<unsigned long long>(l.first * kSectorBytes),
                      static_cast<unsigned long long>((l.last - l.first + 1) * kSectorBytes), l.status);
        t += buf;
    }
    return t;
}

// Expects lo <= hi in each record. The header is itself a record with zero numbers, and its width
// holds for all that follow, so the largest sector has to be known before anything is written. A
// failed write returns false with earlier records already handed to the stream.
bool write_series_records(FILE* f, const std::vector<SeriesEntry>& records, bool reverse, uint64_t last) {
    for (const SeriesEntry& r : records) last = std::max(last, r.hi);
    const uint8_t header = series_header(reverse, last);
    const bool wide = series_record_bytes(header) == kWideRecordBytes;
    if (!put_record(f, wide, header, 0, 0)) return false;
    if (!reverse) {
        for (const SeriesEntry& r : records) {
            if (r.type == kRecordJumped) {
                if (!put_record(f, wide, kRecordJumped, r.lo, r.hi)) return false;
                continue;
            }
            for (uint64_t s = r.lo; s <= r.hi; ++s)
                if (!put_record(f, wide, record_type_byte(r.type, wide), s, s)) return false;
        }
        return true;
    }
    // Downwards, the list is walked from its end and each zone's bounds are swapped.
    for (auto r = records.rbegin(); r != records.rend(); ++r) {
        if (r->type == kRecordJumped) {
            if (!put_record(f, wide, kRecordJumped, r->hi, r->lo)) return false;
            continue;
        }
        // Compares before the decrement takes effect, so that sector 0 is reached: lo 0 and hi 2
        // give 2, 1, 0 and stop, where an unsigned s >= 0 would hold for ever.
        for (uint64_t s = r->hi + 1; s-- > r->lo;)
            if (!put_record(f, wide, record_type_byte(r->type, wide), s, s)) return false;
    }
    return true;
}

}  // namespace kavro
