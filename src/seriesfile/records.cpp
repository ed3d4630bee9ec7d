// Series file records: the type code and two sector numbers most
// significant byte first, 4 bytes each (9-byte records) or, for a disk whose
// last sector is above FFFFFFFFh, 8 bytes each (17-byte records).
#include <cerrno>
#include <cstring>

#include "platform/console.h"
#include "platform/storage.h"
#include "seriesfile/seriesfile.h"

namespace kavro {

namespace {

void put_be(uint8_t* out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, v >>= 8) out[i] = static_cast<uint8_t>(v);
}

uint64_t get_be(const uint8_t* in, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | in[i];
    return v;
}

void note_series_error() {
    if (series_error == 0) series_error = errno != 0 ? errno : EIO;
}

// A power cut keeps or loses a disk sector's write whole, never part of it.
constexpr uint32_t kSectorSpan = 512;

uint32_t end_offset(FILE* f) {
    std::fseek(f, 0, SEEK_END);
    return static_cast<uint32_t>(std::ftell(f));
}

}  // namespace

uint8_t record_type_byte(int16_t type, bool wide) {
    const uint8_t v = static_cast<uint8_t>(type);
    // Headers come only from create_series_file; a defect that reads as
    // one would end every reader's walk.
    if (v == kRecordForward || v == kRecordReverse) return kRecordDefectERR;
    if (wide && (v == kRecordForwardWide || v == kRecordReverseWide)) return kRecordDefectERR;
    return v;
}

uint32_t series_record_bytes(uint8_t header) {
    if (header == kRecordForward || header == kRecordReverse) return kRecordBytes;
    if (header == kRecordForwardWide || header == kRecordReverseWide) return kWideRecordBytes;
    return 0;
}

bool series_header_reverse(uint8_t header) {
    return header == kRecordReverse || header == kRecordReverseWide;
}

uint8_t series_header(bool reverse, uint64_t last_sector) {
    if (last_sector > kLastNarrowSector) return reverse ? kRecordReverseWide : kRecordForwardWide;
    return reverse ? kRecordReverse : kRecordForward;
}

bool series_records_stop(uint8_t header, int type) {
    if (type < 0 || type == kRecordForward || type == kRecordReverse) return true;
    return series_record_bytes(header) == kWideRecordBytes &&
           (type == kRecordForwardWide || type == kRecordReverseWide);
}

void (*series_write_hook)(const char* path) = nullptr;
bool (*series_durable)() = nullptr;
uint8_t series_held = 0;

