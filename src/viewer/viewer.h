// pitlog: the defect table viewer.
#pragma once

#include <cstdint>
#include <cstdio>

namespace pitlog {

constexpr int kPageRows = 43;     // records shown on a page
constexpr int kPageEntries = 44;  // the last one only tells whether more follow

extern int16_t chk_series;        // line 1 of startup.cfg
extern char pitlog_name[20];      // line 2: the bare name of the series file
extern char pitlog_temp[25];      // "series/" + pitlog_name
extern FILE* file;                // the series file, open for the whole run
extern int16_t change;            // 1: a reverse series (header FFh)
extern int16_t direction;         // 1 forward from the start, -2 backward from the end
extern int32_t pos;               // first record on the page, counted from 1
extern int16_t selec;             // highlighted row, 0-42
extern int16_t type[kPageEntries];
extern uint32_t fsec[kPageEntries], ssec[kPageEntries];
extern int16_t pitlog_entry0;
extern uint32_t pitlog_entry1, pitlog_entry2;
extern char save_file[20];
extern int16_t oldmode;

// Runs the viewer; returns only through kavro::platform::terminate.
int main_program();

void mode_C4350();
void read_tab();
void print(int i, int bit);
void save_tab();
void dfgetc();  // a record cut short sets pitlog_entry0 to -1

// The label of a defect type, or nullptr for a type without one.
const char* defect_label(int16_t t);
// The text of one record as a row shows it and the saved table writes it.
void record_text(int16_t t, uint32_t first, uint32_t second, char* out, size_t n);

}  // namespace pitlog
