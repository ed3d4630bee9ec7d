// The text screen and keyboard with the old conio and BIOS rules; the
// layouts of both programs depend on the exact wrap and scroll behaviour.
#include "platform/console.h"

#include <cstdio>
#include <cstring>

#include "platform/hardware.h"
#include "platform/internal.h"

namespace kavro::platform {

namespace {

Front* g_front = nullptr;
// Stops pump_front from entering the front again when the front's own pump reads the keyboard.
bool g_pumping = false;
std::string g_dos_out;  // standard output not yet written to the terminal

// console_put does not call this; its callers do, once per string instead of once per byte.
void touch() { ++screen().version; }

void scroll_up() {
    Screen& s = screen();
    // Rows 2 to 50 move up over row 1. The cursor row is left alone, so after a line feed at the
    // bottom it stays 50.
    std::memmove(&s.cells[0][0], &s.cells[1][0], sizeof(Cell) * kCols * (kRows - 1));
    for (Cell& c : s.cells[kRows - 1]) c = Cell{' ', s.attr};
}

void line_feed() {
    Screen& s = screen();
    if (s.cury == kRows)
        scroll_up();
    else
        ++s.cury;
}

// One byte by the console rules ("\n" keeps the column).
void console_put(uint8_t c) {
    Screen& s = screen();
    switch (c) {
    case '\n': line_feed(); break;
    case '\r': s.curx = 1; break;
    case '\a': break;
    case '\b':
        if (s.curx > 1) --s.curx;
        break;
    default:
        s.cells[s.cury - 1][s.curx - 1] = Cell{c, s.attr};
        // The wrap happens as column 80 is written, not when the next character comes, so a
        // character in the last cell of row 50 scrolls the screen at once.
        if (s.curx == kCols) {
            s.curx = 1;
            line_feed();
        } else {
            ++s.curx;
        }
    }
}

// Formats into `small` when it fits (the copy path prints its progress with
// no heap allocation), else into `big`; returns the text or nullptr.
const char* format(char (&small)[4096], std::string& big, int& n, const char* fmt, va_list ap) {
    va_list copy;
    // The first vsnprintf uses up its argument list, and a long text needs a second pass over the
    // arguments.
    va_copy(copy, ap);
    n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return nullptr;
    // n leaves out the terminating zero: 4095 characters still fit, 4096 go to the heap string.
    if (static_cast<size_t>(n) < sizeof small) return small;
    big.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    return big.c_str();
}

}  // namespace

Screen& screen() {
    static Screen s;
    return s;
}

std::string Screen::row_text(int row) const {
    std::string out;
    if (row < 1 || row > kRows) return out;
    for (const Cell& c : cells[row - 1]) out += static_cast<char>(c.ch);
    return out;
}

bool Screen::contains(const std::string& utf8) const {
    // In code page 437 one byte is one cell, so the lengths and comparisons below count columns.
    const std::string want = utf8_to_cp437(utf8);
    if (want.empty()) return true;
    if (want.size() > static_cast<size_t>(kCols)) return false;
    // The last zero-based column where the text can start: 75 for five characters. A text that
    // wraps onto the next row is not found.
    const int last = kCols - static_cast<int>(want.size());
    for (const auto& row : cells) {
        for (int x = 0; x <= last; ++x) {
            int i = 0;
            while (i < static_cast<int>(want.size()) && row[x + i].ch == static_cast<uint8_t>(want[i])) ++i;
            if (i == static_cast<int>(want.size())) return true;
        }
    }
    return false;
}

// ---- screen ---------------------------------------------------------------

void gettextinfo(text_info* info) {
    const Screen& s = screen();
    *info = text_info{};
    info->attribute = s.attr;
    info->currmode = s.mode;
    info->curx = s.curx;
    info->cury = s.cury;
}

// Setting a mode clears the screen to the normal attribute, as the BIOS does.
void textmode(int mode) {
    Screen& s = screen();
    s.mode = mode;
    // Set before clrscr, which fills the cells with the current attribute.
    s.attr = 0x07;
    s.cursor_type = 2;
    clrscr();
    if (g_front) g_front->mode_changed();
}

void gotoxy(int x, int y) {
    // A position off the screen is ignored and the cursor stays, which keeps the cell indexes made
    // from curx and cury in range.
    if (x < 1 || x > kCols || y < 1 || y > kRows) return;
    screen().curx = x;
    screen().cury = y;
    touch();
}

int wherex() { return screen().curx; }
int wherey() { return screen().cury; }

void clrscr() {
    Screen& s = screen();
    for (auto& row : s.cells)
        for (Cell& c : row) c = Cell{' ', s.attr};
    s.curx = s.cury = 1;
    touch();
}

void clreol() {
    Screen& s = screen();
    // Writes the cells directly, so the cursor does not move and column 80 causes no wrap.
    for (int x = s.curx; x <= kCols; ++x) s.cells[s.cury - 1][x - 1] = Cell{' ', s.attr};
    touch();
}

void textattr(int attr) { screen().attr = static_cast<uint8_t>(attr); }

void textcolor(int color) {
    Screen& s = screen();
    s.attr = static_cast<uint8_t>((s.attr & 0xF0) | (color & 0x0F));
}

void textbackground(int color) {
    Screen& s = screen();
    // The background is the high four bits: attribute 07h with color 4 becomes 47h.
    s.attr = static_cast<uint8_t>((s.attr & 0x0F) | ((color & 0x0F) << 4));
}

void lowvideo() { screen().attr &= 0xF7; }
void highvideo() { screen().attr |= 0x08; }

void _setcursortype(int type) {
    screen().cursor_type = type;
    touch();
}

int putch(int c) {
    console_put(static_cast<uint8_t>(c));
    touch();
    return static_cast<uint8_t>(c);
}

int cputs(const char* s) {
    // The result is the last byte written, or 0 for an empty string.
    int last = 0;
    for (; *s; ++s) {
        last = static_cast<uint8_t>(*s);
        console_put(static_cast<uint8_t>(last));
    }
    touch();
    return last;
}

int vcprintf(const char* fmt, va_list ap) {
    char small[4096];
    std::string big;
    int n = 0;
    const char* text = format(small, big, n, fmt, ap);
    if (!text) return n;
    // Counts to n instead of stopping at a zero, so a zero byte printed with %c takes a cell too.
    for (int i = 0; i < n; ++i) console_put(static_cast<uint8_t>(text[i]));
    touch();
    return n;
}

int cprintf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vcprintf(fmt, ap);
    va_end(ap);
    return n;
}