namespace {

// The record as the file being written takes it; its length.
uint32_t make_record(uint8_t* out, int16_t type, uint64_t first, uint64_t second) {
    const bool wide = series_wide != 0;
    const int n = wide ? 8 : 4;
    out[0] = record_type_byte(type, wide);
    put_be(out + 1, first, n);
    put_be(out + 1 + n, second, n);
    return wide ? kWideRecordBytes : kRecordBytes;
}

// One write into the series file, opened and closed around it: at `offset`,
// or at the end when it is negative. Leaves the end offset in `end`; false
// when the file does not open.
// A file that missed a write no longer says what it should: nothing more is
// added to it (false), and the session stops naming it.
bool put_bytes(const char* mode, long offset, const uint8_t* bytes, size_t n, uint32_t& end) {
    if (series_error != 0) return false;
    FILE* f = platform::dos_fopen(pitlog_name, mode);
    if (!f) {
        note_series_error();
        return false;
    }
    if (offset < 0)
        std::fseek(f, 0, SEEK_END);
    else
        std::fseek(f, offset, SEEK_SET);
    if (std::fwrite(bytes, 1, n, f) != n) note_series_error();
    end = end_offset(f);  // the seek flushes the bytes: a refusal may surface here
    const bool refused = std::ferror(f) != 0;
    // On the disk before the copy goes on: the next claim builds on it.
    if (!refused && platform::sync_file(f) != 0) note_series_error();
    if (std::fclose(f) != 0 || refused) note_series_error();
    if (series_write_hook) series_write_hook(pitlog_name);
    return series_error == 0;
}

// Before a write that lets the file claim more sectors copied: false when
// the destination could not make them durable, and from then on the file
// stays as it is.
bool may_claim() {
    if (series_held != 0) return false;
    if (!series_durable || series_durable()) return true;
    series_held = 1;
    return false;
}

// A record written over the one in its place (the pending rest record).
// A power cut may keep only one of the two disk sectors such a write spans;
// half a record would then say something neither record said. So one that
// spans two sectors is written sector by sector, under a type byte 00h
// that every reader rejects, and its true type goes last: whatever part of
// it reaches the disk, the file says the old record, the new one, or
// (00h) nothing past the records before it.
bool put_in_place(uint32_t offset, const uint8_t* record, uint32_t n) {
    const uint32_t split = (offset / kSectorSpan + 1) * kSectorSpan;
    uint32_t end = 0;
    if (offset + n <= split) return put_bytes("r+b", static_cast<long>(offset), record, n, end);
    uint8_t head[kWideRecordBytes];
    std::memcpy(head, record, split - offset);
    head[0] = 0;
    return put_bytes("r+b", static_cast<long>(offset), head, split - offset, end) &&
           put_bytes("r+b", static_cast<long>(split), record + (split - offset), offset + n - split, end) &&
           put_bytes("r+b", static_cast<long>(offset), record, 1, end);
}

// The record in the pending rest record's place, a new rest record
// (rest_first to the disk's end) after it, written first.
void put_with_rest(int16_t type, uint64_t first, uint64_t second, uint64_t rest_first, uint64_t rest_second) {
    if (!may_claim()) return;
    uint32_t end = 0;
    uint8_t record[kWideRecordBytes];
    uint32_t n = 0;
    if (saver == 1) {
        // Nothing pending yet: a rest record over the record and all after it
        // comes first, so that no write leaves the record's place claimed.
        n = make_record(record, kRecordJumped, first, rest_second);
        if (!put_bytes("r+b", -1, record, n, end)) return;
        position = end - n;
        saver = 0;
    }
    // The new rest record goes after the pending one before the record
    // takes the pending one's place: at every moment the file lists all
    // that is not copied.
    n = make_record(record, kRecordJumped, rest_first, rest_second);
    if (!put_bytes("r+b", static_cast<long>(position + n), record, n, end)) return;
    make_record(record, type, first, second);
    if (!put_in_place(position, record, n)) return;
    position += n;
}

// A continued series: the record's last sector in the file's order, and
// whether anything lies past it to the disk's end.
bool rest_after(int16_t type, uint64_t first, uint64_t second, uint64_t& next) {
    const uint64_t last = static_cast<uint8_t>(type) == kRecordJumped ? second : first;
    if (series_reverse != 0) {
        if (last <= series_disk_end) return false;
        next = last - 1;
    } else {
        if (last >= series_disk_end) return false;
        next = last + 1;
    }
    return true;
}

}  // namespace

void dfputc(int16_t type, uint64_t first, uint64_t second) {
    if (new_session == 0 || series_held != 0) return;
    uint8_t record[kWideRecordBytes];
    const uint32_t n = make_record(record, type, first, second);
    uint32_t end = 0;
    if (new_session == 1) {
        if (series_rest_known == 0) {
            put_bytes("ab", -1, record, n, end);
            return;
        }
        // Walked to the record's end: the rest from there stays listed, so
        // that the file, read before the walk ends, claims nothing beyond.
        uint64_t next = 0;
        if (rest_after(type, first, second, next)) {
            put_with_rest(type, first, second, next, series_disk_end);
            return;
        }
        if (saver == 0 && !may_claim()) return;
        if (saver == 0 ? !put_in_place(position, record, n) : !put_bytes("ab", -1, record, n, end)) return;
        position = saver == 0 ? position + n : end;
        saver = 1;
        return;
    }
    if (saver == 0) {
        // The new rest record replaces the pending one, or the record takes
        // its place: only such a write names less as not copied.
        if (!may_claim()) return;
        if (!put_in_place(position, record, n)) return;
        if (nast == 1) {
            saver = 1;
            position += n;
        }
        return;
    }
    if (!put_bytes("r+b", -1, record, n, end)) return;
    if (nast == 0) {
        position = end - n;
        saver = 0;
    } else {
        position = end;
    }
}

