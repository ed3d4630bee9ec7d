// The headless front: keys come from a script, the screen goes to dump files.
// Everything is paced by machine time, so a scripted run repeats exactly.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/fronts.h"
#include "platform/hardware.h"
#include "platform/internal.h"

namespace kavro::platform {

namespace fs = std::filesystem;

namespace {

// Ten minutes in microseconds of machine time, after which an unmet wait ends the run.
constexpr uint64_t kWaitGiveUpUs = 600ull * 1000000;
constexpr uint64_t kResearchUs = 100000;

// One action of the script. `kind` decides which other fields count: a Key uses `code` and
// `shift`, and `line` serves the message of a wait that gives up.
struct Step {
    enum Kind { Key, Wait, Sleep, Dump } kind = Key;
    int line = 0;
    uint16_t code = 0;
    uint8_t shift = 0;
    std::string text;         // Dump: file
    std::string utf8;         // Wait: the text as written
    uint64_t hundredths = 0;  // Sleep
};

struct NamedKey {
    const char* name;
    uint16_t code;
    uint8_t shift;
};

constexpr NamedKey kNamedKeys[] = {
    {"Esc", kKeyEsc, 0},     {"Enter", kKeyEnter, 0}, {"Tab", kKeyTab, 0},
    {"Space", kKeySpace, 0}, {"Backspace", kKeyBackspace, 0},
    {"Up", kKeyUp, 0},       {"Down", kKeyDown, 0},   {"Left", kKeyLeft, 0},
    {"Right", kKeyRight, 0}, {"PgUp", kKeyPgUp, 0},   {"PgDn", kKeyPgDn, 0},
    {"F1", kKeyF1, 0},       {"F2", kKeyF2, 0},       {"F3", kKeyF3, 0},
    {"F4", kKeyF4, 0},       {"F5", kKeyF5, 0},       {"F6", kKeyF6, 0},
    {"Ctrl+S", kKeyCtrlS, kShiftCtrl},
};

// Carriage returns are stripped too, so a script with CR LF line ends parses like one with plain
// LF.
std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return {};
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

// "text" with \" and \\ escapes, nothing after the closing quote.
bool parse_quoted(const std::string& s, std::string& out) {
    if (s.size() < 2 || s[0] != '"') return false;
    out.clear();
    for (size_t i = 1; i < s.size(); ++i) {
        char c = s[i];
        // A backslash before any other character stays as it is: \n in the script yields a
        // backslash and an n, not a line end.
        if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) {
            out += s[++i];
        } else if (c == '"') {
            return trim(s.substr(i + 1)).empty();
        } else {
            out += c;
        }
    }
    // The text ran out before a closing quote was found.
    return false;
}

bool stays_inside(const std::string& name) {
    fs::path p(name);
    if (name.empty() || p.is_absolute() || p.has_root_directory()) return false;
    for (const auto& part : p)
        if (part == "..") return false;
    return true;
}

bool typeable(char c) { return c >= 0x20 && c <= 0x7E; }

// One script line into steps; false with the problem in `error`.
bool parse_line(const std::string& line, int number, const fs::path& dir,
                std::vector<Step>& steps, std::string& error) {
    const size_t space = line.find_first_of(" \t");
    const std::string word = line.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : trim(line.substr(space));
    Step step;
    step.line = number;

    // Only a line of a single word can be a key; "Enter x" matches nothing here and ends as an
    // unknown command. Names are compared exactly, case included.
    if (space == std::string::npos) {
        for (const NamedKey& k : kNamedKeys) {
            if (word == k.name) {
                step.code = k.code;
                step.shift = k.shift;
                steps.push_back(step);
                return true;
            }
        }
        // A line holding one printable character types it. A space needs the name Space, since
        // lines arrive trimmed, and # needs type "#", since a line starting with # is skipped as a
        // comment.
        if (word.size() == 1 && typeable(word[0])) {
            step.code = key_code_for_char(static_cast<uint8_t>(word[0]));
            steps.push_back(step);
            return true;
        }
    }
    if (word == "type" || word == "wait") {
        std::string text;
        if (!parse_quoted(rest, text)) {
            error = word + " needs a text in double quotes";
            return false;
        }
        if (word == "wait") {
            step.kind = Step::Wait;
            step.utf8 = text;
            steps.push_back(step);
            return true;
        }
        // Each character becomes its own Key step, so type "ab" adds two steps with the same line
        // number, and an empty text adds none.
        for (char c : text) {
            if (!typeable(c)) {
                error = "type takes only plain characters";
                return false;
            }
            step.code = key_code_for_char(static_cast<uint8_t>(c));
            steps.push_back(step);
        }
        return true;
    }
    if (word == "sleep") {
        // Nine digits at most keep the conversion from overflowing, and also the later product
        // with 10000, which stays near 10^13.
        if (rest.empty() || rest.size() > 9 || rest.find_first_not_of("0123456789") != std::string::npos) {
            error = "sleep needs a number of hundredths";
            return false;
        }
        step.kind = Step::Sleep;
        step.hundredths = std::stoull(rest);
        steps.push_back(step);
        return true;
    }
    if (word == "dump") {
        std::string name = rest;
        // Without quotes the whole rest of the line is the name, spaces included. `rest` is passed
        // as the input, not `name`, because parse_quoted clears its output before it reads.
        if (!name.empty() && name[0] == '"' && !parse_quoted(rest, name)) {
            error = "dump needs a file name";
            return false;
        }
        if (!stays_inside(name)) {
            error = "dump needs a file name in the script's directory";
            return false;
        }
        step.kind = Step::Dump;
        step.text = (dir / name).string();
        steps.push_back(step);
        return true;
    }
    error = "unknown key or command '" + word + "'";
    return false;
}

// Plays the steps in order. `pos_` marks the current one, and the progress of an unfinished step
// is kept in the fields, so each pump resumes where the last one had to return.
class HeadlessFront : public Front {
public:
    HeadlessFront(std::string script, std::vector<Step> steps, std::string dump)
        : script_(std::move(script)), steps_(std::move(steps)), dump_(std::move(dump)) {}

