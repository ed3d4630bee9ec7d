// The defect table: records read from the series file in ascending sector
// order, a page at a time for the screen and all of them for the text file.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/console.h"
#include "seriesfile/seriesfile.h"
#include "viewer/viewer.h"

namespace pitlog {

using namespace kavro::platform;

namespace {

constexpr const char* kJumped = " Sectors are jumped                            ";

struct Label {
    uint8_t type;
    const char* text;
};

constexpr Label kLabels[] = {
    {0xFD, " Source drive not ready                        "},
    {0x01, " AMNF  Address marker of sector is not found   "},
    {0x02, " TK0NF Track 0 is not found                    "},
    {0x04, " ABRT  Wreck stoppage command execute          "},
    {0x08, " MCR   Disk was replaced                       "},
    {0x10, " IDNF  Can't found sector with current address "},
    {0x20, " MC    Disk was replaced                       "},
    {0x40, " UNC   Uncorrect data error                    "},
    {0x80, " ICRC  Error with control CRC-code             "},
    // Error registers that would read as a zone or a header are kept as FEh.
    {kavro::kRecordDefectERR, " ERR   Error command execute                   "},
};

// The last sector a cut file's zone reaches: the disk's, when --sectors
// gave it, else the highest the file's numbers can name.
uint64_t disk_last() {
    if (map_sectors != 0) return map_sectors - 1;
    return scan.bytes == kavro::kWideRecordBytes ? kavro::kLastMapSector : kavro::kLastNarrowSector;
}

// Loads record `n` (counted from 1 in listing order, ascending sectors),
// normalised; false past the last. Only the records that stand are read;
// a cut file's zone comes where its sectors lie: last going forward,
// first in a reverse series.
bool record_at(int32_t n) {
    if (n < 1) return false;
    uint64_t lo = 0, hi = 0;
    const bool cut = kavro::series_cut_zone(scan, disk_last(), lo, hi);
    const uint64_t count = scan.records + (cut ? 1 : 0);
    if (static_cast<uint64_t>(n) > count) return false;
    uint64_t index = static_cast<uint64_t>(n) - 1;  // in file order from here on
    if (direction == -2) {
        if (cut && index == 0) {
            pitlog_entry0 = kavro::kRecordJumped;
            pitlog_entry1 = lo;
            pitlog_entry2 = hi;
            return true;
        }
        if (cut) --index;
        index = scan.records - 1 - index;
    } else if (cut && index == scan.records) {
        pitlog_entry0 = kavro::kRecordJumped;
        pitlog_entry1 = lo;
        pitlog_entry2 = hi;
        return true;
    }
    const long bytes = static_cast<long>(scan.bytes);
    if (std::fseek(file, bytes * static_cast<long>(index + 1), SEEK_SET) != 0) return false;
    const int t = std::fgetc(file);
    if (t == EOF) return false;
    pitlog_entry0 = static_cast<int16_t>(t);
    dfgetc();
    if (pitlog_entry0 == -1) return false;
    kavro::normalise_record(header, pitlog_entry0, pitlog_entry1, pitlog_entry2);
    return true;
}

void frame_rows() {
    textattr(0x70);
    for (int row = 4; row <= 48; ++row) {
        gotoxy(2, row);
        putch(0xB3);
        for (int i = 0; i < 74; ++i) putch(' ');
        putch(0xB3);
    }
}

}  // namespace

void dfgetc() {
    if (!kavro::read_record_numbers(file, header, pitlog_entry1, pitlog_entry2)) pitlog_entry0 = -1;
}

const char* defect_label(int16_t t) {
    for (const Label& l : kLabels)
        if (l.type == t) return l.text;
    return nullptr;
}

void record_text(int16_t t, uint64_t first, uint64_t second, char* out, size_t n) {
    if (t == kavro::kRecordJumped) {
        std::snprintf(out, n, "%s%12llu-%llu", kJumped, static_cast<unsigned long long>(first),
                      static_cast<unsigned long long>(second));
        return;
    }
    const char* label = defect_label(t);
    std::snprintf(out, n, "%s%12llu", label ? label : "", static_cast<unsigned long long>(first));
}

void row_text(int16_t t, uint64_t first, uint64_t second, char* out, size_t n) {
    record_text(t, first, second, out, n);
    const size_t len = std::strlen(out);
    // Only a zone past sector 99999999999 is that long; its label's padding
    // gives way to the numbers.
    const size_t label = std::strlen(kJumped);
    if (len <= kRowWidth || t != kavro::kRecordJumped || len <= label) return;
    size_t blanks = 0;
    while (blanks + 1 < label && out[label - 1 - blanks] == ' ') ++blanks;
    const size_t cut = std::min(len - kRowWidth, blanks);
    std::memmove(out + label - cut, out + label, len - label + 1);
}

void print(int i, int bit) {
    if (type[i] == kavro::kRecordJumped && bit == 0) textattr(0x78);
    char text[96];
    row_text(type[i], fsec[i], ssec[i], text, sizeof text);
    cputs(text);
}

void read_tab() {
    frame_rows();
    int n = 0;
    for (; n < kPageEntries; ++n) {
        if (!record_at(pos + n)) break;
        type[n] = pitlog_entry0;
        fsec[n] = pitlog_entry1;
        ssec[n] = pitlog_entry2;
    }
    for (; n < kPageEntries; ++n) {
        type[n] = 0;
        fsec[n] = ssec[n] = 0;
    }
    for (int row = 0; row < kPageRows; ++row) {
        if (type[row] == 0) break;
        gotoxy(4, 5 + row);
        textattr(row == selec ? 0x4F : 0x70);
        print(row, row == selec ? 1 : 0);
    }
}

void collect_records(std::vector<kavro::SeriesEntry>& out) {
    out.clear();
    for (int32_t a = 1; record_at(a); ++a)
        if (pitlog_entry0 != 0)  // left out, as the saved table leaves it out
            out.push_back(kavro::SeriesEntry{static_cast<uint8_t>(pitlog_entry0), pitlog_entry1, pitlog_entry2});
}

bool save_tab() {
    FILE* out = dos_fopen(save_file, "w");
    if (!out) return false;
    bool ok = true;
    for (int32_t a = 1; record_at(a); ++a) {
        if (pitlog_entry0 == 0) continue;
        char text[96];
        record_text(pitlog_entry0, pitlog_entry1, pitlog_entry2, text, sizeof text);
        if (std::fprintf(out, "%s\n", text) < 0) ok = false;
    }
    int err = errno;
    if (std::ferror(out) != 0) ok = false;
    if (std::fclose(out) != 0) {
        err = ok ? errno : err;
        ok = false;
    }
    if (ok) return true;
    // A table cut short would read as a whole one with fewer defects.
    dos_remove(save_file);
    errno = err != 0 ? err : EIO;
    return false;
}

}  // namespace pitlog