void dfputc_rest(int16_t type, uint64_t first, uint64_t second, uint64_t rest_first,
                 uint64_t rest_second) {
    if (new_session != 2) {
        dfputc(type, first, second);
        return;
    }
    put_with_rest(type, first, second, rest_first, rest_second);
}

bool read_record_numbers(FILE* f, uint8_t header, uint64_t& first, uint64_t& second) {
    const int n = series_record_bytes(header) == kWideRecordBytes ? 8 : 4;
    uint8_t raw[16];
    if (!f || std::fread(raw, 1, static_cast<size_t>(2 * n), f) != static_cast<size_t>(2 * n))
        return false;
    first = get_be(raw, n);
    second = get_be(raw + n, n);
    return true;
}

void dfgetc() {
    // A record cut short ends the records like the end of the file does.
    if (!read_record_numbers(pitlog0, pitlog_header, pitlog_entry1, pitlog_entry2)) pitlog_entry0 = -1;
}

void normalise_record(uint8_t header, int16_t type, uint64_t& first, uint64_t& second) {
    const uint64_t sector = first;
    if (series_header_reverse(header)) {
        const uint64_t t = first;
        first = second;
        second = t;
    }
    if (type != kRecordJumped) first = second = sector;
}

uint8_t series_file_header(FILE* f) {
    if (!f) return 0;
    const long here = std::ftell(f);
    int header = EOF;
    if (std::fseek(f, 0, SEEK_SET) == 0) header = std::fgetc(f);
    std::fseek(f, here < 0 ? 0 : here, SEEK_SET);
    return header == EOF || series_record_bytes(static_cast<uint8_t>(header)) == 0
               ? 0
               : static_cast<uint8_t>(header);
}

long series_records_end(FILE* f) {
    if (!f) return -1;
    const uint32_t bytes = series_record_bytes(series_file_header(f));
    const long record = bytes != 0 ? static_cast<long>(bytes) : static_cast<long>(kRecordBytes);
    const long here = std::ftell(f);
    long end = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        const long length = std::ftell(f);
        if (length >= 0) end = length - length % record;
    }
    std::fseek(f, here < 0 ? 0 : here, SEEK_SET);
    return end;
}

bool series_file_valid(FILE* f) {
    if (!f) return false;
    // A record cut short by a crash is no record; those before it stand.
    const uint32_t bytes = series_record_bytes(series_file_header(f));
    return bytes != 0 && series_records_end(f) >= static_cast<long>(bytes);
}

bool scan_series(FILE* f, SeriesScan& out) {
    out = SeriesScan{};
    if (!series_file_valid(f)) return false;
    out.header = series_file_header(f);
    out.bytes = series_record_bytes(out.header);
    const bool reverse = series_header_reverse(out.header);
    const long end = series_records_end(f);
    const long here = std::ftell(f);
    const int n = out.bytes == kWideRecordBytes ? 8 : 4;
    out.trusted_end = static_cast<long>(out.bytes);
    bool have = false;  // a record stands
    uint64_t lo_prev = 0, hi_prev = 0;  // the last one's sectors
    uint8_t raw[kWideRecordBytes];
    std::fseek(f, out.trusted_end, SEEK_SET);
    for (long at = out.trusted_end; at < end; at += static_cast<long>(out.bytes)) {
        if (std::fread(raw, 1, out.bytes, f) != out.bytes) break;
        const uint8_t type = raw[0];
        const uint64_t first = get_be(raw + 1, n), second = get_be(raw + 1 + n, n);
        const char* why = nullptr;
        uint64_t lo = first, hi = first;
        if (type == 0) {
            why = "type 00h";
        } else if (series_records_stop(out.header, type)) {
            why = "a header's type";
        } else if (type == kRecordJumped) {
            lo = reverse ? second : first;
            hi = reverse ? first : second;
            if (lo > hi) why = "a zone whose ends are exchanged";
        }
        // Records follow the copy: each begins where the one before it ended
        // or further on (one shared sector is an old writer's doing).
        if (why == nullptr && have && (reverse ? hi > lo_prev : lo < hi_prev))
            why = "a record out of the file's order";
        if (why != nullptr) {
            out.bad_offset = at;
            out.why = why;
            break;
        }
        have = true;
        lo_prev = lo;
        hi_prev = hi;
        ++out.records;
        out.trusted_end = at + static_cast<long>(out.bytes);
    }
    std::fseek(f, here < 0 ? 0 : here, SEEK_SET);
    if (out.bad_offset >= 0) {
        if (!have) {
            out.after = 0;  // reverse: the caller's disk end
            out.after_none = false;
        } else if (reverse) {
            out.after_none = lo_prev == 0;
            out.after = lo_prev - 1;
        } else {
            out.after_none = hi_prev == UINT64_MAX;
            out.after = hi_prev + 1;
        }
    }
    return true;
}

