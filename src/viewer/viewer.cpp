// pitlog: shows the defect table of the current series page by page and
// saves it as a text file.
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/console.h"
#include "platform/hardware.h"
#include "seriesfile/seriesfile.h"
#include "viewer/viewer.h"

namespace pitlog {

using namespace kavro::platform;

namespace {

void put_run(uint8_t c, int n) {
    for (int i = 0; i < n; ++i) putch(c);
}

void draw_screen() {
    textattr(0x0F);
    gotoxy(2, 3);
    cprintf(" Series name: %s                              DEFECT TABLE VIEWER ", pitlog_name);
    textattr(0x70);
    for (int row = 4; row <= 48; ++row) {
        gotoxy(2, row);
        putch(0xB3);
        put_run(' ', 74);
        putch(0xB3);
    }
    gotoxy(2, 49);
    cputs("\xC0\xC4\xC4[F2] - Save defect table to txt\xC4\xC4[F3] - Mapfile\xC4[\x19]\xC4[\x18]"
          "\xC4[PgUp]\xC4[PgDwn]\xC4\xC4\xD9");
}

[[noreturn]] void leave(int status) {
    if (file) std::fclose(file);
    file = nullptr;
    textmode(oldmode);
    _setcursortype(2);
    terminate(status);
}

// A series file that cannot be listed: one line in the frame, then Esc.
[[noreturn]] void cannot_list(const char* why) {
    textattr(0x70);
    gotoxy(4, 5);
    cprintf(" %s: series/%s", why, pitlog_name);
    while (bioskey(0) != kKeyEsc) {
    }
    leave(0);
}

void highlight(int row, bool on) {
    gotoxy(4, 5 + row);
    textattr(on ? 0x4F : 0x70);
    print(row, on ? 1 : 0);
}

}  // namespace

// kavro's own files, which a saved table never replaces: startup.cfg,
// machine.toml, configurations (.cfg), and files that hold a series.
bool kavro_file(const char* name) {
    for (const char* own : {"startup.cfg", "startup.tmp", "machine.toml"})
        if (strcasecmp(name, own) == 0) return true;
    const size_t n = std::strlen(name);
    if (n >= 4 && strcasecmp(name + n - 4, ".cfg") == 0) return true;
    FILE* f = dos_fopen(name, "rb");
    if (!f) return false;
    uint8_t head[17] = {};
    const size_t got = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    if (got >= 12 && std::memcmp(head, "read_command", 12) == 0) return true;  // a configuration
    // A series file begins with its header record: the type, then zeros.
    const uint32_t bytes = kavro::series_record_bytes(head[0]);
    if (bytes == 0 || got < bytes) return false;
    for (uint32_t i = 1; i < bytes; ++i)
        if (head[i] != 0) return false;
    return true;
}

namespace {

bool file_exists(const char* name) {
    FILE* f = dos_fopen(name, "rb");
    if (f) std::fclose(f);
    return f != nullptr;
}

// One line of the save dialog above the name (row 25), the cursor put back
// after the name.
void dialog_line(const char* text, uint8_t attr) {
    gotoxy(26, 25);
    textattr(attr);
    cprintf("%-28.28s", text);
    gotoxy(26 + static_cast<int>(std::strlen(save_file)), 26);
    textattr(0x70);
}

// Enter on a file name, for the text table or the mapfile: false keeps the
// dialog open (a name refused, a replacement declined, or a file the disk
// did not take).
bool save_output(bool mapfile) {
    // "." or ".." would name a directory: nothing is written then.
    if (!kavro::safe_file_name(save_file)) return true;
    if (kavro_file(save_file)) {
        dialog_line("Not over kavro's own file", 0x74);
        return false;
    }
    if (file_exists(save_file)) {
        dialog_line("File exists. Replace? Y/N", 0x74);
        const uint8_t c = static_cast<uint8_t>(bioskey(0) & 0xFF);
        dialog_line("", 0x70);
        if (c != 'Y' && c != 'y') return false;
    }
    if (mapfile) {
        const char* why = write_mapfile(save_file);
        if (!why) return true;
        // The one refusal the operator can act on here names its remedy.
        if (std::strstr(why, "--sectors")) {
            dialog_line("Disk size unknown: --sectors", 0x74);
        } else {
            char text[40];
            std::snprintf(text, sizeof text, "Not written: %s", why);
            dialog_line(text, 0x74);
        }
        return false;
    }
    if (save_tab()) return true;
    char text[40];
    std::snprintf(text, sizeof text, "Not written: %s", std::strerror(errno));
    dialog_line(text, 0x74);
    return false;
}

// Characters that may go into the name of the saved table: printable, and
// no directory separator, so that it is written in the current directory.
bool name_char(uint8_t c) { return c >= 0x20 && c != 0x7F && c != '/' && c != '\\'; }

// F2 saves the table as text, F3 the series as a ddrescue mapfile; both
// propose the series name with their own extension.
void save_dialog(bool mapfile) {
    const char* ext = mapfile ? "map" : "txt";
    std::memset(save_file, 0, sizeof save_file);
    std::strncpy(save_file, pitlog_name, sizeof save_file - 1);
    const size_t len = std::strlen(save_file);
    if (len >= 3) {
        std::memcpy(save_file + len - 3, ext, 3);
    } else {
        std::strncat(save_file, ".", sizeof save_file - 1 - len);
        std::strncat(save_file, ext, sizeof save_file - 2 - len);
    }

    textattr(0x0F);
    gotoxy(24, 23);
    cputs("  Enter file name               ");
    textattr(0x70);
    for (int row = 24; row <= 27; ++row) {
        gotoxy(24, row);
        putch(0xBA);
        put_run(' ', 30);
        putch(0xBA);
    }
    gotoxy(24, 28);
    putch(0xC8);
    put_run(0xCD, 30);
    putch(0xBC);
    gotoxy(26, 26);
    cputs(save_file);
    _setcursortype(1);

    for (;;) {
        const uint16_t code = static_cast<uint16_t>(bioskey(0));
        if (code == kKeyDown || code == kKeyUp || code == kKeyRight || code == kKeyLeft) continue;
        const uint8_t c = static_cast<uint8_t>(code & 0xFF);
        if (c == 13) {
            if (!save_output(mapfile)) continue;
            read_tab();
            break;
        }
        if (c == 27) {
            read_tab();
            break;
        }
        if (c == 8) {
            if (wherex() > 26) {
                const int x = wherex() - 1, y = wherey();
                gotoxy(x, y);
                textattr(0x70);
                putch(' ');
                gotoxy(x, y);
                const size_t n = std::strlen(save_file);
                if (n > 0) save_file[n - 1] = 0;
            }
            continue;
        }
        if (c == '/' || c == '\\') {
            dialog_line("No folder: the name only", 0x74);  // written here, in the current one
            continue;
        }
        if (name_char(c) && wherex() < 55 && std::strlen(save_file) < 19) {
            dialog_line("", 0x70);
            textattr(0x70);
            putch(c);
            const size_t n = std::strlen(save_file);
            save_file[n] = static_cast<char>(c);
            save_file[n + 1] = 0;
        }
    }
    _setcursortype(0);
}

void key_down() {
    if (selec < kPageRows - 1) {
        if (type[selec + 1] != 0) {
            highlight(selec, false);
            ++selec;
            highlight(selec, true);
        }
    } else if (type[kPageRows] != 0) {
        ++pos;
        read_tab();
    }
}

void key_up() {
    if (selec > 0) {
        highlight(selec, false);
        --selec;
        highlight(selec, true);
    } else if (pos > 1) {
        --pos;
        read_tab();
    }
}

}  // namespace

void mode_C4350() {
    text_info info;
    gettextinfo(&info);
    oldmode = static_cast<int16_t>(info.currmode);
    textmode(C4350);
}

const char* open_series() {
    if (file) std::fclose(file);
    file = nullptr;
    // A path cut short would name another file.
    const int length = std::snprintf(pitlog_temp, sizeof pitlog_temp, "series/%s", pitlog_name);
    if (length >= static_cast<int>(sizeof pitlog_temp) || !kavro::safe_file_name(pitlog_name))
        return "Series file not found";
    if (dos_not_regular(pitlog_temp)) return "Series file is not a regular file";
    file = dos_fopen(pitlog_temp, "rb");
    if (!file) return "Series file not found";
    if (!kavro::scan_series(file, scan)) return "Series file is damaged";
    header = scan.header;
    if (kavro::series_header_reverse(header)) {
        change = 1;
        direction = -2;
    } else {
        change = 0;
        direction = 1;
    }
    return nullptr;
}

int main_program(const char* name) {
    if (name) {
        chk_series = 1;
        std::memset(pitlog_name, 0, sizeof pitlog_name);
        std::strncpy(pitlog_name, name, sizeof pitlog_name - 1);
    } else {
        kavro::StartupSettings startup;
        kavro::read_startup_cfg(startup);
        chk_series = static_cast<int16_t>(startup.chk_series);
        std::memset(pitlog_name, 0, sizeof pitlog_name);
        std::strncpy(pitlog_name, startup.pitlog_name, sizeof pitlog_name - 1);
    }
    if (chk_series == 0) {
        dos_printf("Error: Series not present\n");
        terminate(1);
    }

    mode_C4350();
    _setcursortype(0);
    textattr(0x1F);
    clrscr();
    draw_screen();

    if (const char* why = open_series()) cannot_list(why);
    read_tab();

    for (;;) {
        switch (static_cast<uint16_t>(bioskey(0))) {
        case kKeyDown:
            key_down();
            break;
        case kKeyUp:
            key_up();
            break;
        case kKeyPgDn:
            if (type[kPageRows] != 0) {
                selec = 0;
                pos += kPageRows;
                read_tab();
            }
            break;
        case kKeyPgUp:
            selec = 0;
            pos = pos > kPageRows ? pos - kPageRows : 1;
            read_tab();
            break;
        case kKeyF2:
            save_dialog(false);
            break;
        case kKeyF3:
            save_dialog(true);
            break;
        case kKeyEsc:
            leave(0);
        default:
            break;
        }
    }
}

}  // namespace pitlog
