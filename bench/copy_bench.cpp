// Whole-copy benchmarks: kavro run headless from its main menu against dd and
// GNU ddrescue on the same work.
//   copy_bench healthy  DIR   a healthy 4 GiB image, wall-clock throughput
//   copy_bench deadhead DIR [JUMP]   a 20 GiB disk with a dead head, virtual clock
//   copy_bench bigdisk  DIR   a 3 TiB disk with a dead head, 64 GiB across sector 2^32
//   copy_bench durable  DIR BASELINE   what making copies durable costs: this kavro
//                       against BASELINE (a kavro that flushes nothing), healthy and damaged
//   copy_bench heads DIR [CASE [SECTORS]]   the adaptive jump on failing-head layouts
//                    beside ddrescue in its test mode (virtual clock); CASE one of
//                    deadhead zoned weak scattered scratch (all when left out)
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "scenario/checker.h"
#include "scenario/copy_scenario.h"
#include "scenario/layout.h"

using namespace kavro_test;

namespace {

// Runs one shell command and returns its wall-clock time in seconds. The sync comes before t0, so
// write-back left by an earlier tool is neither charged to this command nor competing with it. A
// non-zero result is printed, and the elapsed time is returned all the same.
double seconds_of(const std::string& command) {
    // Every tool starts with no dirty pages of an earlier one still being written back.
    std::system("sync");
    // A steady clock is not moved by adjustments of the system time, so the difference is a true
    // duration.
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = std::system(command.c_str());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rc != 0) std::printf("  (command failed with %d: %s)\n", rc, command.c_str());
    return s;
}

std::string sh_quote(const std::string& s) { return "'" + s + "'"; }

// The copy screen's status rows, enough to see where a session stood.
std::string status_rows(const CopyMachine& m) {
    const Dump d = m.screen();
    std::string t;
    for (size_t i = 0; i < d.rows.size() && i < 5; ++i) t += "    " + d.rows[i] + "\n";
    return t;
}

// ---- 1. healthy image --------------------------------------------------------

int healthy(const std::string& root) {
    constexpr uint32_t kSectors = 8388608;  // 4 GiB
    // 2048 sectors of 512 bytes make 1 MiB, so 8388608 sectors give 4096 MiB; dividing this by a
    // time gives the MiB/s printed below.
    const double mib = kSectors / 2048.0;
    CopyMachine m;
    m.dir = root + "/healthy";
    m.sectors = kSectors;
    std::printf("healthy: making a %u-sector source in %s\n", kSectors, m.dir.c_str());
    if (!m.prepare()) return 1;
    const std::string d = sh_quote(m.dir);
    // Reading the whole source once brings it into the page cache, so the first tool timed does
    // not pay for disk reads that the later ones are spared.
    std::system(("cat " + d + "/src.img > /dev/null").c_str());

    // The start values are far above a real run, so the first std::min takes the first round's
    // time.
    double best_dd = 1e9, best_ddr = 1e9, best_kavro = 1e9;
    bool checked = false;
    // Each round runs the three tools one after the other, and each tool's output is deleted
    // before the next starts. The best of the two rounds is kept, which drops a round slowed by
    // other load on the host.
    for (int round = 1; round <= 2; ++round) {
        best_dd = std::min(best_dd, seconds_of("dd if=" + d + "/src.img of=" + d + "/dd.img bs=128K status=none"));
        std::system(("rm -f " + d + "/dd.img").c_str());
        best_ddr = std::min(best_ddr, seconds_of("ddrescue -q " + d + "/src.img " + d + "/ddr.img " + d + "/ddr.map"));
        // The map has to go together with the image: ddrescue resumes from an existing map, and a
        // finished one would leave the second round nothing to copy.
        std::system(("rm -f " + d + "/ddr.img " + d + "/ddr.map").c_str());

        // Removes the destination, the saved startup settings and the series files of the previous
        // round, so that new_series does the whole copy again.
        std::system(("rm -f " + d + "/dst.img " + d + "/startup.cfg " + d + "/series/*").c_str());
        EditorChoices c;
        // The same sync and clock as in seconds_of, written out here because kavro is driven
        // through new_series and not by a shell command.
        std::system("sync");
        const auto t0 = std::chrono::steady_clock::now();
        const int status = m.new_series(c);
        best_kavro = std::min(best_kavro, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (status != 1) std::printf("  kavro ended with status %d\n%s", status, status_rows(m).c_str());
        // The check runs once, after the time of the round has been taken, so neither the checker
        // nor cmp adds to kavro's figure.
        if (!checked) {
            const CheckResult r = m.check(m.settings(c));
            std::printf("  checker on kavro's copy: %s\n%s", r.ok() ? "sound" : "FAULTS", r.summary().c_str());
            // The series file may still list its last few sectors as not copied; the images tell.
            const int same = std::system(("cmp -s " + d + "/src.img " + d + "/dst.img").c_str());
            std::printf("  destination image %s the source byte for byte\n", same == 0 ? "equals" : "DIFFERS FROM");
            checked = true;
        }
    }
    std::printf("\nhealthy 4 GiB, best of 2 (wall clock, page cache warm):\n");
    std::printf("  dd bs=128K   %7.2f s  %8.1f MiB/s\n", best_dd, mib / best_dd);
    std::printf("  ddrescue     %7.2f s  %8.1f MiB/s\n", best_ddr, mib / best_ddr);
    std::printf("  kavro        %7.2f s  %8.1f MiB/s\n", best_kavro, mib / best_kavro);
    // The amount copied is the same for all tools, so the throughput ratio is the inverse ratio of
    // the times: dd at 2.00 s against kavro at 2.10 s gives 0.952, just within the target.
    std::printf("  kavro / dd throughput       %.3f  (target >= 0.95)\n", best_dd / best_kavro);
    std::printf("  kavro / ddrescue throughput %.3f  (target >= 1.00)\n", best_ddr / best_kavro);
    std::system(("rm -rf " + d).c_str());
    return 0;
}

// ---- 2. dead head ---------------------------------------------------------------

constexpr uint64_t kDiskBytes = 20ull << 30;
// 20 GiB in sectors of 512 bytes is 41943040, which fits 32 bits.
constexpr uint32_t kDeadSectors = uint32_t(kDiskBytes / 512);
// 67108864 / 512 = 131072 sectors. The 20 GiB disk therefore has exactly 320 bands, 80 on each of
// the four heads.
constexpr uint32_t kBand = (64u << 20) / 512;  // sectors per band
constexpr int kHeads = 4, kDeadHead = 1;

// Builds the defect list for the whole disk by giving band b to head b % 4. Bands 1, 5, 9 and so
// on are dead, so the first range listed is 131072-262143. Both ends of a range are inclusive,
// hence the - 1.
std::string dead_head_defects() {
    std::string t = "# 64 MiB bands over four heads; the second head is dead\n";
    // The product is widened to 64 bits for the loop test, so the comparison with the disk's end
    // cannot wrap.
    for (uint32_t band = 0; uint64_t(band) * kBand < kDeadSectors; ++band)
        if (band % kHeads == kDeadHead)
            t += std::to_string(band * kBand) + "-" + std::to_string(band * kBand + kBand - 1) + " unc\n";
    return t;
}

// The counters mean something only when found is true; without a usable line for the drive they
// stay zero, which is not a measurement of zero.
struct DriveStats {
    bool found = false;
    std::string line;
    unsigned long long failing = 0, fail_ms = 0, read = 0;
};

// One line per drive: name, commands, failing reads, their machine time (ms),
// sectors read, sectors written.
DriveStats read_stats(const std::string& path, const std::string& drive) {
    // Goes through the whole file without stopping at the first match, so when a drive has several
    // usable lines the last one decides the figures.
    DriveStats s;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string name;
        in >> name;
        if (name != drive) continue;
        s.line = line;
        std::string word;
        std::vector<unsigned long long> numbers;
        while (in >> word) {
            // A value may stand alone or behind a label: both "80" and "failing=80" yield 80.
            const size_t eq = word.find('=');
            const std::string v = eq == std::string::npos ? word : word.substr(eq + 1);
            char* end = nullptr;
            const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
            // The word counts only if strtoull consumed it to its end, so words such as units are
            // skipped and do not shift the positions read below. The test for an empty value is
            // needed because parsing an empty string also stops at a terminating zero.
            if (end && *end == '\0' && !v.empty()) numbers.push_back(n);
        }
        // numbers[0] is the count of commands, which is not used here. A line with fewer than four
        // numbers leaves found false.
        if (numbers.size() >= 4) {
            s.failing = numbers[1];
            s.fail_ms = numbers[2];
            s.read = numbers[3];
            s.found = true;
        }
    }
    return s;
}

