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

}  // namespace

void dfputc(int16_t type, uint64_t first, uint64_t second) {
    if (new_session == 0 || series_held != 0) return;
    uint8_t record[kWideRecordBytes];
    const uint32_t n = make_record(record, type, first, second);
    uint32_t end = 0;
    if (new_session == 1) {
        put_bytes("ab", -1, record, n, end);
        return;
    }
    // Only a record over the pending rest record names less as not copied.
    if (saver == 0 && !may_claim()) return;
    long at = -1;
    if (nast == 0 && saver == 0) {
        at = static_cast<long>(position);  // the new rest record replaces the pending one
    } else if (nast == 1 && saver == 0) {
        at = static_cast<long>(position);  // the record takes the rest record's place
    }
    if (!put_bytes("r+b", at, record, n, end)) return;
    if (nast == 0 && saver == 1) {
        position = end - n;
        saver = 0;
    } else if (nast == 1) {
        if (saver == 0) saver = 1;
        position = end;
    }
}

void dfputc_rest(int16_t type, uint64_t first, uint64_t second, uint64_t rest_first,
                 uint64_t rest_second) {
    if (new_session != 2) {
        dfputc(type, first, second);
        return;
    }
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
    if (!put_bytes("r+b", static_cast<long>(position), record, n, end)) return;
    position += n;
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

bool create_series_file(const char* path, uint8_t header) {
    series_error = 0;
    series_held = 0;
    series_wide = series_record_bytes(header) == kWideRecordBytes ? 1 : 0;
    FILE* f = platform::dos_fopen(path, "wb");
    if (!f) {
        note_series_error();
        return false;
    }
    uint8_t record[kWideRecordBytes] = {header};
    const size_t n = series_wide ? kWideRecordBytes : kRecordBytes;
    if (std::fwrite(record, 1, n, f) != n) note_series_error();
    if (series_error == 0 && platform::sync_file(f) != 0) note_series_error();
    if (std::fclose(f) != 0) note_series_error();
    // The new name in its folder survives a power cut too.
    char folder[20] = ".";
    const char* slash = std::strrchr(path, '/');
    if (slash && slash > path) std::snprintf(folder, sizeof folder, "%.*s", static_cast<int>(slash - path), path);
    if (series_error == 0 && platform::sync_dir(folder) != 0) note_series_error();
    if (series_write_hook) series_write_hook(path);
    return series_error == 0;
}

bool safe_file_name(const char* name) {
    if (!name || name[0] == '\0') return false;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    return std::strpbrk(name, "/\\") == nullptr;
}

}  // namespace kavro
