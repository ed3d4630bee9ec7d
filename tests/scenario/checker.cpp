/*
 * Judges a finished copy by asking of each source sector whether the series file lists it, whether
 * the defect list lets it be read and whether the destination holds its bytes. check_copy drives
 * the work: defect lists become spans, Judge turns the source's spans into non-overlapping pieces,
 * and the series records become merged zones and sorted defects. Listed defects are judged first;
 * then one walk over the disk follows both sorted lists. Findings gather in a CheckResult as
 * counts plus the first few sectors, which summary prints. The fixture writers at the end tag
 * their sectors, so a mismatch can be named.
 */
#include "scenario/checker.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace kavro_test {

// ---- defect list ----------------------------------------------------------------

namespace {

// Accepts numbers of up to 48 bits, decimal or with a 0x prefix; a leading zero does not mean
// octal, so "010" is ten. Trailing characters fail the parse, and `out` keeps its old value on
// failure.
bool parse_sector(const std::string& s, uint64_t& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    // A bare "0x" is too short to count as hex; it is read as decimal, stops at the x and fails.
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    unsigned long long v = std::strtoull(s.c_str(), &end, hex ? 16 : 10);
    if (*end != '\0' || v > 0xFFFFFFFFFFFFull) return false;
    out = static_cast<uint64_t>(v);
    return true;
}

// Starts at word 2, since words 0 and 1 are the sectors and the kind. The key "ms" finds "ms=300"
// and yields "300"; the first match wins.
bool arg_value(const std::vector<std::string>& words, const std::string& key, std::string& out) {
    for (size_t i = 2; i < words.size(); ++i)
        if (words[i].rfind(key + "=", 0) == 0) {
            out = words[i].substr(key.size() + 1);
            return true;
        }
    return false;
}

}  // namespace

// A line reads "FIRST[-LAST] KIND [key=value ...]"; text after # and blank lines are skipped but
// still counted in the line number. One bad line rejects the whole list.
DefectList parse_defect_list(const std::string& text) {
    DefectList list;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream words_in(line);
        std::vector<std::string> words;
        for (std::string w; words_in >> w;) words.push_back(w);
        if (words.empty()) continue;
        // Clearing the spans gives the caller either the full list or an error, not the part
        // parsed so far.
        auto fail = [&](const std::string& why) {
            list.error = std::to_string(number) + ": " + why;
            list.spans.clear();
            return list;
        };
        if (words.size() < 2) return fail("no kind");
        DefectSpan span;
        const std::string& where = words[0];
        const size_t dash = where.find('-');
        if (!parse_sector(where.substr(0, dash), span.first)) return fail("bad sector");
        // A lone number is a span of one sector: "500" gives 500-500. "500-" fails below, because
        // the text after the dash is empty.
        span.last = span.first;
        if (dash != std::string::npos && !parse_sector(where.substr(dash + 1), span.last))
            return fail("bad sector");
        if (span.last < span.first) return fail("range runs backwards");
        const std::string& kind = words[1];
        std::string v;
        if (kind == "unc") span.kind = DefectKind::unc;
        else if (kind == "idnf") span.kind = DefectKind::idnf;
        else if (kind == "amnf") span.kind = DefectKind::amnf;
        else if (kind == "abrt") span.kind = DefectKind::abrt;
        else if (kind.rfind("err=", 0) == 0) {
            span.kind = DefectKind::err;
            // The digits are hexadecimal: "err=40" stores 0x40.
            span.err = static_cast<int>(std::strtol(kind.c_str() + 4, nullptr, 16));
        } else if (kind == "weak") {
            span.kind = DefectKind::weak;
            // Without p= the 0.5 makes Judge treat the sector as one that may or may not read.
            span.p = arg_value(words, "p", v) ? std::atof(v.c_str()) : 0.5;
        } else if (kind == "dataerr") {
            span.kind = DefectKind::dataerr;
            span.bits = arg_value(words, "bits", v) ? std::atoi(v.c_str()) : 1;
        } else if (kind == "slow") {
            span.kind = DefectKind::slow;
            span.ms = arg_value(words, "ms", v) ? static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10)) : 0;
        } else if (kind == "hang") span.kind = DefectKind::hang;
        else if (kind == "wfail") span.kind = DefectKind::wfail;
        else if (kind == "wslow") span.kind = DefectKind::wslow;  // a write that waits, then lands
        else return fail("unknown kind " + kind);
        list.spans.push_back(span);
    }
    return list;
}