// Machine time of the session from the log's summary (time of day, seconds).
long session_seconds(const std::string& log) {
    // Reads the whole log into one string, so that the labels can be searched for wherever they
    // stand.
    std::ifstream f(log, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string t = ss.str();
    // Finds the first occurrence of a label and turns the h:m:s behind it into seconds since
    // midnight, or -1 when the label or the time is absent. 01:02:03 becomes 3723.
    auto at = [&t](const char* label) -> long {
        const size_t p = t.find(label);
        if (p == std::string::npos) return -1;
        int h = 0, m = 0, s = 0;
        if (std::sscanf(t.c_str() + p + std::strlen(label), "%d:%d:%d", &h, &m, &s) != 3) return -1;
        return h * 3600L + m * 60L + s;
    };
    const long a = at("Time when starts: "), b = at("Time when finish: ");
    if (a < 0 || b < 0) return -1;
    // A finish earlier in the day than the start means the session ran past midnight: 23:59:50 to
    // 00:00:20 is 20 - 86390 + 86400 = 30 s. The log times are read without a date, so the result
    // stays below 86400.
    return b >= a ? b - a : b - a + 86400;
}

// Prints the result of the session just ended from three sources: the drive's counters in
// stats.txt, the session time in copy.log, and the checker's reading of the current series file
// against the defect list. The caller must have set up the machine with that stats file and that
// log name, and must call this before deleting the folder.
void report_series(const char* what, const CopyMachine& m, const EditorChoices& c) {
    const DriveStats st = read_stats(m.dir + "/stats.txt", "src");
    CheckInput in;
    in.defect_list = m.defect_file();
    in.series_file = m.current_series();
    in.settings = m.settings(c);
    const CheckResult r = check_copy(in);
    // The "listed" figure is the number of readable sectors the series file does not count as
    // copied. The trailing fault mark appears if the checker found errors in the series file or
    // entries it calls unjustified; the full summary then follows below.
    std::printf("  %-14s failing reads %6llu (%7.1f s)  session %6ld s  by the series file %.6f of readable"
                " (%llu listed)  sectors read %llu%s\n",
                what, st.failing, st.fail_ms / 1000.0, session_seconds(m.dir + "/copy.log"), r.recovered_share(),
                static_cast<unsigned long long>(r.readable - r.readable_copied), st.read,
                r.series_errors.empty() && r.unjustified == 0 ? "" : "  SERIES FILE FAULTS");
    if (!r.first_readable_lost.empty()) {
        std::printf("    readable but listed, first:");
        for (uint64_t s : r.first_readable_lost) std::printf(" %llu", static_cast<unsigned long long>(s));
        std::printf("\n");
    }
    if (!st.found) std::printf("    (no stats line for src in %s)\n", (m.dir + "/stats.txt").c_str());
    if (!r.series_errors.empty() || r.unjustified) std::printf("%s", r.summary().c_str());
}

// Runs a first series and its continuation for each jump size, then ddrescue on the same layout.
// With only_jump 0 all three sizes run; another value picks that one row and skips ddrescue, and a
// value that is not in the table runs no series at all.
int deadhead(const std::string& root, uint32_t only_jump) {
    const std::string defects = dead_head_defects();
    std::printf("dead head: %u sectors, bands of %u, head %d of %d dead\n", kDeadSectors, kBand, kDeadHead + 1, kHeads);
    // Machine time a series may take: failing reads cost seconds each.
    const std::pair<uint32_t, uint32_t> runs[] = {{2048u, 90000u}, {65536u, 3000u}, {262144u, 2000u}};
    for (const auto& [jump, machine_s] : runs) {
        if (only_jump && jump != only_jump) continue;
        CopyMachine m;
        m.dir = root + "/deadhead-" + std::to_string(jump);
        m.sectors = kDeadSectors;
        m.src_content = "synthetic:5";
        m.dst_content = "null";
        // This puts the drive counters into the file that report_series opens, so the two names
        // must stay the same.
        m.top_extra = "stats = \"stats.txt\"\n";
        m.relay = false;
        m.defects = defects;
        if (!m.prepare()) return 1;
        std::printf("jump %u:\n", jump);
        EditorChoices c;
        c.jump = jump;
        // report_series looks for the session times in copy.log in the machine's folder, so this
        // name is tied to the one there.
        c.log_file = "copy.log";
        c.long_copy_s = machine_s;
        int status = m.new_series(c);
        if (status != 1) std::printf("  kavro ended with status %d\n%s", status, status_rows(m).c_str());
        report_series("first series", m, c);
        // The continuation works on the same machine and folder as the first series. It must come
        // after the first report, which describes the series as it stood then.
        status = m.continue_series(c);
        if (status != 1) std::printf("  kavro ended with status %d\n%s", status, status_rows(m).c_str());
        report_series("continued", m, c);
        // Setting KAVRO_KEEP_BENCH to any value, even an empty one, keeps the folder for
        // inspection.
        if (!std::getenv("KAVRO_KEEP_BENCH")) std::system(("rm -rf " + sh_quote(m.dir)).c_str());
    }
    if (only_jump) return 0;

    // GNU ddrescue in its test mode on the same map of bad areas.
    const std::string d = root + "/deadhead-ddrescue";
    ::mkdir(d.c_str(), 0755);
    std::ofstream map(d + "/bad.map");
    // The first line of a ddrescue map that is not a comment holds the state of the run, not a
    // block, so it has to precede the list of blocks.
    map << "# the dead head's bands as a ddrescue map\n0x00000000     +               1\n";
    char line[96];
    for (uint64_t band = 0; band * kBand < kDeadSectors; ++band) {
        // Each line gives position and size in bytes, then + for a good area or - for a bad one.
        // Band 1 becomes position 0x0004000000, size 0x04000000, status -.
        std::snprintf(line, sizeof line, "0x%010llX  0x%08llX  %c\n",
                      static_cast<unsigned long long>(band * kBand * 512ull),
                      static_cast<unsigned long long>(uint64_t(kBand) * 512ull), band % kHeads == kDeadHead ? '-' : '+');
        map << line;
    }
    map.close();
    const std::string q = sh_quote(d);
    // truncate sets the length without writing data, so on a file system with sparse files the 20
    // GiB input takes almost no space.
    std::system(("truncate -s " + std::to_string(kDiskBytes) + " " + q + "/in.img").c_str());
    std::printf("GNU ddrescue -f -n -H map --cpass=1,2 --skip-size=32MiB in.img /dev/null out.map:\n");
    // The programs started by system write to the same output directly. Without the flush, text
    // still buffered here would come out after theirs when stdout is a file or a pipe.
    std::fflush(stdout);
    std::system(("cd " + q + " && ddrescue -f -n -H bad.map --cpass=1,2 --skip-size=32MiB in.img /dev/null out.map"
                 " > ddrescue.out 2>&1").c_str());
    // Its last status block, without the cursor movements of its live display.
    std::system(("sed -e 's/\x1b\\[[0-9]*A//g' " + q + "/ddrescue.out | grep -E 'rescued|read errors|bad areas' | tail -n 3").c_str());
    unsigned long long rescued = 0;
    std::ifstream out(d + "/out.map");
    bool status_line = true;
    // Adds up the sizes of the blocks marked + in the map ddrescue wrote. Comment lines are passed
    // over, and so is the first other line, which is the state of the run.
    for (std::string l; std::getline(out, l);) {
        if (l.empty() || l[0] == '#') continue;
        if (status_line) {
            status_line = false;
            continue;
        }
        unsigned long long pos = 0, size = 0;
        char st = 0;
        if (std::sscanf(l.c_str(), "%llx %llx %c", &pos, &size, &st) == 3 && st == '+') rescued += size;
    }
    // Three heads of four are good and the 320 bands divide evenly among them, so exactly 15 GiB
    // of the 20 are readable.
    const double readable = double(kDiskBytes) * (kHeads - 1) / kHeads;
    std::printf("  ddrescue recovered %.6f of readable\n", double(rescued) / readable);
    std::system(("rm -rf " + q).c_str());
    return 0;
}

// ---- 3. a disk past 2^32 sectors ---------------------------------------------------

// The dead head's bands over [first, last] (the rest of the disk is not read).
std::string dead_head_defects(uint64_t first, uint64_t last) {
    std::string t = "# 64 MiB bands over four heads; the second head is dead\n";
    // Starts with the band that contains first. Bands are listed whole, so a dead band at an edge
    // may reach outside the range.
    for (uint64_t band = first / kBand; band * kBand <= last; ++band)
        if (band % kHeads == kDeadHead)
            t += std::to_string(band * kBand) + "-" + std::to_string(band * kBand + kBand - 1) + " unc\n";
    return t;
}

// Runs `work` in a child process of its own; returns the peak resident set
// (KiB) of the programs it ran, and in `status` what `work` left there.
long peak_of(const std::function<void()>& work, int& status) {
    // The child has its own copy of memory, so whatever work changes in captured objects is lost
    // to the parent. Only the peak and status return, through this pipe; everything else must be
    // left in files. If no pipe can be made, work is not run and status stays as it was.
    int fds[2];
    if (pipe(fds) != 0) return -1;
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(fds[0]);
        work();
        struct rusage u {};
        // RUSAGE_CHILDREN covers descendants that have ended and been waited for. A freshly forked
        // process has none yet, so the peak belongs to this work alone, unaffected by earlier
        // runs. It is the peak of the largest single program, not a sum.
        getrusage(RUSAGE_CHILDREN, &u);
        const long out[2] = {u.ru_maxrss, status};
        if (::write(fds[1], out, sizeof out) != static_cast<ssize_t>(sizeof out)) _exit(1);
        // _exit leaves without running the exit handlers and static destructors the child
        // inherited from the parent.
        _exit(0);
    }
    ::close(fds[1]);
    // These values stand if the child ends without sending a result: the peak and the status are
    // then both -1.
    long in[2] = {-1, -1};
    // Blocks until the child has written or ended. The parent's write end has to be closed before
    // this, or a child that died early would never give an end of file and the read would hang.
    if (::read(fds[0], in, sizeof in) != static_cast<ssize_t>(sizeof in)) in[0] = -1;
    ::close(fds[0]);
    waitpid(pid, nullptr, 0);
    status = static_cast<int>(in[1]);
    return in[0];
}

