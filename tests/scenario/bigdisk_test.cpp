// Whole sessions on a 3 TiB source (6442450944 sectors of generated
// content) over ranges that cross sector 2^32 or reach the disk's end:
// what could be read is on the destination, every defect is listed at its
// true number, a stopped series is finished across the boundary, and
// pitlog lists the 17-byte series files these disks get.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "scenario/copy_scenario.h"
#include "sim/sim_internal.h"

namespace kavro_test {
namespace {

constexpr uint64_t kSectors = 6442450944ull;  // 3 TiB
constexpr uint64_t kLast = kSectors - 1;
constexpr uint64_t k2To32 = 0x100000000ull;
constexpr uint64_t kSeed = 11;

// Defects just below and just above sector 2^32, and near the end.
const std::string kDefects =
    "4294967280-4294967283 unc\n"
    "4294967296 idnf\n"
    "4294967300 amnf\n"
    "6442450900 unc\n"
    "6442450943 idnf\n";

struct Listed {
    uint8_t type;
    uint64_t sector;
    bool operator==(const Listed&) const = default;
};

CopyMachine big_machine(const char* tag, const std::string& destination) {
    CopyMachine m;
    m.tag = tag;
    m.sectors = kSectors;
    m.src_content = "synthetic:" + std::to_string(kSeed);
    m.dst_content = destination;
    m.src_extra = "mb_per_s = 2\nfail_ms = 500\n";  // 4096 sectors a second
    m.defects = kDefects;
    return m;
}

CheckResult check(const CopyMachine& m, const EditorChoices& c, bool compare) {
    CheckInput in;
    in.source_content = [](uint64_t lba, unsigned char out[512]) { kavro::sim::synthetic_sector(kSeed, lba, out); };
    in.defect_list = m.defect_file();
    in.destination_image = compare ? m.dst_image() : "";
    in.series_file = m.current_series();
    in.settings = m.settings(c);
    return check_copy(in);
}

std::vector<Listed> defects_of(const SeriesFile& sf) {
    std::vector<Listed> out;
    for (const SeriesRecord& r : sf.records)
        if (r.type != 0xC0) out.push_back({r.type, r.lo});
    std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) { return a.sector < b.sector; });
    return out;
}

const std::vector<Listed> kAroundTheBoundary = {{0x40, 4294967280ull}, {0x40, 4294967281ull},
                                                {0x40, 4294967282ull}, {0x40, 4294967283ull},
                                                {0x10, 4294967296ull}, {0x01, 4294967300ull}};

TEST(BigDisk, NewSeriesOverARangeAcrossSectorTwoToTheThirtyTwo) {
    for (const std::string dst : {"blank:dst.img", "null"}) {
        SCOPED_TRACE(dst);
        CopyMachine m = big_machine("bigdisk-new", dst);
        ASSERT_TRUE(m.prepare());
        EditorChoices c;
        c.first = 4294960000;
        c.last = 4294975000;
        c.log_file = "big.log";
        ASSERT_EQ(m.new_series(c), 1) << m.screen_text();
        const CheckResult r = check(m, c, dst != "null");
        EXPECT_TRUE(r.ok()) << r.summary() << m.screen_text();
        EXPECT_TRUE(r.all_readable_copied()) << r.summary();
        EXPECT_EQ(r.readable, 15001u - 6) << r.summary();

        const SeriesFile sf = read_series(m.current_series());
        EXPECT_TRUE(sf.wide);
        EXPECT_FALSE(sf.reverse);
        EXPECT_EQ(defects_of(sf), kAroundTheBoundary);
        ASSERT_FALSE(sf.records.empty());
        EXPECT_EQ(sf.records.front().type, 0xC0);
        EXPECT_EQ(sf.records.front().lo, 0u);
        EXPECT_EQ(sf.records.front().hi, 4294959999ull);
        EXPECT_EQ(sf.records.back().type, 0xC0);
        EXPECT_EQ(sf.records.back().lo, 4294975001ull);
        EXPECT_EQ(sf.records.back().hi, kLast);

        const Dump d = m.session_screen();
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.text(76, 5, 5), "LBA48");
        EXPECT_EQ(d.text(2, 1, 14), "Percent: 100% ");
        EXPECT_EQ(d.text(2, 3, 80 - 1).substr(0, 58),
                  "Current sector: 4294975000 to 4294975000 ; Errors: 6, Jump");
        const std::string log = read_file(m.dir + "/big.log");
        EXPECT_NE(log.find(" Max LBA:   6442450943\r\n"), std::string::npos) << log;
        EXPECT_NE(log.find(" Ending sector (6442450943): 4294975000"), std::string::npos);
        EXPECT_NE(log.find("4294967296 "), std::string::npos);
        m.clean_up();
    }
}

