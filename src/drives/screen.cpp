// The banner of the main screen and the one way out of kavro.
#include "drives/drives.h"
#include "platform/console.h"

namespace kavro {

namespace {
const char kRule24[] =
    "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4";
}

void Build_info() {
    textattr(0x1F);
    gotoxy(4, 6);
    cprintf("%s", kRule24);
    gotoxy(4, 7);
    textattr(0x1A);
    cprintf("Merilon");
    textattr(0x1F);
    cprintf(" build C240");
    gotoxy(4, 8);
    cprintf("%s", kRule24);
    gotoxy(4, 10);
    textattr(0x19);
    cprintf("Advanced Hard Drive Duplication Software");
    textattr(0x1F);
}

void exit_program(int status) {
    textmode(oldmode);
    set_tick_handler(oldfunc);
    terminate(status);
}

}  // namespace kavro