// One new series over [first, last] of a disk of `sectors`, then its
// continuation, each with kavro's peak memory.
void bigdisk_run(const std::string& root, const char* what, uint64_t sectors, uint64_t first, uint64_t last,
                 uint32_t jump, uint32_t machine_s) {
    // The range is handed over twice: to the defect list, which covers just the bands it touches,
    // and to the editor choices, which limit what is copied.
    CopyMachine m;
    m.dir = root + "/bigdisk-" + what;
    m.sectors = sectors;
    m.src_content = "synthetic:5";
    m.dst_content = "null";
    m.top_extra = "stats = \"stats.txt\"\n";
    m.relay = false;
    m.defects = dead_head_defects(first, last);
    if (!m.prepare()) return;
    EditorChoices c;
    c.first = static_cast<int64_t>(first);
    c.last = static_cast<int64_t>(last);
    c.jump = jump;
    c.log_file = "copy.log";
    c.long_copy_s = machine_s;
    std::printf("%s: %llu sectors, range %llu-%llu (%.0f GiB), jump %u\n", what,
                static_cast<unsigned long long>(sectors), static_cast<unsigned long long>(first),
                static_cast<unsigned long long>(last), double(last - first + 1) / 2097152.0, jump);
    std::fflush(stdout);
    // Step 0 is the new series and step 1 its continuation. Each goes through its own peak_of
    // call, so the two memory peaks are measured separately.
    for (int step = 0; step < 2; ++step) {
        int status = 0;
        // The lambda sets the child's copy of status; the parent's variable gets the value when
        // peak_of reads it from the pipe.
        const long peak = peak_of([&] { status = step == 0 ? m.new_series(c) : m.continue_series(c); }, status);
        if (status != 1) std::printf("  kavro ended with status %d\n%s", status, status_rows(m).c_str());
        report_series(step == 0 ? "first series" : "continued", m, c);
        // Read again after each step, since the width and the number of its records are what shows
        // how the disk's size and the continuation affect the series file.
        const SeriesFile sf = read_series(m.current_series());
        std::printf("    series file %s, %zu records; kavro's peak resident set %ld KiB\n",
                    sf.wide ? "17-byte (F8h/F9h)" : "9-byte (F0h/FFh)", sf.records.size(), peak);
        std::fflush(stdout);
    }
    if (!std::getenv("KAVRO_KEEP_BENCH")) std::system(("rm -rf " + sh_quote(m.dir)).c_str());
}

