// The terminal front: the 80x50 screen drawn with curses, keys decoded into
// BIOS codes. Curses is entered only when the program sets the 80x50 mode,
// so that a program that ends early leaves the terminal untouched.
#include <langinfo.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/console.h"
#include "platform/fronts.h"
#include "platform/hardware.h"
#include "platform/internal.h"

// Last: its macros (getch, move, ...) must not reach the platform headers.
#include <curses.h>

namespace kavro::platform {

namespace {

using HostClock = std::chrono::steady_clock;
constexpr auto kDrawEvery = std::chrono::milliseconds(30);
constexpr int kKeyWaitMs = 10;
// How long the bytes of one key may lag behind its Esc, unless ESCDELAY in
// the environment says otherwise: enough for ssh over a slow link or a
// serial console, so that a function key is never split into an Esc.
constexpr int kEscDelayMs = 500;

// PC colour numbers in curses order.
constexpr short kCursesColor[16] = {
    COLOR_BLACK,     COLOR_BLUE,         COLOR_GREEN,     COLOR_CYAN,
    COLOR_RED,       COLOR_MAGENTA,      COLOR_YELLOW,    COLOR_WHITE,
    COLOR_BLACK + 8, COLOR_BLUE + 8,     COLOR_GREEN + 8, COLOR_CYAN + 8,
    COLOR_RED + 8,   COLOR_MAGENTA + 8,  COLOR_YELLOW + 8, COLOR_WHITE + 8,
};

enum class Colors { Full, Eight, Mono };

}  // namespace

// A key as curses reports it, in BIOS terms; false for keys that have none.
bool decode_curses_key(int kind, uint32_t ch, KeyEvent& out) {
    out = KeyEvent{};
    if (kind == KEY_CODE_YES) {
        switch (ch) {
        case KEY_UP: out.code = kKeyUp; return true;
        case KEY_DOWN: out.code = kKeyDown; return true;
        case KEY_LEFT: out.code = kKeyLeft; return true;
        case KEY_RIGHT: out.code = kKeyRight; return true;
        case KEY_PPAGE: out.code = kKeyPgUp; return true;
        case KEY_NPAGE: out.code = kKeyPgDn; return true;
        case KEY_HOME: out.code = 0x4700; return true;
        case KEY_END: out.code = 0x4F00; return true;
        case KEY_IC: out.code = 0x5200; return true;
        case KEY_DC: out.code = 0x5300; return true;
        case KEY_BACKSPACE: out.code = kKeyBackspace; return true;
        case KEY_ENTER: out.code = kKeyEnter; return true;
        case KEY_BTAB: out.code = 0x0F00; return true;
        default: break;
        }
        if (ch >= static_cast<uint32_t>(KEY_F(1)) && ch <= static_cast<uint32_t>(KEY_F(10))) {
            out.code = static_cast<uint16_t>(kKeyF1 + (ch - KEY_F(1)) * 0x100);
            return true;
        }
        return false;
    }
    switch (ch) {
    case 27: out.code = kKeyEsc; return true;
    case '\r':
    case '\n': out.code = kKeyEnter; return true;
    case '\t': out.code = kKeyTab; return true;
    case 8:
    case 127: out.code = kKeyBackspace; return true;
    default: break;
    }
    if (ch >= 1 && ch <= 26) {  // Ctrl and a letter, Ctrl+S among them
        out.code = key_code_for_char(static_cast<uint8_t>(ch));
        out.shift = kShiftCtrl;
        return true;
    }
    if (ch >= 0x20 && ch < 0x7F) {
        out.code = key_code_for_char(static_cast<uint8_t>(ch));
        return true;
    }
    // Other characters arrive as their code page 437 code, as Alt+digits
    // would have typed them.
    if (ch >= 0x80) {
        wchar_t w[2] = {static_cast<wchar_t>(ch), 0};
        char mb[8] = {};
        std::mbstate_t st{};
        size_t n = std::wcrtomb(mb, w[0], &st);
        if (n == static_cast<size_t>(-1)) return false;
        std::string cp = utf8_to_cp437(std::string(mb, n));
        if (cp.size() != 1 || cp[0] == '?') return false;
        out.code = static_cast<uint8_t>(cp[0]);
        return true;
    }
    return false;
}

// The screen's grounds are black, blue and light grey; every other
// background (red above all) marks a highlighted entry or a badge, which
// only reverse video shows on a terminal without colours. Red letters
// (warnings, values past a threshold) are underlined.
uint32_t mono_look(uint8_t attr) {
    const int fg = attr & 15, bg = attr >> 4;
    attr_t a = A_NORMAL;
    if (bg != 0 && bg != 1 && bg != 7) a |= A_REVERSE;
    if (fg == 8)
        a |= A_DIM;  // dark grey: an item switched off
    else if (fg & 8)
        a |= A_BOLD;
    if ((fg & 7) == 4) a |= A_UNDERLINE;
    return a;
}

EscapeStep escape_step(const std::string& seq, uint32_t c) {
    const bool final_byte = c >= 0x40 && c <= 0x7E;
    if (seq.empty()) {
        if (c == '[' || c == 'O') return EscapeStep::More;
        // Esc Esc is two Escs; Esc and any other character is an Alt key.
        return c == 27 ? EscapeStep::NotPart : EscapeStep::Done;
    }
    if (seq.size() >= 32) return EscapeStep::NotPart;
    if (seq == "[" && c == '[') return EscapeStep::More;  // the Linux console's F1-F5
    if (seq.rfind("[[", 0) == 0) return final_byte ? EscapeStep::Done : EscapeStep::NotPart;
    if (final_byte) return EscapeStep::Done;
    // Parameters (and, after CSI, intermediate bytes) come before the final.
    const bool middle = seq[0] == '[' ? c >= 0x20 && c <= 0x3F : c >= 0x30 && c <= 0x3F;
    return middle ? EscapeStep::More : EscapeStep::NotPart;
}

bool decode_escape_sequence(const std::string& seq, KeyEvent& out) {
    out = KeyEvent{};
    if (seq.empty()) {
        out.code = kKeyEsc;
        return true;
    }
    if (seq.size() < 2 || (seq[0] != '[' && seq[0] != 'O')) return false;
    const char last = seq.back();
    if (last < 0x40 || last > 0x7E) return false;  // cut short
    const bool csi = seq[0] == '[';
    if (csi && seq[1] == '[') {
        if (seq.size() != 3 || last < 'A' || last > 'E') return false;
        out.code = static_cast<uint16_t>(kKeyF1 + (last - 'A') * 0x100);
        return true;
    }
    const std::string params = seq.substr(1, seq.size() - 2);
    if (csi && last == '~') {
        // ESC [ n ~: the editing keys and F1-F10 (the numbers skip 16).
        if (params.empty() || params.size() > 2 || params.find_first_not_of("0123456789") != std::string::npos)
            return false;
        const int n = std::atoi(params.c_str());
        static const uint16_t kEditing[] = {0, 0x4700, 0x5200, 0x5300, 0x4F00, kKeyPgUp, kKeyPgDn, 0x4700, 0x4F00};
        if (n >= 1 && n <= 8)
            out.code = kEditing[n];
        else if (n >= 11 && n <= 15)
            out.code = static_cast<uint16_t>(kKeyF1 + (n - 11) * 0x100);
        else if (n >= 17 && n <= 21)
            out.code = static_cast<uint16_t>(kKeyF1 + (n - 12) * 0x100);
        else
            return false;
        return true;
    }
    // A key with Shift, Ctrl or Alt (ESC [ 1 ; 5 A) is none of the program's.
    if (!params.empty() && params != "1") return false;
    switch (last) {
    case 'A': out.code = kKeyUp; return true;
    case 'B': out.code = kKeyDown; return true;
    case 'C': out.code = kKeyRight; return true;
    case 'D': out.code = kKeyLeft; return true;
    case 'H': out.code = 0x4700; return true;
    case 'F': out.code = 0x4F00; return true;
    case 'P':
    case 'Q':
    case 'R':
    case 'S': out.code = static_cast<uint16_t>(kKeyF1 + (last - 'P') * 0x100); return true;
    case 'Z':
        if (!csi) return false;
        out.code = 0x0F00;  // Shift+Tab
        return true;
    case 'M':
        if (csi) return false;
        out.code = kKeyEnter;  // the keypad's Enter in application mode
        return true;
    default: return false;
    }
}

namespace {

class TerminalFront;
TerminalFront* g_active = nullptr;
void restore_at_exit();

class TerminalFront : public Front {
public:
    TerminalFront(FrontConfig config, TerminalIo io) : config_(std::move(config)), io_(io) {}
    ~TerminalFront() override { leave(); }

