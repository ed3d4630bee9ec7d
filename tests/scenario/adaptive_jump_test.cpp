// The jump that adapts ("auto"), whole sessions from the main menu on
// failing-head layouts, judged by the checker; and the value's way through a
// saved configuration.
#include <gtest/gtest.h>

#include <sstream>

#include "scenario/copy_scenario.h"
#include "scenario/layout.h"

namespace kavro_test {
namespace {

unsigned long long failed_reads(const CopyMachine& m) {
    std::istringstream stats(read_file(m.dir + "/stats.txt"));
    std::string name, word;
    unsigned long long commands = 0, failed = 0;
    stats >> name >> word >> commands >> word >> failed;
    EXPECT_EQ(name, "src");
    return failed;
}

// On banded layouts the first series copies every good head's sectors with
// at most one failing read per dead band; the continuation leaves nothing
// readable behind either.
TEST(AdaptiveJump, BandedLayoutsCostAtMostOneFailingReadPerDeadBand) {
    struct Case {
        const char* what;
        HeadLayout layout;
        double first_share;  // of the readable sectors, at least, in the first series
    };
    auto layout = [](int heads, uint64_t outer, uint64_t inner, int zones, std::vector<int> dead) {
        HeadLayout l;
        l.sectors = 65536;
        l.heads = heads;
        l.outer_band = outer;
        l.inner_band = inner;
        l.zones = zones;
        l.dead_heads = std::move(dead);
        return l;
    };
    const Case cases[] = {
        {"four heads, the second dead", layout(4, 512, 512, 1, {1}), 1.0},
        {"six heads, two dead", layout(6, 512, 512, 1, {1, 4}), 1.0},
        // Where the width changes, the band predicted from the zone before may
        // reach into good sectors; they wait for the continuation.
        {"band widths falling over two zones", layout(4, 256, 128, 2, {2}), 0.995},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t dead_bands = 0;
        c.layout.for_each_band([&](uint64_t, uint64_t, int head) { dead_bands += c.layout.dead(head); });
        CopyMachine m;
        m.tag = "adaptive-jump";
        m.sectors = c.layout.sectors;
        m.top_extra = "stats = \"stats.txt\"\n";
        m.defects = c.layout.defect_list();
        ASSERT_TRUE(m.prepare());
        EditorChoices e;
        e.jump_auto = true;
        EXPECT_EQ(m.new_series(e), 1) << m.screen_text();
        CheckResult r = m.check(m.settings(e));
        EXPECT_TRUE(r.ok()) << r.summary();
        EXPECT_GE(r.recovered_share(), c.first_share) << r.summary();
        EXPECT_LE(failed_reads(m), dead_bands);
        EXPECT_GT(failed_reads(m), 0u);

        EXPECT_EQ(m.continue_series(e), 1) << m.screen_text();
        r = m.check(m.settings(e));
        EXPECT_TRUE(r.ok()) << r.summary();
        EXPECT_TRUE(r.all_readable_copied()) << r.summary();
        m.clean_up();
    }
}

// Chosen in the editor and saved, "auto" comes back when the configuration
// is loaded for the next copy, and drives it.
TEST(AdaptiveJump, SavedWithTheConfigurationAndLoadedBack) {
    HeadLayout l;
    l.sectors = 32768;
    l.outer_band = l.inner_band = 256;
    CopyMachine m;
    m.tag = "adaptive-config";
    m.sectors = l.sectors;
    m.top_extra = "stats = \"stats.txt\"\n";
    m.defects = l.defect_list();
    ASSERT_TRUE(m.prepare());
    EditorChoices e;
    e.jump_auto = true;
    // The session script of a new configuration, answering the save question
    // with Y and a name.
    std::vector<std::string> keys = m.session_keys(false, e);
    for (size_t i = 0; i < keys.size(); ++i)
        if (keys[i] == "wait \"Save configuration Y/N: \"") {
            keys[i + 1] = "y";
            keys.insert(keys.begin() + static_cast<long>(i) + 2, {"Backspace", "Backspace", "Backspace", "Backspace",
                                                                    "Backspace", "Backspace", "Backspace", "Backspace",
                                                                    "Backspace", "Backspace", "Backspace", "Backspace",
                                                                    "type \"AUTO.CFG\"", "Enter"});
            break;
        }
    EXPECT_EQ(m.run(keys).status, 1) << m.screen_text();
    const std::string saved = read_file(m.dir + "/configs/AUTO.CFG");
    EXPECT_NE(saved.find("jump_after_defect 0\r\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("pitlog_file_use_bit 1\r\njump_after_defect_auto 1"), std::string::npos) << saved;
    const unsigned long long first = failed_reads(m);

    // The same copy again from the saved file: the configuration menu lists it
    // after "New configuration"; the editor shows "auto".
    EditorChoices loaded;
    loaded.series_file = false;  // the configuration keeps its series file on
    loaded.replace_series = true;  // the first run's series, started again
    std::vector<std::string> again = m.session_keys(false, loaded);
    for (size_t i = 0; i < again.size(); ++i)
        if (again[i] == "wait \"Select configuration: \"") {
            again.insert(again.begin() + static_cast<long>(i) + 2, "Down");
            break;
        }
    for (size_t i = 0; i < again.size(); ++i)
        if (again[i] == "Ctrl+S") {
            again.insert(again.begin() + static_cast<long>(i), {"Right", "Right", "dump editor.txt", "Left", "Left"});
            break;
        }
    EXPECT_EQ(m.run(again).status, 1) << m.screen_text();
    const Dump editor = read_dump(m.dir + "/editor.txt");
    ASSERT_TRUE(editor.ok);
    EXPECT_EQ(editor.text(4, 10, 50), " [F2] Size of jump in case of bad sector(s): auto ");
    EXPECT_EQ(failed_reads(m), first);
    m.clean_up();
}

}  // namespace
}  // namespace kavro_test