int bigdisk(const std::string& root) {
    constexpr uint64_t kBig = 6442450944ull;               // 3 TiB
    constexpr uint64_t kRange = (64ull << 30) / 512;       // 64 GiB
    // Centres the range on sector 4294967296, with 67108864 sectors on either side: 4227858432 to
    // 4362076159. The first sector is the start of band 32256, a multiple of four, so the heads
    // follow in the same order as on the small disk and both runs meet 128 dead bands out of 512.
    constexpr uint64_t kFirst = 0x100000000ull - kRange / 2;
    constexpr uint64_t kLast = kFirst + kRange - 1;
    constexpr uint32_t kJump = 65536;
    constexpr uint32_t kMachine = 12000;
    // The same work at the start of a disk of just the range's size: what
    // the disk's size alone changes.
    bigdisk_run(root, "64GiB-disk", kRange, 0, kRange - 1, kJump, kMachine);
    bigdisk_run(root, "3TiB-disk", kBig, kFirst, kLast, kJump, kMachine);

    // GNU ddrescue in its test mode on the same map, over the same range.
    const std::string d = root + "/bigdisk-ddrescue";
    ::mkdir(d.c_str(), 0755);
    std::ofstream map(d + "/bad.map");
    map << "# the dead head's bands over the range as a ddrescue map\n0x00000000     +               1\n";
    char line[96];
    // The first sector the map does not cover yet. Each line written must begin here, so that the
    // blocks follow one another without gaps or overlaps from 0 to the end of the disk.
    uint64_t pos = 0;
    for (uint64_t band = kFirst / kBand; band * kBand <= kLast; ++band) {
        // Cuts the band to the range, so that areas outside it can be written as good.
        const uint64_t lo = std::max(band * kBand, kFirst), hi = std::min(band * kBand + kBand - 1, kLast);
        // With this range it applies to the first band only, where it covers sectors 0 to kFirst -
        // 1 as one good block. Later bands begin exactly at pos.
        if (lo > pos) {
            std::snprintf(line, sizeof line, "0x%012llX  0x%012llX  +\n", static_cast<unsigned long long>(pos * 512),
                          static_cast<unsigned long long>((lo - pos) * 512));
            map << line;
        }
        std::snprintf(line, sizeof line, "0x%012llX  0x%012llX  %c\n", static_cast<unsigned long long>(lo * 512),
                      static_cast<unsigned long long>((hi - lo + 1) * 512), band % kHeads == kDeadHead ? '-' : '+');
        map << line;
        pos = hi + 1;
    }
    // The last block runs from the end of the range to the end of the disk and completes the map.
    std::snprintf(line, sizeof line, "0x%012llX  0x%012llX  +\n", static_cast<unsigned long long>(pos * 512),
                  static_cast<unsigned long long>((kBig - pos) * 512));
    map << line;
    map.close();
    const std::string q = sh_quote(d);
    std::system(("truncate -s " + std::to_string(kBig * 512) + " " + q + "/in.img").c_str());
    // ddrescue takes the start and the size in bytes, hence the factor of 512.
    const std::string range = " -i " + std::to_string(kFirst * 512) + " -s " + std::to_string(kRange * 512);
    std::printf("GNU ddrescue -f -n -H map --cpass=1,2 --skip-size=32MiB%s in.img /dev/null out.map:\n", range.c_str());
    std::fflush(stdout);
    // peak_of needs a status to carry back; the one here is never set by the work and not looked
    // at.
    int unused = 0;
    const long peak = peak_of([&] {
        std::system(("cd " + q + " && ddrescue -f -n -H bad.map --cpass=1,2 --skip-size=32MiB" + range +
                     " in.img /dev/null out.map > ddrescue.out 2>&1").c_str());
    }, unused);
    std::system(("sed -e 's/\x1b\\[[0-9]*A//g' " + q +
                 "/ddrescue.out | grep -E 'rescued|read errors|bad areas' | tail -n 3").c_str());
    std::printf("  ddrescue's peak resident set %ld KiB\n", peak);
    unsigned long long rescued = 0;
    std::ifstream out(d + "/out.map");
    bool status_line = true;
    for (std::string l; std::getline(out, l);) {
        if (l.empty() || l[0] == '#') continue;
        if (status_line) {
            status_line = false;
            continue;
        }
        unsigned long long p = 0, size = 0;
        char st = 0;
        if (std::sscanf(l.c_str(), "%llx %llx %c", &p, &size, &st) == 3 && st == '+') {
            // Only the part of a block inside the range counts, so a block reaching over an edge
            // is cut there and one wholly outside adds nothing. Both limits are byte positions
            // with an exclusive end, which is why the upper one uses kLast + 1.
            const unsigned long long a = std::max<unsigned long long>(p, kFirst * 512);
            const unsigned long long b = std::min<unsigned long long>(p + size, (kLast + 1) * 512);
            if (b > a) rescued += b - a;
        }
    }
    // Three quarters of the range, 48 GiB: its 512 bands divide evenly over the four heads.
    const double readable = double(kRange * 512) * (kHeads - 1) / kHeads;
    std::printf("  ddrescue recovered %.6f of the range's readable bytes\n", double(rescued) / readable);
    std::system(("rm -rf " + q).c_str());
    return 0;
}

