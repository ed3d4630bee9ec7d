// Series file names, the record writer with its rest record, and reading.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/run_program.h"
#include "platform/console.h"
#include "seriesfile/seriesfile.h"

using namespace kavro;

namespace {

// Each test works in a fresh folder holding an empty series/.
class InTempDir : public ::testing::Test {
protected:
    // The routines under test keep their state in globals, so each test puts them back to one
    // start. Mode 2 in new_session lets a record overwrite a pending rest record, mode 1 only
    // appends and mode 0 writes nothing; saver and nast at 1 mean that no rest record is pending
    // or being written.
    void SetUp() override {
        char here[4096];
        ASSERT_NE(::getcwd(here, sizeof here), nullptr);
        // Kept because the tests use paths relative to the new folder and TearDown must find its
        // way back.
        old_dir_ = here;
        dir_ = kavro_test::make_temp_dir("series");
        ASSERT_FALSE(dir_.empty());
        ASSERT_EQ(::chdir(dir_.c_str()), 0);
        ::mkdir("series", 0755);
        new_session = 2;
        saver = 1;
        nast = 1;
        position = 0;
        std::strcpy(pitlog_name, "series/T.000");
    }
    // The process leaves the folder before it is deleted; otherwise the next SetUp would call
    // getcwd from a directory that no longer exists and fail. The error_code form of remove_all
    // keeps a failed clean-up from throwing.
    void TearDown() override {
        ASSERT_EQ(::chdir(old_dir_.c_str()), 0);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Reads the fixed name and not pitlog_name, so a test that points pitlog_name elsewhere must
    // read its own file.
    static std::string bytes() { return kavro_test::read_file("series/T.000"); }
    // Builds the expected nine bytes without using the writer: the type, then both numbers from
    // the highest byte down. With a = 258 the first number becomes 00 00 01 02.
    static std::string record(uint8_t type, uint32_t a, uint32_t b) {
        std::string r(1, static_cast<char>(type));
        for (uint32_t v : {a, b})
            for (int s = 24; s >= 0; s -= 8) r += static_cast<char>((v >> s) & 0xFF);
        return r;
    }
    // dfputc treats a record as a rest record while nast is 0. The flag goes back to 1 at once, so
    // that the next dfputc writes an ordinary record, which takes over the place of this one.
    static void rest(uint32_t a, uint32_t b) {
        nast = 0;
        dfputc(kRecordJumped, a, b);
        nast = 1;
    }

    std::string old_dir_, dir_;
};

// The name is made of eight characters of the serial and ".000". Bytes other than letters and
// digits turn into underscores and short serials are padded with them: "KX-Q7RT5WX123" is cut
// after the 5 and its dash replaced. The two bytes of a UTF-8 letter count separately and give two
// underscores.
TEST(SeriesNames, FromSerialNumber) {
    struct Case {
        const char* serial;
        const char* name;
    } cases[] = {
        {"KX-Q7RT5WX123", "KX_Q7RT5.000"},
        {"AB", "AB______.000"},
        {"", "________.000"},
        {"a b\\c.d/", "a_b_c_d_.000"},
        {"\xC3\xA9xyz", "__xyz___.000"},
    };
    for (const Case& c : cases) {
        // Eight characters, the dot, three digits and the terminator fill exactly 13 bytes.
        char name[13];
        // With no zero byte in the buffer beforehand, the terminator has to come from the
        // function.
        std::memset(name, 'x', sizeof name);
        series_name_from_serial(c.serial, name);
        EXPECT_STREQ(name, c.name) << c.serial;
    }
}

// The carry runs from the last digit to the left and is dropped after the third, so 999 wraps to
// 000 and the caller can meet a name already used. A character that is no digit counts as 0 when
// the carry reaches it: in 1x9 the 9 becomes 0 and the x becomes 1, giving 110.
TEST(SeriesNames, NextNumberCarries) {
    struct Case {
        const char* from;
        const char* to;
    } cases[] = {
        {"KX_Q7RT5.000", "KX_Q7RT5.001"},
        {"KX_Q7RT5.009", "KX_Q7RT5.010"},
        {"KX_Q7RT5.099", "KX_Q7RT5.100"},
        {"KX_Q7RT5.999", "KX_Q7RT5.000"},
        {"KX_Q7RT5.1x9", "KX_Q7RT5.110"},
    };
    for (const Case& c : cases) {
        char name[13] = {};
        std::strcpy(name, c.from);
        series_next_name(name);
        EXPECT_STREQ(name, c.to) << c.from;
    }
}

// Both kinds of slash are refused wherever they stand, also at the end. Dots matter only when the
// whole name is "." or "..", which is why "..." and "a..b" pass.
TEST(SeriesNames, SafeFileName) {
    for (const char* bad : {"", ".", "..", "a/b", "..\\x", "/etc", "x\\"})
        EXPECT_FALSE(safe_file_name(bad)) << bad;
    for (const char* good : {"KX_Q7RT5.000", "...", ".hidden", "a..b"})
        EXPECT_TRUE(safe_file_name(good)) << good;
}

TEST_F(InTempDir, CreateWritesTheHeaderAndTruncates) {
    // Forty old bytes are more than one record, so leftovers would show up if the file were not
    // cut to zero length first.
    kavro_test::write_file("series/T.000", std::string(40, 'z'));
    create_series_file("series/T.000", kRecordReverse);
    EXPECT_EQ(bytes(), record(0xFF, 0, 0));
    create_series_file("series/T.000", kRecordForward);
    EXPECT_EQ(bytes(), record(0xF0, 0, 0));
}

TEST_F(InTempDir, SectorNumbersAreStoredMostSignificantByteFirst) {
    create_series_file(pitlog_name, kRecordForward);
    // 258 is 0102h, so a swapped byte order would be visible in the file.
    dfputc(0x40, 258, 0);
    dfputc(kRecordJumped, 0x01020304, 0xA0B0C0D0);
    const std::string b = bytes();
    ASSERT_EQ(b.size(), 27u);
    // The explicit length is needed because the literal holds zero bytes, at which a plain
    // conversion to std::string would stop.
    EXPECT_EQ(b.substr(9, 9), std::string("\x40\x00\x00\x01\x02\x00\x00\x00\x00", 9));
    EXPECT_EQ(b.substr(18), record(0xC0, 0x01020304, 0xA0B0C0D0));
    // Header and two records of 9 bytes each: position stands where the next record goes.
    EXPECT_EQ(position, 27u);
}

TEST_F(InTempDir, RestRecordIsReplacedByTheNextRecord) {
    create_series_file(pitlog_name, kRecordForward);
    dfputc(0x40, 100, 0);            // offset 9
    rest(101, 9999);                 // pending at N = 18
    // position stays at the start of the rest record although the file already reaches to 27. That
    // gap is what makes the next record overwrite it, and saver at 0 marks it as pending.
    EXPECT_EQ(position, 18u);
    EXPECT_EQ(saver, 0);
    EXPECT_EQ(bytes().size(), 27u);
    dfputc(0x10, 500, 0);            // takes the rest record's place at N
    EXPECT_EQ(saver, 1);
    dfputc(0x01, 600, 0);            // appended at N + 9
    EXPECT_EQ(bytes(), record(0xF0, 0, 0) + record(0x40, 100, 0) + record(0x10, 500, 0) +
                           record(0x01, 600, 0));
    EXPECT_EQ(position, 36u);
}

// A pending rest record gives way to whatever comes next, be it another rest record or an ordinary
// zone. All of the first three writes land at offset 9; only the fourth, after an ordinary record,
// moves on to offset 18.
TEST_F(InTempDir, TwoRestRecordsInARowShareOnePlace) {
    create_series_file(pitlog_name, kRecordForward);
    rest(0, 9999);
    rest(4000, 9999);
    EXPECT_EQ(bytes(), record(0xF0, 0, 0) + record(0xC0, 4000, 9999));
    // The session's trailing zone replaces the last one.
    dfputc(kRecordJumped, 7000, 9999);
    rest(8000, 9999);
    EXPECT_EQ(bytes(), record(0xF0, 0, 0) + record(0xC0, 7000, 9999) + record(0xC0, 8000, 9999));
}

// In mode 1 the zone is an ordinary record and stays in the file for good. In mode 0 the call
// returns without touching the file, which keeps its three records, 27 bytes.
TEST_F(InTempDir, ContinuedSeriesAppendsAndModeZeroWritesNothing) {
    create_series_file(pitlog_name, kRecordReverse);
    new_session = 1;
    dfputc(0x40, 7, 7);
    dfputc(kRecordJumped, 9, 8);
    EXPECT_EQ(bytes(), record(0xFF, 0, 0) + record(0x40, 7, 7) + record(0xC0, 9, 8));
    new_session = 0;
    dfputc(0x40, 1, 0);
    EXPECT_EQ(bytes().size(), 27u);
}

// The failed creation sets series_error, and the record calls after it neither write nor replace
// that first reason.
TEST_F(InTempDir, MissingSeriesFolderWritesNothingAndSaysWhy) {
    std::strcpy(pitlog_name, "nowhere/T.000");
    EXPECT_FALSE(create_series_file(pitlog_name, kRecordForward));
    EXPECT_EQ(series_error, ENOENT);
    dfputc(0x40, 1, 0);
    rest(2, 3);
    EXPECT_FALSE(kavro_test::read_file("nowhere/T.000").size());
    EXPECT_EQ(series_error, ENOENT);
}

// The host stops taking the file at a chosen write: the first failure is
// kept, and nothing more is added to a file that already missed a record,
// in either kind of series.
TEST_F(InTempDir, RefusedWriteMarksTheFileAndStopsAddingToIt) {
    struct Case {
        uint8_t mode;
        bool at_open;
        // Counts the writes that succeed before the host refuses; ~0u never runs out, so that in
        // the first case the open alone fails.
        uint32_t writes_ok;  // the header is write 1
        int error;
        size_t records_kept;
    };
    for (const Case& c : {Case{2, true, ~0u, EROFS, 0}, Case{2, false, 0, ENOSPC, 0},
                          Case{2, false, 2, EIO, 2}, Case{1, false, 3, ENOSPC, 3},
                          Case{2, false, 3, ENOSPC, 3}}) {
        SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " writes_ok " << c.writes_ok);
        new_session = c.mode;
        // A pass can end with a rest record still pending, so the flags are set anew for each
        // case.
        saver = nast = 1;
        kavro::platform::FileFault fault;
        fault.name = "series/T.000";
        fault.at_open = c.at_open;
        fault.writes_ok = c.writes_ok;
        fault.error = c.error;
        kavro::platform::set_file_fault(fault);
        const bool created = create_series_file(pitlog_name, kRecordForward);
        // Creation counts as done only when the header is written too, not just when the file
        // opens.
        EXPECT_EQ(created, !c.at_open && c.writes_ok > 0);
        dfputc(0x40, 10, 0);
        if (c.mode == 2) {
            // In mode 2 with three writes allowed, header, defect and rest record get through and
            // the write over the rest record is refused. The file then keeps its 27 bytes.
            rest(11, 99);  // the record after it takes its place
        } else {
            dfputc(0x10, 11, 0);
        }
        dfputc(0x40, 20, 0);
        // The fault is lifted before the last dfputc, so that a record missing afterwards is due
        // to the remembered error and not to the host.
        kavro::platform::clear_file_fault();
        // Later refused calls must not overwrite the first error, which names the cause.
        EXPECT_EQ(series_error, c.error);
        dfputc(0x40, 30, 0);  // the host takes writes again: the file stays as it was
        const std::string b = bytes();
        EXPECT_EQ(b.size(), 9 * c.records_kept);
        if (c.records_kept >= 2) {
            EXPECT_EQ(b.substr(9, 9), record(0x40, 10, 0));
        }
        create_series_file(pitlog_name, kRecordForward);
        EXPECT_EQ(series_error, 0);  // a new file starts whole
    }
    new_session = 2;
}

// F0h and FFh as record types would look like a header to a reader going backward, which stops
// there. They are therefore stored as FEh, while 1FDh loses its high byte and becomes the plain
// defect FDh.
TEST_F(InTempDir, DefectsReadingAsHeadersAreWrittenAsErr) {
    create_series_file(pitlog_name, kRecordForward);
    dfputc(0xF0, 5, 0);
    dfputc(0xFF, 6, 0);
    dfputc(0x1FD, 7, 0);  // only the low byte is written
    EXPECT_EQ(bytes(), record(0xF0, 0, 0) + record(0xFE, 5, 0) + record(0xFE, 6, 0) +
                           record(0xFD, 7, 0));
}

// The two numbers are changed in place. A forward zone stays as it is and a reverse one, stored
// high end first, is turned round: 20, 10 becomes 10, 20. A defect's second number is replaced by
// its first, so 33, 0 reads as the one-sector range 33 to 33.
TEST(Normalise, ReaderSeesZonesLowHighAndDefectsTwice) {
    struct Case {
        uint8_t header;
        int16_t type;
        uint64_t a, b, lo, hi;
    } cases[] = {
        {0xF0, 0xC0, 10, 20, 10, 20},
        {0xFF, 0xC0, 20, 10, 10, 20},
        {0xF0, 0x40, 33, 0, 33, 33},
        {0xFF, 0x40, 33, 0, 33, 33},
        {0xFF, 0xFD, 33, 33, 33, 33},
        {0xFF, 0xC0, 999, 0, 0, 999},
    };
    for (const Case& c : cases) {
        uint64_t a = c.a, b = c.b;
        normalise_record(c.header, c.type, a, b);
        EXPECT_EQ(a, c.lo);
        EXPECT_EQ(b, c.hi);
    }
}

// Shows the reading protocol: the caller reads the type byte itself into pitlog_entry0, then
// dfgetc reads the two numbers that follow into pitlog_entry1 and pitlog_entry2. It takes no
// arguments, so everything passes through globals.
TEST_F(InTempDir, ReadingForwardAndBackwardWithDfgetc) {
    create_series_file(pitlog_name, kRecordReverse);
    dfputc(kRecordJumped, 9999, 5001);
    dfputc(0x40, 5000, 0);
    dfputc(kRecordJumped, 4999, 0);
    pitlog0 = std::fopen(pitlog_name, "rb");
    ASSERT_NE(pitlog0, nullptr);
    const uint8_t header = static_cast<uint8_t>(std::fgetc(pitlog0));
    pitlog_header = header;
    // Backward from 9 bytes before the end: ascending order.
    std::fseek(pitlog0, -9, SEEK_END);
    std::string seen;
    for (;;) {
        // Held in an int so that the end of the file stays distinct from the byte FFh, a reverse
        // header.
        int t = std::fgetc(pitlog0);
        pitlog_entry0 = static_cast<int16_t>(t);
        if (t == EOF || t == 0xF0 || t == 0xFF) break;
        dfgetc();
        normalise_record(header, pitlog_entry0, pitlog_entry1, pitlog_entry2);
        seen += std::to_string(pitlog_entry0) + ":" + std::to_string(pitlog_entry1) + "-" +
                std::to_string(pitlog_entry2) + " ";
        // After a record the file stands 9 bytes past its start, so going back 18 reaches the
        // start of the one before. The walk ends when that one is the header.
        std::fseek(pitlog0, -18, SEEK_CUR);
    }
    EXPECT_EQ(seen, "192:0-4999 64:5000-5000 192:5001-9999 ");
    std::fclose(pitlog0);
    pitlog0 = nullptr;
}

// Only six of the nine bytes are there. dfgetc reports this by setting pitlog_entry0 to -1, the
// value that the end of the file gives too, so callers have to check it again after the call.
TEST_F(InTempDir, RecordCutShortEndsTheRecords) {
    kavro_test::write_file("series/T.000", record(0xF0, 0, 0) + record(0x40, 1, 0).substr(0, 6));
    pitlog0 = std::fopen(pitlog_name, "rb");
    ASSERT_NE(pitlog0, nullptr);
    std::fseek(pitlog0, 9, SEEK_SET);
    pitlog_entry0 = static_cast<int16_t>(std::fgetc(pitlog0));
    dfgetc();
    EXPECT_EQ(pitlog_entry0, -1);
    std::fclose(pitlog0);
    pitlog0 = nullptr;
}

// A file is valid when it begins with a whole header record of a header type; a torn record
// further on does not matter. An empty file, a header of 8 bytes and a first type of C0h all fail,
// and so does a null pointer.
TEST_F(InTempDir, SeriesFileValidity) {
    struct Case {
        std::string content;
        bool valid;
    } cases[] = {
        {"", false},
        {record(0xF0, 0, 0), true},
        {record(0xFF, 0, 0) + record(0xC0, 5, 1), true},
        // A last record cut short is not read; the records before it stand.
        {record(0xF0, 0, 0) + record(0x40, 5, 0).substr(0, 4), true},
        {record(0xFF, 0, 0) + record(0x40, 5, 0) + record(0xC0, 4, 0).substr(0, 8), true},
        {record(0xF0, 0, 0).substr(0, 8), false},
        {record(0xC0, 0, 0), false},
        {record(0x00, 0, 0) + record(0x40, 5, 0), false},
    };
    for (const Case& c : cases) {
        kavro_test::write_file("series/T.000", c.content);
        FILE* f = std::fopen("series/T.000", "rb");
        ASSERT_NE(f, nullptr);
        std::fseek(f, 0, SEEK_SET);
        // Moves off offset 0 so that a check which rewinds the file instead of restoring its
        // position is noticed.
        if (!c.content.empty()) std::fgetc(f);
        const long before = std::ftell(f);
        EXPECT_EQ(series_file_valid(f), c.valid) << c.content.size();
        EXPECT_EQ(std::ftell(f), before);
        std::fclose(f);
    }
    EXPECT_FALSE(series_file_valid(nullptr));
}

// File sizes of 18, 19 and 26 bytes all give 18, since the size is rounded down to whole records.
// The caller's position survives, and a null file gives -1.
TEST_F(InTempDir, RecordsEndAtTheLastWholeRecord) {
    for (size_t extra : {0, 1, 8}) {
        kavro_test::write_file("series/T.000", record(0xF0, 0, 0) + record(0x40, 5, 0) +
                                                   record(0x10, 6, 0).substr(0, extra));
        FILE* f = std::fopen("series/T.000", "rb");
        ASSERT_NE(f, nullptr);
        std::fseek(f, 3, SEEK_SET);
        EXPECT_EQ(series_records_end(f), 18) << extra;
        EXPECT_EQ(std::ftell(f), 3);
        std::fclose(f);
    }
    EXPECT_EQ(series_records_end(nullptr), -1);
}

}  // namespace

