// The copy session: the copy screen, the series file and startup.cfg, the
// log file, the copy itself, and everything that closes a series.
#include <cerrno>
#include <cstring>

#include "copy/copy.h"
#include "platform/console.h"
#include "platform/storage.h"

namespace kavro {

namespace {

constexpr const char* kStars = "**.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.**";
constexpr const char* kRegisterLabels =
    "BSY  DRD  DWF  DSC  DRQ  CRR  IDX  ERR \xB3 ICR  UNC  ---  INF  ---  ABR  T0N  AMN ";

void state_line(const char* text) {
    gotoxy(2, 5);
    textattr(0x1F);
    cprintf("%s", text);
}

void draw_fixed_rows() {
    gotoxy(1, 47);
    textattr(0x70);
    cprintf("%s", kRegisterLabels);
    gotoxy(1, 48);
    textattr(0x1F);
    putch(' ');
    for (int i = 0; i < 8; ++i) {
        textattr(0x78);
        putch(0xDB);
        textattr(0x1F);
        if (i < 7) cprintf("    ");
    }
    textattr(0x10);
    cprintf("  \xB3  ");
    for (int i = 0; i < 8; ++i) {
        textattr(0x78);
        putch(0xDB);
        textattr(0x1F);
        if (i < 7) cprintf("    ");
    }
    gotoxy(1, 49);
    textattr(0x10);
    for (int i = 0; i < 39; ++i) putch(0xC4);
    putch(0xC1);
    for (int i = 0; i < 40; ++i) putch(0xC4);
    // Row 50: the last cell is set in place, since writing it would scroll.
    gotoxy(1, 50);
    textattr(0x0F);
    for (int i = 0; i < 79; ++i) putch(' ');
    screen().cells[kRows - 1][kCols - 1] = Cell{' ', 0x0F};
    ++screen().version;
}

void draw_read_mode() {
    textattr(0x0F);
    if (read_command == 3) {
        gotoxy(75, 1);
        cprintf("VERIFY");
    } else {
        gotoxy(78, 1);
        cprintf("%s", only_PIO_copy_bit ? "PIO" : "DMA");
    }
}

void row1(const char* percent, const char* speed) {
    gotoxy(2, 1);
    textattr(0x1F);
    cprintf("Percent: ");
    textattr(0x1A);
    cprintf("%s", percent);
    textattr(0x1F);
    cprintf("Remained time: ");
    textattr(0x1A);
    cprintf("n/a ");
    textattr(0x1F);
    cprintf("Speed: ");
    textattr(0x1A);
    cprintf("%s", speed);
}

void write_disk_head(const char* title, int rule, const char* name, const char* sn, uint64_t lba,
                     bool last) {
    std::fprintf(file_log, "%s", title);
    std::fprintf(file_log, "\n");
    for (int i = 0; i < rule; ++i) std::fputc(0xC4, file_log);
    std::fprintf(file_log, "\n");
    std::fprintf(file_log, " Model:    ");
    std::fprintf(file_log, " %s\n", name);
    std::fprintf(file_log, " S/N:      ");
    std::fprintf(file_log, " %s\n", sn);
    std::fprintf(file_log, " Size:     ");
    std::fprintf(file_log, " %.2f Gb\n", static_cast<double>(lba) / 2048 / 1024);
    std::fprintf(file_log, " Max LBA:  ");
    std::fprintf(file_log, last ? " %lu" : " %lu\n\n", static_cast<unsigned long>(lba));
}

void open_log() {
    file_log = nullptr;
    if (std::strcmp(log_file, "none") == 0 || !safe_file_name(log_file)) return;
    file_log = dos_fopen(log_file, "w");
    if (file_log == nullptr) {
        log_error = errno != 0 ? errno : EIO;
        check_file_faults();
        return;
    }
    for (int i = 0; i < 4; ++i) std::fprintf(file_log, "%49s\n", "");
    write_disk_head(" Source disk                   ", 12, hdd1_name, hdd1_sn, hdd1_lba, false);
    write_disk_head(" Destination disk              ", 17, hdd2_name, hdd2_sn, hdd2_lba, true);
    std::fprintf(file_log, "\n%s\n\n", kStars);
    std::fprintf(file_log, " Starting sector: ");
    std::fprintf(file_log, "%lu\n", static_cast<unsigned long>(begin_sector));
    std::fprintf(file_log, " Ending sector (%lu): ", static_cast<unsigned long>(default_size));
    std::fprintf(file_log, "%lu", static_cast<unsigned long>(end_sector));
    log_printf("\n\n%s\n\n", kStars);
    if (std::ferror(file_log) != 0 && log_error == 0) log_error = errno != 0 ? errno : EIO;
    check_file_faults();
}

// Closes the log and writes the summary over its reserved first lines.
void write_summary() {
    if (file_log == nullptr) return;
    const bool refused = std::ferror(file_log) != 0;
    if ((std::fclose(file_log) != 0 || refused) && log_error == 0) log_error = errno != 0 ? errno : EIO;
    file_log = nullptr;
    FILE* f = dos_fopen(log_file, "r+");
    if (f == nullptr) {
        if (log_error == 0) log_error = errno != 0 ? errno : EIO;
        return;
    }
    std::fprintf(f, "Percent: ");
    std::fprintf(f, "%lu%%\n", static_cast<unsigned long>(precent));
    std::fprintf(f, "Time when starts: %2d:%02d:%02d", save_t.hour, save_t.minute, save_t.second);
    std::fprintf(f, "\n");
    std::fprintf(f, "Time when finish: %2d:%02d:%02d", t.hour, t.minute, t.second);
    std::fprintf(f, "\n%s", kStars);
    bool summary_refused = std::ferror(f) != 0;
    if (!summary_refused && sync_file(f) != 0) summary_refused = true;
    if ((std::fclose(f) != 0 || summary_refused) && log_error == 0) log_error = errno != 0 ? errno : EIO;
}

void say_startup_cfg(bool written) {
    if (!written) show_file_fault("startup.cfg", errno);
}

char continued_name[13] = {};  // the continued series' file, named once it is whole

void series_path(const char* name) {
    std::memset(pitlog_name, 0, sizeof pitlog_name);
    std::snprintf(pitlog_name, sizeof pitlog_name, "series/%.12s", name);
}

void setup_series() {
    // The disk decides the record format, whatever the previous series used.
    const uint8_t header = series_header(reverse_bit != 0, default_size);
    const uint64_t disk_start = reverse_bit != 0 ? default_size : 0;
    const uint64_t disk_end = reverse_bit != 0 ? 0 : default_size;
    if (new_session == 0) {
        // A copy that keeps no series file leaves the current series
        // current; only a first session makes startup.cfg.
        StartupSettings kept;
        if (!read_startup_cfg(kept))
            say_startup_cfg(write_startup_cfg(0, "NOTHING_.000", IDWaitTime, PowerWaitTime, ReadSMART_bit));
        chk_series = 0;
        return;
    }
    char name[13] = {};
    if (new_session == 1) {
        std::strncpy(name, pitlog_name, 12);
        if (!safe_file_name(name)) new_session = 2;  // no usable previous series
    }
    if (new_session == 2) {
        series_name_from_serial(hdd1_sn, name);
        chk_series = 1;
        series_path(name);
        // Named only once it holds its header and first rest record; one that
        // does not is said on screen, and startup.cfg then names no series.
        if (create_series_file(pitlog_name, header, disk_start, disk_end) && make_destination_durable())
            say_startup_cfg(write_startup_cfg(1, name, IDWaitTime, PowerWaitTime, ReadSMART_bit));
        check_file_faults();
        return;
    }
    std::memset(pitlog_name2, 0, sizeof pitlog_name2);
    std::snprintf(pitlog_name2, sizeof pitlog_name2, "series/%.12s", name);
    series_next_name(name);
    chk_series = 1;
    series_path(name);
    create_series_file(pitlog_name, header, disk_start, disk_end);
    if (!mark_from_previous_series()) {
        new_session = 2;
        if (series_error == 0 && make_destination_durable())
            say_startup_cfg(write_startup_cfg(1, name, IDWaitTime, PowerWaitTime, ReadSMART_bit));
        check_file_faults();
        return;
    }
    check_file_faults();
    // The new file becomes the current series once the walk has written it
    // whole: a machine that stops half-way leaves the previous series
    // current, and the next continuation starts again from it.
    std::memcpy(continued_name, name, sizeof continued_name);
}

void switch_off_countdown() {
    int n = 10;
    while (!kbhit() && n > 0) {
        gotoxy(2, 5);
        textattr(0x1F);
        cprintf("Turning computer off...%i                                ", n);
        delay(1000);
        --n;
    }
    if (n != 0) return;  // a key stopped it; it stays for the final wait
    t = time_of_day();
    if (file_log != nullptr) {
        std::fprintf(file_log, "\n");
        std::fprintf(file_log, "Computer was turned off");
        write_summary();
    }
    delay(1000);
    power_off();
}

// The destination takes the last sector's data after the command returns;
// wait for it (an operator stop included) before the session goes on to
// report, or to switch the machine off.
void finish_destination_write() {
    if (PCI_REG1 == 0) return;
    const uint32_t start = GetTime();
    while ((inportb(static_cast<uint16_t>(base1 + 7)) & 0x80) != 0 &&
           hundredths_since(GetTime(), start) < CopyOneWaitTime) {
    }
}

// A walk that reached the end of its range has nothing left to name: the
// rest record still pending (written at the last progress update) goes; so
// does a continued series' once the walk has carried every record over.
void drop_pending_rest() {
    if (new_session == 0 || saver != 0 || series_error != 0 || series_held != 0) return;
    if (!make_destination_durable()) return;
    if (dos_truncate(pitlog_name, position) != 0) return;
    saver = 1;
    FILE* f = dos_fopen(pitlog_name, "r+b");
    if (f == nullptr || sync_file(f) != 0) series_error = errno != 0 ? errno : EIO;
    if (f != nullptr) std::fclose(f);
}

// Before anything is copied the file lists the whole disk: the leading zone,
// then a rest record from the range's start to the disk's end, which covers
// the sectors past the range until the trailing zone takes its place.
void list_all_but_the_copied() {
    const bool forward = reverse_bit == 0;
    const uint64_t disk_start = forward ? 0 : default_size;
    const uint64_t disk_end = forward ? default_size : 0;
    // The file was created with the rest record from the disk's start.
    if (begin_sector != disk_start)
        dfputc_rest(kRecordJumped, disk_start, forward ? begin_sector - 1 : begin_sector + 1, begin_sector,
                    disk_end);
}

void reset_session() {
    reset_copy_settings(1);
    current_errors = current_jumps = error_count = error_block = 0;
    base0 = base1 = 0;
    device0 = device1 = 0;
    lba48 = 0;
    part = 0;
    precent = old_precent = actual_speed = 0;
    remain_time = remain_old_time = remain_last_time = remain_time_temp = 0;
    btime = 0;
    temp = 0;
    nast = 1;
    saver = 1;
    error_ck = 0;
    error = 0;
    reread_bit = 0;
    exit_bit = 0;
    non_ready = 0;
    std::memset(hdd1_name, 0, sizeof hdd1_name);
    std::memset(hdd2_name, 0, sizeof hdd2_name);
    std::memset(hdd1_sn, 0, sizeof hdd1_sn);
    std::memset(hdd2_sn, 0, sizeof hdd2_sn);
    direction = 1;
    change = 0;
    rest_armed = 0;
    refused_count = 0;
    range_done = 0;
    if (pitlog0 != nullptr) {
        std::fclose(pitlog0);
        pitlog0 = nullptr;
    }
}

}  // namespace

void clone() {
    exit_bit = 0;
    std::memset(error_cur, 0, sizeof error_cur);
    status_cur[1] = 2;  // DRD and DSC are drawn at the first refresh
    status_cur[3] = 2;
    already_copy = 1;

    textattr(0x1F);
    clrscr();
    map_geometry();
    draw_fixed_rows();
    state_line("Reading defect list map...                               ");
    print_disk_names();
    if (size > 0x0FFFFFFEu) {
        gotoxy(76, 5);
        textattr(0x4F);
        cprintf("LBA48");
        lba48 = 1;
    }
    draw_read_mode();
    if (current_port == 0) power_off_sec = 0;
    if (reverse_bit == 1) {
        gotoxy(76, 4);
        textattr(0x0F);
        cprintf("REVRS");
        const uint64_t s = current_sector;
        current_sector = size;
        size = s;
    }
    temp = 0;
    block_size = (PCI_REG0 != 0 && PCI_REG1 != 0) ? 256 : 127;
    cprint_info(current_sector);
    last_sector = begin_sector = current_sector;
    end_sector = size;

    reset_file_faults();
    // What an earlier session wrote was made durable, or never claimed.
    durable_failed = 0;
    dest_unflushed = 0;
    series_durable = make_destination_durable;
    setup_series();
    if (new_session == 2) list_all_but_the_copied();
    predraw_map();
    state_line("                                                          ");
    open_log();

    save_t = time_of_day();
    GetTime();
    initial_time = remain_last_time = btime;
    row1("0%  ", "n/a ");
    ReadyWaitTime *= 100;
    CopyOneWaitTime *= 100;
    CopyBlockWaitTime *= 100;
    if (read_command == 2 && retries == 1) retries = 2;

    const bool continued = new_session == 1;
    if (continued)
        continued_walk();
    else
        copy(current_sector, size, reverse_bit);
    finish_destination_write();
    // The end of a session claims all it copied, with a series file or not.
    const bool durable = make_destination_durable();
    // The walk carried every record over: its rest record goes.
    if (continued) drop_pending_rest();
    // A file that missed a record is not named, nor one whose copy the
    // destination could not make durable: the previous series, still true,
    // stays current.
    if (continued && series_error == 0 && durable)
        say_startup_cfg(write_startup_cfg(1, continued_name, IDWaitTime, PowerWaitTime, ReadSMART_bit));
    // A walk that reached its end leaves its rest record for the trailing
    // zone to replace, or drops it when the range ends at the disk's end.
    const bool trailing = reverse_bit == 0 ? end_sector != default_size : end_sector != 0;
    if (!continued && exit_bit == 0 && !trailing) drop_pending_rest();

    already_copy = 0;
    ReadyWaitTime /= 100;
    CopyOneWaitTime /= 100;
    CopyBlockWaitTime /= 100;
    if (ext1 == 3 && !save_config_file()) {
        char path[24];
        std::snprintf(path, sizeof path, "configs/%.12s", config_file);
        show_file_fault(path, errno);
    }
    if (new_session == 2) {
        if (reverse_bit == 0 && end_sector != default_size)
            dfputc(kRecordJumped, end_sector + 1, default_size);
        if (reverse_bit == 1 && end_sector != 0) dfputc(kRecordJumped, end_sector - 1, 0);
    }

    const bool forward = reverse_bit == 0;
    const uint64_t span = forward ? end_sector - begin_sector : begin_sector - end_sector;
    const uint64_t done = forward ? current_sector - begin_sector : begin_sector - current_sector;
    precent = span == 0 ? 100
                        : static_cast<uint32_t>(static_cast<double>(done) / static_cast<double>(span) * 100.0);
    if (forward ? current_sector >= size : current_sector <= size) {
        precent = 100;
        row1("100% ", "n/a                 ");
    } else if (exit_bit == 1) {
        // Stopped: the share reached, as the log's summary gives it, and no
        // estimate of a copy that no longer runs.
        gotoxy(2, 1);
        print_progress_row(0, 0);
    }
    cprint_info(current_sector);
    t = time_of_day();
    textattr(0x1F);

    if (after_turn_off_bit != 0 && exit_bit == 0) switch_off_countdown();
    // The summary goes in before the last key, while the copy screen can
    // still say that the log did not take it.
    write_summary();
    check_file_faults();
    state_line("Press any key to back to main window                     ");
    while ((bioskey(0) & 0xFF) == 27) {
    }
    clrscr();
    Build_info();
    series_durable = nullptr;
    reset_session();
}

}  // namespace kavro