// ---- 4. what durability costs -------------------------------------------------

struct Timed {
    double wall = 1e9;  // best of the rounds
    long machine = -1;  // machine seconds of the session, from its log
    // Like machine, this is overwritten in each round and so describes the last one, while wall
    // keeps the minimum over all rounds.
    bool sound = false;
};

// One new series in a fresh folder state; the wall time includes nothing
// the host still has to write back, for either program, when `then_sync`.
void timed_series(CopyMachine& m, const EditorChoices& c, const std::string& binary, Timed& out, bool then_sync) {
    const std::string d = sh_quote(m.dir);
    std::system(("rm -f " + d + "/dst.img " + d + "/startup.cfg " + d + "/copy.log " + d + "/series/*").c_str());
    m.write_machine_toml();
    // Chooses the program that the next series runs, which lets both binaries work in one folder
    // on the same defects. The path is captured by value because the runner stays in m after this
    // function has returned.
    m.runner = [binary](const std::string& dir) { return run_program(binary, dir); };
    std::system("sync");
    const auto t0 = std::chrono::steady_clock::now();
    const int status = m.new_series(c);
    // Standing inside the timed span, this sync charges the write-back of the copy to the run.
    // Without it, a program that does not flush is timed only until its data is in the page cache.
    if (then_sync) std::system("sync");
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (status != 1) std::printf("  %s ended with status %d\n%s", binary.c_str(), status, status_rows(m).c_str());
    // The time was taken before the status print and the check, so neither is part of it.
    out.wall = std::min(out.wall, wall);
    out.machine = session_seconds(m.dir + "/copy.log");
    CheckInput in;
    in.defect_list = m.defect_file();
    in.series_file = m.current_series();
    in.settings = m.settings(c);
    out.sound = check_copy(in).ok();
}

// Runs three measurements for each workload: the baseline alone, the baseline followed by a sync,
// and this kavro. The middle one gives the fairer comparison, since it too ends with the data
// written out.
int durable(const std::string& root, const std::string& baseline) {
    struct Work {
        const char* name;
        uint64_t sectors;
        uint32_t defects;  // scattered unreadable sectors
        int rounds;
    } works[] = {
        {"healthy 2 GiB", 4194304, 0, 3},
        {"10000 scattered defects, 1 GiB", 2097152, 10000, 2},
    };
    std::printf("durable: %s against %s\n", KAVRO_BIN, baseline.c_str());
    for (const Work& w : works) {
        CopyMachine m;
        m.dir = root + "/durable";
        m.sectors = w.sectors;
        m.src_content = "synthetic:5";
        m.relay = false;
        std::string defects;
        // The seed is fixed, so each run of the benchmark and both binaries get the same defects.
        uint64_t x = 12345;
        for (uint32_t i = 0; i < w.defects; ++i) {
            // A linear congruential step; the unsigned product wraps at 2^64 by definition. The
            // low bits of such a generator repeat quickly, so the next line drops 20 of them. A
            // sector may be drawn twice, so the number of distinct defects can be a little below
            // the number of lines.
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            defects += std::to_string((x >> 20) % w.sectors) + " unc\n";
        }
        m.defects = defects;
        if (!m.prepare()) return 1;
        EditorChoices c;
        c.log_file = "copy.log";
        c.long_copy_s = 200000;
        Timed mine, base, base_synced;
        for (int r = 0; r < w.rounds; ++r) {
            // The three variants take turns within a round, so a slow drift of the host's speed
            // touches them all and not just the one run last.
            timed_series(m, c, baseline, base, false);
            timed_series(m, c, baseline, base_synced, true);
            timed_series(m, c, KAVRO_BIN, mine, false);
        }
        std::printf("%s, best of %d (wall clock; machine time on the virtual clock):\n", w.name, w.rounds);
        std::printf("  without flushes           %8.2f s wall  %7ld s machine  checker %s\n", base.wall, base.machine,
                    base.sound ? "sound" : "FAULTS");
        std::printf("  without flushes, + sync   %8.2f s wall\n", base_synced.wall);
        std::printf("  durable before claimed    %8.2f s wall  %7ld s machine  checker %s\n", mine.wall, mine.machine,
                    mine.sound ? "sound" : "FAULTS");
        // A value above 1 means that this kavro took longer. The machine ratio is printed as 0.000
        // when the baseline's log gave no positive time, which avoids dividing by zero or by the
        // -1 of session_seconds.
        std::printf("  wall time ratio %.3f (against the copy followed by sync %.3f), machine time ratio %.3f\n",
                    mine.wall / base.wall, mine.wall / base_synced.wall,
                    base.machine > 0 ? double(mine.machine) / double(base.machine) : 0.0);
        std::fflush(stdout);
        std::system(("rm -rf " + sh_quote(m.dir)).c_str());
    }
    return 0;
}