// The same range through the BIOS: function 48h's whole count, packets
// with 64-bit addresses, 127-sector blocks.
TEST(BigDisk, BiosSourceAcrossSectorTwoToTheThirtyTwo) {
    CopyMachine m = big_machine("bigdisk-bios", "blank:dst.img");
    m.src_kind = DiskKind::bios;
    m.relay = false;
    ASSERT_TRUE(m.prepare());
    EditorChoices c;
    c.first = 4294960000;
    c.last = 4294975000;
    ASSERT_EQ(m.new_series(c), 1) << m.screen_text();
    const CheckResult r = check(m, c, true);
    EXPECT_TRUE(r.ok()) << r.summary() << m.screen_text();
    EXPECT_TRUE(r.all_readable_copied()) << r.summary();
    std::vector<uint64_t> sectors;
    for (const Listed& l : defects_of(read_series(m.current_series()))) sectors.push_back(l.sector);
    EXPECT_EQ(sectors, (std::vector<uint64_t>{4294967280ull, 4294967281ull, 4294967282ull, 4294967283ull,
                                              4294967296ull, 4294967300ull}));
    m.clean_up();
}

// Stopped before the boundary; a reverse continuation finishes the range
// across it; pitlog lists the result in ascending order.
TEST(BigDisk, StopThenReverseContinuationAcrossTheBoundary) {
    CopyMachine m = big_machine("bigdisk-chain", "blank:dst.img");
    ASSERT_TRUE(m.prepare());
    EditorChoices c;
    c.first = 4294960000;
    c.last = 4294975000;
    c.during_copy = {"sleep 120", "Esc"};
    ASSERT_EQ(m.new_series(c), 1) << m.screen_text();
    const CheckResult stopped = check(m, c, true);
    EXPECT_TRUE(stopped.ok()) << stopped.summary();
    EXPECT_GT(stopped.readable_copied, 1000u) << stopped.summary();
    EXPECT_FALSE(stopped.all_readable_copied()) << stopped.summary();
    const SeriesFile first = read_series(m.current_series());
    EXPECT_TRUE(first.wide);
    // The rest of the range, across 2^32, is a jumped zone.
    bool rest_across = false;
    for (const SeriesRecord& r : first.records)
        rest_across |= r.type == 0xC0 && r.lo < k2To32 && r.hi >= 4294975000ull;
    EXPECT_TRUE(rest_across) << stopped.summary();

    EditorChoices back = c;
    back.during_copy.clear();
    back.reverse = true;
    ASSERT_EQ(m.continue_series(back), 1) << m.screen_text();
    const CheckResult r = check(m, back, true);
    EXPECT_TRUE(r.ok()) << r.summary() << m.screen_text();
    EXPECT_TRUE(r.all_readable_copied()) << r.summary();
    const SeriesFile sf = read_series(m.current_series());
    EXPECT_TRUE(sf.wide);
    EXPECT_TRUE(sf.reverse);
    EXPECT_EQ(defects_of(sf), kAroundTheBoundary);
    const Dump d = m.session_screen();
    EXPECT_EQ(d.text(76, 4, 5), "REVRS");

    write_file(m.dir + "/machine.toml", read_file(m.dir + "/machine.toml") +
                                            "[viewer]\nfront = \"headless\"\nscript = \"view-keys.txt\"\n");
    write_file(m.dir + "/view-keys.txt", "wait \"DEFECT TABLE VIEWER\"\ndump view.txt\nF2\nEnter\nEsc\n");
    const ProgramRun view = run_program(PITLOG_BIN, m.dir);
    EXPECT_EQ(view.status, 0) << view.err;
    const Dump v = read_dump(m.dir + "/view.txt");
    ASSERT_TRUE(v.ok);
    EXPECT_EQ(v.text(4, 5, 70), " Sectors are jumped                                       0-4294959999");
    bool idnf = false, zone_after = false;
    for (int row = 5; row <= 47; ++row) {
        idnf |= v.text(4, row, 59) == " IDNF  Can't found sector with current address   4294967296";
        zone_after |= v.text(4, row, 70) == " Sectors are jumped" + std::string(30, ' ') + "4294975001-6442450943";
    }
    std::string rows;
    for (int row = 5; row <= 20; ++row) rows += v.text(4, row, 73) + "\n";
    EXPECT_TRUE(idnf) << rows;
    EXPECT_TRUE(zone_after) << rows;
    const std::string saved = read_file(m.dir + "/" + m.current_series().substr(m.current_series().rfind('/') + 1, 8) + ".txt");
    EXPECT_NE(saved.find(" UNC   Uncorrect data error                      4294967283\r\n"), std::string::npos) << saved;
    m.clean_up();
}

