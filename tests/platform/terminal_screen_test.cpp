// The terminal front drawing into a captured terminal: curses on a key pipe
// and an output file, as an xterm of a given size and locale. What curses
// holds for each cell is read back, and the bytes a terminal would get.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/internal.h"

#include <curses.h>

using namespace kavro::platform;

namespace {

constexpr const char* kTerm = "xterm-256color";

bool known_terminal(const char* term) {
    FILE* probe = std::tmpfile();
    SCREEN* s = newterm(term, probe, stdin);
    const bool known = s != nullptr;
    if (known) {
        endwin();
        delscreen(s);
    }
    std::fclose(probe);
    return known;
}

class TerminalScreen : public ::testing::Test {
protected:
    void SetUp() override {
        if (!known_terminal(kTerm)) GTEST_SKIP() << "no terminfo entry for " << kTerm;
    }

    // The terminal is `lines` rows of 80 columns; `locale` is what the
    // user's environment names.
    bool open(int lines, const char* locale, const char* term = kTerm) {
        if (!std::setlocale(LC_ALL, locale)) return false;
        setenv("LC_ALL", locale, 1);
        setenv("LINES", std::to_string(lines).c_str(), 1);
        setenv("COLUMNS", "80", 1);
        unsetenv("ESCDELAY");  // the front's own delay
        if (pipe(keys_) != 0) return false;
        in_ = fdopen(keys_[0], "r");
        out_ = std::tmpfile();
        FrontConfig config;
        front_ = make_terminal_front(config, TerminalIo{out_, in_, term});
        install_front(front_.get());
        keyboard().buffer.clear();
        textmode(C4350);
        return true;
    }

    void TearDown() override { close(); }

    void close() {
        if (front_) {
            textmode(C80);
            install_front(nullptr);
            front_.reset();
        }
        if (in_) std::fclose(in_);
        if (keys_[1] >= 0) ::close(keys_[1]);
        if (out_) std::fclose(out_);
        in_ = out_ = nullptr;
        keys_[0] = keys_[1] = -1;
        for (const char* v : {"LC_ALL", "LINES", "COLUMNS"}) unsetenv(v);
        std::setlocale(LC_ALL, "C");
        keyboard().buffer.clear();
        pending_signal = 0;
    }

    void type(const std::string& bytes) { ASSERT_EQ(write(keys_[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); }

    // Draws what changed at once: a key waiting lets the wait return.
    void draw_now() {
        type("y");
        front_->wait_key();
        keyboard().buffer.clear();
    }

    std::string row(int y, int n) {
        char buf[128] = {};
        mvwinnstr(stdscr, y, 0, buf, n);
        return buf;
    }

    std::string output() {
        std::fflush(out_);
        std::rewind(out_);
        std::string s;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, out_)) > 0) s.append(buf, n);
        return s;
    }

    int keys_[2] = {-1, -1};
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
    std::unique_ptr<Front> front_;
};

TEST_F(TerminalScreen, SmallTerminalGetsAReadableNoticeAndTheProgramNoKeys) {
    ASSERT_TRUE(open(24, "C.UTF-8"));
    int h = 0, w = 0;
    getmaxyx(stdscr, h, w);
    ASSERT_EQ(h, 24);
    EXPECT_EQ(row(0, 49), "kavro needs an 80x50 terminal, this one is 80x24.");
    EXPECT_EQ(row(1, 36), "Enlarge it, or press Ctrl+C to quit.");
    for (int y : {0, 1}) {
        const chtype cell = mvwinch(stdscr, y, 0);
        short fg = -1, bg = -1;
        ASSERT_EQ(pair_content(static_cast<short>(PAIR_NUMBER(cell & A_COLOR)), &fg, &bg), OK);
        EXPECT_NE(fg, bg) << "row " << y;
    }
    EXPECT_NE(output().find("kavro needs an 80x50 terminal"), std::string::npos);

    // Keys typed at the notice are thrown away, not kept for later.
    type("\r\033[B\033y");
    front_->pump();
    EXPECT_TRUE(keyboard().buffer.empty());
    EXPECT_EQ(pending_signal, 0);
    type("\x03");  // Ctrl+C where the terminal does not make it a signal
    front_->pump();
    EXPECT_EQ(pending_signal, SIGINT);
    pending_signal = 0;

    // Large enough again: the program's screen comes back and takes keys.
    resizeterm(50, 80);
    gotoxy(1, 1);
    cputs("Main menu");
    draw_now();
    EXPECT_EQ(row(0, 9), "Main menu");
    type("n");
    front_->pump();
    ASSERT_EQ(keyboard().buffer.size(), 1u);
    EXPECT_EQ(keyboard().buffer.front().code, 0x316E);
}

