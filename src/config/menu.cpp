// The configuration selection menu: "By default", "New configuration" and
// the files of `configs`, in a five-row window that scrolls.
#include <cstring>

#include "config/config.h"
#include "config/editor_parts.h"
#include "platform/console.h"

namespace kavro {

namespace {

constexpr int kWindowRows = 5;

// The two fixed entries alone.
void clear_config_list() {
    // Entries 0 and 1 point at string literals and own no name field, so clearing starts at 2. All
    // 13 bytes go to zero, which list_config_files relies on for its terminators.
    for (int entry = 2; entry < 128; ++entry) std::memset(cfg_name_field(entry), 0, 13);
    CFG_ITEMS = 2;
}

void list_config_files() {
    clear_config_list();
    ffblk found;
    int done = findfirst("*.*", &found, 0);
    while (done == 0 && CFG_ITEMS < 128) {
        // A name that could lead out of the directory is no configuration.
        if (safe_file_name(found.ff_name)) {
            // Twelve characters hold a full 8.3 name. strncpy adds no terminator to one that long,
            // but the 13th byte is still zero from clear_config_list.
            std::strncpy(cfg_name_field(CFG_ITEMS), found.ff_name, 12);
            ++CFG_ITEMS;
        }
        done = findnext(&found);
    }
}

// The list may have shrunk since the last visit.
void keep_selection_in_list() {
    if (menu_namec > CFG_ITEMS - 1) {
        // These four change together: menu_namec has to equal menuc_low + menuitemc, or the
        // highlight lands on another entry's row.
        menu_namec = 0;
        menuitemc = 0;
        menuc_low = 0;
        menuc_high = kWindowRows - 1;
    }
}

void draw_config_list() {
    textattr(15);
    gotoxy(52, 26);
    putch(0xDA);
    put_run(0xC4, 22);
    putch(0xBF);
    // Five rows are drawn even for a shorter list: with two entries, entries 2 to 4 are zeroed
    // fields and print as blank rows.
    for (int entry = menuc_low; entry <= menuc_high; ++entry) {
        int row = entry - menuc_low + 27;
        textattr(15);
        gotoxy(52, row);
        putch(0xB3);
        cprintf(" %-21s", cfg_names[entry]);
        putch(0xB3);
        textcolor(0);
        gotoxy(76, row + 1);
        put_run(0xDB, 2);
    }
    textattr(15);
    if (menuc_low > 0) {
        gotoxy(74, 27);
        putch(0x18);
    }
    if (CFG_ITEMS - 1 > menuc_high) {
        gotoxy(74, 31);
        putch(0x19);
    }
    gotoxy(52, 32);
    putch(0xC0);
    put_run(0xC4, 22);
    putch(0xD9);
    textcolor(0);
    gotoxy(55, 33);
    put_run(0xDF, 22);
    putch(0xDB);

    // Column 54 skips the leading space of the row format, so the highlighted name covers its
    // plain copy exactly.
    gotoxy(54, menuitemc + 27);
    textattr(79);
    cputs(cfg_names[menu_namec]);
}

void return_to(const char* kept) {
    // getcurdir gives the path without its leading backslash, so it has to be resolved from the
    // root; an empty one means the root itself.
    chdir("\\");
    if (kept[0] != 0) chdir(kept);
}

}  // namespace

void clear_disk_selection() {
    current_sector = 0;
    sector_shl = 0;  // it follows the starting sector
    current_errors = 0;
    error_count = 0;
    device0 = 0;
    base0 = 0;
    device1 = 0;
    base1 = 0;
    size = 0;
    lba48 = 0;
    std::memset(hdd1_name, 0, sizeof hdd1_name);
    std::memset(hdd2_name, 0, sizeof hdd2_name);
    std::memset(hdd1_sn, 0, sizeof hdd1_sn);
    std::memset(hdd2_sn, 0, sizeof hdd2_sn);
}

// The highlight climbs inside the window first; at the top row the window scrolls instead. Window
// 3-7 with entry 3 selected becomes 2-6 with entry 2 selected.
void menuc_up() {
    textattr(31);
    if (menuitemc > 0) {
        --menuitemc;
    } else if (menuc_low != 0) {
        --menuc_low;
        --menuc_high;
    } else {
        menuc_low = 0;
        menuc_high = kWindowRows - 1;
    }
    if (menu_namec != 0) --menu_namec;
}

// The caller must first check that a later entry exists. With two entries and the second selected,
// menuitemc would still go to 2 while menu_namec stayed at 1.
void menuc_down() {
    textattr(31);
    int last = CFG_ITEMS - 1;
    if (menuitemc == kWindowRows - 1) {
        if (menuc_high == last) {
            menuc_low = static_cast<int16_t>(last - (kWindowRows - 1));
            menuc_high = static_cast<int16_t>(last);
        } else {
            ++menuc_low;
            ++menuc_high;
        }
    } else {
        ++menuitemc;
    }
    if (menu_namec != last) ++menu_namec;
}

void option_clone_menu() {
    default_size = size;
    char kept[66] = {};
    getcurdir(0, kept);
    kept[sizeof kept - 1] = 0;
    // Without configs/ nothing is listed: no other folder's files are
    // configurations, and none of them may be overwritten by a save.
    if (chdir("configs") == 0)
        list_config_files();
    else
        clear_config_list();
    keep_selection_in_list();

    textattr(31);
    gotoxy(53, 24);
    cputs("Select configuration: ");

    // Zero keeps the loop running; 1 is the default entry, 2 a new configuration, 3 a listed file
    // and 4 Esc.
    ext1 = 0;
    while (ext1 == 0) {
        draw_config_list();
        uint16_t code = static_cast<uint16_t>(bioskey(0));
        if (code == kKeyEsc) {
            textattr(26);
            clrscr();
            Build_info();
            ext1 = 4;
        } else if (code == kKeyEnter) {
            ext1 = menu_namec == 0 ? 1 : (menu_namec == 1 ? 2 : 3);
        } else if (code == kKeyUp) {
            menuc_up();
        } else if (code == kKeyDown) {
            if (menu_namec < CFG_ITEMS - 1) menuc_down();
        }
    }

    if (ext1 == 4) {
        clear_disk_selection();
        return_to(kept);
    } else {
        // load_config_file opens the bare name in the current directory, so it has to run before
        // return_to leaves configs.
        if (ext1 == 3)
            load_config_file(cfg_names[menu_namec]);
        else if (ext1 == 2)
            default_config_name();
        else
            option_select = 0;
        return_to(kept);
        option_clone_func();
    }
    CFG_ITEMS = 2;
}

}  // namespace kavro