int dos_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char small[4096];
    std::string big;
    int n = 0;
    const char* text = format(small, big, n, fmt, ap);
    va_end(ap);
    if (!text) return n;
    for (int i = 0; i < n; ++i) {
        // Only the screen gets the extra carriage return; the text kept for standard output has
        // its plain line ends.
        if (text[i] == '\n') console_put('\r');
        console_put(static_cast<uint8_t>(text[i]));
    }
    touch();
    g_dos_out.append(text, static_cast<size_t>(n));
    // While a front owns the terminal the text piles up in g_dos_out until flush_dos_output is
    // called.
    if (!g_front || !g_front->owns_terminal()) flush_dos_output();
    return n;
}

void flush_dos_output() {
    if (g_dos_out.empty()) return;
    std::fwrite(g_dos_out.data(), 1, g_dos_out.size(), stdout);
    std::fflush(stdout);
    g_dos_out.clear();
}

// ---- keyboard -------------------------------------------------------------

Keyboard& keyboard() {
    static Keyboard k;
    return k;
}

void install_front(Front* front) { g_front = front; }
Front* installed_front() { return g_front; }

void pump_front() {
    if (!g_front || g_pumping) return;
    // Reset also when a test's exit hook unwinds through the front.
    struct Guard {
        Guard() { g_pumping = true; }
        ~Guard() { g_pumping = false; }
    } guard;
    g_front->pump();
}