// A file that does not open sets no `error`; the copy is then judged as if the disk had no
// defects.
DefectList read_defect_list(const std::string& path) {
    if (path.empty()) return {};
    std::ifstream f(path, std::ios::binary);
    if (!f) return {};
    std::stringstream s;
    s << f.rdbuf();
    return parse_defect_list(s.str());
}

// ---- series file ------------------------------------------------------------------

namespace {
// Most significant byte first: 00 00 01 02 with n = 4 gives 258.
uint64_t be(const unsigned char* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}
}  // namespace

// The type sits at byte 0, the numbers at 1 and 5: (0xC0, 256, 511) gives C0 00 00 01 00 00 00 01
// FF. Bits above the low 32 are dropped. Numbers are stored in the order given, so a zone for a
// reverse file needs its higher end passed first.
std::string series_record(uint8_t type, uint64_t first, uint64_t second) {
    std::string r(9, '\0');
    r[0] = static_cast<char>(type);
    for (int i = 0; i < 4; ++i) {
        r[1 + i] = static_cast<char>(first >> (24 - 8 * i));
        r[5 + i] = static_cast<char>(second >> (24 - 8 * i));
    }
    return r;
}

// As series_record, but with 8-byte numbers at bytes 1 and 9, so no bits are lost.
std::string wide_series_record(uint8_t type, uint64_t first, uint64_t second) {
    std::string r(17, '\0');
    r[0] = static_cast<char>(type);
    for (int i = 0; i < 8; ++i) {
        r[1 + i] = static_cast<char>(first >> (56 - 8 * i));
        r[9 + i] = static_cast<char>(second >> (56 - 8 * i));
    }
    return r;
}

// Damage that leaves the layout unknown ends the reading at once; other damage is noted in
// `errors` and the records are still read.
SeriesFile read_series(const std::string& path) {
    SeriesFile sf;
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        sf.errors.push_back("series file " + path + " does not open");
        return sf;
    }
    sf.opened = true;
    std::stringstream s;
    s << f.rdbuf();
    const std::string bytes = s.str();
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    if (bytes.empty()) {
        sf.errors.push_back("no header record (0 bytes)");
        return sf;
    }
    // The width must be known before the length test, as it sets how long a whole header is: 10
    // bytes suffice under F0h but not under F8h.
    sf.wide = b[0] == 0xF8 || b[0] == 0xF9;
    const size_t size = sf.wide ? 17 : 9;
    const int n = sf.wide ? 8 : 4;
    if (bytes.size() < size) {
        sf.errors.push_back("no header record (" + std::to_string(bytes.size()) + " bytes)");
        return sf;
    }
    if (b[0] != 0xF0 && b[0] != 0xFF && !sf.wide) {
        char t[64];
        std::snprintf(t, sizeof t, "header type %02Xh is neither F0h nor FFh (nor F8h, F9h)", b[0]);
        sf.errors.push_back(t);
        return sf;
    }
    sf.reverse = b[0] == 0xFF || b[0] == 0xF9;
    if (be(b + 1, n) != 0 || be(b + 1 + n, n) != 0) sf.errors.push_back("header numbers are not zero");
    if (bytes.size() % size != 0)
        sf.errors.push_back("torn record: " + std::to_string(bytes.size()) + " bytes is no whole number of records");
    // Takes whole records only. In a 20-byte file with 9-byte records, the one at offset 9 is read
    // and the 2 bytes from 18 on are left out.
    for (size_t off = size; off + size <= bytes.size(); off += size) {
        SeriesRecord r;
        r.type = b[off];
        r.written_first = be(b + off + 1, n);
        r.written_second = be(b + off + 1 + n, n);
        // In a 9-byte file F8h and F9h are no header types, so such records are taken as defects.
        const bool header = r.type == 0xF0 || r.type == 0xFF || (sf.wide && (r.type == 0xF8 || r.type == 0xF9));
        if (header) {
            // A reader stops here; whatever follows would never be seen.
            if (off + size < bytes.size())
                sf.errors.push_back("a header-typed record at offset " + std::to_string(off) +
                                    " hides the records after it");
            break;
        }
        uint64_t first = r.written_first, second = r.written_second;
        // A reverse file stores the higher end first: 500, 100 becomes lo 100, hi 500. A zone
        // stored against its file's direction ends up with lo > hi, which check_series_shape
        // reports.
        if (sf.reverse) std::swap(first, second);
        // Anything but a zone names one sector, so the second number stays out of lo and hi; it is
        // kept in written_second for check_series_shape.
        if (r.type != 0xC0) first = second = r.written_first;
        r.lo = first;
        r.hi = second;
        sf.records.push_back(r);
    }
    // The 9-byte format is that of a disk whose last sector fits 32 bits,
    // the 17-byte one that of a larger disk.
    return sf;
}

