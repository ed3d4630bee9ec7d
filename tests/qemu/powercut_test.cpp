// The whole QEMU PC loses its power in the middle of a damaged copy: the
// destination (passed through on AHCI or on IDE) and the disk holding
// kavro's folder both have volatile write caches, and the cut comes at a
// random write or flush of one of them (either disk as likely: the folder's
// are far fewer). The PC boots again on the same disks and
// continues the series, perhaps cut again, until a continuation ends. After
// every cut, what survived must claim nothing the destination lacks; at the
// end the chain must have finished at 100 % with every readable sector
// copied. The cut moments come from a seed printed in the log
// (KAVRO_CUT_SEED=S replays them, KAVRO_CUTS=N sets how many per bus).
// A cut between the two writes that move a new series' rest record on
// leaves two rest records (C0 2503-8191, then C0 2504-8191): readers trust
// the first alone, so the continuation lists each defect once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>

#include "qemu/pc_copy.h"

namespace kavro_test {
namespace {

constexpr uint64_t kSectors = 8192;
constexpr const char* kDefects =
    "900 unc\n"
    "2500-2503 unc\n"
    "4100 idnf\n"
    "6000 abrt\n"
    "7800 unc\n";
constexpr int kCutsPerChain = 3;  // then a continuation runs to its end
constexpr const char* kCutDisks[2] = {"dst", "work"};

uint64_t env_number(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

struct CutChain {
    CopyMachine m;
    QemuPc pc;
    EditorChoices choices;

    bool prepare(const std::string& tag, const std::string& dst_bus) {
        m.tag = tag;
        m.sectors = kSectors;
        m.defects = kDefects;
        m.relay = false;
        m.clock = "host";
        m.machine_toml =
            "clock = \"host\"\n\n[[controller]]\nname = \"ide0\"\nclass = 0x01018A\nbars = [0x1F1, 0, 0, 0, 0xC001]\n\n"
            "[[drive]]\nname = \"src\"\nat = \"ide0 primary master\"\ncontent = \"device:/dev/disk/by-name/src\"\n\n"
            "[[drive]]\nname = \"dst\"\nat = \"ide0 secondary master\"\ncontent = \"device:/dev/disk/by-name/dst\"\n"
            "writable = true\n\n"
            "[console]\nfront = \"headless\"\nscript = \"keys.txt\"\ndump = \"screen.txt\"\n";
        if (!m.prepare() || !make_filled_image(m.dst_image(), kSectors, 0)) return false;
        pc.disks.push_back({"src", "ahci", 0, "src.img", "src.defects", "FAILING 250", false});
        pc.disks.push_back({"dst", dst_bus, dst_bus == "ide" ? 2 : 1, "dst.img", "", "TARGET 250", false});
        pc.disks.back().cache = true;
        pc.disks.back().cache_sectors = 1024;  // an eighth of the disk may be held
        pc.disks.push_back({"work", "ahci", 5, "work.img", "", "", false});
        pc.disks.back().cache = true;
        // kavro's files reach the disk almost at once, the last writes not:
        // with more held, nothing written before a flush ever would.
        pc.disks.back().cache_sectors = 2;
        pc.disks.back().folder = true;
        pc.timeout_s = 300;
        choices.log_file = "copy.log";
        return true;
    }

    CopySettings settings() const {
        CopySettings s = m.settings(choices);
        s.failed_read_error = kQemuReadError;
        s.relay = false;
        return s;
    }

    // The chain's state after a boot that ran to its end, for the checker.
    CheckInput finished() const {
        CheckInput in;
        in.source_image = m.src_image();
        in.defect_list = m.defect_file();
        in.destination_image = m.dst_image();
        in.series_file = view("series/" + named_series(view("startup.cfg")));
        in.settings = settings();
        return in;
    }

    // The folder as kavro left it: what came back from the last run, else
    // what the folder disk held when that run booted.
    std::string view(const std::string& rel) const {
        const std::string here = m.dir + "/" + rel;
        return ::access(here.c_str(), F_OK) == 0 ? here : m.dir + "/found/" + rel;
    }
    // The series a startup.cfg names ("" for none).
    static std::string named_series(const std::string& startup) {
        std::istringstream in(read_file(startup));
        std::string flag, name;
        in >> flag >> name;
        return flag == "1" && !name.empty() ? name : "";
    }

    // One boot: a new series first, afterwards a continuation of whatever
    // the folder names (a new series when nothing durable names one).
    ProgramRun boot(bool first, const std::string& cut) {
        // The truth is on the folder disk; files of earlier runs must not
        // stand for it.
        std::system(("rm -rf '" + m.dir + "/series/'* '" + m.dir + "/startup.cfg' '" + m.dir + "/session.txt' '" +
                     m.dir + "/screen.txt'").c_str());
        pc.cut = cut;
        m.runner = [this](const std::string& dir) { return pc.run(dir); };
        if (first) {
            pc.script.clear();
            return m.run(m.session_keys(false, choices));
        }
        auto keys = [](const std::vector<std::string>& k) {
            std::string t;
            for (const std::string& line : k) t += line + "\n";
            return t;
        };
        EditorChoices next = choices;
        next.log_file.clear();
        // A continuation cut before it named its file left that file behind:
        // the next one asks before replacing it, and is answered Y.
        EditorChoices again = next;
        again.replace_series = true;
        pc.script = "set -- $(tr -d '\\r' < startup.cfg 2>/dev/null)\n"
                    "if [ \"$1\" = 1 ] && [ -n \"$2\" ] && [ -f \"series/$2\" ]; then\n"
                    "echo \"guest: continuing $2\" > /dev/console\n"
                    "next=$(printf '%s.%03d' \"${2%.*}\" $(expr \"${2##*.}\" + 1))\n"
                    "if [ -e \"series/$next\" ]; then\n"
                    "cat > keys.txt <<'EOF'\n" + keys(m.session_keys(true, again)) + "EOF\n"
                    "else\n"
                    "cat > keys.txt <<'EOF'\n" + keys(m.session_keys(true, next)) + "EOF\n"
                    "fi\n"
                    "else\necho 'guest: a new series' > /dev/console\nrm -f series/*\n"
                    "cat > keys.txt <<'EOF'\n" + keys(m.session_keys(false, choices)) + "EOF\nfi\n"
                    "kavro < /dev/null\n";
        return pc.run(m.dir);
    }
};

// A series file's records, one a line, for a failure message.
std::string records(const std::string& path) {
    std::string t = path + ":\n";
    char line[96];
    for (const SeriesRecord& r : read_series(path).records) {
        std::snprintf(line, sizeof line, "  %02X %llu %llu\n", r.type, static_cast<unsigned long long>(r.written_first),
                      static_cast<unsigned long long>(r.written_second));
        t += line;
    }
    return t;
}

struct Tally {
    int cuts = 0, claims_checked = 0, false_claims = 0, nothing_named = 0;
};

// What the folder disk held after a cut against the destination as the cut
// left it: no sector the series does not list may differ from the source.
void check_after_cut(const CutChain& c, const std::string& dst_after_cut, Tally& t, const std::string& what) {
    const std::string found = c.m.dir + "/found";
    const std::string name = CutChain::named_series(found + "/startup.cfg");
    EXPECT_TRUE(name.empty() || ::access((found + "/series/" + name).c_str(), F_OK) == 0)
        << what << ": startup.cfg names " << name << ", which is not there";
    if (name.empty() || ::access((found + "/series/" + name).c_str(), F_OK) != 0) {
        std::printf("  after the cut: no series named%s\n", name.empty() ? "" : " that is there");
        ++t.nothing_named;
        return;
    }
    CheckInput in;
    in.source_image = c.m.src_image();
    in.defect_list = c.m.defect_file();
    in.destination_image = dst_after_cut;
    in.series_file = found + "/series/" + name;
    in.settings = c.settings();
    // Read as kavro reads it after a cut: a record that breaks the file's
    // order (a tail the folder's file system left zeroed) ends what it says.
    in.after_power_cut = true;
    const CheckResult r = check_copy(in);
    std::printf("  after the cut: %s, %llu sectors claimed, %llu of them false\n", name.c_str(),
                static_cast<unsigned long long>(r.copied), static_cast<unsigned long long>(r.mismatched));
    ++t.claims_checked;
    if (r.mismatched || !r.series_errors.empty()) ++t.false_claims;
    EXPECT_EQ(r.mismatched, 0u) << what << ": the series claims sectors the destination lacks\n" << r.summary();
    EXPECT_TRUE(r.series_errors.empty()) << what << "\n" << r.summary() << records(in.series_file);
}

void run_cuts(const std::string& dst_bus) {
    const uint64_t seed = env_number("KAVRO_CUT_SEED", std::random_device{}());
    const int wanted = int(env_number("KAVRO_CUTS", 10));
    std::printf("power cuts with the destination on %s: seed %llu (KAVRO_CUT_SEED=%llu replays them)\n",
                dst_bus.c_str(), static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
    std::mt19937_64 rng(seed);

    // An uncut copy first: how many writes and flushes a session makes.
    uint64_t events[2] = {};
    {
        CutChain c;
        ASSERT_TRUE(c.prepare("qemu-cut-ref", dst_bus));
        const ProgramRun run = c.boot(true, "0");
        ASSERT_EQ(run.status, 1) << run.out << run.err << c.m.screen_text();
        for (int d = 0; d < 2; ++d) {
            events[d] = read_power_events(c.m.dir, kCutDisks[d]);
            ASSERT_GT(events[d], 0u) << read_file(c.m.dir + "/power.txt");
        }
        const CheckInput in = c.finished();
        const CheckResult r = check_copy(in);
        ASSERT_TRUE(r.ok() && r.all_readable_copied()) << r.summary();
        c.m.clean_up();
    }
    std::printf("an uncut session: %llu writes and flushes of the destination, %llu of the folder\n",
                static_cast<unsigned long long>(events[0]), static_cast<unsigned long long>(events[1]));

    Tally t;
    auto moment = [&] {
        const int d = int(rng() % 2);
        return std::string(kCutDisks[d]) + ":" + std::to_string(1 + rng() % events[d]);
    };
    for (int chain = 0; t.cuts < wanted && chain < wanted; ++chain) {
        CutChain c;
        ASSERT_TRUE(c.prepare("qemu-cut", dst_bus));
        const std::string dst_after_cut = c.m.dir + "/dst-after-cut.img";
        bool ended = false, cut_before = false;
        for (int boot = 0; !ended; ++boot) {
            const std::string at = boot < kCutsPerChain ? moment() : "0";
            const std::string what = "chain " + std::to_string(chain) + " boot " + std::to_string(boot) +
                                     (at != "0" ? " cut at " + at : " to the end") + " in " + c.m.dir;
            const ProgramRun run = c.boot(boot == 0, at);
            std::printf("%s: status %d\n", what.c_str(), run.status);
            if (cut_before && ::access((c.m.dir + "/found").c_str(), F_OK) != 0)
                ADD_FAILURE() << what << ": the folder's state did not come back\n" << run.out << run.err
                              << read_file(c.m.dir + "/console.txt");
            if (boot > 0) {
                const std::string console = read_file(c.m.dir + "/console.txt");
                const size_t at_line = console.find("guest: continuing ");
                const size_t anew = console.find("guest: a new series");
                std::printf("  %s\n", at_line != std::string::npos
                                          ? console.substr(at_line + 7, console.find('\n', at_line) - at_line - 7).c_str()
                                          : anew != std::string::npos ? "a new series" : "(the console says neither)");
            }
            if (cut_before) check_after_cut(c, dst_after_cut, t, what);
            if (run.status == 5) {
                ++t.cuts;
                cut_before = true;
                ASSERT_EQ(std::system(("cp '" + c.m.dst_image() + "' '" + dst_after_cut + "'").c_str()), 0);
                continue;
            }
            ASSERT_EQ(run.status, 1) << what << "\n" << run.out << run.err;
            cut_before = false;
            // A new series that ran to its end is continued once more, so
            // that every chain ends with a continuation.
            ended = boot > 0;
        }
        // The chain's end: every readable sector copied, 100 % shown.
        const CheckInput in = c.finished();
        const CheckResult r = check_copy(in);
        EXPECT_TRUE(r.ok()) << "chain " << chain << " in " << c.m.dir << "\n" << r.summary() << records(in.series_file)
                            << "named in startup.cfg:\n" << read_file(c.view("startup.cfg"));
        EXPECT_TRUE(r.all_readable_copied()) << "chain " << chain << " in " << c.m.dir << "\n" << r.summary();
        const Dump end = read_dump(c.view("session.txt"));
        std::string last;
        for (const std::string& row : read_dump(c.view("screen.txt")).rows) last += row + "\n";
        EXPECT_EQ(end.text(2, 1, 14), "Percent: 100% ") << "chain " << chain << " in " << c.m.dir << ", last screen:\n"
                                                        << last << read_file(c.m.dir + "/console.txt");
        c.m.clean_up();
        if (::testing::Test::HasFailure()) break;
    }
    std::printf("%d cuts, %d claims checked (%d false), %d left no series named\n", t.cuts, t.claims_checked,
                t.false_claims, t.nothing_named);
    EXPECT_GE(t.cuts, wanted);
}

TEST(QemuPowerCut, DestinationOnAhci) { run_cuts("ahci"); }
TEST(QemuPowerCut, DestinationOnIde) { run_cuts("ide"); }

}  // namespace
}  // namespace kavro_test
