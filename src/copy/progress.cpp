// The progress line (row 3), the row-1 figures shared by the range copy and
// the recovery copy, the error indicators lit by a defect, and the log.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "copy/copy.h"
#include "platform/console.h"

namespace kavro {

// Called after every block: fixed texts go out through cputs, and numbers
// through formats short enough to need no allocation.
namespace {

// The line of a disk past sector FFFFFFFFh: the numbers in full, and the
// line kept on row 3 (columns 2-80). When the usual words leave them no
// room, shorter ones stand in; blanks after the last number clear what a
// longer line left.
void wide_progress_line(uint64_t sector) {
    static const char* const kWords[2][4] = {{"Current sector: ", " to ", "; Errors: ", ", Jumped: "},
                                             {"Sector: ", " to ", "; Err: ", ", Jmp: "}};
    char at[24], end[24], errors[24], jumped[24];
    std::snprintf(at, sizeof at, "%llu", static_cast<unsigned long long>(sector));
    std::snprintf(end, sizeof end, "%llu ", static_cast<unsigned long long>(size));
    std::snprintf(errors, sizeof errors, "%lu", static_cast<unsigned long>(current_errors));
    std::snprintf(jumped, sizeof jumped, "%llu", static_cast<unsigned long long>(current_jumps));
    const size_t numbers = std::strlen(at) + std::strlen(end) + std::strlen(errors) + std::strlen(jumped);
    int form = 0;
    size_t length = 0;
    for (; form < 2; ++form) {
        length = numbers;
        for (const char* w : kWords[form]) length += std::strlen(w);
        if (length <= 79) break;
    }
    if (form == 2) form = 1;
    const char* const* w = kWords[form];
    textattr(0x1F);
    cputs(w[0]);
    textattr(0x1A);
    cputs(at);
    textattr(0x1F);
    cputs(w[1]);
    cputs(end);
    cputs(w[2]);
    textattr(0x1A);
    cputs(errors);
    textattr(0x1F);
    cputs(w[3]);
    textattr(0x1A);
    cputs(jumped);
    for (size_t n = length; n < 79; ++n) putch(' ');
}

// What the block path's line showed last, and where its text ended.
struct Shown {
    bool any = false;
    uint64_t size = 0, jumps = 0;
    uint32_t errors = 0;
    int digits = 0;
    int x = 0, y = 0;
    uint64_t pending = 0;
    bool held = false;
};
Shown shown;

}  // namespace

void cprint_info(uint64_t sector) {
    shown.held = false;  // whatever the line held back is older than this
    check_file_faults();
    gotoxy(2, 3);
    if (wide_disk()) {
        wide_progress_line(sector);
        return;
    }
    textattr(0x1F);
    cputs("Current sector: ");
    textattr(0x1A);
    cprintf("%lu", static_cast<unsigned long>(sector));
    textattr(0x1F);
    cputs(" to ");
    cprintf("%lu ", static_cast<unsigned long>(size));
    cputs("; Errors: ");
    textattr(0x1A);
    cprintf("%lu", static_cast<unsigned long>(current_errors));
    textattr(0x1F);
    cputs(", Jumped: ");
    textattr(0x1A);
    cprintf("%lu      ", static_cast<unsigned long>(current_jumps));
}

namespace {

int digits_of(uint64_t v) {
    int n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

void draw_paced(uint64_t sector) {
    cprint_info(sector);
    shown.any = true;
    shown.size = size;
    shown.jumps = current_jumps;
    shown.errors = current_errors;
    shown.digits = digits_of(sector);
    shown.x = wherex();
    shown.y = wherey();
    shown.held = false;
}

}  // namespace

void cprint_info_paced(uint64_t sector) {
    // Only the sector moved, by as many digits: the line waits for the tick,
    // and the cursor and colour are left as drawing it would have left them.
    if (shown.any && shown.size == size && shown.jumps == current_jumps &&
        shown.errors == current_errors && shown.digits == digits_of(sector)) {
        check_file_faults();
        shown.pending = sector;
        shown.held = true;
        gotoxy(shown.x, shown.y);
        textattr(0x1A);
        return;
    }
    draw_paced(sector);
}

void progress_catch_up() {
    if (!shown.held) return;
    const int x = wherex(), y = wherey();
    text_info ti;
    gettextinfo(&ti);
    draw_paced(shown.pending);
    gotoxy(x, y);
    textattr(ti.attribute);
}

void show_defect(uint8_t index) {
    if (index > 7) return;
    curx_cur = static_cast<uint16_t>(wherex());
    cury_cur = static_cast<uint16_t>(wherey());
    error_cur[index] = 1;
    gotoxy(43 + 5 * index, 48);
    textattr(0x0C);
    putch(0xDB);
    gotoxy(curx_cur, cury_cur);
}

uint32_t hundredths_since(uint32_t now, uint32_t then) {
    int64_t d = static_cast<int64_t>(now) - static_cast<int64_t>(then);
    if (d < 0) d += kDayHundredths;
    return static_cast<uint32_t>(d);
}

void print_remaining(uint32_t seconds) {
    textattr(0x1A);
    if (seconds == 0) {
        cprintf("n/a ");
        return;
    }
    const uint32_t hours = seconds / 3600;
    if (hours != 0) cprintf("%luh ", static_cast<unsigned long>(hours));
    seconds %= 3600;
    const uint32_t minutes = seconds / 60;
    if (minutes != 0) cprintf("%lum ", static_cast<unsigned long>(minutes));
    seconds %= 60;
    cprintf("%lus ", static_cast<unsigned long>(seconds));
}

void print_progress_row(uint32_t remaining_seconds, uint32_t speed) {
    textattr(0x1F);
    cprintf("Percent: ");
    textattr(0x1A);
    cprintf("%lu%%  ", static_cast<unsigned long>(precent));
    textattr(0x1F);
    cprintf("Remained time: ");
    print_remaining(remaining_seconds);
    textattr(0x1F);
    cprintf("Speed: ");
    textattr(0x1A);
    if (speed != 0)
        cprintf("%lu Mb/min          ", static_cast<unsigned long>(speed));
    else
        cprintf("n/a                 ");
}

bool log_open() { return file_log != nullptr && std::strcmp(log_file, "none") != 0; }

void log_printf(const char* fmt, ...) {
    if (!log_open() || log_error != 0) return;
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vfprintf(file_log, fmt, ap);
    va_end(ap);
    // Each line is on the disk once written: tail -f follows the copy, and
    // a machine that stops keeps what was logged.
    const size_t len = std::strlen(fmt);
    const bool line_end = len > 0 && fmt[len - 1] == '\n';
    if (n < 0 || (line_end && std::fflush(file_log) != 0)) log_error = errno != 0 ? errno : EIO;
}

}  // namespace kavro
