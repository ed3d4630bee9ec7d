// Series file records: 9 bytes each, the type code and two sector numbers
// most significant byte first.
#include <cerrno>
#include <cstring>

#include "platform/console.h"
#include "seriesfile/seriesfile.h"

namespace kavro {

namespace {

void put_be32(uint8_t* out, uint32_t v) {
    out[0] = static_cast<uint8_t>(v >> 24);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
}

uint32_t get_be32(const uint8_t* in) {
    return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
           (static_cast<uint32_t>(in[2]) << 8) | static_cast<uint32_t>(in[3]);
}

void note_series_error() {
    if (series_error == 0) series_error = errno != 0 ? errno : EIO;
}

uint32_t end_offset(FILE* f) {
    std::fseek(f, 0, SEEK_END);
    return static_cast<uint32_t>(std::ftell(f));
}

}  // namespace

uint8_t record_type_byte(int16_t type) {
    const uint8_t v = static_cast<uint8_t>(type);
    // Headers come only from create_series_file; a defect that reads as
    // one would end every reader's walk.
    if (v == kRecordForward || v == kRecordReverse) return kRecordDefectERR;
    return v;
}

void (*series_write_hook)(const char* path) = nullptr;

namespace {

void make_record(uint8_t* out, int16_t type, uint32_t first, uint32_t second) {
    out[0] = record_type_byte(type);
    put_be32(out + 1, first);
    put_be32(out + 5, second);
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
    if (std::fclose(f) != 0 || refused) note_series_error();
    if (series_write_hook) series_write_hook(pitlog_name);
    return series_error == 0;
}

}  // namespace

void dfputc(int16_t type, uint32_t first, uint32_t second) {
    if (new_session == 0) return;
    uint8_t record[9];
    make_record(record, type, first, second);
    uint32_t end = 0;
    if (new_session == 1) {
        put_bytes("ab", -1, record, sizeof record, end);
        return;
    }
    long at = -1;
    if (nast == 0 && saver == 0) {
        at = static_cast<long>(position);  // the new rest record replaces the pending one
    } else if (nast == 1 && saver == 0) {
        at = static_cast<long>(position);  // the record takes the rest record's place
    }
    if (!put_bytes("r+b", at, record, sizeof record, end)) return;
    if (nast == 0 && saver == 1) {
        position = end - static_cast<uint32_t>(sizeof record);
        saver = 0;
    } else if (nast == 1) {
        if (saver == 0) saver = 1;
        position = end;
    }
}

void dfputc_rest(int16_t type, uint32_t first, uint32_t second, uint32_t rest_first,
                 uint32_t rest_second) {
    if (new_session != 2) {
        dfputc(type, first, second);
        return;
    }
    uint32_t end = 0;
    uint8_t record[9];
    if (saver == 1) {
        // Nothing pending yet: a rest record over the record and all after it
        // comes first, so that no write leaves the record's place claimed.
        make_record(record, kRecordJumped, first, rest_second);
        if (!put_bytes("r+b", -1, record, sizeof record, end)) return;
        position = end - static_cast<uint32_t>(sizeof record);
        saver = 0;
    }
    // The new rest record goes after the pending one before the record
    // takes the pending one's place: at every moment the file lists all
    // that is not copied.
    make_record(record, kRecordJumped, rest_first, rest_second);
    if (!put_bytes("r+b", static_cast<long>(position) + 9, record, sizeof record, end)) return;
    make_record(record, type, first, second);
    if (!put_bytes("r+b", static_cast<long>(position), record, sizeof record, end)) return;
    position += 9;
}

bool read_record_numbers(FILE* f, uint32_t& first, uint32_t& second) {
    uint8_t raw[8];
    if (!f || std::fread(raw, 1, sizeof raw, f) != sizeof raw) return false;
    first = get_be32(raw);
    second = get_be32(raw + 4);
    return true;
}

void dfgetc() {
    // A record cut short ends the records like the end of the file does.
    if (!read_record_numbers(pitlog0, pitlog_entry1, pitlog_entry2)) pitlog_entry0 = -1;
}

void normalise_record(uint8_t header, int16_t type, uint32_t& first, uint32_t& second) {
    const uint32_t sector = first;
    if (header == kRecordReverse) {
        const uint32_t t = first;
        first = second;
        second = t;
    }
    if (type != kRecordJumped) first = second = sector;
}

long series_records_end(FILE* f) {
    if (!f) return -1;
    const long here = std::ftell(f);
    long end = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        const long length = std::ftell(f);
        if (length >= 0) end = length - length % 9;
    }
    std::fseek(f, here < 0 ? 0 : here, SEEK_SET);
    return end;
}

bool series_file_valid(FILE* f) {
    if (!f) return false;
    const long here = std::ftell(f);
    bool ok = false;
    // A record cut short by a crash is no record; those before it stand.
    if (series_records_end(f) >= 9 && std::fseek(f, 0, SEEK_SET) == 0) {
        const int header = std::fgetc(f);
        ok = header == kRecordForward || header == kRecordReverse;
    }
    std::fseek(f, here < 0 ? 0 : here, SEEK_SET);
    return ok;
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
    FILE* f = platform::dos_fopen(path, "wb");
    if (!f) {
        note_series_error();
        return false;
    }
    uint8_t record[9] = {header, 0, 0, 0, 0, 0, 0, 0, 0};
    if (std::fwrite(record, 1, sizeof record, f) != sizeof record) note_series_error();
    if (std::fclose(f) != 0) note_series_error();
    if (series_write_hook) series_write_hook(path);
    return series_error == 0;
}

bool safe_file_name(const char* name) {
    if (!name || name[0] == '\0') return false;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    return std::strpbrk(name, "/\\") == nullptr;
}

}  // namespace kavro
