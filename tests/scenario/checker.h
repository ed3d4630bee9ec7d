// An independent judge of a finished copy. It knows nothing of the copy
// engine: it reads the source image, the source's defect list, the
// destination image and the series file, and says whether anything that
// could be read was lost, whether anything listed as bad really was bad,
// and whether the series file describes the whole disk as the continuation
// reads it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kavro_test {

// ---- the sim's defect list --------------------------------------------------

enum class DefectKind { unc, idnf, amnf, abrt, err, weak, dataerr, slow, hang, wfail, wslow };

struct DefectSpan {
    uint64_t first = 0, last = 0;
    DefectKind kind = DefectKind::unc;
    int err = 0;          // err=HH
    double p = 0.0;       // weak p=
    int bits = 0;         // dataerr bits=
    uint32_t ms = 0;      // slow ms=
};

struct DefectList {
    std::vector<DefectSpan> spans;  // in the order of the list
    std::string error;              // "LINE: problem"; empty when the list parsed
};
DefectList parse_defect_list(const std::string& text);
DefectList read_defect_list(const std::string& path);  // a missing file: no defects

// ---- series files -------------------------------------------------------------

struct SeriesRecord {
    uint8_t type = 0;
    uint64_t written_first = 0, written_second = 0;  // as stored
    uint64_t lo = 0, hi = 0;                          // normalised: zone (lower, higher), defect twice
};

struct SeriesFile {
    bool opened = false;
    bool reverse = false;  // header FFh (F9h)
    bool wide = false;     // header F8h or F9h: 17-byte records
    std::vector<SeriesRecord> records;  // in file order, up to a header-typed record
    std::vector<std::string> errors;    // damaged header, a torn record, ...
};
// Reads a series file as the continuation does: header first, then 9-byte
// records (17-byte ones under a header F8h or F9h), numbers most
// significant byte first, normalised by the header.
SeriesFile read_series(const std::string& path);
// Reads a series file as a reader may trust it after a power cut: a file
// that is missing, has no whole header or holds only its header claims
// nothing (one zone over the whole disk); otherwise its records stand up to
// the first of type 00h, of a header's type, a zone whose ends are
// exchanged, or one that starts before the record ahead of it ends, and the
// rest of the disk from the last record that stands, in the file's
// direction, is one more zone. `cut` says why the records were cut, if so.
SeriesFile read_series_after_cut(const std::string& path, uint64_t disk_last, std::string* cut = nullptr);
// The bytes of one record, for building fixtures.
std::string series_record(uint8_t type, uint64_t first, uint64_t second);
std::string wide_series_record(uint8_t type, uint64_t first, uint64_t second);

// ---- the check -------------------------------------------------------------------

struct CopySettings {
    uint64_t disk_last = 0;      // last sector the series must describe (default_size)
    uint64_t range_first = 0;    // the range asked for, lower and upper end: the
    uint64_t range_last = ~uint64_t(0);  // readable figures count only sectors inside it
    uint64_t sector_shl = 0;     // destination sector = source sector - sector_shl
    int read_command = 0;        // 0 retries, 1 no retries, 2 raw, 3 pre-verify
    uint32_t retries = 1;
    uint32_t sector_timeout_s = 10;  // CopyOneWaitTime
    bool bios_source = false;    // the source reached through the BIOS
    bool relay = true;           // a power relay can cure a hung source
    // >= 0: every failed read is listed with this type, whatever the defect
    // (a disk QEMU emulates answers 04h in its error register; a BIOS disk
    // on the block layer fails each with an I/O error)
    int failed_read_error = -1;
};

struct CheckInput {
    std::string source_image;       // source content
    // Set: the source's content (a generated disk) instead of source_image.
    std::function<void(uint64_t lba, unsigned char out[512])> source_content;
    std::string defect_list;        // "" or a missing file: no defects
    std::string destination_image;  // "" skips the comparison (a null destination)
    std::string destination_defect_list;  // its write faults may be listed, whatever the type
    std::string series_file;
    CopySettings settings;
    // Read the series as after a power cut (read_series_after_cut): what
    // its untrusted part would say is no error, only the claims count.
    bool after_power_cut = false;
};

struct CheckResult {
    static constexpr size_t kKept = 8;  // sector numbers kept per finding

    // 1. unlisted sectors whose destination copy differs from the source
    uint64_t mismatched = 0;
    std::vector<uint64_t> first_mismatched;
    std::vector<std::string> mismatch_notes;  // what the destination holds there instead
    // 2. sectors listed as defective that the defect list makes readable
    uint64_t unjustified = 0;
    std::vector<uint64_t> first_unjustified;
    // 2. listed defects whose record type is not what the drive reports
    uint64_t wrong_type = 0;
    std::vector<uint64_t> first_wrong_type;
    // 3. the series file as a whole
    std::vector<std::string> series_errors;

    // Figures.
    uint64_t sectors = 0;             // disk_last + 1
    uint64_t listed_defects = 0;      // distinct sectors listed as defective
    uint64_t listed_jumped = 0;       // distinct sectors inside jumped zones (not defective)
    uint64_t copied = 0;              // sectors not listed
    uint64_t readable = 0;            // sectors of the range the defect list lets every read succeed
    uint64_t readable_copied = 0;     // of those, not listed (and equal when compared)
    std::vector<uint64_t> first_readable_lost;  // readable but listed (first few)

    bool ok() const { return mismatched == 0 && unjustified == 0 && wrong_type == 0 && series_errors.empty(); }
    bool all_readable_copied() const { return readable_copied == readable; }
    double recovered_share() const { return readable ? double(readable_copied) / double(readable) : 1.0; }
    std::string summary() const;  // one paragraph for a failing assertion
};

CheckResult check_copy(const CheckInput& in);

// ---- fixtures for scenarios --------------------------------------------------------

// Content of source sector `lba` for `seed`: a tag naming the sector, then
// pseudo-random bytes, so that a sector written to the wrong place shows.
void source_sector(uint64_t seed, uint64_t lba, unsigned char out[512]);
// Writes an image of `sectors` such sectors; with `from` set, a sparse image
// whose sectors below `from` read as zeros.
bool make_source_image(const std::string& path, uint64_t sectors, uint64_t seed, uint64_t from = 0);
// An image of `sectors` sectors filled with `fill` bytes.
bool make_filled_image(const std::string& path, uint64_t sectors, unsigned char fill);

}  // namespace kavro_test
