// Defect lists and the per-sector fault and timing model of a disk.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "sim/sim_internal.h"

namespace kavro::sim {

namespace {

// Unlike parse_u64, a leading zero does not mean octal: "010" is 10, and only "0x" selects hex.
// Signs are refused because strtoull would accept them and wrap a negative number round.
bool parse_number(const std::string& s, uint64_t& v) {
    if (s.empty() || s[0] == '-' || s[0] == '+') return false;
    char* end = nullptr;
    errno = 0;
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    v = std::strtoull(s.c_str(), &end, hex ? 16 : 10);
    return errno == 0 && *end == '\0';
}

bool parse_arg(const std::string& word, const char* key, std::string& value) {
    const size_t n = std::strlen(key);
    // Requires at least one character after the equals sign, so "ms=" is refused while "ms=500"
    // gives "500".
    if (word.size() <= n + 1 || word.compare(0, n, key) != 0 || word[n] != '=') return false;
    value = word.substr(n + 1);
    return true;
}

// One line: FIRST[-LAST] KIND [ARGS]; `problem` says what is wrong.
bool parse_line(const std::string& line, Defect& d, std::string& problem) {
    std::istringstream in(line);
    std::string range, kind, arg, extra;
    in >> range >> kind;
    if (kind.empty()) {
        problem = "a defect needs a sector range and a kind";
        return false;
    }
    const size_t dash = range.find('-');
    // Without a dash, substr takes the whole word. The comma expression then sets `last` to
    // `first` and yields false, meaning no error, so "2048" becomes 2048 to 2048. A range that
    // runs backwards is refused.
    if (!parse_number(range.substr(0, dash), d.first) ||
        (dash != std::string::npos ? !parse_number(range.substr(dash + 1), d.last)
                                   : (d.last = d.first, false)) ||
        d.last < d.first) {
        problem = "bad sector range \"" + range + "\"";
        return false;
    }
    in >> arg >> extra;
    if (!extra.empty()) {
        problem = "unexpected \"" + extra + "\"";
        return false;
    }
    std::string value;
    auto no_arg = [&]() {
        if (arg.empty()) return true;
        problem = "unexpected \"" + arg + "\"";
        return false;
    };
    if (kind == "unc" || kind == "idnf" || kind == "amnf" || kind == "abrt") {
        d.kind = DefectKind::Error;
        using namespace host::ata;
        d.error = kind == "unc" ? kUnc : kind == "idnf" ? kIdnf : kind == "amnf" ? kAmnf : kAbrt;
        return no_arg();
    }
    if (kind.compare(0, 4, "err=") == 0) {
        // One or two hex digits without a prefix: "err=40" gives 40h. A bare "err=" fails because
        // "0x" alone is not a number.
        uint64_t v = 0;
        // 00h is allowed: drives do end a command with ERR and name no cause.
        if (!parse_number("0x" + kind.substr(4), v) || kind.size() < 5 || kind.size() > 6 ||
            v > 0xFF) {
            problem = "bad error register \"" + kind + "\"";
            return false;
        }
        d.kind = DefectKind::Error;
        d.error = static_cast<uint8_t>(v);
        return no_arg();
    }
    if (kind == "hang" || kind == "wfail" || kind == "flushfail" || kind == "flushhang") {
        d.kind = kind == "hang"        ? DefectKind::Hang
                 : kind == "wfail"     ? DefectKind::WriteFail
                 : kind == "flushfail" ? DefectKind::FlushFail
                                       : DefectKind::FlushHang;
        return no_arg();
    }
    if (kind == "weak") {
        d.kind = DefectKind::Weak;
        d.p = 0.5;
        if (arg.empty()) return true;
        char* end = nullptr;
        // strtod must use up the whole value. The range test is written as a negation so that NaN,
        // for which every comparison is false, is refused too.
        if (!parse_arg(arg, "p", value) || (d.p = std::strtod(value.c_str(), &end), *end) ||
            !(d.p >= 0 && d.p <= 1)) {
            problem = "bad weak argument \"" + arg + "\" (p=0..1)";
            return false;
        }
        return true;
    }
    if (kind == "dataerr" || kind == "slow" || kind == "wslow") {
        const bool dataerr = kind == "dataerr";
        d.kind = dataerr ? DefectKind::DataErr : kind == "slow" ? DefectKind::Slow : DefectKind::WriteSlow;
        // Both defaults are set, whichever kind it is; an argument replaces only the one that
        // belongs to the kind.
        d.bits = 1;
        d.ms = 3000;
        if (arg.empty()) return true;
        uint64_t v = 0;
        // 4096 is the number of bits in a sector, and the wait may be at most ten minutes. A wait
        // of 0 ms is accepted, 0 damaged bits are not.
        if (!parse_arg(arg, dataerr ? "bits" : "ms", value) || !parse_number(value, v) ||
            v > (dataerr ? 4096u : 600000u) || (dataerr && v == 0)) {
            problem = "bad " + kind + " argument \"" + arg + "\"";
            return false;
        }
        (dataerr ? d.bits : d.ms) = static_cast<uint32_t>(v);
        return true;
    }
    problem = "unknown defect kind \"" + kind + "\"";
    return false;
}

}  // namespace

// Adds to `list`, so several texts can be gathered in one. It stops at the first bad line with
// "name:line: problem"; entries before that line are already in the list, but the index is not
// rebuilt.
bool parse_defects(const std::string& text, const std::string& name, DefectList& list,
                   std::string& error) {
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        Defect d;
        std::string problem;
        if (!parse_line(line, d, problem)) {
            error = name + ":" + std::to_string(number) + ": " + problem;
            return false;
        }
        list.items.push_back(d);
    }
    list.index();
    return true;
}

