/*
 * Defines the globals that drives.h declares, through which identification, SMART, the menu and
 * the exit path share their results. They start at zero or empty, except ReadSMART_bit and
 * PowerWaitTime.
 */
#include "drives/drives.h"

namespace kavro {

uint16_t bases[kMaxDisks] = {};
uint8_t devices[kMaxDisks] = {};
uint16_t PCI_REGS[kMaxDisks] = {};
char menu_names[kMaxMenuItems][57] = {};
char menu_desc[kMaxMenuItems][77] = {};
uint8_t MENU_ITEMS = 0;
uint16_t menu_low = 0, menu_high = 0;

uint16_t PCI_REG = 0;
uint32_t BaseAddress0 = 0, BaseAddress1 = 0, PCIAddress = 0;
uint32_t ControlAddress0 = 0, ControlAddress1 = 0;
uint8_t ide_not_found = 0;
// Until this becomes 1, getideinfo identifies disks without choosing or drawing them.
uint8_t print_bit = 0;

uint64_t max_sec = 0;
uint64_t max_sec_total = 0;
uint16_t info_flags = 0;
uint16_t tst_base = 0;
uint16_t support_bitmap = 0;
uint8_t drive_params[0x42] = {};
char strng[64] = {};

char hdd1_name[40] = {}, hdd1_sn[40] = {}, hdd2_name[40] = {}, hdd2_sn[40] = {};
uint64_t hdd1_lba = 0, hdd2_lba = 0;
uint64_t size = 0;
uint64_t default_size = 0;
char hdd_name[40] = {}, hdd_sn[40] = {};
uint64_t hdd_lba = 0;
uint64_t hdd_total = 0;
uint8_t ReadSMART_bit = 1;

uint32_t smart[5][25] = {};
char smart_names[35][57] = {};
uint8_t SMART_ATTR = 0;
uint8_t smart_status = 0;

// Ten seconds, allowed for each of the three waits of a spindle command.
uint32_t PowerWaitTime = 1000;

int16_t oldmode = 0;
platform::TickHandler oldfunc = nullptr;

}  // namespace kavro
