// A power cut after any event of a damaged copy: the folder rebuilt as the
// cut may leave it (every write no sync covered kept, all of them lost, each
// one lost alone, each one torn at a 512-byte boundary), its series judged by
// the checker as a reader may trust it, then " Continue a series " run on
// it: nothing the series claims may be missing from the destination, and
// the continuation must bring every readable sector over.
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <functional>
#include <set>

#include "scenario/copy_scenario.h"
#include "scenario/powercut.h"

namespace kavro_test {
namespace {

namespace fs = std::filesystem;

constexpr uint8_t kWrite = 0, kTruncate = 1, kRename = 3;

// The files a claim rests on.
bool claim_file(const std::string& path) {
    return path.find("/series/") != std::string::npos || path.find("/startup.") != std::string::npos ||
           (path.size() >= 7 && path.compare(path.size() - 7, 7, "dst.img") == 0);
}

size_t state_hash(const std::string& dir) {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
        if (!e.is_regular_file() || !claim_file(e.path().string())) continue;
        all += e.path().string().substr(dir.size());
        all += '\0';
        all += read_file(e.path().string());
    }
    return std::hash<std::string>{}(all);
}

// The file the next session would start: the current series' next number,
// or a new series' first file (the source has one serial, so any .000). A
// cut may leave it without startup.cfg naming it: the session then asks
// before it replaces it, and the technician answers Y.
std::string next_series_file(const CopyMachine& s) {
    std::string name = s.current_series();
    if (!name.empty()) {
        for (size_t i = name.size(); i > name.size() - 3; --i) {
            char& c = name[i - 1];
            if (c != '9') {
                ++c;
                break;
            }
            c = '0';
        }
        return name;
    }
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(s.dir + "/series", ec))
        if (e.path().extension() == ".000") return e.path().string();
    return "";
}

struct Tally {
    size_t cuts = 0, states = 0;
};

// Cut points only while the series file being written is between these
// lengths (0, 0: everywhere).
struct Window {
    uint64_t from = 0, to = 0;
};

// Records one session of `m` (a new series or a continuation with `c`),
// then judges every state a cut may leave.
Tally cut_everywhere(const CopyMachine& m, bool continued, const EditorChoices& c, Window window = {}) {
    Tally tally;
    PowerCut pc;
    pc.recorded_dir = m.dir;
    pc.pristine = m.dir + ".pristine";
    {
        std::string text;
        for (const std::string& line : m.session_keys(continued, c)) text += line + "\n";
        write_file(m.dir + "/keys.txt", text);
    }
    std::error_code ec;
    fs::remove_all(pc.pristine, ec);
    fs::copy(m.dir, pc.pristine, fs::copy_options::recursive, ec);
    EXPECT_FALSE(ec) << ec.message();
    int status = -1;
    pc.trace = run_recorded(m.dir, status);
    EXPECT_EQ(status, 1) << m.screen_text();
    EXPECT_FALSE(pc.trace.empty());
    {
        const CheckResult whole = m.check(m.settings(c));
        EXPECT_TRUE(whole.ok()) << "the recorded session itself: " << whole.summary();
    }

    const std::string state = m.dir + ".cut";
    std::set<size_t> seen;
    auto image_write = [&](size_t i) { return pc.trace[i].image && pc.trace[i].op == kWrite; };
    uint64_t series_bytes = 0;  // the series file's length so far
    for (size_t k = 0; k <= pc.trace.size() && !::testing::Test::HasFailure(); ++k) {
        if (k > 0) {
            const StorageRecord& e = pc.trace[k - 1];
            if (e.op == kWrite && e.path.find("/series/") != std::string::npos)
                series_bytes = std::max<uint64_t>(series_bytes, e.offset + e.data.size());
        }
        if (window.to != 0 && (series_bytes < window.from || series_bytes > window.to)) continue;
        // Inside a run of image writes the destination only gains sectors
        // the series does not name yet: the cut after the run's last write
        // stands for all of them.
        if (k > 0 && k < pc.trace.size() && image_write(k - 1) && image_write(k)) continue;
        ++tally.cuts;
        std::vector<CutChoice> choices = {{k, true, -1, -1, false}, {k, false, -1, -1, false},
                                          {k, true, -1, -1, true}};
        for (size_t i : pc.unsynced(k)) {
            const StorageRecord& e = pc.trace[i];
            // The image's unsynced writes are lost all together above; one of
            // them lost alone can only leave more of them.
            if (e.image || (!claim_file(e.path) && !(e.op == kRename && claim_file(e.to)))) continue;
            if (e.op == kWrite || e.op == kTruncate || e.op == kRename) choices.push_back({k, true, long(i), -1, false});
            if (e.op == kWrite && e.offset / 512 != (e.offset + e.data.size() - 1) / 512)
                choices.push_back({k, true, -1, long(i), false});
        }
        for (const CutChoice& choice : choices) {
            if (!pc.rebuild(choice, state)) {
                ADD_FAILURE() << "cannot rebuild the cut after event " << k;
                break;
            }
            if (!seen.insert(state_hash(state)).second) continue;
            ++tally.states;
            std::string how = "cut after event " + std::to_string(k) + " of " + std::to_string(pc.trace.size());
            if (!choice.keep_unsynced) how += ", everything unsynced lost";
            if (choice.drop >= 0) how += ", event " + std::to_string(choice.drop) + " lost";
            if (choice.tear >= 0) how += ", event " + std::to_string(choice.tear) + " torn";
            if (choice.lose_image) how += ", the images' unsynced writes lost";
            SCOPED_TRACE(how);
            CopyMachine s = m;
            s.dir = state;
            {
                CheckInput in;
                in.source_image = s.src_image();
                in.defect_list = s.defect_file();
                in.destination_image = s.dst_image();
                in.destination_defect_list = s.dst_defect_file();
                in.series_file = s.current_series();
                in.settings = s.settings(c);
                in.after_power_cut = true;
                const CheckResult r = check_copy(in);
                EXPECT_TRUE(r.ok()) << "what the cut left claims more than the destination holds: " << r.summary();
            }
            EditorChoices rest;
            const bool current = !s.current_series().empty();
            rest.replace_series = fs::exists(next_series_file(s));
            const int st = current ? s.continue_series(rest) : s.new_series(rest);
            EXPECT_EQ(st, 1) << s.screen_text();
            const CheckResult r = s.check(s.settings(rest));
            EXPECT_TRUE(r.ok()) << (current ? "the continuation: " : "a new series: ") << r.summary()
                                << s.screen_text();
            EXPECT_TRUE(r.all_readable_copied()) << r.summary();
            if (::testing::Test::HasFailure()) {
                std::printf("state kept in %s; the events before the cut:\n", state.c_str());
                for (size_t i = k > 12 ? k - 12 : 0; i < k; ++i) {
                    const StorageRecord& e = pc.trace[i];
                    std::printf("  %zu: op %d %s%s%s at %llu, %zu bytes, error %d\n", i, e.op, e.path.c_str(),
                                e.to.empty() ? "" : " -> ", e.to.c_str(), static_cast<unsigned long long>(e.offset),
                                e.data.size(), e.error);
                }
                return tally;
            }
        }
    }
    fs::remove_all(state, ec);
    fs::remove_all(pc.pristine, ec);
    std::printf("%zu cut points, %zu distinct states\n", tally.cuts, tally.states);
    return tally;
}

