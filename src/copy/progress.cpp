// The progress line (row 3), the row-1 figures shared by the range copy and
// the recovery copy, the error indicators lit by a defect, and the log.
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "copy/copy.h"
#include "platform/console.h"

namespace kavro {

// Called after every block: fixed texts go out through cputs, and numbers
// through formats short enough to need no allocation.
void cprint_info(uint32_t sector) {
    check_file_faults();
    gotoxy(2, 3);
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