// Boxes, shadows and map cells, drawn in both kinds of locale.
TEST_F(TerminalScreen, WithoutUnicodeGlyphsFallBackToLineDrawingOrAscii) {
    const std::string codes = "\xC9\xCD\xBB\xBA\xC8\xBC\xDA\xC4\xBF\xB3\xC0\xD9\xB0\xB2\xDB\xDF" "A-";
    struct Look {
        char acs;  // line-drawing letter, 0 for plain ASCII
        char ascii;
    };
    const Look without_unicode[] = {
        {'l', 0}, {'q', 0}, {'k', 0}, {'x', 0}, {'m', 0}, {'j', 0}, {'l', 0}, {'q', 0}, {'k', 0},
        {'x', 0}, {'m', 0}, {'j', 0}, {'a', 0}, {'h', 0}, {'0', 0}, {'0', 0}, {0, 'A'}, {0, '-'},
    };
    for (const char* locale : {"C", "C.UTF-8"}) {
        SCOPED_TRACE(locale);
        ASSERT_TRUE(open(50, locale));
        const bool unicode = std::string(locale) == "C.UTF-8";
        textattr(0x1F);
        gotoxy(3, 10);
        for (char c : codes) putch(static_cast<uint8_t>(c));
        draw_now();
        for (size_t i = 0; i < codes.size(); ++i) {
            const uint8_t code = static_cast<uint8_t>(codes[i]);
            SCOPED_TRACE(static_cast<int>(code));
            if (unicode) {
                cchar_t cc;
                ASSERT_EQ(mvwin_wch(stdscr, 9, 2 + static_cast<int>(i), &cc), OK);
                wchar_t wch[CCHARW_MAX + 1] = {};
                attr_t a;
                short pair;
                getcchar(&cc, wch, &a, &pair, nullptr);
                EXPECT_EQ(static_cast<uint32_t>(wch[0]), cp437_codepoint(code));
                continue;
            }
            const chtype got = mvwinch(stdscr, 9, 2 + static_cast<int>(i));
            const Look& want = without_unicode[i];
            if (want.acs) {
                EXPECT_EQ(got & (A_CHARTEXT | A_ALTCHARSET), NCURSES_ACS(want.acs) & (A_CHARTEXT | A_ALTCHARSET));
                EXPECT_NE(got & A_CHARTEXT, static_cast<chtype>(' '));
            } else {
                EXPECT_EQ(got & A_CHARTEXT, static_cast<chtype>(want.ascii));
                EXPECT_EQ(got & A_ALTCHARSET, 0u);
            }
        }
        const std::string out = output();
        // The terminal is sent its line-drawing set, or UTF-8, never both.
        EXPECT_EQ(out.find("\033(0") != std::string::npos, !unicode);
        EXPECT_EQ(out.find("\u2554") != std::string::npos, unicode);
        close();
    }
}

// Keys typed as byte streams, on a terminal whose database knows the
// application forms (xterm) and on one that knows few keys (vt100): only a
// lone Esc is Esc, a sequence nobody knows is swallowed whole.
TEST_F(TerminalScreen, EscapeSequencesAreKeysOrNothingNeverAnEsc) {
    struct Case {
        const char* bytes;
        std::vector<uint16_t> keys;
    };
    const uint16_t kF7 = 0x4100, kHome = 0x4700, kTabBack = 0x0F00;
    const uint16_t y = 0x1579, n = 0x316E;
    const Case cases[] = {
        {"\033", {kKeyEsc}},
        {"\033[A\033[B\033[C\033[D", {kKeyUp, kKeyDown, kKeyRight, kKeyLeft}},  // normal cursor keys
        {"\033OA\033OB\033OC\033OD", {kKeyUp, kKeyDown, kKeyRight, kKeyLeft}},  // application mode
        {"\033[5~\033[6~\033[H\033[1~\033[Z", {kKeyPgUp, kKeyPgDn, kHome, kHome, kTabBack}},
        {"\033OP\033OQ\033OR\033OS", {kKeyF1, kKeyF2, kKeyF3, kKeyF4}},
        {"\033[11~\033[12~\033[13~\033[14~\033[15~\033[17~", {kKeyF1, kKeyF2, kKeyF3, kKeyF4, kKeyF5, kKeyF6}},
        {"\033[[A\033[[E", {kKeyF1, kKeyF5}},  // the Linux console
        {"\033[18~", {kF7}},                    // no key of the program's, and no Esc
        {"y\033[24~n", {y, n}},                 // F12
        {"\033[1;5A\033[1;2P\033[15;3~", {}},  // with Ctrl, Shift, Alt
        {"\033[?1;2c\033[200~\033O5Z", {}},    // replies, pastes, whatever else
        {"\033y\033\033[B", {kKeyEsc, kKeyDown}},  // Alt+y; Esc, then Down
        {"\033[1\r", {kKeyEnter}},             // cut short by a key
        {"\033OM", {kKeyEnter}},                // the keypad's Enter
    };
    for (const char* term : {kTerm, "vt100"}) {
        SCOPED_TRACE(term);
        if (!known_terminal(term)) continue;
        ASSERT_TRUE(open(50, "C.UTF-8", term));
        EXPECT_EQ(get_escdelay(), 500);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
            type(c.bytes);
            front_->pump();
            std::vector<uint16_t> got;
            for (const auto& k : keyboard().buffer) got.push_back(k.code);
            keyboard().buffer.clear();
            EXPECT_EQ(got, c.keys);
        }
        // Over a slow link the rest of F5 comes a while after its Esc.
        type("\033[1");
        std::thread rest([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            type("5~");
        });
        front_->pump();
        rest.join();
        front_->pump();
        ASSERT_EQ(keyboard().buffer.size(), 1u);
        EXPECT_EQ(keyboard().buffer.front().code, kKeyF5);
        close();
    }
}