// ---- 5. failing heads: the adaptive jump beside ddrescue --------------------------

struct Figures {
    // The plain counters cover the whole run and the first_ ones its first part. For a kavro run
    // without a continuation the two are equal.
    unsigned long long failing = 0, first_failing = 0;
    double machine_s = 0, first_machine_s = 0;  // machine time of the copy (the first series)
    double first_share = 0;   // of the readable sectors, copied by the first series (pass)
    double final_share = 0;   // ... by the end of the run (after the continuation)
};

// Checks the machine's current series file as it stands now, so the answer changes after a
// continuation and must be fetched again.
CheckResult check_series(const CopyMachine& m, const EditorChoices& c) {
    CheckInput in;
    in.defect_list = m.defect_file();
    in.series_file = m.current_series();
    in.settings = m.settings(c);
    return check_copy(in);
}

// One first series of kavro, and its continuation when `continued`.
Figures kavro_run(const std::string& root, const std::string& what, uint64_t sectors, const std::string& defects,
                  const EditorChoices& c, bool continued) {
    CopyMachine m;
    m.dir = root + "/heads-" + what;
    m.sectors = sectors;
    m.src_content = "synthetic:5";
    m.dst_content = "null";
    m.top_extra = "stats = \"stats.txt\"\n";
    m.relay = false;
    m.defects = defects;
    Figures f;
    // If the folder cannot be prepared, the caller gets figures that are all zero.
    if (!m.prepare()) return f;
    int status = m.new_series(c);
    if (status != 1) std::printf("  kavro ended with status %d\n%s", status, status_rows(m).c_str());
    const DriveStats st = read_stats(m.dir + "/stats.txt", "src");
    CheckResult r = check_series(m, c);
    // Both sets of figures start from the first series; only the totals are changed further down.
    f.failing = f.first_failing = st.failing;
    f.machine_s = f.first_machine_s = double(session_seconds(m.dir + "/copy.log"));
    f.first_share = f.final_share = r.recovered_share();
    if (!r.series_errors.empty() || r.unjustified) std::printf("  SERIES FILE FAULTS\n%s", r.summary().c_str());
    if (continued) {
        status = m.continue_series(c);
        if (status != 1) std::printf("  kavro ended with status %d\n%s", status, status_rows(m).c_str());
        const DriveStats more = read_stats(m.dir + "/stats.txt", "src");
        r = check_series(m, c);
        // Failing reads and machine time are added, the counters being taken as those of one
        // session. The share is replaced instead, because the series file already accounts for the
        // sectors of both sessions.
        f.failing += more.failing;
        f.machine_s += double(session_seconds(m.dir + "/copy.log"));
        f.final_share = r.recovered_share();
        if (!r.series_errors.empty() || r.unjustified) std::printf("  SERIES FILE FAULTS\n%s", r.summary().c_str());
    }
    if (!std::getenv("KAVRO_KEEP_BENCH")) std::system(("rm -rf " + sh_quote(m.dir)).c_str());
    return f;
}

// GNU ddrescue in test mode on `map`: its reads counted from --log-reads, and
// its machine time modelled as the sim's drive would take them (120 MB/s,
// seeks of 8 ms scaled by distance, 2 s for a failing read).
Figures ddrescue_run(const std::string& root, uint64_t sectors, const std::string& map, const std::string& options,
                     uint64_t readable_sectors) {
    const std::string d = root + "/heads-ddrescue";
    ::mkdir(d.c_str(), 0755);
    // The temporary stream is destroyed at the end of this statement, so the map is flushed and
    // closed before ddrescue opens it.
    std::ofstream(d + "/bad.map") << map;
    const std::string q = sh_quote(d);
    // An old out.map would make ddrescue resume the run of the previous setting instead of
    // starting afresh.
    std::system(("rm -f " + q + "/out.map; truncate -s " + std::to_string(sectors * 512) + " " + q + "/in.img").c_str());
    // Replays the log of reads through a model of the drive. hex turns a 0x position into a
    // number; its extra parameters v and i are awk's way of having locals. A read that starts
    // where the last one ended costs no seek, a move across a third of the disk costs 0.008 * (0.5
    // + 0.5) = 8 ms, and one across the whole disk 16 ms. Comment lines naming the phase switch
    // copying on or off, which splits the first figures from the totals.
    const std::string awk =
        "awk -v disk=" + std::to_string(sectors * 512) +
        " 'function hex(s,  v, i) { s = tolower(substr(s, 3)); v = 0;"
        "   for (i = 1; i <= length(s); i++) v = v * 16 + index(\"0123456789abcdef\", substr(s, i, 1)) - 1; return v }"
        " BEGIN{copying=1; last=0; t=0}"
        " /^#/{ if ($0 ~ /Copying/) copying=1; else if ($0 ~ /Trimming|Scraping|Retrying/) copying=0; next }"
        " /^0x/{ pos=hex($1); size=$2; ok=$3; err=$4;"
        "   if (pos != last) { dist = pos > last ? pos - last : last - pos; t += 0.008 * (0.5 + 1.5 * dist / disk) }"
        "   t += ok / 120e6; if (err > 0) { fails++; t += 2; if (copying) cfails++ }"
        "   if (copying) cok += ok; tok += ok; last = pos + size }"
        " END{ printf \"%d %d %.0f %.0f %.3f\\n\", fails, cfails, cok, tok, t }'";
    // ddrescue writes its log of reads only to a regular file.
    const std::string cmd = "cd " + q + " && ddrescue -f " + options +
                            " -H bad.map --log-reads=reads.log in.img /dev/null out.map >/dev/null 2>&1; " + awk +
                            " reads.log; rm -f reads.log";
    FILE* p = ::popen(cmd.c_str(), "r");
    Figures f;
    unsigned long long fails = 0, cfails = 0;
    double cok = 0, tok = 0, t = 0;
    if (p) {
        // Expects the five fields in the order awk prints them: failing reads in all, failing
        // reads while copying, bytes copied while copying, bytes in all, seconds.
        if (std::fscanf(p, "%llu %llu %lf %lf %lf", &fails, &cfails, &cok, &tok, &t) != 5)
            std::printf("  (no figures from ddrescue %s)\n", options.c_str());
        ::pclose(p);
    }
    f.failing = fails;
    f.first_failing = cfails;
    // The model keeps one time for the whole run, so ddrescue's first and total machine times are
    // the same number, unlike kavro's.
    f.machine_s = f.first_machine_s = t;
    const double readable = double(readable_sectors) * 512.0;
    // With nothing readable there is nothing to miss, so the share is 1 and no division by zero
    // takes place.
    f.first_share = readable > 0 ? cok / readable : 1;
    f.final_share = readable > 0 ? tok / readable : 1;
    std::system(("rm -rf " + q).c_str());
    return f;
}

