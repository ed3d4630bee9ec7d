// The timer-tick handler: Esc during a copy, and the source's status and
// error register bits as sixteen cells on row 48.
#include "platform/console.h"
#include "shell/shell.h"

namespace kavro {

namespace {

constexpr uint8_t kCell = 0xDB;
constexpr uint8_t kOnGreen = 0x0A, kOnRed = 0x0C, kOff = 0x78;
constexpr int kIndicatorRow = 48;

text_info ti;

// Index 0 is the top bit, so the cells read left to right like the register: 51h lights cells 1, 3
// and 7.
uint8_t bit_for(uint8_t value, int index) { return static_cast<uint8_t>((value >> (7 - index)) & 1); }

void draw_cell(int column, uint8_t attr) {
    gotoxy(column, kIndicatorRow);
    textattr(attr);
    putch(kCell);
}

}  // namespace

void get_out() {
    if (already_copy != 1) return;
    // The progress line the blocks held back, about nine times a second.
    static uint8_t ticks = 0;
    if (++ticks % 2 == 0) progress_catch_up();
    if (bioskey(1) != 0) {
        key = static_cast<uint16_t>(bioskey(0));
        if (key == kKeyEsc) {
            if (exit_bit == 2) reread_bit = 2;
            exit_bit = 1;
            already_copy = 0;
        }
    }
    // A BIOS disk has no registers to show.
    if (base0 != 0 && PCI_REG0 != 0) {
        curx_cur = static_cast<uint16_t>(wherex());
        cury_cur = static_cast<uint16_t>(wherey());
        gettextinfo(&ti);
        get_status();
        gotoxy(curx_cur, cury_cur);
        textattr(ti.attribute);
    }
}

void get_status() {
    gotoxy(curx_cur, cury_cur);
    portin = inportb(base0 + 7);
    for (uint8_t i = 0; i < 8; ++i) status_cur0(i, bit_for(static_cast<uint8_t>(portin), i));
    // Cell 7 is ERR and cell 0 is BSY: the error register counts only with the first set and the
    // second clear; otherwise its cells go dark.
    if (status_cur[7] == 1 && status_cur[0] == 0)
        portin = inportb(base0 + 1);
    else
        portin = 0;
    for (uint8_t i = 0; i < 8; ++i) error_cur0(i, bit_for(static_cast<uint8_t>(portin), i));
}

void status_cur0(uint8_t st, uint8_t prt) {
    gotoxy(curx_cur, cury_cur);
    // Drawing just the changed bits keeps the tick short.
    if (status_cur[st] == prt) return;
    status_cur[st] = prt;
    // Status cells stand on columns 2 to 37 and error cells on 43 to 78, five apart.
    draw_cell(st * 5 + 2, prt != 0 ? (st == 7 ? kOnRed : kOnGreen) : kOff);
}

void error_cur0(uint8_t st, uint8_t prt) {
    gotoxy(curx_cur, cury_cur);
    if (error_cur[st] == prt) return;
    error_cur[st] = prt;
    draw_cell(st * 5 + 43, prt != 0 ? kOnRed : kOff);
}

}  // namespace kavro