bool series_cut_zone(const SeriesScan& scan, uint64_t disk_last, uint64_t& lo, uint64_t& hi) {
    if (scan.bad_offset < 0 || scan.after_none) return false;
    if (series_header_reverse(scan.header)) {
        lo = 0;
        hi = scan.records == 0 ? disk_last : scan.after;
        if (hi > disk_last) hi = disk_last;
        return true;
    }
    lo = scan.after;
    hi = disk_last;
    return lo <= hi;
}

void series_name_from_serial(const char* serial, char name[13]) {
    std::memset(name, 0, 13);
    size_t n = 0;
    for (; serial && n < 8 && serial[n]; ++n) {
        const unsigned char c = static_cast<unsigned char>(serial[n]);
        // A backslash would make the name a path; it goes the way of "/".
        name[n] = (c < 0x30 || c > 0x7F || c == '\\') ? '_' : static_cast<char>(c);
    }
    for (; n < 8; ++n) name[n] = '_';
    std::memcpy(name + 8, ".000", 4);
}

void series_next_name(char name[13]) {
    const size_t len = strnlen(name, 12);
    const size_t digits = len < 3 ? len : 3;
    for (size_t i = len; i > len - digits; --i) {
        char& c = name[i - 1];
        if (c < '0' || c > '9') c = '0';  // a damaged number counts from 0
        if (c == '9') {
            c = '0';
            continue;
        }
        ++c;
        break;
    }
}

namespace {

bool create_with(const char* path, uint8_t header, const uint64_t* rest) {
    series_error = 0;
    series_held = 0;
    series_wide = series_record_bytes(header) == kWideRecordBytes ? 1 : 0;
    series_reverse = series_header_reverse(header) ? 1 : 0;
    series_rest_known = rest != nullptr ? 1 : 0;
    FILE* f = platform::dos_fopen(path, "wb");
    if (!f) {
        note_series_error();
        return false;
    }
    uint8_t bytes[2 * kWideRecordBytes] = {header};
    const size_t n = series_wide ? kWideRecordBytes : kRecordBytes;
    size_t total = n;
    if (rest != nullptr) {
        series_disk_end = rest[1];
        total += make_record(bytes + n, kRecordJumped, rest[0], rest[1]);
    }
    // One write inside the file's first disk sector: the header never
    // reaches the disk without its rest record.
    if (std::fwrite(bytes, 1, total, f) != total) note_series_error();
    if (series_error == 0 && platform::sync_file(f) != 0) note_series_error();
    if (std::fclose(f) != 0) note_series_error();
    // The new name in its folder survives a power cut too.
    char folder[20] = ".";
    const char* slash = std::strrchr(path, '/');
    if (slash && slash > path) std::snprintf(folder, sizeof folder, "%.*s", static_cast<int>(slash - path), path);
    if (series_error == 0 && platform::sync_dir(folder) != 0) note_series_error();
    if (series_write_hook) series_write_hook(path);
    if (rest != nullptr) {
        position = static_cast<uint32_t>(n);
        saver = 0;
        nast = 1;
    }
    return series_error == 0;
}

}  // namespace

bool create_series_file(const char* path, uint8_t header) { return create_with(path, header, nullptr); }

bool create_series_file(const char* path, uint8_t header, uint64_t disk_start, uint64_t disk_end) {
    const uint64_t rest[2] = {disk_start, disk_end};
    return create_with(path, header, rest);
}

bool safe_file_name(const char* name) {
    if (!name || name[0] == '\0') return false;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    return std::strpbrk(name, "/\\") == nullptr;
}

}  // namespace kavro