// ---- the 17-byte format of disks past sector FFFFFFFFh ------------------------

namespace {

// Gives 17 bytes: the type and two numbers of eight bytes, highest byte first.
std::string wide_record(uint8_t type, uint64_t a, uint64_t b) {
    std::string r(1, static_cast<char>(type));
    for (uint64_t v : {a, b})
        for (int s = 56; s >= 0; s -= 8) r += static_cast<char>((v >> s) & 0xFF);
    return r;
}

std::string narrow_record(uint8_t type, uint32_t a, uint32_t b) {
    std::string r(1, static_cast<char>(type));
    for (uint32_t v : {a, b})
        for (int s = 24; s >= 0; s -= 8) r += static_cast<char>((v >> s) & 0xFF);
    return r;
}

// Writes one series through the record routines: header, a defect, a rest
// record taken over by a zone, a defect with a rest record after it (the
// crash-safe order), and a record of every colliding type.
void write_series(uint8_t header, uint64_t base) {
    new_session = 2;
    saver = nast = 1;
    position = 0;
    // A failed ASSERT leaves only this helper; the calling test is marked as failed but runs on.
    ASSERT_TRUE(create_series_file(pitlog_name, header));
    dfputc(0x40, base + 5, 0);
    // This rest record never shows in the finished file, as the zone written next takes its place.
    nast = 0;
    dfputc(kRecordJumped, base + 6, base + 999);
    nast = 1;
    dfputc(kRecordJumped, base + 6, base + 9);
    // One call writes the defect and the rest record that follows it.
    dfputc_rest(0x10, base + 10, 0, base + 11, base + 999);
    // Header types of either width are among these. In a 9-byte file F8h and F9h stay as they are,
    // in a 17-byte file they are headers and have to be replaced.
    for (int16_t t : {0xF0, 0xFF, 0xF8, 0xF9, 0xFD, 0xFE}) dfputc(t, base + 20, 0);
    new_session = 1;
    dfputc(kRecordJumped, base + 11, base + 999);  // a continued series appends
    new_session = 2;
}

struct Read {
    int16_t type;
    uint64_t lo, hi;
    // Lets whole vectors of records be compared in a single expectation.
    bool operator==(const Read&) const = default;
};

// The records of series/T.000 as both readers see them: forward from the
// first, or backward from the last whole record.
std::vector<Read> read_series(bool backward) {
    std::vector<Read> out;
    pitlog0 = std::fopen(pitlog_name, "rb");
    if (!pitlog0) return out;
    EXPECT_TRUE(series_file_valid(pitlog0));
    // The header decides both the record size and which types end the reading, so it has to be
    // known before any record is read.
    pitlog_header = series_file_header(pitlog0);
    const long n = static_cast<long>(series_record_bytes(pitlog_header));
    // Going backward from here, and not from the end of the file, skips a torn last record that
    // would shift every read.
    const long end = series_records_end(pitlog0);
    std::fseek(pitlog0, backward ? end - n : n, SEEK_SET);
    for (;;) {
        pitlog_entry0 = static_cast<int16_t>(std::fgetc(pitlog0));
        // The header is passed along because the same type byte can end one format and be a defect
        // in the other, as F8h does.
        if (series_records_stop(pitlog_header, pitlog_entry0)) break;
        dfgetc();
        // The type byte was there but the numbers were cut short.
        if (pitlog_entry0 == -1) break;
        normalise_record(pitlog_header, pitlog_entry0, pitlog_entry1, pitlog_entry2);
        out.push_back({pitlog_entry0, pitlog_entry1, pitlog_entry2});
        // One record back to its own start and one more to the previous record's.
        if (backward && std::fseek(pitlog0, -2 * n, SEEK_CUR) != 0) break;
    }
    std::fclose(pitlog0);
    pitlog0 = nullptr;
    pitlog_header = 0;
    return out;
}

}  // namespace