// "first": kavro's first series, ddrescue's copying passes (before trimming
// and scraping); "all": the whole run.
void print_figures(const std::string& who, const Figures& f) {
    std::printf("  %-40s failing reads first %7llu all %7llu | machine s first %9.0f all %9.0f | readable"
                " copied first %.6f all %.6f\n",
                who.c_str(), f.first_failing, f.failing, f.first_machine_s, f.machine_s, f.first_share,
                f.final_share);
    std::fflush(stdout);
}

// ddrescue settings tried on every layout; the best is the one with the
// fewest failing reads whose whole run copies 99.9 % of the readable sectors.
const char* const kDdrescueSettings[] = {
    "",
    "-n --cpass=1,2 -K 1MiB",
    "-n -K 1MiB",
    "-n -N --cpass=1,2 -K 1MiB",
    "-n -N --cpass=1,2 -K 512KiB",
    "-n -N --cpass=1,2 -K 2MiB",
    "-n -N --cpass=1,2 -K 256KiB,4MiB",
    "-n -N --cpass=1 -K 1MiB",
};

// A high-water mark over all child programs waited for since the benchmark started. It never
// falls, so a later call includes the earlier cases; peak_of is the one that isolates a single
// piece of work.
long peak_children_kib() {
    struct rusage u {};
    getrusage(RUSAGE_CHILDREN, &u);
    return u.ru_maxrss;
}

// Tries the settings from index from onwards on one layout and returns the figures of the best.
// Passing 1 leaves out ddrescue's defaults, which stand first in the table.
Figures ddrescue_all(const std::string& root, const HeadLayout& l, uint64_t readable, size_t from = 0) {
    const std::string map = l.ddrescue_map();
    Figures best;
    std::string best_name;
    for (size_t i = from; i < std::size(kDdrescueSettings); ++i) {
        const char* o = kDdrescueSettings[i];
        const Figures f = ddrescue_run(root, l.sectors, map, o, readable);
        print_figures(std::string("ddrescue 1.27 ") + (*o ? o : "(defaults)"), f);
        // Coverage comes first: 300 failing reads with a share of 0.9995 win over 250 with 0.998.
        // An empty best_name means that no setting has qualified yet, and on a tie the earlier one
        // stays. If none qualifies, the figures returned are all zero and the printed name is
        // empty.
        if (f.final_share >= 0.999 && (best_name.empty() || f.failing < best.failing)) {
            best = f;
            best_name = *o ? o : "(defaults)";
        }
    }
    std::printf("  ddrescue's best here: %s, %llu failing reads\n", best_name.c_str(), best.failing);
    return best;
}

// Only prints the verdict. A missed target does not change the exit status, so it has to be read
// from the output.
void judge(const char* what, bool held) { std::printf("  target %-60s %s\n", what, held ? "held" : "MISSED"); }