// Sorts entry numbers rather than the entries, so `items` keeps the order of the file, which
// decides between overlaps. It must run again whenever `items` changes.
void DefectList::index() {
    by_first.resize(items.size());
    for (uint32_t i = 0; i < items.size(); ++i) by_first[i] = i;
    std::stable_sort(by_first.begin(), by_first.end(),
                     [this](uint32_t a, uint32_t b) { return items[a].first < items[b].first; });
    max_last.resize(items.size());
    uint64_t m = 0;
    for (size_t i = 0; i < by_first.size(); ++i) {
        // The furthest end among this entry and all that start before it. Ranges 0-1000, 10-20 and
        // 2000-2100 give 1000, 1000 and 2100.
        m = std::max(m, items[by_first[i]].last);
        max_last[i] = m;
    }
}

// `count` must be at least 1, as the last sector is worked out as first + count - 1. The pointers
// handed out lead into `items` and hold only while that vector is unchanged.
void Disk::defects_in(uint64_t first, uint64_t count, std::vector<const Defect*>& out) const {
    out.clear();
    const DefectList& l = defects;
    if (l.by_first.size() != l.items.size()) {  // not indexed: look at every entry
        for (const Defect& d : l.items)
            if (d.first <= first + count - 1 && d.last >= first) out.push_back(&d);
        return;
    }
    const uint64_t last = first + count - 1;
    // Entries starting after the range cannot touch it; of the others, walk
    // back only while some earlier entry still reaches the range.
    size_t k = static_cast<size_t>(
        std::upper_bound(l.by_first.begin(), l.by_first.end(), last,
                         [&l](uint64_t v, uint32_t i) { return v < l.items[i].first; }) -
        l.by_first.begin());
    // With entries 0-1000, 10-20 and 2000-2100 and a request for 500-507, the search leaves two
    // candidates. 10-20 is passed over, yet the walk goes on because max_last still says 1000, and
    // so finds 0-1000.
    while (k > 0 && l.max_last[k - 1] >= first) {
        --k;
        const Defect& d = l.items[l.by_first[k]];
        if (d.last >= first) out.push_back(&d);
    }
    // The first line of the file rules where entries overlap.
    std::sort(out.begin(), out.end());
}