    void start() override {
        install_signal_handlers();
        static bool registered = false;
        if (!registered) {
            registered = true;
            std::atexit(restore_at_exit);
        }
    }

    void stop() override { leave(); }

    bool owns_terminal() const override { return active_; }

    void mode_changed() override {
        if (screen().mode == C4350)
            enter();
        else
            leave();
    }

    void pump() override {
        if (!active_) return;
        read_keys();
        draw(false);
    }

    void wait_key() override {
        if (!active_) {
            wait_plain_key();
            return;
        }
        read_keys();
        draw(true);
        if (!keyboard().buffer.empty()) return;
        wint_t ch = 0;
        const int kind = next_input(kKeyWaitMs, ch);
        if (kind != ERR && take_key(kind, ch)) return;
        idle();
    }

    void leave() {
        if (!active_) return;
        endwin();
        delscreen(screen_);
        screen_ = nullptr;
        active_ = false;
        held_kind_ = ERR;
        g_active = nullptr;
        remember_terminal(false);
        flush_dos_output();
    }

private:
    void enter() {
        if (active_) return;
        std::setlocale(LC_ALL, "");
        const char* codeset = nl_langinfo(CODESET);
        unicode_ = codeset && std::strcmp(codeset, "UTF-8") == 0;
        remember_terminal(true);
        // newterm takes ESCDELAY from the environment over this.
        set_escdelay(kEscDelayMs);
        screen_ = newterm(io_.term, io_.out, io_.in);
        if (!screen_) {
            remember_terminal(false);
            std::fprintf(stderr, "%s: this terminal cannot show the screen\n", config_.program.c_str());
            terminate(2);
        }
        set_term(screen_);
        active_ = true;
        g_active = this;
        cbreak();
        noecho();
        nonl();
        intrflush(stdscr, FALSE);
        keypad(stdscr, TRUE);
        nodelay(stdscr, TRUE);
        // Ctrl+S is a key of the program, not the terminal's flow control.
        struct termios tio;
        if (tcgetattr(fileno(io_.in), &tio) == 0) {
            tio.c_iflag &= ~static_cast<tcflag_t>(IXON);
            tcsetattr(fileno(io_.in), TCSANOW, &tio);
            def_prog_mode();
        }
        setup_colors();
        drawn_version_ = ~0ull;
        draw(true);
    }