// A reverse series from the disk's last sector: the defects near the end
// listed, no leading zone, the rest below the range one trailing zone.
TEST(BigDisk, ReverseSeriesFromTheLastSector) {
    CopyMachine m = big_machine("bigdisk-end", "null");
    ASSERT_TRUE(m.prepare());
    EditorChoices c;
    c.first = 6442440000;
    c.reverse = true;
    ASSERT_EQ(m.new_series(c), 1) << m.screen_text();
    const CheckResult r = check(m, c, false);
    EXPECT_TRUE(r.ok()) << r.summary() << m.screen_text();
    EXPECT_TRUE(r.all_readable_copied()) << r.summary();
    const SeriesFile sf = read_series(m.current_series());
    EXPECT_TRUE(sf.wide);
    EXPECT_TRUE(sf.reverse);
    EXPECT_EQ(defects_of(sf), (std::vector<Listed>{{0x40, 6442450900ull}, {0x10, kLast}}));
    ASSERT_FALSE(sf.records.empty());
    EXPECT_EQ(sf.records.back().type, 0xC0);
    EXPECT_EQ(sf.records.back().lo, 0u);
    EXPECT_EQ(sf.records.back().hi, 6442439999ull);
    m.clean_up();
}

// A 9-byte series of a 3 TiB disk, as kavro wrote one when such a disk
// counted FFFFFFFFh sectors, says nothing past sector FFFFFFFEh: its
// continuation copies that part too, into a series of 17-byte records, and
// leaves the old file as it was. A series made from a ddrescue map lists
// sector FFFFFFFFh itself: it is taken up once, not twice.
TEST(BigDisk, ContinuingANineByteSeriesOfALargeDisk) {
    for (int variant = 0; variant < 4; ++variant) {
        const bool reverse = variant & 1, to_ffffffff = variant & 2;
        SCOPED_TRACE(std::string(reverse ? "reverse" : "forward") + (to_ffffffff ? ", zone to FFFFFFFFh" : ""));
        CopyMachine m = big_machine("bigdisk-old", "blank:dst.img");
        if (to_ffffffff) m.defects += "4294967295 unc\n";
        ASSERT_TRUE(m.prepare());
        EditorChoices old;
        old.first = 4294960000;
        old.last = 4294967294;
        ASSERT_EQ(m.new_series(old), 1) << m.screen_text();
        const std::string old_file = m.current_series();
        std::string bytes = series_record(0xF0, 0, 0) + series_record(0xC0, 0, 4294959999ull);
        for (uint64_t s = 4294967280ull; s <= 4294967283ull; ++s) bytes += series_record(0x40, s, 0);
        if (to_ffffffff) bytes += series_record(0xC0, 4294967284ull, 4294967295ull);
        write_file(old_file, bytes);

        EditorChoices c;
        c.first = 4294960000;
        c.last = 4294975000;
        c.reverse = reverse;
        ASSERT_EQ(m.continue_series(c), 1) << m.screen_text();
        EXPECT_NE(m.current_series(), old_file);
        EXPECT_EQ(read_file(old_file), bytes);
        const CheckResult r = check(m, c, true);
        EXPECT_TRUE(r.ok()) << r.summary() << m.screen_text();
        EXPECT_TRUE(r.all_readable_copied()) << r.summary();
        const SeriesFile sf = read_series(m.current_series());
        EXPECT_TRUE(sf.wide);
        std::vector<Listed> want = kAroundTheBoundary;
        if (to_ffffffff) want.insert(want.begin() + 4, Listed{0x40, 4294967295ull});
        EXPECT_EQ(defects_of(sf), want);
        // What lies past the range is still listed, up to the disk's end.
        bool tail = false;
        for (const SeriesRecord& rec : sf.records) tail |= rec.type == 0xC0 && rec.lo == 4294975001ull && rec.hi == kLast;
        EXPECT_TRUE(tail) << r.summary();
        m.clean_up();
    }
}

// A disk of exactly 2^32 sectors fits the 9-byte records: its last sector
// FFFFFFFFh is copied and listed like any other, and nothing wraps to 0.
TEST(BigDisk, DiskOfTwoToTheThirtyTwoSectorsKeepsNineByteRecords) {
    for (bool reverse : {false, true}) {
        SCOPED_TRACE(reverse ? "reverse" : "forward");
        CopyMachine m = big_machine("bigdisk-2to32", "blank:dst.img");
        m.sectors = k2To32;
        m.defects = "4294967000 unc\n4294967295 idnf\n";
        ASSERT_TRUE(m.prepare());
        EditorChoices c;
        c.first = 4294960000;
        c.reverse = reverse;
        ASSERT_EQ(m.new_series(c), 1) << m.screen_text();
        const CheckResult r = check(m, c, true);
        EXPECT_TRUE(r.ok()) << r.summary() << m.screen_text();
        EXPECT_TRUE(r.all_readable_copied()) << r.summary();
        EXPECT_EQ(r.sectors, k2To32);
        const SeriesFile sf = read_series(m.current_series());
        EXPECT_FALSE(sf.wide);
        EXPECT_EQ(sf.reverse, reverse);
        EXPECT_EQ(defects_of(sf), (std::vector<Listed>{{0x40, 4294967000ull}, {0x10, 4294967295ull}}));
        const Dump d = m.session_screen();
        EXPECT_EQ(d.text(2, 3, 41), reverse ? "Current sector: 4294960000 to 4294960000 "
                                            : "Current sector: 4294967295 to 4294967295 ");
        m.clean_up();
    }
}

}  // namespace
}  // namespace kavro_test