int heads(const std::string& root, const std::string& which, uint64_t big_sectors) {
    // An empty name selects every case; a name that matches none runs nothing.
    auto want = [&which](const char* c) { return which.empty() || which == c; };
    // The base for all kavro runs of this benchmark. The fixed-jump variants below are copies with
    // the automatic jump turned off, so log name and time limit stay the same for all of them.
    EditorChoices adaptive;
    adaptive.jump_auto = true;
    adaptive.log_file = "copy.log";
    adaptive.long_copy_s = 400000;

    if (want("deadhead")) {
        HeadLayout l;  // 1 GiB, 4 heads, 1 MiB bands, the second head dead
        const uint64_t readable = l.sectors - l.bad_sectors();
        std::printf("\ndeadhead: %llu sectors, %d heads, serpentine bands of %llu sectors, head 2 dead (%llu bad)\n",
                    (unsigned long long)l.sectors, l.heads, (unsigned long long)l.outer_band,
                    (unsigned long long)l.bad_sectors());
        const Figures a = kavro_run(root, "deadhead", l.sectors, l.defect_list(), adaptive, true);
        print_figures("kavro jump auto (then its continuation)", a);
        // Must stand before the ddrescue runs of this case, because the mark covers every program
        // run so far and would then include theirs.
        std::printf("  peak resident set of the programs run so far %ld KiB\n", peak_children_kib());
        EditorChoices fixed = adaptive;
        fixed.jump_auto = false;
        fixed.jump = 2048;
        // Runs without a continuation, so its first and total figures are equal. It has a folder
        // name of its own, separate from that of the automatic run.
        print_figures("kavro jump 2048", kavro_run(root, "deadhead-2048", l.sectors, l.defect_list(), fixed, false));
        ddrescue_all(root, l, readable);
        judge(">= 99.9 % of the readable sectors in the first series", a.first_share >= 0.999);
        // 1 GiB in bands of 1 MiB makes 1024 bands, and one head in four is dead, so 256 of them
        // are bad. Meeting the target means no more than one failing read for each.
        judge("<= 256 failing reads (one per dead band) in the first series", a.first_failing <= 256);
        judge("stretch: <= 64 failing reads in the first series", a.first_failing <= 64);
    }
    if (want("zoned")) {
        HeadLayout l;
        l.sectors = big_sectors;
        l.outer_band = 4096;
        l.inner_band = 1024;
        l.zones = 16;
        const uint64_t readable = l.sectors - l.bad_sectors();
        // Kept in a variable because the list is both measured for the printout and handed to the
        // run.
        const std::string defects = l.defect_list();
        std::printf("\nzoned: %llu sectors (%.0f GiB), %d heads, bands of %llu to %llu sectors in %d zones, head 2 dead;"
                    " defect list %zu bytes, ddrescue map %zu bytes\n",
                    (unsigned long long)l.sectors, double(l.sectors) / 2097152.0, l.heads,
                    (unsigned long long)l.outer_band, (unsigned long long)l.inner_band, l.zones, defects.size(),
                    l.ddrescue_map().size());
        const auto t0 = std::chrono::steady_clock::now();
        const Figures a = kavro_run(root, "zoned", l.sectors, defects, adaptive, false);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        print_figures("kavro jump auto", a);
        std::printf("  kavro's run took %.0f s of wall clock; peak resident set of the programs run so far %ld KiB\n",
                    wall, peak_children_kib());
        // ddrescue's defaults read every bad sector (528,384 failing reads on
        // the 1 GiB layout): left out here.
        const Figures best = ddrescue_all(root, l, readable, 1);
        judge(">= 99.9 % of the readable sectors in the first series", a.first_share >= 0.999);
        // Doubling the left side avoids the rounding of an integer division: 50 reads against
        // ddrescue's 101 hold, and so do 50 against 100, but 51 against 101 do not.
        judge("<= half of ddrescue's best failing reads", a.first_failing * 2 <= best.failing);
    }
    if (want("weak")) {
        HeadLayout l;
        l.dead_heads = {};
        // Heads are counted from zero here, so 2 is the one the printout calls head 3. The list of
        // dead heads is emptied above, which leaves the weak head as the only source of bad
        // sectors.
        l.weak_head = 2;
        l.weak_slow_ms = 20;
        const uint64_t readable = l.sectors - l.bad_sectors();
        std::printf("\nweak: %llu sectors, %d heads, bands of %llu, head 3 weak: 20 %% of its sectors fail (%llu),"
                    " the rest take %u ms each\n",
                    (unsigned long long)l.sectors, l.heads, (unsigned long long)l.outer_band,
                    (unsigned long long)l.bad_sectors(), l.weak_slow_ms);
        // Only the automatic jump is switched off; the jump itself keeps the default of
        // EditorChoices.
        EditorChoices zero = adaptive;
        zero.jump_auto = false;
        print_figures("kavro jump 0", kavro_run(root, "weak-0", l.sectors, l.defect_list(), zero, false));
        print_figures("kavro jump auto (then its continuation)",
                      kavro_run(root, "weak-auto", l.sectors, l.defect_list(), adaptive, true));
        std::printf("  (ddrescue's machine time leaves out the slow sectors: its test mode has none)\n");
        ddrescue_all(root, l, readable);
    }
    // No regression where nothing is banded.
    struct Plain {
        const char* name;
        std::string defects;
    };
    std::vector<Plain> plain;
    if (want("scattered")) {
        std::string t = "# 1000 single bad sectors\n";
        uint64_t x = 12345;
        for (int i = 0; i < 1000; ++i) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            // Gives sectors from 1000 to 2090999, all inside the 2097152 of the disk. The shift
            // keeps the upper 31 bits, the better mixed ones, and the fixed seed makes the list
            // the same in each run.
            t += std::to_string(1000 + (x >> 33) % 2090000) + " unc\n";
        }
        plain.push_back({"scattered", t});
    }
    if (want("scratch")) plain.push_back({"scratch", "# a scratch\n1000000-1003999 unc\n"});
    for (const Plain& p : plain) {
        std::printf("\n%s: 2097152 sectors\n", p.name);
        EditorChoices zero = adaptive;
        zero.jump_auto = false;
        // The run with the jump off comes first, as its failing reads are the yardstick for the
        // second target below.
        const Figures z = kavro_run(root, std::string(p.name) + "-0", 2097152, p.defects, zero, false);
        print_figures("kavro jump 0", z);
        const Figures a = kavro_run(root, std::string(p.name) + "-auto", 2097152, p.defects, adaptive, false);
        print_figures("kavro jump auto", a);
        // Compared exactly on purpose: a single readable sector left out of some two million
        // brings the share below 1 and misses the target.
        judge("every readable sector in the first series", a.first_share == 1.0);
        // If the run without a jump has 1000 failing reads, the automatic one may have up to 1200.
        judge("failing reads within 1.2 x those of jump 0", double(a.first_failing) <= 1.2 * double(z.first_failing));
    }
    return 0;
}

}  // namespace

// Returns 2 for wrong usage or an unknown benchmark, and otherwise what the benchmark returns,
// which is 1 when a machine folder could not be prepared in healthy, deadhead or durable.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: copy_bench healthy|deadhead|bigdisk|heads DIR | durable DIR BASELINE_KAVRO\n");
        return 2;
    }
    const std::string what = argv[1], root = argv[2];
    ::mkdir(root.c_str(), 0755);
    if (what == "healthy") return healthy(root);
    // A missing jump becomes 0, which stands for all sizes; text that is not a number parses to 0
    // as well and has the same effect.
    if (what == "deadhead") return deadhead(root, argc > 3 ? uint32_t(std::strtoul(argv[3], nullptr, 10)) : 0);
    if (what == "bigdisk") return bigdisk(root);
    if (what == "durable") {
        if (argc < 4) {
            std::fprintf(stderr, "usage: copy_bench durable DIR BASELINE_KAVRO\n");
            return 2;
        }
        return durable(root, argv[3]);
    }
    // The sector count reaches only the zoned case. Its default of 2^31 sectors is 1 TiB.
    if (what == "heads")
        return heads(root, argc > 3 ? argv[3] : "", argc > 4 ? std::strtoull(argv[4], nullptr, 10) : (1ull << 31));
    std::fprintf(stderr, "unknown benchmark %s\n", what.c_str());
    return 2;
}