TEST_F(InTempDir, WideRecordsAreTheTwinsOfNarrowOnes) {
    struct Case {
        uint8_t narrow_header, wide_header;
    } cases[] = {{kRecordForward, kRecordForwardWide}, {kRecordReverse, kRecordReverseWide}};
    for (const Case& c : cases) {
        write_series(c.narrow_header, 0);
        const std::string narrow = bytes();
        write_series(c.wide_header, 0);
        const std::string wide = bytes();
        ASSERT_EQ(narrow.size() % 9, 0u);
        // The same number of records, each 17 bytes long in place of 9.
        ASSERT_EQ(wide.size(), narrow.size() / 9 * 17);
        // Record by record: the same type (but for the wide headers'
        // collisions) and the same numbers, 8 bytes wide.
        for (size_t i = 0; i < narrow.size() / 9; ++i) {
            // Through unsigned bytes, since a plain char may be signed and would spoil the shifts
            // for values from 80h up.
            const auto* r = reinterpret_cast<const unsigned char*>(narrow.data() + 9 * i);
            const uint32_t a = (uint32_t(r[1]) << 24) | (uint32_t(r[2]) << 16) | (uint32_t(r[3]) << 8) | r[4];
            const uint32_t b = (uint32_t(r[5]) << 24) | (uint32_t(r[6]) << 16) | (uint32_t(r[7]) << 8) | r[8];
            uint8_t type = r[0];
            if (i == 0) type = c.wide_header;
            else if (type == 0xF8 || type == 0xF9) type = kRecordDefectERR;
            EXPECT_EQ(wide.substr(17 * i, 17), wide_record(type, a, b)) << "record " << i;
        }
        // The 9-byte file keeps F8h and F9h as the defects they are.
        EXPECT_NE(narrow.find(narrow_record(0xF8, 20, 0)), std::string::npos);
        EXPECT_NE(narrow.find(narrow_record(0xF9, 20, 0)), std::string::npos);
    }
}

