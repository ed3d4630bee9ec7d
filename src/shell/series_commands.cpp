#include "shell/series_commands.h"

#include <cstdio>
#include <cstring>

#include "platform/console.h"
#include "shell/shell.h"

namespace kavro {

namespace {

bool in_series_folder(const char* name) {
    char kept[66] = {};
    getcurdir(0, kept);
    kept[sizeof kept - 1] = 0;
    bool found = false;
    if (chdir("\\") == 0 && chdir("series") == 0) {
        ffblk f;
        found = findfirst(name, &f, 0) == 0 && std::strcmp(f.ff_name, name) == 0;
    }
    chdir("\\");
    if (kept[0] != 0) chdir(kept);
    return found;
}

// The series file the session is about to start, as the session names it
// (the next file of the continued series, or the first of a new one), when
// a file of that name is already there: another drive's whose serial number
// begins alike, or an earlier series of this one. False when no series file
// is kept or the name is free.
bool series_file_in_the_way(char (&name)[13]) {
    if (new_session == 0) return false;
    char continued[13] = {};
    std::strncpy(continued, pitlog_name, 12);
    const bool continuing = new_session == 1 && safe_file_name(continued);
    if (continuing) {
        std::memcpy(name, continued, sizeof name);
        series_next_name(name);
        if (std::strcmp(name, continued) == 0) return false;
    } else {
        series_name_from_serial(hdd1_sn, name);
    }
    return in_series_folder(name);
}

// True for Y; N or Esc leave the file alone. The box covers the save
// question's, rows 23 to 29.
bool replace_agreed(const char* name) {
    char text[48];
    std::snprintf(text, sizeof text, " Series %.12s exists. Replace? Y/N ", name);
    const int width = static_cast<int>(std::strlen(text));
    const int left = (80 - width - 2) / 2 + 1;
    textattr(0x4F);
    for (int row = 23; row <= 29; ++row) {
        gotoxy(left, row);
        const bool edge = row == 23 || row == 29;
        putch(row == 23 ? 0xC9 : row == 29 ? 0xC8 : 0xBA);
        if (edge)
            for (int i = 0; i < width; ++i) putch(0xCD);
        else if (row == 26)
            cputs(text);
        else
            for (int i = 0; i < width; ++i) putch(' ');
        putch(row == 23 ? 0xBB : row == 29 ? 0xBC : 0xBA);
    }
    for (;;) {
        const auto code = static_cast<uint16_t>(bioskey(0));
        const char c = static_cast<char>(code & 0xFF);
        if (c == 'Y' || c == 'y') return true;
        if (c == 'N' || c == 'n' || code == kKeyEsc) return false;
    }
}

}  // namespace

void begin_series(uint8_t mode) {
    prepare_series(mode);
    option_clone_menu();
    // The configuration menu clears base0 when the operator cancels.
    char name[13] = {};
    if (base0 != 0 && series_file_in_the_way(name) && !replace_agreed(name)) {
        textattr(0x1A);
        clrscr();
        Build_info();
        clear_disk_selection();
        reset_copy_settings(2);
    }
    if (base0 != 0) clone();
    ext1 = 0;
}

}  // namespace kavro