// Expects `near` in file order, as defects_in leaves it. Slow entries add up and the search goes
// on; the first entry that fails, hangs or damages the read ends it, so lines after that one have
// no effect.
SectorOutcome Disk::read_outcome(uint64_t lba, const std::vector<const Defect*>& near) {
    SectorOutcome o;
    for (const Defect* d : near) {
        if (lba < d->first || lba > d->last) continue;
        switch (d->kind) {
        case DefectKind::Slow:
            o.slow_ms += d->ms;
            break;
        case DefectKind::WriteFail:
        case DefectKind::WriteSlow:
        case DefectKind::FlushFail:
        case DefectKind::FlushHang:
            break;
        case DefectKind::Error:
            o.kind = SectorOutcome::Fail;
            o.error = d->error;
            return o;
        case DefectKind::Hang:
            o.kind = SectorOutcome::Hang;
            return o;
        case DefectKind::Weak: {
            // Attempts are counted per sector, so each retry gets a new draw, while the same seed
            // and the same sequence of reads give the same results again.
            o.attempt = ++attempts[lba];
            const uint64_t h = mix64(model.seed ^ mix64(lba * 0x9E37u + o.attempt));
            // The top 53 bits divided by 2^53 give a number from 0 up to but not including 1. `p`
            // is thus the chance of a good read: 1 never fails and 0 always does.
            const double u = static_cast<double>(h >> 11) / 9007199254740992.0;
            if (u >= d->p) {
                o.kind = SectorOutcome::Fail;
                o.error = host::ata::kUnc;
                return o;
            }
            break;
        }
        case DefectKind::DataErr:
            o.attempt = ++attempts[lba];
            o.kind = SectorOutcome::DataErr;
            o.error = host::ata::kUnc;
            o.bits = d->bits;
            return o;
        }
    }
    return o;
}

bool Disk::write_fails(uint64_t lba, const std::vector<const Defect*>& near) const {
    for (const Defect* d : near)
        if (d->kind == DefectKind::WriteFail && lba >= d->first && lba <= d->last) return true;
    return false;
}

void Disk::note_written(uint64_t first, uint64_t count, const std::vector<const Defect*>& near) {
    // Only the first flush defect hit is remembered; until `flush_defect` is cleared, later writes
    // do not change it.
    if (flush_defect || count == 0) return;
    for (const Defect* d : near) {
        if (d->kind != DefectKind::FlushFail && d->kind != DefectKind::FlushHang) continue;
        if (d->last < first || d->first > first + count - 1) continue;
        flush_defect = d;
        // The first written sector that lies in the defect: writing 100 to 107 over a defect at
        // 104-200 notes 104.
        flush_lba = d->first > first ? d->first : first;
        return;
    }
}

// Overlapping entries add up, as the slow ones do for reads.
uint32_t Disk::write_wait_ms(uint64_t lba, const std::vector<const Defect*>& near) const {
    uint32_t ms = 0;
    for (const Defect* d : near)
        if (d->kind == DefectKind::WriteSlow && lba >= d->first && lba <= d->last) ms += d->ms;
    return ms;
}

// Turns exactly `bits` zeros of the 512-byte sector into ones, or all of them if there are fewer.
// The choice depends on seed, sector and attempt, so a retry generally damages other bits.
void Disk::damage(uint64_t lba, uint32_t attempt, uint32_t bits, uint8_t* data) const {
    uint32_t zeros = 0;
    for (int i = 0; i < 512; ++i) zeros += 8 - static_cast<uint32_t>(__builtin_popcount(data[i]));
    // Handled apart because the loop below looks for zeros at random; past this point there are
    // always more of them than it needs.
    if (bits >= zeros) {
        std::memset(data, 0xFF, 512);
        return;
    }
    uint64_t s = mix64(model.seed * 31 + mix64(lba) + attempt);
    for (uint32_t done = 0; done < bits;) {
        s = mix64(s);
        const uint32_t bit = static_cast<uint32_t>(s % 4096);
        uint8_t& byte = data[bit / 8];
        const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
        if (byte & mask) continue;  // only zeros turn to ones
        byte |= mask;
        ++done;
    }
}

Nanos Disk::seek_time(uint64_t lba) const {
    // The second test also keeps a disk without sectors out of the division below.
    if (lba == head || sectors == 0) return 0;
    const double d = lba > head ? static_cast<double>(lba - head) : static_cast<double>(head - lba);
    // half a seek (about a revolution) for a short hop, two for a full stroke
    const double f = 0.5 + 1.5 * d / static_cast<double>(sectors);
    return static_cast<Nanos>(model.seek_ms * f * 1e6);
}

Nanos Disk::media_time(uint64_t sectors_moved) const {
    const double bytes = static_cast<double>(sectors_moved) * 512.0;
    // 1 MB/s is one byte per 1000 ns, so a sector at 100 MB/s takes 512 * 1000 / 100 = 5120 ns.
    return static_cast<Nanos>(bytes * 1000.0 / model.mb_per_s);  // MB = 10^6 bytes
}

}  // namespace kavro::sim
