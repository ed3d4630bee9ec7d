// kavro's series and GNU ddrescue's mapfiles travel both ways, tried with the
// real ddrescue (.ci/run installs gddrescue): a series stopped half-way is
// finished by ddrescue, a rescue ddrescue left unfinished is finished by
// kavro, and a series sent out and read back keeps its records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "scenario/copy_scenario.h"

namespace kavro_test {
namespace {

bool have_ddrescue() { return std::system("command -v ddrescue >/dev/null 2>&1") == 0; }
constexpr const char* kNoDdrescue = "GNU ddrescue is not installed (scripts/test.sh installs the gddrescue package)";

// The cd puts commands.log in the scenario's folder. In a chain such as "cp ... && ddrescue ..."
// the redirect belongs to the last command, so the log holds ddrescue's output. The result is 0
// only when the whole chain succeeded.
int sh(const std::string& dir, const std::string& command) {
    return std::system(("cd '" + dir + "' && " + command + " >>commands.log 2>&1").c_str());
}

ProgramRun pitlog(const CopyMachine& m, const std::vector<std::string>& args) {
    return run_program(PITLOG_BIN, m.dir, args);
}

// ddrescue's test-mode map of the sim's defect list: every listed sector is
// a read error, the rest reads.
std::string test_map(const CopyMachine& m) {
    const DefectList list = parse_defect_list(m.defects);
    std::vector<bool> bad(m.sectors, false);
    for (const DefectSpan& s : list.spans)
        for (uint32_t x = s.first; x <= s.last && x < m.sectors; ++x) bad[x] = true;
    // The first line that is not a comment gives ddrescue's current position, not an area, so it
    // must precede the areas.
    std::string t = "# the sim's defect list\n0x00000000     +               1\n";
    char line[80];
    // Neighbouring sectors of the same kind are joined into one area. If sector 1000 is the first
    // bad one, the map starts with 0x00000000 0x0007D000 + and goes on with 0x0007D000 0x00000200
    // -.
    for (uint32_t a = 0; a < m.sectors;) {
        uint32_t b = a;
        while (b + 1 < m.sectors && bad[b + 1] == bad[a]) ++b;
        std::snprintf(line, sizeof line, "0x%08llX  0x%08llX  %c\n", 512ull * a, 512ull * (b - a + 1u),
                      bad[a] ? '-' : '+');
        t += line;
        a = b + 1;
    }
    return t;
}

// The status of every sector in a mapfile, read on its own terms: "0x" hex
// positions and sizes as ddrescue writes them. 0 where the map says nothing.
std::vector<char> sector_statuses(const std::string& path, uint32_t sectors, uint64_t* extent = nullptr) {
    std::vector<char> st(sectors, 0);
    std::istringstream in(read_file(path));
    bool status_line = true;
    uint64_t end = 0;
    for (std::string l; std::getline(in, l);) {
        if (l.empty() || l[0] == '#') continue;
        // The current-position line is passed over once; it is no area even where it resembles
        // one.
        if (status_line) {
            status_line = false;
            continue;
        }
        unsigned long long pos = 0, size = 0;
        char c = 0;
        if (std::sscanf(l.c_str(), "%llx %llx %c", &pos, &size, &c) != 3) continue;
        EXPECT_EQ(pos % 512, 0u) << l;
        EXPECT_EQ(size % 512, 0u) << l;
        for (uint64_t s = pos / 512; s < (pos + size) / 512 && s < sectors; ++s) st[s] = c;
        // This is the end of the last area, not a sum of sizes. A gap shows up instead as sectors
        // whose status stays 0.
        end = pos + size;
    }
    if (extent) *extent = end;
    return st;
}

std::string sector_of(const std::string& image, uint32_t s) {
    // An image that cannot be opened also gives 512 zero bytes, through the same check as a short
    // read.
    std::ifstream f(image, std::ios::binary);
    f.seekg(std::streamoff(s) * 512);
    std::string b(512, '\0');
    f.read(b.data(), 512);
    if (!f) b.assign(512, '\0');  // beyond the end of a sparse image
    return b;
}

// The series as sets: defect sectors and jumped sectors.
struct SeriesSets {
    std::vector<bool> defect, jumped;
};
// Records of type 0xC0 are the jumped ones and other types count as defects. Both ends of a record
// are included, and what lies beyond the disk is cut off.
SeriesSets sets_of(const std::string& path, uint32_t sectors) {
    SeriesSets s{std::vector<bool>(sectors), std::vector<bool>(sectors)};
    for (const SeriesRecord& r : read_series(path).records)
        for (uint64_t x = r.lo; x <= r.hi && x < sectors; ++x) (r.type == 0xC0 ? s.jumped : s.defect)[x] = true;
    return s;
}

// For a path without a slash rfind() gives npos, and npos + 1 is 0, so the whole text comes back,
// the empty one too.
std::string series_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

TEST(Ddrescue, AStoppedSeriesGoesOutAsAMapfileAndDdrescueFinishesIt) {
    ASSERT_TRUE(have_ddrescue()) << kNoDdrescue;
    CopyMachine m;
    m.tag = "ddrescue-out";
    m.src_extra = "mb_per_s = 2\nfail_ms = 20\n";  // 10 MB take 5 s of machine time
    m.defects = "1000 unc\n1200-1210 unc\n15000 unc\n17000-17004 unc\n";
    ASSERT_TRUE(m.prepare());
    EditorChoices c;
    c.during_copy = {"sleep 200", "Esc"};
    ASSERT_EQ(m.new_series(c), 1) << m.screen_text();
    const CheckResult stopped = m.check(m.settings(c));
    ASSERT_TRUE(stopped.ok()) << stopped.summary();
    ASSERT_GT(stopped.listed_defects, 0u) << stopped.summary();
    ASSERT_GT(stopped.listed_jumped, 1000u) << stopped.summary();

    const ProgramRun out = pitlog(m, {"--mapfile", "kavro.map"});
    ASSERT_EQ(out.status, 0) << out.err;
    // Sector by sector the map says what the series says, over the whole disk.
    uint64_t extent = 0;
    const std::vector<char> kmap = sector_statuses(m.dir + "/kavro.map", m.sectors, &extent);
    EXPECT_EQ(extent, 512ull * m.sectors);
    const SeriesSets series = sets_of(m.current_series(), m.sectors);
    uint64_t wrong = 0;
    for (uint32_t s = 0; s < m.sectors; ++s) {
        const char want = series.defect[s] ? '-' : series.jumped[s] ? '?' : '+';
        if (kmap[s] != want && wrong++ < 5) ADD_FAILURE() << "sector " << s << ": " << kmap[s] << " not " << want;
    }
    EXPECT_EQ(wrong, 0u);

    // Fill mode marks exactly the sectors the series did not copy.
    const std::string pattern(512, 'K');
    write_file(m.dir + "/pattern.bin", pattern);
    ASSERT_EQ(sh(m.dir, "cp dst.img filled.img && cp kavro.map fill.map && ddrescue --fill-mode=-? pattern.bin filled.img fill.map"), 0)
        << read_file(m.dir + "/commands.log");
    uint64_t fill_wrong = 0;
    for (uint32_t s = 0; s < m.sectors; ++s) {
        const bool left = kmap[s] != '+';
        const std::string got = sector_of(m.dir + "/filled.img", s);
        const bool as_wanted = left ? got == pattern : got == sector_of(m.dst_image(), s);
        if (!as_wanted && fill_wrong++ < 5) ADD_FAILURE() << "fill: sector " << s << (left ? " not filled" : " changed");
    }
    EXPECT_EQ(fill_wrong, 0u);

    // A plain rescue on the same source with kavro's map: ddrescue reads only
    // what kavro left and finds the same bad sectors the source has.
    write_file(m.dir + "/source-test.map", test_map(m));
    ASSERT_EQ(sh(m.dir, "cp kavro.map ddrescue.map && ddrescue -b 512 -H source-test.map src.img dst.img ddrescue.map"),
              0)
        << read_file(m.dir + "/commands.log");
    const std::vector<char> dmap = sector_statuses(m.dir + "/ddrescue.map", m.sectors);
    const DefectList list = parse_defect_list(m.defects);
    std::vector<bool> bad(m.sectors);
    for (const DefectSpan& s : list.spans)
        for (uint32_t x = s.first; x <= s.last; ++x) bad[x] = true;
    uint64_t disagree = 0;
    for (uint32_t s = 0; s < m.sectors; ++s) {
        const char want = bad[s] ? '-' : '+';
        if (dmap[s] != want && disagree++ < 5) ADD_FAILURE() << "ddrescue: sector " << s << ": " << dmap[s];
        if (kmap[s] == '-' && dmap[s] != '-') ADD_FAILURE() << "kavro's defect " << s << " was read again";
    }
    EXPECT_EQ(disagree, 0u);

    // Back into a series: every readable sector is now on the destination.
    const ProgramRun in = pitlog(m, {"--from-mapfile", "ddrescue.map", "--sectors", std::to_string(m.sectors)});
    ASSERT_EQ(in.status, 0) << in.err;
    EXPECT_EQ(series_name(m.current_series()), "CHKSRC01.001");
    const CheckResult done = m.check(m.settings(c));
    EXPECT_TRUE(done.ok()) << done.summary();
    EXPECT_TRUE(done.all_readable_copied()) << done.summary();
    m.clean_up();
}

// Looks in stats.txt for the line that starts with "src" and walks its pairs of key and number up
// to "read". If there is none the result is the largest number, so an upper limit on it fails
// instead of passing unnoticed.
unsigned long long sectors_read(const CopyMachine& m) {
    std::istringstream in(read_file(m.dir + "/stats.txt"));
    for (std::string l; std::getline(in, l);) {
        std::istringstream w(l);
        std::string name, key;
        w >> name;
        if (name != "src") continue;
        unsigned long long v = 0;
        while (w >> key >> v)
            if (key == "read") return v;
    }
    return ~0ull;
}

TEST(Ddrescue, AnUnfinishedDdrescueMapfileComesInAndKavroFinishesTheRescue) {
    ASSERT_TRUE(have_ddrescue()) << kNoDdrescue;
    CopyMachine m;
    m.tag = "ddrescue-in";
    m.top_extra = "stats = \"stats.txt\"\n";
    m.defects = "2000 unc\n5000-5031 unc\n12000-12003 idnf\n18000 amnf\n";
    ASSERT_TRUE(m.prepare());
    write_file(m.dir + "/source-test.map", test_map(m));
    // No scraping, and only the first 10000 sectors: the map is left with
    // non-scraped, bad and non-tried areas.
    ASSERT_EQ(sh(m.dir, "ddrescue -b 512 -n -s " + std::to_string(10000 * 512) +
                            " -H source-test.map src.img dst.img ddrescue.map"),
              0)
        << read_file(m.dir + "/commands.log");
    const std::vector<char> dmap = sector_statuses(m.dir + "/ddrescue.map", m.sectors);
    uint32_t plus = 0;
    for (char ch : {'+', '-', '/', '?'}) {
        const auto n = std::count(dmap.begin(), dmap.end(), ch);
        EXPECT_GT(n, 0) << "no '" << ch << "' area in ddrescue's map:\n" << read_file(m.dir + "/ddrescue.map");
        if (ch == '+') plus = uint32_t(n);
    }

    // Without a current series the new one needs a name.
    ProgramRun in = pitlog(m, {"--from-mapfile", "ddrescue.map"});
    EXPECT_EQ(in.status, 1);
    EXPECT_NE(in.err.find("Series not present"), std::string::npos) << in.err;
    in = pitlog(m, {"--from-mapfile", "ddrescue.map", "RESCUE.000"});
    ASSERT_EQ(in.status, 0) << in.err;
    EXPECT_EQ(series_name(m.current_series()), "RESCUE.000");

    EditorChoices c;
    c.read_defects_again = true;  // the map says "bad", the drive says which error
    ASSERT_EQ(m.continue_series(c), 1) << m.screen_text();
    EXPECT_EQ(series_name(m.current_series()), "RESCUE.001");
    const CheckResult r = m.check(m.settings(c));
    EXPECT_TRUE(r.ok()) << r.summary();
    EXPECT_TRUE(r.all_readable_copied()) << r.summary();
    // What ddrescue had copied was not read again. A failing block's good
    // part may move with it and then be read again sector by sector: up to
    // a block for each of the two defects in the part ddrescue did not try
    // (whether it moves depends on which side of the block time-out the
    // failing read ends, which a read sent earlier, beside a write, moves).
    EXPECT_LE(sectors_read(m), uint64_t(m.sectors - plus) + 2 * 256u);
    m.clean_up();
}

// ddrescue rescued a smaller input (the first 10016 sectors): its map ends
// there, and the rest of the disk was never tried. The series made from it
// lists the rest, with the disk's size given or not, and the continuation
// copies it, as ddrescue itself would with that map.
TEST(Ddrescue, AMapThatEndsBeforeTheDiskLeavesTheRestToCopy) {
    ASSERT_TRUE(have_ddrescue()) << kNoDdrescue;
    for (const bool sized : {false, true}) {
        SCOPED_TRACE(sized ? "--sectors 20000" : "size unknown");
        CopyMachine m;
        m.tag = "ddrescue-short";
        m.top_extra = "stats = \"stats.txt\"\n";
        m.defects = "3000 unc\n15000-15003 unc\n";
        ASSERT_TRUE(m.prepare());
        ASSERT_EQ(sh(m.dir, "head -c " + std::to_string(10016 * 512) +
                                " src.img >part.img && ddrescue -b 512 part.img dst.img short.map"),
                  0)
            << read_file(m.dir + "/commands.log");
        uint64_t extent = 0;
        sector_statuses(m.dir + "/short.map", m.sectors, &extent);
        ASSERT_EQ(extent, 10016u * 512);
        std::vector<std::string> args = {"--from-mapfile", "short.map", "SHORT.000"};
        if (sized) args.insert(args.end(), {"--sectors", "20000"});
        const ProgramRun in = pitlog(m, args);
        ASSERT_EQ(in.status, 0) << in.err;
        const SeriesFile made = read_series(m.current_series());
        ASSERT_FALSE(made.records.empty());
        EXPECT_EQ(made.records.back().type, 0xC0);
        EXPECT_EQ(made.records.back().lo, 10016u);
        EXPECT_EQ(made.records.back().hi, sized ? 19999u : 0xFFFFFFFFu);

        EditorChoices c;
        ASSERT_EQ(m.continue_series(c), 1) << m.screen_text();
        const CheckResult r = m.check(m.settings(c));
        EXPECT_TRUE(r.ok()) << r.summary();
        EXPECT_TRUE(r.all_readable_copied()) << r.summary();
        EXPECT_EQ(sector_of(m.dst_image(), 19999), sector_of(m.dir + "/src.img", 19999));
        // Only what the map left was read (with the retries of the bad
        // sectors): the part past it, not the 10016 sectors before.
        EXPECT_LE(sectors_read(m), 20000u - 10016u + 512u);
        m.clean_up();
    }
}

// A map of a disk past sector FFFFFFFFh whose bad areas all lie below it
// gives a series of 17-byte records, as the disk needs.
TEST(Ddrescue, AMapPastSectorFFFFFFFFhMakesAWideSeries) {
    CopyMachine m;
    m.tag = "ddrescue-wide";
    ASSERT_TRUE(m.prepare());
    write_file(m.dir + "/wide.map", "0x0 + 1\n0x0 0x200 +\n0x200 0x200 -\n0x400 0x40000000000 +\n");
    for (const bool sized : {false, true}) {
        std::vector<std::string> args = {"--from-mapfile", "wide.map", sized ? "WIDE.001" : "WIDE.000"};
        if (sized) args.insert(args.end(), {"--sectors", std::to_string(0x200000002ull)});
        const ProgramRun r = pitlog(m, args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string bytes = read_file(m.current_series());
        ASSERT_GE(bytes.size(), 34u);
        EXPECT_EQ(uint8_t(bytes[0]), 0xF8);
        const SeriesFile sf = read_series(m.current_series());
        EXPECT_TRUE(sf.wide);
        ASSERT_FALSE(sf.records.empty());
        EXPECT_EQ(sf.records.front().lo, 1u);
        // Given the disk's size, the map covers it and nothing else is listed.
        EXPECT_EQ(sf.records.size(), sized ? 1u : 2u);
    }
    const ProgramRun r = pitlog(m, {"--from-mapfile", "wide.map", "WIDE.002", "--sectors", "20000"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "wide.map:4: the map reaches past the disk's last sector (19999)\n");
    m.clean_up();
}

// A mapfile runs upwards through the disk, while a reverse copy may record its areas in another
// order. Sorting by first sector lets the two be compared one by one, and records with the same
// start keep their order.
std::vector<SeriesRecord> sorted_records(const std::string& path) {
    std::vector<SeriesRecord> v = read_series(path).records;
    std::stable_sort(v.begin(), v.end(), [](const SeriesRecord& a, const SeriesRecord& b) { return a.lo < b.lo; });
    return v;
}

TEST(Ddrescue, ASeriesSentOutAndReadBackKeepsItsRecords) {
    CopyMachine m;
    m.tag = "ddrescue-round";
    m.defects = "3000 unc\n3200-3210 unc\n8000-8002 idnf\n8300 amnf\n16000 abrt\n19000 err=C0\n";
    ASSERT_TRUE(m.prepare());
    EditorChoices first;
    first.jump = 600;
    ASSERT_EQ(m.new_series(first), 1) << m.screen_text();
    const std::string forward = m.current_series();
    EditorChoices back;
    back.reverse = true;
    back.read_defects_again = true;
    ASSERT_EQ(m.continue_series(back), 1) << m.screen_text();
    const std::string reverse = m.current_series();

    int n = 0;
    for (const std::string& path : {forward, reverse}) {
        SCOPED_TRACE(path);
        const std::string map = "round" + std::to_string(n) + ".map";
        const std::string copy = "ROUND.00" + std::to_string(n++);
        ProgramRun r = pitlog(m, {series_name(path), "--mapfile", map, "--sectors", std::to_string(m.sectors)});
        ASSERT_EQ(r.status, 0) << r.err;
        r = pitlog(m, {"--from-mapfile", map, copy, "--sectors", std::to_string(m.sectors)});
        ASSERT_EQ(r.status, 0) << r.err;
        const SeriesFile a = read_series(path), b = read_series(m.dir + "/series/" + copy);
        EXPECT_TRUE(a.errors.empty() && b.errors.empty());
        EXPECT_EQ(a.reverse, b.reverse);
        ASSERT_GT(a.records.size(), 3u);
        const std::vector<SeriesRecord> x = sorted_records(path), y = sorted_records(m.dir + "/series/" + copy);
        ASSERT_EQ(x.size(), y.size());
        for (size_t i = 0; i < x.size(); ++i) {
            EXPECT_EQ(x[i].type, y[i].type) << i;
            EXPECT_EQ(x[i].lo, y[i].lo) << i;
            EXPECT_EQ(x[i].hi, y[i].hi) << i;
        }
    }
    m.clean_up();
}

TEST(Ddrescue, AMalformedMapfileIsRefusedAndNothingIsWritten) {
    CopyMachine m;
    m.tag = "ddrescue-bad";
    ASSERT_TRUE(m.prepare());
    write_file(m.dir + "/startup.cfg", "1\r\nCHKSRC01.004\r\nidentify_ready_seconds 2\r\n");
    const std::string startup = read_file(m.dir + "/startup.cfg");
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"# Mapfile\n0x0 + 1\n0x0 0x400 +\n0x600 0x200 -\n", "bad.map:4: areas are not contiguous\n"},
        {"0x0 + 1\n0x0 0x400 +\n0x400 0x200 B\n", "bad.map:3: status is none of ? * / - +\n"},
        {"0x0 0x200 +\n", "bad.map:1: expected the current-position line \"POS STATUS [PASS]\"\n"},
        {"0x0 + 1\n0x0 0x400 +\n0x400 0x200000200 -\n",
         "bad.map:3: more bad sectors than a series file can take (16777216)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_file(m.dir + "/bad.map", c.text);
        const ProgramRun r = pitlog(m, {"--from-mapfile", "bad.map"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(read_file(m.dir + "/startup.cfg"), startup);
        EXPECT_EQ(std::system(("test -z \"$(ls -A '" + m.dir + "/series')\"").c_str()), 0);
    }

    // A good map names the next number; an existing series file is never replaced.
    // The disk's size unknown, all past the map is listed as not copied.
    write_file(m.dir + "/good.map", "0x0 ? 1\n0x0 0x200 +\n0x200 0x200 ?\n");
    ProgramRun r = pitlog(m, {"--from-mapfile", "good.map"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(m.dir + "/startup.cfg"),
              "1\r\nCHKSRC01.005\r\nidentify_ready_seconds 2\r\nengine_ready_seconds 10\r\nread_SMART 1\r\n");
    const std::string made = read_file(m.dir + "/series/CHKSRC01.005");
    EXPECT_EQ(made, std::string("\xF0\0\0\0\0\0\0\0\0\xC0\0\0\0\1\0\0\0\1\xC0\0\0\0\2\xFF\xFF\xFF\xFF", 27));
    r = pitlog(m, {"--from-mapfile", "good.map", "CHKSRC01.005"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "series/CHKSRC01.005: exists already; remove it or give another NEWNAME\n");
    EXPECT_EQ(read_file(m.dir + "/series/CHKSRC01.005"), made);

    // pitlog --help
    r = pitlog(m, {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: pitlog [NAME]", 0), 0u) << r.out;
    r = pitlog(m, {"--mapfile", "machine.toml"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("never over kavro's own files"), std::string::npos) << r.err;
    m.clean_up();
}

}  // namespace
}  // namespace kavro_test