int bioskey(int cmd) {
    Keyboard& k = keyboard();
    switch (cmd) {
    case 0:
        for (;;) {
            // The front gets a chance to feed keys before the buffer is looked at; wait_key may
            // come back without one, so the loop checks again.
            pump_front();
            if (!k.buffer.empty()) break;
            // With nobody to type, a wait for a key would never end.
            if (!g_front) {
                std::fputs("no key to read: nothing feeds the keyboard\n", stderr);
                terminate(3);
            }
            g_front->wait_key();
            poll_tick();
        }
        {
            KeyEvent e = k.buffer.front();
            k.buffer.pop_front();
            // Kept for bioskey(2), which reports the flags of the key last read, not those of keys
            // still queued.
            k.shift = e.shift;
            ++k.taken;
            return e.code;
        }
    case 1:
        pump_front();
        poll_tick();
        return k.buffer.empty() ? 0 : k.buffer.front().code;
    case 2:
        return k.shift;
    default:
        return 0;
    }
}

// Drops the scan code, so a key without a character, such as kKeyUp (4800h), gives 0.
int getch() { return bioskey(0) & 0xFF; }

int kbhit() {
    pump_front();
    poll_tick();
    return keyboard().buffer.empty() ? 0 : 1;
}

// US keyboard scan codes of the printable characters and the control keys
// that have a character code.
uint16_t key_code_for_char(uint8_t c) {
    // The first byte is a scan code and each key after it adds one: 'e' is the third key of the
    // 10h row, so it gives 12h and the code 1265h. The scan code is a separate literal because a
    // hex escape would take in a following digit or letter a to f.
    static const char* const kRowsOfKeys[] = {
        // scan code of the first character, then the keys in a row
        "\x02" "1234567890-=",
        "\x10" "qwertyuiop[]",
        "\x1E" "asdfghjkl;'`",
        "\x2B" "\\zxcvbnm,./",
    };
    static const char* const kShifted[] = {
        "\x02" "!@#$%^&*()_+",
        "\x10" "QWERTYUIOP{}",
        "\x1E" "ASDFGHJKL:\"~",
        "\x2B" "|ZXCVBNM<>?",
    };
    // Enter, Tab and Backspace lie between 1 and 26, so they must be caught before the Ctrl rule
    // below makes Ctrl-M, Ctrl-I and Ctrl-H of them.
    switch (c) {
    case ' ': return kKeySpace;
    case '\r': return kKeyEnter;
    case 27: return kKeyEsc;
    case '\t': return kKeyTab;
    case '\b': return kKeyBackspace;
    default: break;
    }
    for (const auto* table : {kRowsOfKeys, kShifted}) {
        for (int r = 0; r < 4; ++r) {
            const char* row = table[r];
            const char* hit = std::strchr(row + 1, static_cast<char>(c));
            // strchr also finds the terminating zero, so c = 0 would otherwise match the end of
            // the first row.
            if (c != 0 && hit) {
                uint16_t scan = static_cast<uint16_t>(static_cast<uint8_t>(row[0]) + (hit - row - 1));
                return static_cast<uint16_t>(scan << 8 | c);
            }
        }
    }
    // Control characters come from Ctrl and a letter.
    if (c >= 1 && c <= 26) {
        // Character 19 looks up 's' (1F73h) and keeps its scan code, giving 1F13h, which is
        // kKeyCtrlS. The letter is in the tables, so this goes only one level deep.
        uint16_t letter = key_code_for_char(static_cast<uint8_t>('a' + c - 1));
        return static_cast<uint16_t>((letter & 0xFF00) | c);
    }
    // A character on no key, such as one above 7Eh, comes back with scan code 0.
    return c;
}

}  // namespace kavro::platform