// Uses the layout of read_series but puts nothing into `errors`. `cut` is written only when a
// record stops the loop, not when the header is missing or stands alone.
SeriesFile read_series_after_cut(const std::string& path, uint64_t disk_last, std::string* cut) {
    SeriesFile sf;
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    if (f) s << f.rdbuf();
    const std::string bytes = s.str();
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    sf.opened = static_cast<bool>(f);
    // Stores the ends in the order the file's direction asks for, so sf.reverse has to be set
    // before this is called.
    auto whole_disk = [&] {
        SeriesRecord z;
        z.type = 0xC0;
        z.lo = 0;
        z.hi = disk_last;
        z.written_first = sf.reverse ? disk_last : 0;
        z.written_second = sf.reverse ? 0 : disk_last;
        sf.records.assign(1, z);
    };
    const bool header_ok = !bytes.empty() && (b[0] == 0xF0 || b[0] == 0xFF || b[0] == 0xF8 || b[0] == 0xF9);
    sf.wide = header_ok && (b[0] == 0xF8 || b[0] == 0xF9);
    sf.reverse = header_ok && (b[0] == 0xFF || b[0] == 0xF9);
    const size_t size = sf.wide ? 17 : 9;
    const int n = sf.wide ? 8 : 4;
    // Twice the size means a header and at least one whole record.
    if (!header_ok || bytes.size() < 2 * size) {
        whole_disk();
        return sf;
    }
    bool have = false;
    uint64_t prev_lo = 0, prev_hi = 0;
    std::string why;
    size_t off = size;
    for (; off + size <= bytes.size(); off += size) {
        const unsigned char t = b[off];
        const uint64_t first = be(b + off + 1, n), second = be(b + off + 1 + n, n);
        const bool header = t == 0xF0 || t == 0xFF || (sf.wide && (t == 0xF8 || t == 0xF9));
        SeriesRecord r;
        r.type = t;
        r.written_first = first;
        r.written_second = second;
        r.lo = r.hi = first;
        if (t == 0xC0) {
            r.lo = sf.reverse ? second : first;
            r.hi = sf.reverse ? first : second;
        }
        if (t == 0) why = "type 00h";
        else if (header) why = "a header's type";
        else if (r.lo > r.hi) why = "a zone with its ends exchanged";
        else if (have && (sf.reverse ? r.hi > prev_lo : r.lo < prev_hi)) why = "out of order";
        if (!why.empty()) break;
        have = true;
        prev_lo = r.lo;
        prev_hi = r.hi;
        sf.records.push_back(r);
    }
    if (why.empty()) return sf;
    if (cut) *cut = why + " at byte " + std::to_string(off);
    if (!have) {
        whole_disk();
        return sf;
    }
    SeriesRecord z;
    z.type = 0xC0;
    // Forward, with the last good record ending at 200 and disk_last 999, the added zone is
    // 201-999; in reverse, with it starting at 500, the zone is 0-499. The tests against 0 and
    // disk_last keep the arithmetic from wrapping and add no zone when nothing is left.
    if (sf.reverse && prev_lo > 0) {
        z.lo = 0;
        z.hi = prev_lo - 1;
    } else if (!sf.reverse && prev_hi < disk_last) {
        z.lo = prev_hi + 1;
        z.hi = disk_last;
    } else {
        return sf;
    }
    z.written_first = sf.reverse ? z.hi : z.lo;
    z.written_second = sf.reverse ? z.lo : z.hi;
    sf.records.push_back(z);
    return sf;
}

// ---- the check ------------------------------------------------------------------------

namespace {

// `maybe` is a sector that fails by chance: it is not counted as readable, and listing it is not
// held against the copy.
enum class Readability { readable, maybe, unreadable };

// Answers what a drive with these defects would do under the given settings. It holds references
// to both arguments, and `painted` points into the span vector, so both must outlive it and the
// vector must not change.
struct Judge {
    const std::vector<DefectSpan>& spans;
    const CopySettings& st;
    bool hang_anywhere = false;
    std::vector<std::pair<uint64_t, uint64_t>> stall_windows;  // sectors a stalled drive may fail
    // Disjoint pieces: first sector -> (last sector, span); a later entry of
    // the list wins where entries overlap.
    std::map<uint64_t, std::pair<uint64_t, const DefectSpan*>> painted;

