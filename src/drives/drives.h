// Drive discovery, identification and selection, SMART, spindle, the
// serial power controller and machine power; the main screen's banner.
#pragma once

#include <cstdint>

#include "ata/ata.h"

namespace kavro {

// ---- discovery: the drive table and the main menu texts ----------------------

constexpr int kMaxDisks = 8;
constexpr int kMaxMenuItems = 15;

extern uint16_t bases[kMaxDisks];    // command-block base, or BIOS drive number
extern uint8_t devices[kMaxDisks];   // E0h / F0h, 0 for a BIOS disk
extern uint16_t PCI_REGS[kMaxDisks]; // bus-master base, 0 for a BIOS disk
extern char menu_names[kMaxMenuItems][57];
extern char menu_desc[kMaxMenuItems][77];
extern uint8_t MENU_ITEMS;
extern uint16_t menu_low, menu_high;

extern uint16_t PCI_REG;             // bus master of the compatibility-mode controller
extern uint32_t BaseAddress0, BaseAddress1, PCIAddress;
extern uint32_t ControlAddress0, ControlAddress1;  // BAR1, BAR3: the channels' control blocks
extern uint8_t ide_not_found;        // 1: the legacy positions are not probed first
extern uint8_t print_bit;            // 0 while disks are searched (quiet identification)

// Sectors 48-bit commands reach: the most a copy addresses.
constexpr uint64_t kMaxSectors = 0x1000000000000ull;
extern uint64_t max_sec;             // BIOS disk last probed: total sectors, 2^48 at most
extern uint64_t max_sec_total;       // its whole 64-bit count
extern uint16_t info_flags;          // its information flags (bit 2 removable)
extern uint16_t tst_base;            // its controller's base port, 0 if none
extern uint16_t support_bitmap;      // EDD support bitmap of the last check
extern uint8_t drive_params[0x42];   // EDD get-parameters result buffer
extern char strng[64];               // number-conversion scratch

// `error` of EDD_Functions: 0 usable; 1 no extended services (no such
// drive); 2 no fixed-disk access functions; 3 the drive parameters could
// not be read (the call failed, or no sectors).
void PCI_DETECT();
void PCI_DETECT2();
void SATA_DETECT(uint32_t class_code, uint16_t index);
void EDD_Functions(uint8_t drive);
void PCI_Contr_search(uint32_t ctype);
void print_real_disk(uint16_t base, uint16_t device, uint16_t REG, const char* string);
void print_real_menu();

// ---- identification and selection -------------------------------------------

extern char hdd1_name[40], hdd1_sn[40], hdd2_name[40], hdd2_sn[40];
extern uint64_t hdd1_lba, hdd2_lba;  // last sector numbers
extern uint64_t size;                // last sector the copy may reach
extern uint64_t default_size;        // last sector of the source (the range bound)
extern char hdd_name[40], hdd_sn[40];
extern uint64_t hdd_lba;             // sector count, 2^48 at most
extern uint64_t hdd_total;           // the whole sector count, for the panel's size
extern uint8_t ReadSMART_bit;

// Result code 0 done; 1 busy; 2 not ready; 3 no data (a BIOS disk: no
// extended services or no parameters); 4 error reported (a BIOS disk: no
// fixed-disk access); 5 the disk is the chosen source, so it is not taken
// as the destination as well (nothing is sent to it, nothing changes).
constexpr uint8_t kSourceAgain = 5;
// 6 and 7: the machine would refuse every write to the disk (not marked
// writable; chosen as source earlier in the run), so it is not taken as
// the destination (nothing is sent to it, nothing changes).
constexpr uint8_t kNotWritable = 6, kOnceTheSource = 7;
uint8_t getideinfo(uint16_t base, uint16_t device, uint16_t REG);
void showideinfo(uint16_t base, uint16_t device, uint16_t REG, uint16_t k);
char* totext(const uint32_t* data, int start, int end);

// ---- SMART ------------------------------------------------------------------

extern uint32_t smart[5][25];        // number, current, worst, threshold, raw
extern char smart_names[35][57];
extern uint8_t SMART_ATTR;
extern uint8_t smart_status;         // 1: a threshold is exceeded

uint8_t SMART(uint16_t base, uint16_t device);
void show_smart(uint16_t base, uint16_t device, uint16_t k0);
// The health log the disk behind BIOS disk `drive` keeps (an NVMe disk's), in
// the SMART table's place and layout; false when it keeps none.
bool show_bios_health(uint8_t drive, uint16_t k0);

// ---- spindle, power controller, machine power --------------------------------

extern uint32_t PowerWaitTime;       // hundredths

uint8_t stop_shp(uint16_t base, uint16_t device);
uint8_t start_shp(uint16_t base, uint16_t device);
uint8_t init_COM(uint16_t port);
[[noreturn]] void power_off();

// ---- the main screen --------------------------------------------------------

// Restores the text mode and the tick vector saved at start-up, then ends
// the program with `status` (every exit of kavro goes through here).
[[noreturn]] void exit_program(int status);
extern int16_t oldmode;
extern platform::TickHandler oldfunc;

void Build_info();

}  // namespace kavro