    void start() override { install_signal_handlers(); }

    void stop() override {
        if (!dump_.empty()) write_dump(dump_);
    }

    void pump() override {
        while (pos_ < steps_.size()) {
            Step& s = steps_[pos_];
            const uint64_t now = machine_us();
            switch (s.kind) {
            case Step::Key:
                // One key at a time: the next waits until this one is taken.
                if (!key_in_flight_) {
                    // The key goes only into an empty buffer, so an empty buffer later shows that
                    // this key has left it.
                    if (!keyboard().buffer.empty()) return;
                    keyboard().push(s.code, s.shift);
                    key_in_flight_ = true;
                    // Noted after the push, so any later change in the count means a key was
                    // taken. The return then gives the program a chance to read it.
                    taken_at_push_ = keyboard().taken;
                    return;
                }
                // Taken, or gone from the buffer some other way.
                if (keyboard().taken == taken_at_push_ && !keyboard().buffer.empty()) return;
                key_in_flight_ = false;
                break;
            case Step::Wait:
                if (!timer_running_) {
                    timer_running_ = true;
                    timer_start_ = now;
                    // A version that differs from the current one forces a search on the first
                    // pass, even if the screen has not changed since the previous step.
                    seen_version_ = screen().version - 1;
                }
                // The screen is searched again when it has changed (and now
                // and then, for cells written behind the console's back).
                if (screen().version != seen_version_ || now - searched_at_ >= kResearchUs) {
                    seen_version_ = screen().version;
                    searched_at_ = now;
                    text_seen_ = screen().contains(s.utf8);
                }
                if (!text_seen_) {
                    // Measured from the first pass over this step, not from the last search.
                    if (now - timer_start_ < kWaitGiveUpUs) return;
                    std::fprintf(stderr, "%s:%d: gave up waiting for \"%s\"\n", script_.c_str(), s.line,
                                 s.utf8.c_str());
                    ++pos_;  // the end must not wait again
                    terminate(3);
                }
                // Waits and sleeps share this timer; it must be released here, or the next timed
                // step would count from this one's start.
                timer_running_ = false;
                break;
            case Step::Sleep:
                if (!timer_running_) {
                    timer_running_ = true;
                    timer_start_ = now;
                }
                // One hundredth is 10000 microseconds, so sleep 50 lasts 500000. Until then pump
                // returns and the step stays current.
                if (now - timer_start_ < s.hundredths * 10000) return;
                timer_running_ = false;
                break;
            case Step::Dump:
                // A dump takes no machine time: the loop goes straight on to the next step within
                // the same pump.
                write_dump(s.text);
                break;
            }
            ++pos_;
        }
    }