    // Lays a span over the map, cutting what was there. With 100-199 painted, adding 150-159
    // shortens the old piece to 100-149, puts its tail back as 160-199 under the old span, then
    // enters 150-159.
    void paint(const DefectSpan& d) {
        auto it = painted.lower_bound(d.first);
        if (it != painted.begin()) {
            auto prev = std::prev(it);
            if (prev->second.first >= d.first) {
                const auto tail = prev->second;
                // Cannot wrap: the previous piece starts below d.first, so d.first is at least 1.
                prev->second.first = d.first - 1;
                if (tail.first > d.last) painted[d.last + 1] = {tail.first, tail.second};
            }
        }
        it = painted.lower_bound(d.first);
        while (it != painted.end() && it->first <= d.last) {
            if (it->second.first > d.last) {
                // Copied first, because erasing invalidates the iterator. Pieces are disjoint, so
                // one that reaches past d.last is the last that can start inside d.
                const auto tail = it->second;
                painted.erase(it);
                painted[d.last + 1] = tail;
                break;
            }
            it = painted.erase(it);
        }
        painted[d.first] = {d.last, &d};
    }

    Judge(const std::vector<DefectSpan>& s, const CopySettings& settings) : spans(s), st(settings) {
        for (const DefectSpan& d : s) paint(d);
        // Goes through the spans themselves, not the painted pieces, so a stalling span counts
        // even where a later entry covers it.
        for (const DefectSpan& d : spans) {
            if (!stalls(d)) continue;
            // With no relay to cure the stall, one such span is enough: any FDh record is then
            // accepted and no sector counts as readable.
            if (!st.relay) hang_anywhere = true;
            // The first reads after a stall meet a drive that is still busy;
            // they fail "not ready" until the power cycle or the slow read is over.
            const uint64_t lo = d.first > 256 ? d.first - 256 : 0;
            // A hang at 1000-1007 gives the window 744-1263; the lower end stops at 0 instead of
            // wrapping.
            const uint64_t hi = d.last + 256;
            stall_windows.emplace_back(lo, hi);
        }
    }

    // Reaching the timeout already counts: with 10 s, ms=10000 stalls and 9999 does not. Widening
    // before the multiplication keeps long timeouts from wrapping at 32 bits.
    bool too_slow(const DefectSpan& d) const { return uint64_t(d.ms) >= uint64_t(st.sector_timeout_s) * 1000; }
    bool stalls(const DefectSpan& d) const {
        return d.kind == DefectKind::hang || (d.kind == DefectKind::slow && too_slow(d));
    }

    // upper_bound finds the first piece starting after lba, so only the piece before it can hold
    // lba. Null means no defect there.
    const DefectSpan* find(uint64_t lba) const {
        auto it = painted.upper_bound(lba);
        if (it == painted.begin()) return nullptr;
        --it;
        return lba <= it->second.first ? it->second.second : nullptr;
    }

    Readability of(const DefectSpan* d) const {
        if (!d) return Readability::readable;
        switch (d->kind) {
            case DefectKind::unc: case DefectKind::idnf: case DefectKind::amnf:
            case DefectKind::abrt: case DefectKind::err: case DefectKind::hang:
                return Readability::unreadable;
            case DefectKind::weak:
                // p acts as the chance that a read succeeds: 1 is readable, 0 unreadable, anything
                // between is maybe.
                return d->p >= 1.0 ? Readability::readable : d->p <= 0.0 ? Readability::unreadable : Readability::maybe;
            case DefectKind::dataerr:
                // Raw passes return it clean; every other method sees ERR each time.
                return st.read_command == 2 && !st.bios_source ? Readability::readable : Readability::unreadable;
            case DefectKind::slow:
                return too_slow(*d) ? Readability::unreadable : Readability::readable;
            // Write faults do not hinder reading the source.
            case DefectKind::wfail: case DefectKind::wslow:
                return Readability::readable;
        }
        return Readability::readable;
    }

    bool in_stall_window(uint64_t lba) const {
        for (const auto& w : stall_windows)
            if (lba >= w.first && lba <= w.second) return true;
        return false;
    }

