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

// Rows of the copy screen the map and the progress lines leave free (row 4
// up to REVRS), and what each one says.
constexpr int kFaultRows[] = {2, 4, 46};
constexpr int kFaultSlots = 3;
char fault_keys[kFaultSlots][32] = {};
uint8_t fault_rows = 0;  // rows used so far in this session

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

void show_fault_text(const char* text, const char* key) {
    // A file said again keeps its line, so that every file said stays
    // readable; with all rows taken, the last one shows the newest.
    int slot = -1;
    for (int i = 0; key && i < fault_rows; ++i)
        if (std::strncmp(fault_keys[i], key, sizeof fault_keys[i]) == 0) slot = i;
    if (slot < 0) {
        slot = fault_rows < kFaultSlots ? fault_rows++ : kFaultSlots - 1;
        std::snprintf(fault_keys[slot], sizeof fault_keys[slot], "%s", key ? key : "");
    }
    gotoxy(2, kFaultRows[slot]);
    textattr(0x4F);
    cprintf("%-73.73s", text);
}

void show_file_fault(const char* name, int err) {
    char text[96];
    std::snprintf(text, sizeof text, " Cannot write %.30s: %.40s", name, std::strerror(err != 0 ? err : EIO));
    show_fault_text(text, name);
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
    std::memset(fault_keys, 0, sizeof fault_keys);
}

}  // namespace kavro
