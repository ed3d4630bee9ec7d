// FLUSH CACHE: what the destination drive holds in its write cache goes to
// its medium, before the series file may say that it is copied.
#include "ata/ata.h"
#include "ata/internal.h"

namespace kavro {

uint8_t dest_unflushed = 0;

namespace {

// The waits of a flush do not end on a stop request: a stopped copy still
// makes durable what it claims.
uint8_t flush_cache(uint8_t command) {
    const uint16_t base = base1;
    const uint16_t status = static_cast<uint16_t>(base + 7);
    const uint32_t timeout = CopyOneWaitTime;
    start_wait();
    while (inportb(status) & kBSY)
        if (wait_expired(timeout)) return 1;
    outportb(static_cast<uint16_t>(base + 6), device1);
    start_wait();
    for (;;) {
        const uint8_t st = inportb(status);
        if (!(st & kBSY) && (st & kDF)) return 2;
        if (!(st & kBSY) && (st & kDRDY)) break;
        if (wait_expired(timeout)) return 2;
    }
    outportb(status, command);
    start_wait();
    uint8_t st = inportb(status);
    while (st & kBSY) {
        if (wait_expired(timeout)) {
            // A drive that cannot write its cache out may stay busy for ever.
            SoftReset(base);
            return 3;
        }
        st = inportb(status);
    }
    if (st & (kERR | kDF)) {
        error_reg = inportb(static_cast<uint16_t>(base + 1));
        return 4;
    }
    dest_unflushed = 0;
    return 0;
}

}  // namespace

uint8_t FlushCache() { return flush_cache(0xE7); }
uint8_t FlushCache48() { return flush_cache(0xEA); }

}  // namespace kavro