    // The record types a drive reports for this defect; -1 ends the list.
    void expected_types(const DefectSpan& d, int out[3]) const {
        out[0] = out[1] = out[2] = -1;
        int v = -1;
        switch (d.kind) {
            case DefectKind::unc: case DefectKind::weak: case DefectKind::dataerr:
                v = st.bios_source ? 0x80 : 0x40; break;
            case DefectKind::idnf: v = 0x10; break;
            case DefectKind::amnf: v = 0x01; break;
            case DefectKind::abrt: v = st.bios_source ? 0xFF : 0x04; break;
            case DefectKind::err: v = st.bios_source ? 0xFF : d.err; break;
            case DefectKind::hang: case DefectKind::slow: v = 0xFD; break;
            case DefectKind::wfail: case DefectKind::wslow: break;
        }
        const bool uniform = st.failed_read_error >= 0 && v >= 0;
        if (uniform && v != 0xFD) v = st.failed_read_error;
        out[0] = v;
        // A value that collides with a header or a zone is stored apart.
        if (v == 0xC0 || v == 0xF0 || v == 0xFF) out[1] = 0xFE;
        // A hung read that the power cycle ends fails like any other read.
        else if (uniform && v == 0xFD) out[1] = st.failed_read_error;
    }
};

// Drops numbers once the list is full; the callers' counters go on, so totals stay exact.
void keep(std::vector<uint64_t>& v, uint64_t lba) {
    if (v.size() < CheckResult::kKept) v.push_back(lba);
}

// The series records recast for the walk in check_copy, both lists ascending so that an index into
// each need only move forward.
struct Listing {
    std::vector<std::pair<uint64_t, uint64_t>> jumped;  // merged
    std::vector<std::pair<uint64_t, uint8_t>> defects;  // sorted by sector
};

// Joins overlapping and touching zones: 0-9 and 10-19 become 0-19. The walk needs them disjoint,
// as it looks at one zone at a time. Taking the larger end keeps 0-99 whole when 20-30 lies inside
// it.
std::vector<std::pair<uint64_t, uint64_t>> merge(std::vector<std::pair<uint64_t, uint64_t>> v) {
    std::sort(v.begin(), v.end());
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const auto& z : v) {
        if (!out.empty() && uint64_t(z.first) <= uint64_t(out.back().second) + 1)
            out.back().second = std::max(out.back().second, z.second);
        else
            out.push_back(z);
    }
    return out;
}

// printf arguments are not converted to match %llu, and uint64_t may be unsigned long, so the type
// is fixed here.
unsigned long long ull(uint64_t v) { return v; }

void check_series_shape(const SeriesFile& sf, const CopySettings& st, CheckResult& r) {
    for (const std::string& e : sf.errors) r.series_errors.push_back(e);
    char t[160];
    for (size_t i = 0; i < sf.records.size(); ++i) {
        const SeriesRecord& rec = sf.records[i];
        if (rec.lo > rec.hi) {
            std::snprintf(t, sizeof t, "record %zu: zone %llu-%llu is written against the series' direction",
                          i + 1, ull(rec.written_first), ull(rec.written_second));
            r.series_errors.push_back(t);
        }
        if (rec.hi > st.disk_last || rec.lo > st.disk_last) {
            std::snprintf(t, sizeof t, "record %zu (type %02Xh) reaches sector %llu beyond the disk's last %llu",
                          i + 1, rec.type, ull(std::max(rec.lo, rec.hi)), ull(st.disk_last));
            r.series_errors.push_back(t);
        }
        if (rec.type != 0xC0 && rec.written_second != 0 && rec.written_second != rec.written_first) {
            std::snprintf(t, sizeof t, "record %zu: defect %llu carries a second number %llu", i + 1,
                          ull(rec.written_first), ull(rec.written_second));
            r.series_errors.push_back(t);
        }
        if (i > 0) {
            // The continuation walks the records in order; it relies on it.
            const SeriesRecord& prev = sf.records[i - 1];
            // Compares only the leading ends: forward, after 100-200 a record at 150 passes and
            // one at 90 is reported. read_series_after_cut is stricter and would cut at 150.
            const bool out_of_order = sf.reverse ? rec.hi > prev.hi : rec.lo < prev.lo;
            if (out_of_order) {
                std::snprintf(t, sizeof t, "record %zu (%llu-%llu) is out of the series' order after %llu-%llu",
                              i + 1, ull(rec.lo), ull(rec.hi), ull(prev.lo), ull(prev.hi));
                r.series_errors.push_back(t);
            }
        }
        // Keeps a badly damaged file from flooding the report. The count includes errors added
        // before this call.
        if (r.series_errors.size() > 12) break;
    }
}