CopyMachine small_machine(const char* tag) {
    CopyMachine m;
    m.tag = tag;
    m.sectors = 3000;
    // 705 lies in the zone the re-read after 700 takes back.
    m.defects = "700 unc\n705 unc\n1500 idnf\n2300-2302 unc\n";
    m.dst_content = "image:dst.img";
    m.dst_extra = "write_cache = true\ncache_sectors = 512\n";
    return m;
}

EditorChoices jumping() {
    EditorChoices c;
    c.jump = 50;
    return c;
}

bool prepared(CopyMachine& m) {
    return m.prepare() && make_filled_image(m.dst_image(), m.sectors, 0);
}

TEST(PowerCut, NewSeriesForward) {
    CopyMachine m = small_machine("cut-new");
    ASSERT_TRUE(prepared(m));
    cut_everywhere(m, false, jumping());
    m.clean_up();
}

// Enough defects that the series file runs across disk sectors, so that
// records over the pending rest record span two of them.
TEST(PowerCut, NewSeriesWithRecordsAcrossDiskSectors) {
    CopyMachine m = small_machine("cut-many");
    for (uint32_t s = 120; s < 2900; s += 40) m.defects += std::to_string(s) + " unc\n";
    ASSERT_TRUE(prepared(m));
    // Cut around the file's first disk sector boundary.
    cut_everywhere(m, false, EditorChoices{}, Window{495, 540});
    EXPECT_GT(read_series(m.current_series()).records.size(), 60u);
    m.clean_up();
}

TEST(PowerCut, NewSeriesReverseOverPartOfTheDisk) {
    CopyMachine m = small_machine("cut-new-rev");
    ASSERT_TRUE(prepared(m));
    EditorChoices c = jumping();
    c.reverse = true;
    c.first = 200;
    c.last = 2800;
    cut_everywhere(m, false, c);
    m.clean_up();
}

TEST(PowerCut, NewSeriesOntoABiosDisk) {
    CopyMachine m = small_machine("cut-bios");
    m.dst_kind = DiskKind::bios;
    m.dst_extra.clear();
    ASSERT_TRUE(prepared(m));
    cut_everywhere(m, false, jumping());
    m.clean_up();
}

TEST(PowerCut, NewSeriesStoppedWithEsc) {
    CopyMachine m = small_machine("cut-esc");
    m.src_extra = "mb_per_s = 1\n";
    ASSERT_TRUE(prepared(m));
    EditorChoices c = jumping();
    c.during_copy = {"sleep 400", "Esc"};
    cut_everywhere(m, false, c);
    m.clean_up();
}

TEST(PowerCut, ContinuedSeriesForwardAfterEsc) {
    CopyMachine m = small_machine("cut-cont");
    m.src_extra = "mb_per_s = 1\n";
    ASSERT_TRUE(prepared(m));
    EditorChoices first = jumping();
    first.during_copy = {"sleep 400", "Esc"};
    ASSERT_EQ(m.new_series(first), 1) << m.screen_text();
    EditorChoices again;
    again.read_defects_again = true;
    cut_everywhere(m, true, again);
    m.clean_up();
}

TEST(PowerCut, ContinuedSeriesInReverse) {
    CopyMachine m = small_machine("cut-cont-rev");
    m.src_extra = "mb_per_s = 1\n";
    ASSERT_TRUE(prepared(m));
    EditorChoices first = jumping();
    first.during_copy = {"sleep 400", "Esc"};
    ASSERT_EQ(m.new_series(first), 1) << m.screen_text();
    EditorChoices back = jumping();
    back.reverse = true;
    cut_everywhere(m, true, back);
    m.clean_up();
}

}  // namespace
}  // namespace kavro_test
