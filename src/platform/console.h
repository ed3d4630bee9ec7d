// Text screen, keyboard and file services with the old conio rules:
// columns 1-80, rows 1-50; "\n" one row down in the same column, "\r" to
// column 1, a character in column 80 wraps to the next row, passing row 50
// scrolls the screen up one row.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>

namespace kavro::platform {

constexpr int kCols = 80;
constexpr int kRows = 50;
constexpr int C4350 = 64;
constexpr int C80 = 3;

struct Cell {
    uint8_t ch = ' ';
    uint8_t attr = 0x07;
};

struct Screen {
    Cell cells[kRows][kCols];
    int curx = 1, cury = 1;      // 1-based
    uint8_t attr = 0x07;
    int cursor_type = 1;         // 0 hidden, 1 solid block, 2 normal
    int mode = C80;
    uint64_t version = 0;        // bumped by every change, for the fronts

    // The screen text of a row (1-50) as 80 code page 437 bytes.
    std::string row_text(int row) const;
    // True when `text` (UTF-8, CP437 glyphs allowed) stands on some row.
    bool contains(const std::string& utf8) const;
};

struct text_info {
    int winleft = 1, wintop = 1, winright = kCols, winbottom = kRows;
    uint8_t attribute = 0x07, normattr = 0x07;
    int currmode = C80;
    int screenheight = kRows, screenwidth = kCols;
    int curx = 1, cury = 1;
};

Screen& screen();

void gettextinfo(text_info* info);
void textmode(int mode);
void gotoxy(int x, int y);
int wherex();
int wherey();
void clrscr();
void clreol();
void textattr(int attr);
void textcolor(int color);        // 0 keeps the background, black foreground
void textbackground(int color);
void lowvideo();                  // clears the foreground's intensity bit
void highvideo();
void _setcursortype(int type);    // 0 hidden, 1 solid block, 2 normal
int putch(int c);
int cputs(const char* s);
int cprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int vcprintf(const char* fmt, va_list ap);
// Standard output as DOS gives it, for fatal messages: written to the text
// screen by the TTY rules ("\n" is CR LF) in the current attribute, and to
// the real standard output as soon as no front holds the terminal.
int dos_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Code page 437 <-> UTF-8 for the fronts and the dumps.
uint32_t cp437_codepoint(uint8_t c);
// For terminals without Unicode: the VT100 line-drawing letter of a code
// (curses draws it as ACS_*), 0 when none fits; and an ASCII look-alike,
// a space only for the codes that show blank (00h, 20h, FFh).
char cp437_line_drawing(uint8_t c);
char cp437_ascii(uint8_t c);
std::string cp437_to_utf8(uint8_t c);
std::string cp437_to_utf8(const std::string& s);
std::string utf8_to_cp437(const std::string& s);  // unknown glyphs become '?'

// Keyboard: BIOS key codes, scan code x 256 + character code.
constexpr uint16_t kKeyEsc = 0x011B, kKeyEnter = 0x1C0D, kKeyTab = 0x0F09,
                   kKeySpace = 0x3920, kKeyBackspace = 0x0E08, kKeyUp = 0x4800,
                   kKeyDown = 0x5000, kKeyLeft = 0x4B00, kKeyRight = 0x4D00,
                   kKeyPgUp = 0x4900, kKeyPgDn = 0x5100, kKeyF1 = 0x3B00,
                   kKeyF2 = 0x3C00, kKeyF3 = 0x3D00, kKeyF4 = 0x3E00,
                   kKeyF5 = 0x3F00, kKeyF6 = 0x4000, kKeyCtrlS = 0x1F13;
constexpr uint8_t kShiftCtrl = 0x04;

// BIOS key code of a printable character as a US keyboard gives it.
uint16_t key_code_for_char(uint8_t c);

struct KeyEvent {
    uint16_t code = 0;
    uint8_t shift = 0;
};

struct Keyboard {
    std::deque<KeyEvent> buffer;  // the BIOS type-ahead buffer
    uint8_t shift = 0;            // shift flags of the key last read
    uint64_t taken = 0;           // keys taken from the buffer so far
    void push(uint16_t code, uint8_t shift_flags = 0) { buffer.push_back({code, shift_flags}); }
};

Keyboard& keyboard();

// 0: wait and return the key code; 1: the waiting key's code (non-zero) or
// 0, the key stays queued; 2: the shift flags (bit 2 = Ctrl).
int bioskey(int cmd);
int getch();
int kbhit();

// A front shows the screen and feeds the keyboard.
class Front {
public:
    virtual ~Front() = default;
    virtual void start() {}
    virtual void stop() {}
    // Non-blocking: show the screen if due, feed keys that are ready.
    // Called from bioskey(1), kbhit and at every timer tick.
    virtual void pump() = 0;
    // The program waits for a key and none is queued: feed one, or let time
    // pass; may end the program.
    virtual void wait_key() = 0;
    // textmode switched the screen mode (the terminal front enters or
    // leaves full-screen drawing).
    virtual void mode_changed() {}
    // True while the front holds the real terminal, so that standard output
    // has to wait until it is given back.
    virtual bool owns_terminal() const { return false; }
};

void install_front(Front* front);  // not owned
Front* installed_front();

// Files. Text modes ("r", "w", "r+", "a", ...) keep CR LF line ends on disk
// and show "\n" to the program; modes with "b" are untranslated. Every flush
// of a stream (fflush, fclose, a full buffer) is one write to the host file;
// a failed one sets errno and the stream's error flag, and fflush or fclose
// then returns EOF.
// A FIFO, a folder, or a device opened to be read is refused (EINVAL,
// EISDIR) instead of waited on.
FILE* dos_fopen(const char* name, const char* mode);
// True when `name` exists and is no regular file (a FIFO, device, folder).
bool dos_not_regular(const char* name);
int dos_rename(const char* from, const char* to);  // replaces `to`; 0 when done
int dos_remove(const char* name);
int dos_truncate(const char* name, uint32_t length);

// A host file that stops taking what is written, as a full or failing disk
// does, for tests. Applies to files whose path (as the program names it)
// contains `name` (empty: every file).
struct FileFault {
    std::string name;
    bool at_open = false;          // opening for writing fails (a read-only folder)
    uint32_t writes_ok = ~0u;      // host writes that still go through, over all such files
    int error = ENOSPC;            // errno of what fails
    // Sees each host write that went through, numbered from 1.
    void (*after_write)(const char* path, uint32_t number) = nullptr;
};
void set_file_fault(const FileFault& fault);
void clear_file_fault();

// Directories. The drive's root is the directory the program started in.
void set_drive_root(const std::string& path);
int getcurdir(int drive, char* directory);   // 66 bytes, no leading backslash
int chdir(const char* path);                 // "\\" is the drive's root
// Makes a directory in the current one; 0, or -1 with errno set.
int mkdir(const char* path);

struct ffblk {
    char ff_name[13] = {};
    uint8_t ff_attrib = 0;
    long ff_fsize = 0;
    // Private to findfirst/findnext.
    std::deque<std::string> pending;
};
// Ordinary files of the current directory, by name; names of at most 12
// characters (longer names cannot exist on the drive and are left out).
int findfirst(const char* pattern, ffblk* block, int attrib);
int findnext(ffblk* block);

}  // namespace kavro::platform

namespace kavro {
using namespace kavro::platform;
}
