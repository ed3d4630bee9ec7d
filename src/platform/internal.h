// Seams between the platform's own files; the program never includes this.
#pragma once

#include <csignal>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/fronts.h"

namespace kavro::platform {

// Lets the front show the screen and feed script keys; safe to call from
// any polling point (it never nests).
void pump_front();

// A signal that asks the program to end; polling points act on it.
extern volatile std::sig_atomic_t pending_signal;
void install_signal_handlers();
// Keeps the terminal settings of before full-screen drawing, so that even an
// abrupt end can put them back (false: nothing to put back).
void remember_terminal(bool held);

// Text written by dos_printf that still waits for the real standard output.
void flush_dos_output();

// Closes every file the program opened and still holds (at the very end).
void close_dos_files();
// The host descriptor and path behind a stream dos_fopen gave; false for
// any other stream.
bool host_file_of(FILE* f, int& fd, const char*& path);

std::unique_ptr<Front> make_headless_front(const FrontConfig& config, std::string& error);
// Where the terminal front draws and reads: the program's own terminal, or
// (in tests) any pair of streams and a terminal type.
struct TerminalIo {
    FILE* out = stdout;
    FILE* in = stdin;
    const char* term = nullptr;  // nullptr: $TERM
};
std::unique_ptr<Front> make_terminal_front(const FrontConfig& config, TerminalIo io = {});
// A key as curses's wget_wch reports it (kind OK or KEY_CODE_YES), in BIOS
// terms; false for keys that have none.
bool decode_curses_key(int kind, uint32_t ch, KeyEvent& out);

}  // namespace kavro::platform