// Reads through a window of 2048 sectors (1 MiB), so an ascending walk costs one pread per window.
// It owns the descriptor; copying is barred because two owners would close it twice.
class ImageReader {
public:
    explicit ImageReader(const std::string& path) : fd_(path.empty() ? -1 : ::open(path.c_str(), O_RDONLY)) {}
    ~ImageReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    ImageReader(const ImageReader&) = delete;
    ImageReader& operator=(const ImageReader&) = delete;
    bool ok() const { return fd_ >= 0; }
    // Sector `lba`; beyond the end of the file it reads as absent.
    bool sector(uint64_t lba, unsigned char out[512]) {
        const uint64_t chunk = lba / kChunk;
        if (chunk != loaded_) {
            buf_.assign(kChunk * 512, 0);
            const ssize_t got = ::pread(fd_, buf_.data(), buf_.size(), off_t(chunk * kChunk * 512));
            // A failed read yields no sectors, and the division drops a part sector at the end:
            // 1000 bytes hold one.
            have_ = got > 0 ? uint64_t(got) / 512 : 0;
            loaded_ = chunk;
        }
        const uint64_t i = lba % kChunk;
        if (i >= have_) return false;
        std::memcpy(out, buf_.data() + i * 512, 512);
        return true;
    }

private:
    static constexpr uint64_t kChunk = 2048;
    int fd_;
    std::vector<unsigned char> buf_;
    // No sector falls into a chunk with this number, so the first call loads.
    uint64_t loaded_ = ~uint64_t(0), have_ = 0;
};

// What stands on the destination where source sector `lba` belongs.
std::string describe(ImageReader& dst, uint64_t lba, const CopySettings& st) {
    unsigned char b[512];
    // Must come before the subtraction, which would wrap for a sector below the shift.
    if (lba < st.sector_shl) return "below the shift";
    if (!dst.sector(lba - st.sector_shl, b)) return "past the image's end";
    bool zeros = true;
    for (unsigned char c : b) zeros &= c == 0;
    if (zeros) return "zeros";
    if (std::memcmp(b, "KVRSRC", 6) == 0) {
        // Reads back the number that source_sector stores low byte first after its tag. Finding
        // the expected number in a mismatched sector points to changed bytes, another number to a
        // misplaced sector.
        const uint64_t held = uint64_t(b[6]) | uint64_t(b[7]) << 8 | uint64_t(b[8]) << 16 | uint64_t(b[9]) << 24;
        return held == lba ? "sector " + std::to_string(held) + ", damaged" : "sector " + std::to_string(held);
    }
    return "other data";
}

}  // namespace

