// The copy engine: block dispatch, sector recovery, range copy with jumps,
// the copy session, series continuation and the disk map, the progress line.
// Also the state the live status line (the tick handler) shares with it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "config/config.h"

namespace kavro {

// ---- shared with the tick handler ---------------------------------------------

extern uint8_t already_copy;      // the handler acts only while it is 1
extern uint8_t reread_bit;        // 0 normal, 2 jump requested, 3 re-reading a zone
extern uint8_t status_cur[8];     // last drawn status indicators (index 0 = bit 7)
extern uint8_t error_cur[8];      // the same for the error register
extern uint16_t curx_cur, cury_cur;

// ---- copy state -------------------------------------------------------------------

extern uint16_t block_size;       // 256, or 127 when a BIOS disk takes part
extern int32_t temp;              // sectors advanced within the current map cell
extern uint32_t begin_sector, end_sector;  // the range in copy order
extern uint32_t error_count;      // defects not yet shown in a map cell
extern uint32_t current_errors, current_jumps;
extern uint32_t jumped_sector;
extern uint32_t error_block;
extern uint8_t error_ck;
extern uint32_t precent, old_precent;
extern uint32_t initial_time, remain_time, remain_last_time, remain_old_time, remain_time_temp;
extern uint32_t last_sector, actual_speed;
extern int32_t part, lx;
extern uint16_t cur_x, cur_y, curx_temp, cury_temp;
extern uint8_t scan_table[4131];  // cell state at column * 51 + row
extern int32_t jump;
extern uint32_t save_sector;
extern int32_t save_temp;
extern uint32_t save_error_count;
extern uint16_t save_x, save_y;
extern uint8_t print_on;
extern uint32_t sector;           // the position the walk or the map reached (+1)
extern FILE* file_log;
extern char pitlog_name2[20];
extern uint8_t change;            // 1: the previous series ran in reverse
extern int8_t direction;          // 1 read forward, -2 read backward
extern platform::DosTime save_t, t;

void cprint_info(uint32_t sector);
void show_defect(uint8_t index);
void NonDMACopy(uint32_t sector, uint8_t rb);
void Block_Copy_Select(uint32_t sector);
uint32_t DMACopy(uint32_t sector, uint8_t rb);
void copy(uint32_t current_sector0, uint32_t size0, uint8_t rb);
void clone();
void Continue_Series_Mark(uint32_t sector, uint32_t block_size0);
void print_noncopy_zone();
void mrk_jmpd();

}  // namespace kavro