// Each series overwrites the same file, so it has to be read before the next is written. The far
// copy must equal the near one with the base added to both ends.
TEST_F(InTempDir, WideSeriesReadAsTheirTwinsAndPastSectorFFFFFFFF) {
    struct Case {
        uint8_t narrow_header, wide_header;
        bool backward;
    } cases[] = {
        {kRecordForward, kRecordForwardWide, false},
        {kRecordForward, kRecordForwardWide, true},
        {kRecordReverse, kRecordReverseWide, false},
        {kRecordReverse, kRecordReverseWide, true},
    };
    // With this base the first defect lies at FFFFFFF5h and those at base + 20 at 100000004h, so a
    // number cut to 32 bits anywhere would show.
    const uint64_t big = 0xFFFFFFF0ull;  // the records straddle sector 2^32
    for (const Case& c : cases) {
        write_series(c.narrow_header, 0);
        std::vector<Read> narrow = read_series(c.backward);
        write_series(c.wide_header, 0);
        const std::vector<Read> wide = read_series(c.backward);
        for (Read& r : narrow)
            if (r.type == 0xF8 || r.type == 0xF9) r.type = kRecordDefectERR;
        EXPECT_EQ(wide, narrow);
        // Two empty lists would be equal as well, and the test would then prove nothing.
        ASSERT_FALSE(wide.empty());

        write_series(c.wide_header, big);
        const std::vector<Read> far = read_series(c.backward);
        ASSERT_EQ(far.size(), wide.size());
        for (size_t i = 0; i < far.size(); ++i) {
            EXPECT_EQ(far[i].type, wide[i].type);
            EXPECT_EQ(far[i].lo, wide[i].lo + big) << i;
            EXPECT_EQ(far[i].hi, wide[i].hi + big) << i;
        }
    }
}