CheckResult check_copy(const CheckInput& in) {
    CheckResult r;
    const CopySettings& st = in.settings;
    r.sectors = uint64_t(st.disk_last) + 1;

    const DefectList defects = read_defect_list(in.defect_list);
    // A list that fails to parse has no spans; recording the error keeps ok() false.
    if (!defects.error.empty()) r.series_errors.push_back("defect list " + defects.error);
    const SeriesFile sf =
        in.after_power_cut ? read_series_after_cut(in.series_file, st.disk_last) : read_series(in.series_file);
    if (!in.after_power_cut) check_series_shape(sf, st, r);

    Listing listing;
    std::vector<std::pair<uint64_t, uint64_t>> zones;
    for (const SeriesRecord& rec : sf.records) {
        if (rec.type == 0xC0) {
            // Zones with exchanged ends are left out here; check_series_shape has reported them.
            // The upper end is clamped to the disk.
            if (rec.lo <= rec.hi) zones.emplace_back(rec.lo, std::min(rec.hi, st.disk_last));
        } else {
            listing.defects.emplace_back(rec.lo, rec.type);
        }
    }
    listing.jumped = merge(zones);
    // Stable, so when a sector is listed more than once, the file's first record is the one whose
    // type is judged.
    std::stable_sort(listing.defects.begin(), listing.defects.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    Judge judge(defects.spans, st);
    const DefectList dst_defects = read_defect_list(in.destination_defect_list);
    if (!dst_defects.error.empty()) r.series_errors.push_back("destination defect list " + dst_defects.error);
    // The destination's list counts in destination sectors: with sector_shl 63, source sector 163
    // is looked up as 100.
    auto write_fault = [&](uint64_t lba) {
        if (lba < st.sector_shl) return false;
        for (const DefectSpan& d : dst_defects.spans)
            if (d.kind == DefectKind::wfail && lba - st.sector_shl >= d.first && lba - st.sector_shl <= d.last)
                return true;
        return false;
    };

    // 2. Every listed defect must be one the drive could not deliver.
    uint64_t last_counted = 0;
    // Without this flag a defect at sector 0 would look like a repeat of the initial last_counted.
    bool counted_any = false;
    for (const auto& [lba, type] : listing.defects) {
        if (counted_any && lba == last_counted) continue;
        counted_any = true;
        last_counted = lba;
        ++r.listed_defects;
        const DefectSpan* d = judge.find(lba);
        const Readability how = judge.of(d);
        // An FDh record near a stall is accepted even where the defect list has the sector
        // readable or would call for another type.
        const bool stalled = type == 0xFD && (judge.hang_anywhere || judge.in_stall_window(lba));
        if (write_fault(lba)) continue;  // the destination could not take it
        if (how == Readability::readable && !stalled) {
            ++r.unjustified;
            keep(r.first_unjustified, lba);
            continue;
        }
        // Sectors that fail by chance are checked here too: listing them is fine, but the type
        // must fit.
        if (d && how != Readability::readable && !stalled) {
            int want[3];
            judge.expected_types(*d, want);
            if (type != want[0] && type != want[1]) {
                ++r.wrong_type;
                keep(r.first_wrong_type, lba);
            }
        }
    }

    // 1. and 3. Walk the whole disk: each sector is either listed or copied.
    const bool synthetic = static_cast<bool>(in.source_content);
    ImageReader src(synthetic ? std::string() : in.source_image), dst(in.destination_image);
    auto source = [&](uint64_t lba, unsigned char out[512]) {
        if (!synthetic) return src.sector(lba, out);
        in.source_content(lba, out);
        return true;
    };
    // If an image does not open, the walk skips the comparison and treats copied sectors as equal;
    // the errors added here are what makes ok() fail then.
    const bool compare = !in.destination_image.empty();
    if (compare && !synthetic && !src.ok())
        r.series_errors.push_back("source image " + in.source_image + " does not open");
    if (compare && !dst.ok()) r.series_errors.push_back("destination image " + in.destination_image + " does not open");
    size_t zi = 0, di = 0;
    unsigned char a[512], b[512];
    for (uint64_t s = 0; s <= st.disk_last; ++s) {
        const uint64_t lba = static_cast<uint64_t>(s);
        while (zi < listing.jumped.size() && listing.jumped[zi].second < lba) ++zi;
        while (di < listing.defects.size() && listing.defects[di].first < lba) ++di;
        // A listed defect inside a zone counts as a defect, not as jumped.
        const bool in_zone = zi < listing.jumped.size() && listing.jumped[zi].first <= lba;
        const bool is_defect = di < listing.defects.size() && listing.defects[di].first == lba;
        if (in_zone && !is_defect) {
            // A stretch of a zone outside the range holds nothing to judge: count it whole.
            const uint64_t zend = listing.jumped[zi].second;
            // For a zone 0-99999, range_first 5000, no shift and a defect at 3000, the walk jumps
            // from 0 to 2999, adds 3000 sectors and handles 3000 singly. From 3001 it jumps to
            // 4999, just short of the range. Stopping before the next defect keeps it from being
            // counted as jumped.
            const uint64_t next_defect = di < listing.defects.size() ? listing.defects[di].first : ~uint64_t(0);
            const uint64_t low = std::max(st.range_first, st.sector_shl);
            uint64_t stop = s;
            if (lba < low) stop = std::min<uint64_t>({zend, uint64_t(low) - 1, next_defect - 1});
            else if (lba > st.range_last) stop = std::min<uint64_t>(zend, next_defect - 1);
            // When only this one sector qualifies, it falls through and is counted below.
            if (stop > s) {
                r.listed_jumped += stop - s + 1;
                s = stop;
                continue;
            }
        }
        const bool listed = in_zone || is_defect;
        // Only sectors sure to read count; those that fail by chance are left out. With
        // hang_anywhere set the figure stays 0, and recovered_share() then returns 1.0.
        const bool readable = lba >= st.range_first && lba <= st.range_last && lba >= st.sector_shl &&
                              !judge.hang_anywhere && judge.of(judge.find(lba)) == Readability::readable;
        if (in_zone && !is_defect) ++r.listed_jumped;
        if (readable) ++r.readable;
        if (listed) {
            if (readable) keep(r.first_readable_lost, lba);
            continue;
        }
        ++r.copied;
        bool equal = true;
        if (compare && (synthetic || src.ok()) && dst.ok()) {
            // The shift test comes first so the subtraction cannot wrap. An unlisted sector below
            // the shift, or past the end of either image, counts as a mismatch.
            equal = lba >= st.sector_shl && source(lba, a) && dst.sector(lba - st.sector_shl, b) &&
                    std::memcmp(a, b, 512) == 0;
            if (!equal) {
                ++r.mismatched;
                // Must run before keep: the size test has to see the list as it was, or the last
                // sector kept would have no note and summary could not pair the two lists by
                // index.
                if (r.first_mismatched.size() < CheckResult::kKept) r.mismatch_notes.push_back(describe(dst, lba, st));
                keep(r.first_mismatched, lba);
            }
        }
        if (readable && equal) ++r.readable_copied;
    }
    return r;
}

std::string CheckResult::summary() const {
    std::ostringstream o;
    auto list = [&o](const char* what, uint64_t n, const std::vector<uint64_t>& first) {
        if (n == 0) return;
        o << what << ": " << n << " (first:";
        for (uint64_t s : first) o << ' ' << s;
        o << ")\n";
    };
    o << sectors << " sectors: " << copied << " copied, " << listed_defects << " listed defective, "
      << listed_jumped << " listed jumped; readable " << readable << ", recovered " << readable_copied << "\n";
    if (mismatched) {
        o << "unlisted sectors that differ on the destination: " << mismatched << " (first:";
        for (size_t i = 0; i < first_mismatched.size(); ++i)
            o << ' ' << first_mismatched[i] << (i < mismatch_notes.size() ? " [" + mismatch_notes[i] + "]" : "");
        o << ")\n";
    }
    list("listed defective but readable", unjustified, first_unjustified);
    list("listed with a type the drive does not report", wrong_type, first_wrong_type);
    // The number includes sectors that were copied but differ, while the ones shown are those the
    // series file lists.
    if (readable > readable_copied) {
        o << "readable sectors not recovered: " << readable - readable_copied << " (first of those listed:";
        for (uint64_t s : first_readable_lost) o << ' ' << s;
        o << ")\n";
    }
    for (const std::string& e : series_errors) o << "series file: " << e << "\n";
    return o.str();
}

// ---- fixtures -------------------------------------------------------------------------

void source_sector(uint64_t seed, uint64_t lba, unsigned char out[512]) {
    std::memcpy(out, "KVRSRC", 6);
    for (int i = 0; i < 4; ++i) out[6 + i] = static_cast<unsigned char>(lba >> (8 * i));
    // Sectors past 2^32 differ from their twins 2^32 below.
    uint64_t x = (uint64_t(seed) << 32 | (lba & 0xFFFFFFFFull)) * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull;
    // Below 2^32 the factor is 0 and this changes nothing.
    x ^= (lba >> 32) * 0xD6E8FEB86659FD93ull;
    // A xorshift generator, stepped once per byte; the same seed and sector give the same bytes on
    // each call.
    for (int i = 10; i < 512; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<unsigned char>(x >> 24);
    }
}

// Writes in batches of 256 sectors: 600 sectors from 0 go out as 256, 256 and 88. `from` must lie
// below `sectors`; otherwise nothing is written, and since a seek alone does not extend a file, it
// stays empty.
bool make_source_image(const std::string& path, uint64_t sectors, uint64_t seed, uint64_t from) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::vector<unsigned char> buf(512 * 256);
    bool ok = from == 0 || std::fseek(f, long(uint64_t(from) * 512), SEEK_SET) == 0;
    for (uint64_t s = from; s < sectors && ok; s += 256) {
        const uint64_t n = std::min<uint64_t>(256, sectors - s);
        for (uint64_t i = 0; i < n; ++i) source_sector(seed, s + i, buf.data() + 512 * i);
        ok = std::fwrite(buf.data(), 512, n, f) == n;
    }
    // fclose comes first so the file is closed even after a failed write; it also flushes, so a
    // late write error shows in its result.
    return std::fclose(f) == 0 && ok;
}

// The buffer is filled once and written again for each batch, the last one cut to the sectors
// left.
bool make_filled_image(const std::string& path, uint64_t sectors, unsigned char fill) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::vector<unsigned char> buf(512 * 256, fill);
    bool ok = true;
    for (uint64_t s = 0; s < sectors && ok; s += 256) {
        const uint64_t n = std::min<uint64_t>(256, sectors - s);
        ok = std::fwrite(buf.data(), 512, n, f) == n;
    }
    return std::fclose(f) == 0 && ok;
}

}  // namespace kavro_test
