// Files the host did not take during a session: said on the copy screen at
// once, and a series file that missed a record is no longer named in
// startup.cfg.
#include <cerrno>
#include <cstring>

#include "copy/copy.h"
#include "platform/console.h"

namespace kavro {

int log_error = 0;

namespace {

uint8_t series_told = 0, log_told = 0;
uint8_t fault_rows = 0;  // messages shown so far in this session

// A new series whose file missed a record: startup.cfg stops naming it. If
// even that cannot be written, the file is emptied, so that what startup.cfg
// still names claims nothing copied. A continuation names its file only at
// the end, when it is whole (the session checks series_error).
void forget_broken_series() {
    if (new_session != 2) return;
    chk_series = 0;
    if (write_startup_cfg(0, "NOTHING_.000", IDWaitTime, PowerWaitTime, ReadSMART_bit)) return;
    show_file_fault("startup.cfg", errno);
    dos_truncate(pitlog_name, 0);
}

}  // namespace

void show_file_fault(const char* name, int err) {
    // Rows 2 and 4 are free on the copy screen (row 4 up to REVRS); a third
    // message takes the place of the second.
    const int row = fault_rows == 0 ? 2 : 4;
    if (fault_rows < 2) ++fault_rows;
    char text[96];
    std::snprintf(text, sizeof text, " Cannot write %.30s: %.40s", name, std::strerror(err != 0 ? err : EIO));
    gotoxy(2, row);
    textattr(0x4F);
    cprintf("%-73.73s", text);
}

void check_file_faults() {
    if (series_error != 0 && series_told == 0) {
        series_told = 1;
        show_file_fault(pitlog_name, series_error);
        forget_broken_series();
    }
    if (log_error != 0 && log_told == 0) {
        log_told = 1;
        show_file_fault(log_file, log_error);
    }
}

void reset_file_faults() {
    series_error = 0;
    log_error = 0;
    series_told = log_told = 0;
    fault_rows = 0;
}

}  // namespace kavro