TEST_F(InTempDir, WideFileCutShortAndWideHeaders) {
    // FFFFFFFFh is the largest number that four bytes hold; one more and the wide header is
    // chosen, in either direction.
    EXPECT_EQ(series_header(false, 0xFFFFFFFFull), kRecordForward);
    EXPECT_EQ(series_header(true, 0xFFFFFFFFull), kRecordReverse);
    EXPECT_EQ(series_header(false, 0x100000000ull), kRecordForwardWide);
    EXPECT_EQ(series_header(true, 0x100000000ull), kRecordReverseWide);
    // A record cut short by a crash is no record; a wide header alone lists nothing.
    kavro_test::write_file("series/T.000", wide_record(0xF8, 0, 0) + wide_record(0x40, 0x123456789ull, 0) +
                                               wide_record(0xC0, 1, 2).substr(0, 16));
    FILE* f = std::fopen(pitlog_name, "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(series_file_valid(f));
    // The file has 17 + 17 + 16 = 50 bytes, and the last 16 are no whole record.
    EXPECT_EQ(series_records_end(f), 34);
    std::fclose(f);
    EXPECT_EQ(read_series(false), (std::vector<Read>{{0x40, 0x123456789ull, 0x123456789ull}}));
    // Twelve bytes would be enough for a 9-byte header record, so the length must be judged by the
    // size that belongs to F9h.
    kavro_test::write_file("series/T.000", wide_record(0xF9, 0, 0).substr(0, 12));
    f = std::fopen(pitlog_name, "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(series_file_valid(f));
    std::fclose(f);
}

namespace {

struct Raw {
    uint8_t type;
    // In the order they stand in the file, which for a sound reverse zone is high end first.
    uint64_t first, second;
};

// Puts the bytes together directly because dfputc would not store a header's type inside the file.
// The header record is filled with zeros, and the numbers take 4 or 8 bytes each as the header's
// type demands.
std::string raw_file(uint8_t header, const std::vector<Raw>& records) {
    const int n = series_record_bytes(header) == kWideRecordBytes ? 8 : 4;
    std::string b(1 + 2 * n, '\0');
    b[0] = static_cast<char>(header);
    for (const Raw& r : records) {
        b += static_cast<char>(r.type);
        for (uint64_t v : {r.first, r.second})
            for (int i = n - 1; i >= 0; --i) b += static_cast<char>(v >> (8 * i));
    }
    return b;
}

}  // namespace

// A record that breaks the file's order (a write torn by a power cut in a
// file written before, or one that a cut dropped the write before) ends what
// the file says; the disk from the last record that stands on counts as not
// copied, whatever the torn part claims.
TEST_F(InTempDir, RecordsStandUpToOneThatBreaksTheFilesOrder) {
    // The last sector of the disk, counted from 0; the remaining zone runs up to it in a forward
    // series and down to 0 in a reverse one.
    constexpr uint64_t kLast = 19999;
    struct Case {
        const char* name;
        uint8_t header;
        std::vector<Raw> records;
        // Does not include the header record.
        uint64_t standing;  // records that stand
        long bad;           // offset of the one that broke the order, -1 none
        bool zone;
        // Worked out from the last standing record: a forward series good up to sector 14619
        // leaves 14620 to 19999, a reverse one good down to 14000 leaves 0 to 13999. If no record
        // stands, the whole disk is left.
        uint64_t lo, hi;    // the zone that takes the rest
    } cases[] = {
        {"sound, one sector shared by an old writer", 0xF0,
         {{0xC0, 0, 999}, {0x04, 2011, 0}, {0xC0, 2011, 2020}, {0x40, 2020, 2020}}, 4, -1, false, 0, 0},
        {"a zone whose ends are exchanged", 0xF0, {{0xC0, 0, 999}, {0x40, 14619, 0}, {0xC0, 14620, 0}}, 2, 27,
         true, 14620, kLast},
        {"type 00h after a rest record to the disk's end", 0xF0, {{0xC0, 0, 999}, {0xC0, 1000, kLast}, {0, 0, 0}},
         2, 27, false, 0, 0},
        {"type 00h first: nothing stands", 0xF0, {{0x00, 0, 5}}, 0, 9, true, 0, kLast},
        {"a header's type inside the file", 0xF0, {{0x40, 500, 0}, {0xF0, 0, 0}, {0x40, 800, 0}}, 1, 18, true, 501,
         kLast},
        {"a record before the one ahead of it", 0xF0, {{0x40, 5000, 0}, {0x40, 3000, 0}}, 1, 18, true, 5001, kLast},
        {"reverse, a zone whose ends are exchanged", 0xFF, {{0xC0, kLast, 15000}, {0x40, 14000, 0}, {0xC0, 100, 200}},
         2, 27, true, 0, 13999},
        {"reverse, out of order", 0xFF, {{0xC0, kLast, 15000}, {0x40, 15500, 0}}, 1, 18, true, 0, 14999},
        {"reverse, down to sector 0 before the damage", 0xFF, {{0xC0, kLast, 0}, {0x00, 7, 7}}, 1, 18, false, 0, 0},
        {"17-byte records, type 00h", 0xF8, {{0x40, 0x100000000ull, 0}, {0x00, 0, 0}}, 1, 34, true, 0x100000001ull,
         kLast + 0x100000000ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kavro_test::write_file("series/T.000", raw_file(c.header, c.records));
        FILE* f = std::fopen("series/T.000", "rb");
        ASSERT_NE(f, nullptr);
        SeriesScan scan;
        ASSERT_TRUE(scan_series(f, scan));
        // The scan result holds all that series_cut_zone needs, so the file can be closed before
        // it.
        std::fclose(f);
        EXPECT_EQ(scan.records, c.standing);
        EXPECT_EQ(scan.bad_offset, c.bad);
        // The one added is the header. Two standing records of 9 bytes end at 27, which is also
        // where the bad record starts.
        EXPECT_EQ(scan.trusted_end, static_cast<long>(scan.bytes * (1 + c.standing)));
        uint64_t lo = 0, hi = 0;
        // The wide case has its defect at sector 100000000h, so its disk has to reach beyond that
        // for a zone to remain.
        const uint64_t last = c.header == 0xF8 ? kLast + 0x100000000ull : kLast;
        // False both when no record broke the order and when the standing records already reach
        // the end of the disk; lo and hi are then not looked at.
        ASSERT_EQ(series_cut_zone(scan, last, lo, hi), c.zone);
        if (c.zone) {
            EXPECT_EQ(lo, c.lo);
            EXPECT_EQ(hi, c.hi);
        }
    }
}