    void wait_key() override {
        // The script moves first, since this very call may supply the key that is waited for.
        pump();
        if (!keyboard().buffer.empty()) return;
        // Reached only with an empty buffer. With no steps left either, no key can come from the
        // script, so the run ends with a message instead of idling on.
        if (pos_ >= steps_.size()) {
            std::fprintf(stderr, "%s: script ended while the program waits for a key\n",
                         script_.empty() ? "(no script)" : script_.c_str());
            terminate(3);
        }
        idle();
    }

private:
    static void write_dump(const std::string& path) {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        // A dump that cannot be written is reported on stderr, and the script carries on.
        if (!f) {
            std::fprintf(stderr, "%s: cannot write the screen dump: %s\n", path.c_str(), std::strerror(errno));
            return;
        }
        const Screen& s = screen();
        // row_text counts rows from 1, while the cell array below counts from 0. The text comes
        // first, then a line of two dashes, then the attributes.
        for (int r = 1; r <= kRows; ++r) f << cp437_to_utf8(s.row_text(r)) << '\n';
        f << "--\n";
        static const char hex[] = "0123456789ABCDEF";
        for (int r = 0; r < kRows; ++r) {
            std::string line;
            for (const Cell& c : s.cells[r]) {
                // Two hex digits per cell, high half first: attribute 0x1F is written as 1F.
                line += hex[c.attr >> 4];
                line += hex[c.attr & 15];
            }
            f << line << '\n';
        }
        // Closing flushes what is still buffered, so the test after it also catches a write that
        // fails only at the end.
        f.close();
        if (!f) std::fprintf(stderr, "%s: the screen dump was not written in full\n", path.c_str());
    }

    std::string script_;
    std::vector<Step> steps_;
    std::string dump_;
    size_t pos_ = 0;
    bool key_in_flight_ = false;
    uint64_t taken_at_push_ = 0;
    bool timer_running_ = false;
    uint64_t timer_start_ = 0;
    uint64_t seen_version_ = 0;
    uint64_t searched_at_ = 0;
    // Result of the last search, kept for the passes in which the screen is not searched again.
    bool text_seen_ = false;
};

}  // namespace

// Returns null with `error` set at the first bad line, so no front runs half a script. Without a
// script the step list is empty, and the first wait for a key with an empty buffer ends the run.
std::unique_ptr<Front> make_headless_front(const FrontConfig& config, std::string& error) {
    std::vector<Step> steps;
    // The program changes directories as it goes; the files stay where
    // they were named.
    std::error_code ec;
    std::string dump = config.dump.empty() ? std::string() : fs::absolute(config.dump, ec).string();
    if (!config.script.empty()) {
        std::ifstream in(config.script, std::ios::binary);
        if (!in) {
            error = config.script + ": cannot open the key script";
            return nullptr;
        }
        const fs::path dir = fs::absolute(config.script, ec).parent_path();
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            line = trim(line);
            // Skipped lines still advance `number`, so messages give the line as an editor shows
            // it.
            if (line.empty() || line[0] == '#') continue;
            std::string problem;
            if (!parse_line(line, number, dir, steps, problem)) {
                error = config.script + ":" + std::to_string(number) + ": " + problem;
                return nullptr;
            }
        }
    }
    return std::make_unique<HeadlessFront>(config.script, std::move(steps), dump);
}

}  // namespace kavro::platform
