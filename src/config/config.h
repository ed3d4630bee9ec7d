// Copy settings and configuration files, the configuration selection menu
// and the options editor with its 21 items.
#pragma once

#include <cstdint>

#include "drives/drives.h"
#include "seriesfile/seriesfile.h"

namespace kavro {

// ---- copy settings (those the ATA layer reads live in ata.h) --------------

extern uint64_t current_sector;   // starting sector; after a walk its final position
extern uint8_t reverse_bit;
extern int16_t pitlog_ignore_bit; // 1: carry the last series' defects over unread
extern int16_t after_turn_off_bit;
extern int16_t only_PIO_copy_bit;
extern uint32_t jump1;            // sectors jumped after a defect, 0 = no jumps
// 1: the jump adapts to the defects met ("auto" in the editor); jump1 is 0 then.
extern uint8_t jump_auto;
extern int16_t real_SATA;
extern char log_file[30];         // "none": no log
extern char ASCII_file[30];       // "none" or "file.512"
extern char config_file[20];      // configuration written after the copy

extern uint8_t ext1;              // 1 by default, 2 new configuration, 3 a file / save, 4 Esc

// Defect counters of the copy session; backing out of the configuration
// menu or the editor starts the next series from zero.
extern uint32_t error_count;      // defects not yet shown in a map cell
extern uint32_t current_errors;   // defects found in this series

void reset_copy_settings(uint32_t r);
void default_config_name();
void load_config_file(const char* name);
// Writes the settings in force into configs/; false, with errno set, when
// the file could not be written.
bool save_config_file();

// ---- configuration selection menu ---------------------------------------------

extern const char* cfg_names[128];
extern uint8_t CFG_ITEMS;
extern int16_t menu_namec, menuc_low, menuc_high, menuitemc;
char* cfg_name_field(int entry);  // the 13-byte name field of entry 2..127

void option_clone_menu();
// Forgets the chosen disks and the range, as every way of backing out does.
void clear_disk_selection();
void menuc_up();
void menuc_down();

// ---- options editor -------------------------------------------------------------

extern const char* option_names[5];
extern uint8_t option_select;     // panel shown, 0-4
extern uint8_t option0;           // 1 while an item is edited
extern uint16_t key;              // key code acted on (also the tick handler's last key)
extern int16_t modifiers;

void option_clone_func();
void print_option_menu();
void option_slide(uint8_t panel);
void print_disk_names();

void change_option_0F1();
void change_option_0F2();
void change_option_0F3();
void change_option_0F4();
void change_option_0F5();
void change_option_0F6();
void change_option_1F1();
void change_option_1F2();
void change_option_1F3();
void change_option_1F4();
void change_option_1F5();
void change_option_2F1();
void change_option_2F2();
void change_option_2F3();
void change_option_2F4();
void change_option_3F1();
void change_option_3F2();
void change_option_3F3();
void change_option_4F1();
void change_option_4F2();
void change_option_4F3();

}  // namespace kavro
