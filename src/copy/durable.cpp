// Durable before claimed: the series file may say a sector is copied only
// once the destination holds it through a power cut. The record writer asks
// before each write that lets the file claim more, the session before
// startup.cfg names a series and at its end.
#include <cerrno>
#include <cstring>

#include "copy/copy.h"
#include "platform/console.h"

namespace kavro {

uint8_t durable_failed = 0;

namespace {

void say_not_durable(const char* reason) {
    char text[96];
    std::snprintf(text, sizeof text, " Cannot make the destination's data durable: %.26s ", reason);
    show_fault_text(text);
    log_printf("%s\n", text);
}

}  // namespace

bool make_destination_durable() {
    if (durable_failed != 0) return false;
    if (dest_unflushed == 0) return true;
    char reason[48];
    if (PCI_REG1 != 0) {
        const uint8_t r = lba48 ? FlushCache48() : FlushCache();
        if (r == 0) return true;
        const char* name = lba48 ? "FLUSH CACHE EXT" : "FLUSH CACHE";
        if (r == 4)
            std::snprintf(reason, sizeof reason, "%s: error %02Xh", name, static_cast<unsigned>(error_reg & 0xFF));
        else
            std::snprintf(reason, sizeof reason, "%s: no answer", name);
    } else {
        errno = 0;
        const uint8_t st = bios_disk_sync(static_cast<uint8_t>(base1));
        if (st == 0) {
            dest_unflushed = 0;
            return true;
        }
        std::snprintf(reason, sizeof reason, "%s", std::strerror(errno != 0 ? errno : EIO));
    }
    durable_failed = 1;
    say_not_durable(reason);
    // Nothing more may be claimed: the copy ends as after a destination
    // that stopped taking data, with what is not durable left uncopied.
    exit_bit = 1;
    return false;
}

}  // namespace kavro