// A terminal without colours: the highlighted entry of a menu (4Fh among
// 0Fh entries, the configuration menu's 79 among 15) stands out in reverse
// video, the blue screen and the entries do not.
TEST_F(TerminalScreen, WithoutColoursTheHighlightIsInReverseVideo) {
    if (!known_terminal("vt100")) GTEST_SKIP() << "no terminfo entry for vt100";
    ASSERT_TRUE(open(50, "C", "vt100"));
    ASSERT_FALSE(has_colors());
    textattr(0x1A);
    clrscr();
    cputs("Banner");
    textattr(0x0F);
    gotoxy(4, 25);
    cputs("| Entry one");
    gotoxy(4, 26);
    cputs("| Entry two");
    textattr(0x4F);
    gotoxy(6, 26);
    cputs("Entry two");
    draw_now();
    auto look = [](int y, int x) { return mvwinch(stdscr, y, x) & (A_REVERSE | A_BOLD); };
    EXPECT_EQ(look(0, 0), A_BOLD);               // 1Ah
    EXPECT_EQ(look(24, 5), A_BOLD);              // an entry
    EXPECT_EQ(look(25, 5), A_REVERSE | A_BOLD);  // the highlight
    EXPECT_EQ(look(25, 3), A_BOLD);              // its box
    // The terminal is sent reverse video and no colour.
    const std::string out = output();
    EXPECT_NE(out.find(";7m"), std::string::npos);
    EXPECT_EQ(out.find("\033[4"), std::string::npos);
}

TEST(MonoLook, EveryAttributeTheProgramsUse) {
    struct Case {
        uint8_t attr;
        attr_t look;
    };
    const Case cases[] = {
        {0x1A, A_BOLD},                       // the blue screen
        {0x1F, A_BOLD},   {0x0F, A_BOLD},     // menu entries
        {0x07, A_NORMAL},                     // a dimmed entry
        {0x09, A_BOLD},                       // editor items
        {0x4F, A_REVERSE | A_BOLD},           // the highlight
        {0x70, A_NORMAL},                     // panels, the viewer's rows
        {0x71, A_NORMAL},
        {0x78, A_DIM},                        // an item switched off
        {0x74, A_UNDERLINE},                  // a value past its threshold
        {0x0C, A_BOLD | A_UNDERLINE},         // a status bit in red
        {0x0A, A_BOLD},
        {0xAF, A_REVERSE | A_BOLD},           // SMART badges
        {0xCF, A_REVERSE | A_BOLD},
        {0x00, A_NORMAL},
    };
    for (const Case& c : cases) EXPECT_EQ(mono_look(c.attr), c.look) << std::hex << int(c.attr);
}

// Every code that shows a glyph keeps one on a terminal without Unicode.
TEST(Cp437Fallback, NoGlyphBecomesABlank) {
    for (int c = 0; c < 256; ++c) {
        SCOPED_TRACE(c);
        const char ascii = cp437_ascii(static_cast<uint8_t>(c));
        const bool blank = c == 0x00 || c == 0x20 || c == 0xFF;
        if (blank) {
            EXPECT_EQ(ascii, ' ');
            EXPECT_EQ(cp437_line_drawing(static_cast<uint8_t>(c)), 0);
            continue;
        }
        EXPECT_GT(ascii, ' ');
        EXPECT_LT(ascii, 0x7F);
        if (c > 0x20 && c < 0x7F) {
            EXPECT_EQ(ascii, c);
        }
        if (c >= 0xB3 && c <= 0xDA) {
            EXPECT_NE(cp437_line_drawing(static_cast<uint8_t>(c)), 0) << "a line";
        }
    }
}

}  // namespace