    void setup_colors() {
        colors_ = Colors::Mono;
        for (bool& b : pair_ready_) b = false;
        if (!has_colors() || start_color() == ERR) return;
        if (COLORS >= 16 && COLOR_PAIRS >= 256)
            colors_ = Colors::Full;
        else if (COLORS >= 8 && COLOR_PAIRS >= 64)
            colors_ = Colors::Eight;
        else
            return;
        // Pair 0 is black on black like every other pair of ours.
        assume_default_colors(COLOR_BLACK, COLOR_BLACK);
    }

    // Curses attributes and colour pair of a PC attribute byte; bit 7 is a
    // bright background, not blinking.
    void look_of(uint8_t attr, attr_t& a, short& pair) {
        const int fg = attr & 15, bg = attr >> 4;
        a = A_NORMAL;
        pair = 0;
        switch (colors_) {
        case Colors::Full:
            pair = static_cast<short>(attr);
            if (pair != 0 && !pair_ready_[pair]) {
                init_pair(pair, kCursesColor[fg], kCursesColor[bg]);
                pair_ready_[pair] = true;
            }
            break;
        case Colors::Eight:
            pair = static_cast<short>((bg & 7) * 8 + (fg & 7));
            if (pair != 0 && !pair_ready_[pair]) {
                init_pair(pair, kCursesColor[fg & 7], kCursesColor[bg & 7]);
                pair_ready_[pair] = true;
            }
            if (fg & 8) a |= A_BOLD;
            break;
        case Colors::Mono: a = static_cast<attr_t>(mono_look(attr)); break;
        }
    }

    void draw(bool now) {
        if (!active_) return;
        const Screen& s = screen();
        if (s.version == drawn_version_ && !resized_) return;
        const auto t = HostClock::now();
        if (!now && !resized_ && t - last_draw_ < kDrawEvery) return;
        last_draw_ = t;
        drawn_version_ = s.version;
        if (too_small()) {
            int h = 0, w = 0;
            getmaxyx(stdscr, h, w);
            erase();
            // Light grey on black: pair 0 is black on black.
            attr_t a;
            short pair;
            look_of(0x07, a, pair);
            attrset(a);
            color_set(pair, nullptr);
            curs_set(0);
            mvprintw(0, 0, "%s needs an 80x50 terminal, this one is %dx%d.", config_.program.c_str(), w, h);
            mvprintw(1, 0, "Enlarge it, or press Ctrl+C to quit.");
            attrset(A_NORMAL);
            color_set(0, nullptr);
            resized_ = false;
            refresh();
            return;
        }
        if (resized_) clearok(stdscr, TRUE);
        resized_ = false;
        for (int y = 0; y < kRows; ++y) {
            for (int x = 0; x < kCols; ++x) {
                const Cell& c = s.cells[y][x];
                attr_t a;
                short pair;
                look_of(c.attr, a, pair);
                if (!unicode_) {
                    // Without Unicode, curses's line drawing (it knows what
                    // the terminal has) or ASCII; never a blank for a glyph.
                    const char acs = cp437_line_drawing(c.ch);
                    const chtype ch = acs ? NCURSES_ACS(acs) : static_cast<chtype>(cp437_ascii(c.ch));
                    mvaddch(y, x, ch | a | COLOR_PAIR(pair));
                    continue;
                }
                wchar_t glyph[2] = {static_cast<wchar_t>(cp437_codepoint(c.ch)), 0};
                cchar_t cc;
                setcchar(&cc, glyph, a, pair, nullptr);
                mvadd_wch(y, x, &cc);
            }
        }
        if (s.cursor_type == 0) {
            curs_set(0);
        } else {
            move(s.cury - 1, s.curx - 1);
            curs_set(s.cursor_type == 1 ? 2 : 1);
        }
        refresh();
    }

