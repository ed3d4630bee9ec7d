// ddrescue mapfiles: what is read, what is refused, how areas become
// sectors and records, and a series written out and read back.
#include "seriesfile/mapfile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "seriesfile/seriesfile.h"

namespace {

using kavro::Mapfile;
using kavro::SeriesEntry;

// Renders records for failure messages, type in hex and sectors in decimal, so {0x40, 2, 3}
// becomes "40 2-3; ". Two 20-digit sector numbers still fit the 64-byte buffer.
std::string show(const std::vector<SeriesEntry>& v) {
    std::string t;
    char buf[64];
    for (const SeriesEntry& e : v) {
        std::snprintf(buf, sizeof buf, "%02X %llu-%llu; ", e.type, static_cast<unsigned long long>(e.lo),
                      static_cast<unsigned long long>(e.hi));
        t += buf;
    }
    return t;
}

// One text mixes the number forms, spacing and line endings the parser has to take, and the checks
// then pick out the areas where each of these would go wrong.
TEST(Mapfile, ReadsWhatDdrescueWritesAndAccepts) {
    // The areas join up only if every number is read in its own base: decimal 66560 is 0x10400,
    // 0x10400 + 0xFC00 is 0x20000, and octal 01000 is 0x200, which leads to 0x20200. The last line
    // has no newline and must still count.
    const std::string text =
        "# Mapfile. Created by GNU ddrescue version 1.27\n"
        "# Command line: ddrescue -n in.img out.img out.map\n"
        "# current_pos  current_status  current_pass\n"
        "0x00020000     /               3\n"
        "#      pos        size  status\n"
        "0x00000000  0x00010000  +\n"
        "\n"
        "   0x00010000  0x00000400  -   # a comment after the status\r\n"
        "66560 0 +\n"  // an empty area changes nothing
        "0x00010400  0x0000FC00  *\n"
        "0x00020000  01000 /\n"
        "0x00020200 512 ?";
    Mapfile m;
    std::string problem;
    ASSERT_TRUE(kavro::parse_mapfile(text, m, problem)) << problem;
    EXPECT_EQ(m.current_pos, 0x20000u);
    EXPECT_EQ(m.current_status, '/');
    EXPECT_EQ(m.current_pass, 3u);
    // Six area lines give five areas, because the empty one at 66560 is dropped. The indexes below
    // count without it.
    ASSERT_EQ(m.areas.size(), 5u);
    EXPECT_EQ(m.areas[1].pos, 0x10000u);
    EXPECT_EQ(m.areas[1].status, '-');
    EXPECT_EQ(m.areas[1].line, 8);
    EXPECT_EQ(m.areas[3].size, 512u);  // octal 01000
    EXPECT_EQ(m.areas[4].status, '?');
}

// Each text breaks one rule, and the whole message is compared, including the line number in front
// of it.
TEST(Mapfile, MalformedMapfilesAreRefusedWithTheirLine) {
    // When something is missing altogether, the message carries the last line's number, or 1 for
    // an empty text. An empty area still has to fit the sequence: after "0x200 0x0 +" an area at
    // 0x0 is refused. The defect sector 0x7FFFFFFFFFFFFF is 36028797018963967, one past the
    // highest allowed.
    const struct {
        const char* text;
        const char* problem;
    } cases[] = {
        {"", "1: no current-position line"},
        {"# only comments\n\n", "2: no current-position line"},
        {"0x0 + 1\n", "1: no areas"},
        {"0x0 0x200 +\n", "1: expected the current-position line \"POS STATUS [PASS]\""},
        {"0x0 x 1\n0x0 0x200 +\n", "1: expected the current-position line \"POS STATUS [PASS]\""},
        {"0x0 + 1\n0x0 0x200 x\n", "2: status is none of ? * / - +"},
        {"0x0 + 1\n0x0 0x200 F\n", "2: status is none of ? * / - +"},
        {"0x0 + 1\n0x0 0x200\n", "2: expected an area \"POS SIZE STATUS\""},
        {"0x0 + 1\n0x0 0x200 + extra\n", "2: expected an area \"POS SIZE STATUS\""},
        {"0x0 + 1\n-5 0x200 +\n", "2: expected an area \"POS SIZE STATUS\""},
        {"0x0 + 1\n0xZZ 0x200 +\n", "2: expected an area \"POS SIZE STATUS\""},
        {"0x0 + 1\n0x0 0x1FFFFFFFFFFFFFFFFF +\n", "2: expected an area \"POS SIZE STATUS\""},
        {"0x0 + 1\n0x0 0x200 +\n0x400 0x200 -\n", "3: areas are not contiguous"},
        {"0x0 + 1\n0x0 0x400 +\n0x200 0x200 -\n", "3: areas are not contiguous"},
        {"0x0 + 1\n0x200 0x0 +\n0x0 0x200 +\n", "3: areas are not contiguous"},
        {"0x0 + 1\n0xFFFFFFFFFFFFFF00 0x200 +\n", "2: area ends beyond 2^64 bytes"},
        {"0x0 + 1\n# kavro defect 0x10\n0x0 0x200 -\n",
         "2: a kavro comment that is neither \"defect SECTOR TYPE\" nor \"series reverse\""},
        {"0x0 + 1\n# kavro defect 0x7FFFFFFFFFFFFF 0x40\n0x0 0x200 -\n", "2: defect sector beyond 36028797018963966"},
        {"0x0 + 1\n# kavro defect 0 0xC0\n0x0 0x200 -\n", "2: not a defect's record type"},
        {"0x0 + 1\n# kavro defect 0 0x100\n0x0 0x200 -\n", "2: not a defect's record type"},
    };
    for (const auto& c : cases) {
        // Names the failing row by its text, since every row runs through the same two checks.
        SCOPED_TRACE(c.text);
        Mapfile m;
        std::string problem;
        EXPECT_FALSE(kavro::parse_mapfile(c.text, m, problem));
        EXPECT_EQ(problem, c.problem);
    }
    // The NUL case stays outside the table because a const char* would end at the NUL. The
    // explicit length carries the bytes behind it into the string.
    Mapfile m;
    std::string problem;
    EXPECT_FALSE(kavro::parse_mapfile(std::string("0x0 + 1\n0x0 0x2\0 +\n", 20), m, problem));
    EXPECT_EQ(problem, "2: a NUL byte");
}

// The records of a map of a disk its areas cover (`sectors` 0), or of a
// disk of `sectors`.
std::vector<SeriesEntry> records_of(const std::string& areas, std::string* problem = nullptr,
                                    uint64_t sectors = 0) {
    Mapfile m;
    std::string p;
    EXPECT_TRUE(kavro::parse_mapfile("0x0 ? 1\n" + areas, m, p)) << p;
    std::vector<SeriesEntry> out;
    const bool ok = kavro::mapfile_to_series(m, sectors ? sectors : kavro::mapfile_sectors(m), out, p);
    if (problem) *problem = ok ? "" : p;
    else EXPECT_TRUE(ok) << p;
    return out;
}

// Sectors are 512 bytes, and an area claims each sector it touches, even by one byte. Where two
// areas claim the same sector, the order is bad, then not tried, then copied.
TEST(Mapfile, AreasRoundOutwardsAndTheWorseStatusTakesAShardSector) {
    // In the shared-sector row, the bad bytes 0x300 to 0x5FF touch sectors 1 and 2, so sector 1
    // goes to 40h although its first half is "?". The bytes 0x600 to 0x8FF touch sectors 3 and 4,
    // so sector 4 stays a zone although its second half is copied.
    const struct {
        const char* areas;
        std::vector<SeriesEntry> want;
    } cases[] = {
        // Whole sectors: "-" one record per sector as a run, "?*/" zones, "+" nothing.
        {"0 0x400 +\n0x400 0x400 -\n0x800 0x200 *\n0xA00 0x600 /\n0x1000 0x200 ?\n0x1200 0x200 +\n",
         {{0x40, 2, 3}, {0xC0, 4, 4}, {0xC0, 5, 7}, {0xC0, 8, 8}}},
        // A bad byte range inside one sector makes that sector bad.
        {"0 0x300 +\n0x300 0x10 -\n0x310 0xF0 +\n", {{0x40, 1, 1}}},
        // Shared sectors: bad beats not tried, not tried beats copied.
        {"0 0x300 ?\n0x300 0x300 -\n0x600 0x300 ?\n0x900 0x100 +\n", {{0xC0, 0, 0}, {0x40, 1, 2}, {0xC0, 3, 4}}},
        {"0 0x100 +\n0x100 0x200 ?\n0x300 0x100 +\n", {{0xC0, 0, 1}}},
        // Several tiny areas inside one sector.
        {"0 0x10 ?\n0x10 0x10 -\n0x20 0x10 ?\n0x30 0x1D0 +\n", {{0x40, 0, 0}}},
        {"0 0x10 ?\n0x10 0x10 ?\n0x20 0x3E0 *\n", {{0xC0, 0, 1}}},
        // A map that starts above 0: the part before it is not known to be copied.
        {"0x400 0x200 +\n0x600 0x200 -\n", {{0xC0, 0, 1}, {0x40, 3, 3}}},
        // Up to the last 32-bit sector.
        {"0 0x1FFFFFFFE00 +\n0x1FFFFFFFE00 0x200 -\n", {{0x40, 0xFFFFFFFFu, 0xFFFFFFFFu}}},
        // Past sector FFFFFFFFh too (a series of 17-byte records), up to the
        // last sector 64-bit byte positions reach.
        {"0 0x200 -\n0x200 0x40000000000 +\n", {{0x40, 0, 0}}},
        {"0 0x1FFFFFFFE00 +\n0x1FFFFFFFE00 0x400 ?\n", {{0xC0, 0xFFFFFFFFu, 0x100000000ull}}},
        {"0 0xFFFFFFFFFFFFFA00 +\n0xFFFFFFFFFFFFFA00 0x3FF -\n", {{0x40, kavro::kLastMapSector - 1, kavro::kLastMapSector}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.areas);
        const std::vector<SeriesEntry> got = records_of(c.areas);
        EXPECT_EQ(got, c.want) << show(got);
    }
    std::string problem;
    // The last byte here is 0xFFFFFFFFFFFFFFFE, in sector 2^55 - 1. That sector would end at 2^64,
    // which a 64-bit position cannot hold, so the sector before it is the highest usable one.
    records_of("0 0xFFFFFFFFFFFFFC00 +\n0xFFFFFFFFFFFFFC00 0x3FF ?\n", &problem);
    EXPECT_EQ(problem, "3: area reaches sector 36028797018963967, whose end no mapfile can give");
    // 0x200000200 bytes are 16777217 sectors, one more than the limit in the message.
    records_of("0 0x200 +\n0x200 0x200000200 -\n", &problem);
    EXPECT_EQ(problem, "3: more bad sectors than a series file can take (16777216)");
}

// What lies past the map's end was never tried: up to the disk's end when
// its size is given, else as far as the series' records can name, for the
// continuation to cut at its own disk's end.
TEST(Mapfile, WhatLiesPastTheMapIsNotCopied) {
    const uint64_t wide = kavro::kLastMapSector;
    const struct {
        const char* areas;
        uint64_t sectors;  // the disk's size; 0 unknown
        std::vector<SeriesEntry> want;
    } cases[] = {
        {"0 0x400 +\n0x400 0x200 -\n", 20000, {{0x40, 2, 2}, {0xC0, 3, 19999}}},
        {"0 0x400 +\n0x400 0x200 -\n", 3, {{0x40, 2, 2}}},
        {"0 0x400 +\n0x400 0x200 -\n", 0, {{0x40, 2, 2}, {0xC0, 3, 0xFFFFFFFFu}}},
        {"0 0x400 +\n0x400 0x100 ?\n", 0, {{0xC0, 2, 2}, {0xC0, 3, 0xFFFFFFFFu}}},
        {"0 0x1FFFFFFFE00 +\n0x1FFFFFFFE00 0x200 -\n", 0, {{0x40, 0xFFFFFFFFu, 0xFFFFFFFFu}}},
        {"0 0x200 -\n0x200 0x40000000000 +\n", 0, {{0x40, 0, 0}, {0xC0, 0x200000001ull, wide}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.areas);
        Mapfile m;
        std::string p;
        ASSERT_TRUE(kavro::parse_mapfile("0x0 ? 1\n" + std::string(c.areas), m, p)) << p;
        std::vector<SeriesEntry> got;
        ASSERT_TRUE(kavro::mapfile_to_series(m, c.sectors, got, p)) << p;
        EXPECT_EQ(got, c.want) << show(got);
    }
    std::string problem;
    records_of("0 0x400 +\n0x400 0x200 -\n", &problem, 2);
    EXPECT_EQ(problem, "3: the map reaches past the disk's last sector (1)");
}

TEST(Mapfile, KavroCommentsKeepTypesAndDirection) {
    Mapfile m;
    std::string p;
    ASSERT_TRUE(kavro::parse_mapfile("# kavro series reverse\n# kavro defect 5 0x10\n# kavro defect 7 0xFF\n"
                                     "# kavro defect 20 0x01\n0 + 1\n0 0x800 +\n0x800 0x1000 -\n",
                                     m, p))
        << p;
    EXPECT_TRUE(m.reverse);
    std::vector<SeriesEntry> out;
    ASSERT_TRUE(kavro::mapfile_to_series(m, kavro::mapfile_sectors(m), out, p)) << p;
    // Sector 20 is not bad in the map: its comment is left unused. FFh is kept as FEh.
    const std::vector<SeriesEntry> want = {{0x40, 4, 4}, {0x10, 5, 5}, {0x40, 6, 6}, {0xFE, 7, 7}, {0x40, 8, 11}};
    EXPECT_EQ(out, want) << show(out);
}

std::string bytes_of(const std::vector<SeriesEntry>& records, bool reverse, uint64_t last = 0) {
    char* data = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&data, &size);
    EXPECT_TRUE(kavro::write_series_records(f, records, reverse, last));
    std::fclose(f);
    std::string s(data, size);
    std::free(data);
    return s;
}

// Builds the expected 9-byte record: the type, then two 32-bit numbers with the most significant
// byte first. Sector 300 becomes 00 00 01 2C.
std::string rec(uint8_t t, uint32_t a, uint32_t b) {
    std::string r(1, char(t));
    for (uint32_t v : {a, b})
        for (int sh = 24; sh >= 0; sh -= 8) r += char((v >> sh) & 0xFF);
    return r;
}

TEST(Mapfile, SeriesFilesAreWrittenInTheirDirection) {
    const std::vector<SeriesEntry> records = {{0xC0, 0, 9}, {0x40, 10, 11}, {0x10, 300, 300}};
    EXPECT_EQ(bytes_of(records, false),
              rec(0xF0, 0, 0) + rec(0xC0, 0, 9) + rec(0x40, 10, 10) + rec(0x40, 11, 11) + rec(0x10, 300, 300));
    EXPECT_EQ(bytes_of(records, true),
              rec(0xFF, 0, 0) + rec(0x10, 300, 300) + rec(0x40, 11, 11) + rec(0x40, 10, 10) + rec(0xC0, 9, 0));
    // Read backward from its end as the readers read a reverse series,
    // normalised, the records come back in ascending order.
    const std::string b = bytes_of(records, true);
    std::vector<SeriesEntry> seen;
    for (size_t i = b.size(); i > 9; i -= 9) {
        const auto* r = reinterpret_cast<const unsigned char*>(b.data() + i - 9);
        uint64_t first = (uint32_t(r[1]) << 24) | (uint32_t(r[2]) << 16) | (uint32_t(r[3]) << 8) | r[4];
        uint64_t second = (uint32_t(r[5]) << 24) | (uint32_t(r[6]) << 16) | (uint32_t(r[7]) << 8) | r[8];
        kavro::normalise_record(0xFF, r[0], first, second);
        seen.push_back({r[0], first, second});
    }
    const std::vector<SeriesEntry> want = {{0xC0, 0, 9}, {0x40, 10, 10}, {0x40, 11, 11}, {0x10, 300, 300}};
    EXPECT_EQ(seen, want) << show(seen);
    // The disk's extent picks the record size, not the highest record.
    const std::string wide = bytes_of({{0x40, 5, 5}}, false, 0x100000000ull);
    EXPECT_EQ(wide, std::string("\xF8", 1) + std::string(16, '\0') + "\x40" + std::string(7, '\0') + "\x05" +
                        std::string(7, '\0') + "\x05");
    EXPECT_EQ(bytes_of({{0x40, 5, 5}}, false, 0xFFFFFFFFu), rec(0xF0, 0, 0) + rec(0x40, 5, 5));
}

TEST(Mapfile, ASeriesGoesOutAndComesBackWithTheSameRecords) {
    const struct {
        std::vector<SeriesEntry> records;
        bool reverse;
        uint64_t sectors;
        std::vector<SeriesEntry> back;  // empty: the records themselves
    } cases[] = {
        {{{0xC0, 0, 99}, {0x40, 100, 100}, {0xC0, 101, 199}, {0x10, 200, 200}, {0xFD, 201, 201}}, false, 0, {}},
        // Touching zones stay two zones; defects inside a zone split it.
        {{{0xC0, 10, 19}, {0xC0, 20, 29}}, true, 1000, {}},
        {{{0xC0, 10, 30}, {0x01, 15, 15}}, false, 40, {{0xC0, 10, 14}, {0x01, 15, 15}, {0xC0, 16, 30}}},
        // Records out of order and overlapping zones, as a re-read may leave them.
        {{{0x40, 50, 50}, {0xC0, 5, 9}, {0xC0, 7, 12}, {0x40, 3, 3}, {0x40, 50, 50}},
         false,
         0,
         {{0x40, 3, 3}, {0xC0, 5, 12}, {0x40, 50, 50}}},
        {{{0xC0, 0xFFFFFF00u, 0xFFFFFFFFu}}, false, 0, {}},
        // A disk past sector FFFFFFFFh.
        {{{0xC0, 0xFFFFFFF0u, 0x100000010ull}, {0x10, 0x200000000ull, 0x200000000ull}}, true, 0x300000000ull, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.records));
        const std::string text = kavro::series_to_mapfile(c.records, c.reverse, c.sectors, "series/X", "pitlog");
        Mapfile m;
        std::string p;
        ASSERT_TRUE(kavro::parse_mapfile(text, m, p)) << p << "\n" << text;
        EXPECT_EQ(m.reverse, c.reverse);
        const kavro::MapArea& last = m.areas.back();
        if (c.sectors) {
            EXPECT_EQ(last.pos + last.size, c.sectors * 512) << text;
        }
        std::vector<SeriesEntry> out;
        ASSERT_TRUE(kavro::mapfile_to_series(m, kavro::mapfile_sectors(m), out, p)) << p;
        // Runs of 40h come back as runs: compare sector by sector.
        std::vector<SeriesEntry> flat;
        for (const SeriesEntry& e : out) {
            if (e.type == 0xC0) flat.push_back(e);
            else
                for (uint64_t s = e.lo; s <= e.hi; ++s) flat.push_back({e.type, s, s});
        }
        const std::vector<SeriesEntry>& want = c.back.empty() ? c.records : c.back;
        EXPECT_EQ(flat, want) << show(flat) << "\n" << text;
    }
}

// Found by fuzzing: a record of type 0 (which the saved table leaves out)
// came out as a defect with a type the mapfile reader then refused.
TEST(Mapfile, RecordsOfTypeZeroAreLeftOut) {
    // The type 0 record at sector 0 must not only lose its comment but also count as copied:
    // sectors 0 and 1 form one "+" area of 0x400 bytes, sector 2 is bad, and sector 3 closes the
    // map.
    const std::string t = kavro::series_to_mapfile({{0x00, 0, 0}, {0x40, 2, 2}}, false, 4, "s", "c");
    EXPECT_EQ(t.find("# kavro defect"), std::string::npos) << t;
    EXPECT_NE(t.find("0x00000000  0x00000400  +\n0x00000400  0x00000200  -\n0x00000600  0x00000200  +\n"),
              std::string::npos)
        << t;
}

TEST(Mapfile, StatusLineNamesWhereACopyWouldGoOn) {
    // The copy would go on at the first zone, sector 8, which is byte 0x1000. The bad sector 1
    // before it does not count as untried.
    const std::string left = kavro::series_to_mapfile({{0x40, 1, 1}, {0xC0, 8, 9}}, false, 16, "s", "c");
    EXPECT_NE(left.find("# Copying non-tried blocks... Pass 1 (forwards)\n# current_pos  current_status  "
                        "current_pass\n0x00001000     ?               1\n"),
              std::string::npos)
        << left;
    // Without a zone nothing is left to try, so the status is "+" at position 0 even though sector
    // 1 is bad. The last area fills the map up to 16 sectors, 0x400 + 0x1C00 = 0x2000.
    const std::string done = kavro::series_to_mapfile({{0x40, 1, 1}}, false, 16, "s", "c");
    EXPECT_NE(done.find("# Finished\n# current_pos  current_status  current_pass\n"
                        "0x00000000     +               1\n#      pos        size  status\n"
                        "0x00000000  0x00000200  +\n0x00000200  0x00000200  -\n0x00000400  0x00001C00  +\n"),
              std::string::npos)
        << done;
}

}  // namespace
