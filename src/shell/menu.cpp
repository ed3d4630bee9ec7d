// kavro's start-up sequence and main menu.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/console.h"
#include "shell/series_commands.h"
#include "shell/shell.h"

namespace kavro {

namespace {

const char kBlank51[] = "                                                   ";
const uint16_t kSerialPorts[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};

// The tallest box ends on row 25 + MENU_ITEMS with its shadow one row lower, so messages stay
// clear of both.
int message_row() { return MENU_ITEMS + 28; }

// Erases nothing first: callers pad their texts with blanks so that a longer earlier message
// disappears.
void message(uint8_t attr, const char* text) {
    gotoxy(4, message_row());
    textattr(attr);
    cprintf("%s", text);
}

// The live values serve as defaults for read_startup_cfg, so a line missing from the file leaves
// its setting unchanged.
StartupSettings current_settings() {
    StartupSettings s;
    s.chk_series = chk_series;
    std::snprintf(s.pitlog_name, sizeof s.pitlog_name, "%s", pitlog_name);
    s.id_wait = IDWaitTime;
    s.power_wait = PowerWaitTime;
    s.read_smart = ReadSMART_bit;
    return s;
}

// A FIFO or a device named as the current series would be read as a file
// without records: the continuation would copy the whole disk again.
bool current_series_not_regular() {
    // Needs the bare name, so reread_series_lines must run first; "series/" plus at most 19
    // characters and the terminator takes 27 bytes.
    char path[32];
    std::snprintf(path, sizeof path, "series/%s", pitlog_name);
    return dos_not_regular(path);
}

void take_series_lines(const StartupSettings& s) {
    chk_series = s.chk_series != 0 ? 1 : 0;
    std::snprintf(pitlog_name, sizeof pitlog_name, "%s", s.pitlog_name);
}

void read_startup_settings() {
    StartupSettings s = current_settings();
    if (!read_startup_cfg(s)) {
        chk_series = 0;
        return;
    }
    take_series_lines(s);
    IDWaitTime = s.id_wait;
    PowerWaitTime = s.power_wait;
    ReadSMART_bit = s.read_smart;
}

// The folders the series files and the configurations live in, below the
// working folder; what went wrong making each, for the screen.
const char* const kWorkFolders[2] = {"series", "configs"};
// Room for 50 characters and the terminator, the width show_folder_trouble prints; an empty text
// means no trouble.
char folder_trouble[2][51] = {};

void make_work_folders() {
    for (int i = 0; i < 2; ++i) {
        folder_trouble[i][0] = '\0';
        // Entering the folder proves that it exists; the way back matters because the next name is
        // relative.
        if (chdir(kWorkFolders[i]) == 0) {
            chdir("\\");
            continue;
        }
        if (platform::mkdir(kWorkFolders[i]) == 0) continue;
        std::snprintf(folder_trouble[i], sizeof folder_trouble[i], " Cannot create folder %s: %s",
                      kWorkFolders[i], std::strerror(errno));
    }
}

// Below the message line, where nothing else is drawn before a session.
void show_folder_trouble() {
    // The row advances only for a printed text, so a lone failure of the second folder still takes
    // the first row.
    int row = message_row() + 1;
    for (const char* text : folder_trouble) {
        if (text[0] == '\0') continue;
        gotoxy(4, row++);
        textattr(0x1C);
        cprintf("%-50s", text);
    }
}

// The first port in table order where init_COM returns 0 wins; current_port stays 0 when none
// does, and power_off_sec is then cleared too.
void find_power_controller() {
    current_port = 0;
    for (uint16_t port : kSerialPorts) {
        if (init_COM(port) == 0) {
            current_port = port;
            break;
        }
    }
    if (current_port == 0) power_off_sec = 0;
}

void pci_failure() {
    clrscr();
    gotoxy(1, 1);
    dos_printf("This program must be run in DOS mode\n\n");
    dos_printf("Error code %i: PCI BusMastering is not supported", 3);
    dos_printf("\nPress any key for exit");
    bioskey(0);
    exit_program(1);
}

bool engine_entry(int e) { return e == MENU_ITEMS - 5 || e == MENU_ITEMS - 4; }

// Entries sit on row 25 + e but the bottom edge on 25 + n, so the two meet only while menu_low is
// 0: entries 0 to 9 fill rows 25 to 34 and the edge is row 35. Across, the borders take columns 4
// and 48, the text 6 to 47.
void draw_menu() {
    const int n = menu_high - menu_low + 1;
    textattr(0x0F);
    gotoxy(4, 24);
    cprintf("\xDA");
    for (int i = 0; i < 43; ++i) putch(0xC4);
    cprintf("\xBF");
    for (int e = menu_low; e <= menu_high; ++e) {
        gotoxy(4, 25 + e);
        textattr(0x0F);
        cprintf("\xB3 ");
        if (engine_entry(e) && PCI_REG0 == 0) lowvideo();
        cprintf("%-42.42s", menu_names[e]);  // a long model name stays inside the box
        textattr(0x0F);
        cprintf("\xB3");
    }
    gotoxy(4, 25 + n);
    cprintf("\xC0");
    for (int i = 0; i < 43; ++i) putch(0xC4);
    cprintf("\xD9");

    // Black blocks in columns 49 and 50 form the shadow; 0xDF fills only the upper half of a cell,
    // which keeps the bottom strip thin.
    textattr(0x00);
    for (int row = 26; row <= 25 + n; ++row) {
        gotoxy(49, row);
        cprintf("\xDB\xDB");
    }
    gotoxy(7, 26 + n);
    for (int i = 0; i < 43; ++i) putch(0xDF);
    putch(0xDB);
}

// menuitem gives the screen row and menu_name the text and action, so they must move together.
// Both are unsigned: a step below 0 would wrap to 65535, and callers check first.
void move_highlight(int delta) {
    menuitem = static_cast<uint16_t>(menuitem + delta);
    menu_name = static_cast<uint16_t>(menu_name + delta);
}

// Entries are counted from the end of the menu, with the drives before them. Index MENU_ITEMS - 6
// matches no branch; it is the gap that menu_up and menu_down step over.
void run_entry() {
    textattr(0x1A);
    const int i = menu_name;
    if (i < MENU_ITEMS - 6) {
        return_value = getideinfo(bases[i], devices[i], PCI_REGS[i]);
        AnlzReturn_value();
    } else if (engine_entry(i)) {
        if (base0 != 0) {
            return_value = i == MENU_ITEMS - 5 ? stop_shp(base0, device0) : start_shp(base0, device0);
            AnlzReturn_value();
        } else {
            message(0x1F, " Please select disk                               ");
        }
    } else if (i == MENU_ITEMS - 3) {
        reread_series_lines();
        if (base0 != 0 && base1 != 0) {
            begin_series(0);
        } else {
            message(0x1F, " Please select disks                              ");
        }
    } else if (i == MENU_ITEMS - 2) {
        reread_series_lines();
        // Tested before the file check, which builds its path from pitlog_name and means nothing
        // without a current series.
        if (chk_series == 0) {
            message(0x1F, " Series is not present                            ");
        } else if (current_series_not_regular()) {
            message(0x1F, " Series file is not a regular file                ");
        } else if (base0 != 0 && base1 != 0) {
            begin_series(1);
        } else {
            message(0x1F, " Please select disks                              ");
        }
    } else if (i == MENU_ITEMS - 1) {
        clrscr();
        exit_program(1);
    }
}

}  // namespace

// Takes only the flag and the name; time-outs read along with them are dropped, so the running
// values stay. If the file does not open, the cleared flag blocks the continue entry.
void reread_series_lines() {
    StartupSettings s = current_settings();
    if (!read_startup_cfg(s)) {
        chk_series = 0;
        return;
    }
    take_series_lines(s);
}

// base0 must already hold the chosen source. At the legacy ports 1F0h and 170h SATA keeps its
// value; elsewhere it is cleared.
void prepare_series(uint8_t mode) {
    new_session = mode;
    if (base0 != 0x1F0 && base0 != 0x170) {
        SATA = 0;
        real_SATA = 1;
    } else {
        real_SATA = 0;
    }
    // Only a new series forgets the current one; a continuation keeps it,
    // so that no configuration chosen later can turn it into a new series.
    if (mode == 0) chk_series = 0;
}

// The handler can go in before the screen is set up because get_out returns at once unless
// already_copy is 1. No return value is needed, as mainer never comes back.
int main_program() {
    oldfunc = set_tick_handler(get_out);
    mainer();
}

// The old mode is saved before the switch; the menu needs the taller screen, as init writes on row
// 49.
void mode_C4350() {
    text_info info;
    gettextinfo(&info);
    oldmode = static_cast<int16_t>(info.currmode);
    textmode(C4350);
}

void mainer() {
    mode_C4350();
    _setcursortype(0);
    textattr(0x1A);
    clrscr();
    Build_info();
    std::memset(scan_table, 0, sizeof scan_table);

    PCI_DETECT();
    // Only error 3 ends the program here; another non-zero code just sets ide_not_found and the
    // menu still opens.
    if (error == 3) pci_failure();
    if (error != 0) ide_not_found = 1;

    read_startup_settings();
    // Failures are only stored at this point and shown once print_real_menu has drawn the screen.
    make_work_folders();
    find_power_controller();
    print_real_menu();
    message(0x1A, current_port != 0 ? "Zorva Power Controller init is successful         "
                                    : "Zorva Power Controller is not connected           ");
    show_folder_trouble();

    // Each round repaints all entries in plain colours, which removes the old highlight before
    // init paints the new one. The key handlers therefore only change the indices and the message
    // line.
    for (;;) {
        draw_menu();
        init();
        const auto k = static_cast<uint16_t>(bioskey(0));
        switch (k) {
        case kKeyEsc:
            textattr(0x1A);
            clrscr();
            // There is no break: the case relies on exit_program not returning, or control would
            // run on into the Enter case.
            exit_program(1);
        case kKeyEnter:
            run_entry();
            break;
        case kKeyUp:
            menu_up();
            break;
        case kKeyDown:
            menu_down();
            break;
        default:
            break;
        }
    }
}

void init() {
    gotoxy(6, 25 + menuitem);
    textattr(0x4F);
    cprintf("%.42s", menu_names[menu_name]);
    gotoxy(1, 49);
    textattr(0x1A);
    cprintf("%-50s", menu_desc[menu_name]);
}

// Without PCI_REG0 the engine entries are jumped: from MENU_ITEMS - 3 the step gives - 4, the jump
// - 6, and the gap test below ends on - 7, the last drive. That test must come last because the
// jump lands on the gap.
void menu_up() {
    if (menuitem != 0) move_highlight(-1);
    if (PCI_REG0 == 0) {
        if (menu_name == MENU_ITEMS - 5)
            move_highlight(-1);
        else if (menu_name == MENU_ITEMS - 4)
            move_highlight(-2);
    }
    if (menu_name == MENU_ITEMS - 6) move_highlight(-1);
    message(0x1F, kBlank51);
}

// Here the gap test comes before the engine test, the reverse of menu_up: from MENU_ITEMS - 7 the
// step gives - 6, the gap test - 5, and without PCI_REG0 the jump of two ends on - 3.
void menu_down() {
    if (menu_name != MENU_ITEMS - 1) move_highlight(1);
    if (menu_name == MENU_ITEMS - 6) move_highlight(1);
    if (PCI_REG0 == 0) {
        if (menu_name == MENU_ITEMS - 5)
            move_highlight(2);
        else if (menu_name == MENU_ITEMS - 4)
            move_highlight(1);
    }
    message(0x1F, kBlank51);
}

// Zero leaves the message line as it stands, and so does a code that no branch lists.
void AnlzReturn_value() {
    if (return_value == 0) return;
    if (return_value >= 1 && return_value <= 3)
        message(0x1F, " Disk not ready                                   ");
    else if (return_value == 4)
        message(0x1F, " Command execute error                            ");
    else if (return_value == kSourceAgain)
        message(0x1F, " The source disk can't be the destination too     ");
    else if (return_value == kNotWritable)
        message(0x1F, " Destination not marked writable in machine.toml  ");
    else if (return_value == kOnceTheSource)
        message(0x1F, " Chosen as source before: kavro never writes it   ");
}

}  // namespace kavro