    bool too_small() const {
        int h = 0, w = 0;
        getmaxyx(stdscr, h, w);
        return h < kRows || w < kCols;
    }

    // The next input from curses, waiting up to `wait_ms`; first the one an
    // escape sequence gave back.
    int next_input(int wait_ms, wint_t& ch) {
        if (held_kind_ != ERR) {
            const int kind = held_kind_;
            ch = held_ch_;
            held_kind_ = ERR;
            return kind;
        }
        wtimeout(stdscr, wait_ms);
        const int kind = wget_wch(stdscr, &ch);
        nodelay(stdscr, TRUE);
        return kind;
    }

    // The bytes after an Esc that curses did not know as a key, up to the
    // sequence's final byte: nothing after a lone Esc. What curses already
    // holds comes at once; the rest of a sequence may lag as long as curses
    // itself waits after an Esc.
    std::string read_escape() {
        std::string seq;
        for (;;) {
            wint_t c = 0;
            const int kind = next_input(seq.empty() ? 0 : get_escdelay(), c);
            if (kind == ERR) break;
            const EscapeStep step = kind == OK ? escape_step(seq, c) : EscapeStep::NotPart;
            if (step == EscapeStep::NotPart) {
                held_kind_ = kind;
                held_ch_ = c;
                break;
            }
            seq += static_cast<char>(c);
            if (step == EscapeStep::Done) break;
        }
        return seq;
    }

    bool take_key(int kind, wint_t ch) {
        if (kind == KEY_CODE_YES && ch == KEY_RESIZE) {
            resized_ = true;
            return false;
        }
        // An escape sequence is read whole even when its key is not typed.
        KeyEvent e;
        const bool decoded =
            kind == OK && ch == 27 ? decode_escape_sequence(read_escape(), e) : decode_curses_key(kind, ch, e);
        if (too_small()) {
            // The program cannot be seen: its keys are not typed. Ctrl+C
            // quits as the notice says, also where it arrives as a byte.
            if (kind == OK && ch == 3) pending_signal = SIGINT;
            return false;
        }
        if (!decoded) return false;
        keyboard().push(e.code, e.shift);
        return true;
    }

    void read_keys() {
        wint_t ch = 0;
        int kind;
        while ((kind = next_input(0, ch)) != ERR) take_key(kind, ch);
    }

    // Before the full screen (or after it): one byte from the terminal as
    // it stands; with nothing left to read the wait can never end.
    void wait_plain_key() {
        struct pollfd p = {fileno(io_.in), POLLIN, 0};
        if (poll(&p, 1, kKeyWaitMs) > 0) {
            unsigned char c = 0;
            if (read(fileno(io_.in), &c, 1) != 1) {
                std::fprintf(stderr, "%s: no more keys on standard input\n", config_.program.c_str());
                terminate(3);
            }
            KeyEvent e;
            if (decode_curses_key(OK, c, e)) keyboard().push(e.code, e.shift);
            return;
        }
        idle();
    }

    FrontConfig config_;
    TerminalIo io_;
    SCREEN* screen_ = nullptr;
    bool unicode_ = true;
    bool active_ = false;
    bool resized_ = false;
    Colors colors_ = Colors::Mono;
    int held_kind_ = ERR;  // an input read after an escape sequence, not part of it
    wint_t held_ch_ = 0;
    bool pair_ready_[256] = {};
    uint64_t drawn_version_ = ~0ull;
    HostClock::time_point last_draw_{};
};

void restore_at_exit() {
    if (g_active) g_active->leave();
}

}  // namespace

std::unique_ptr<Front> make_terminal_front(const FrontConfig& config, TerminalIo io) {
    return std::make_unique<TerminalFront>(config, io);
}

}  // namespace kavro::platform
