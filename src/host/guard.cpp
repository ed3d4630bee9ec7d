#include "host/guard.h"

namespace kavro::host {

bool WriteGuard::admits(const Taskfile& tf) {
    switch (tf.command) {
    case 0xEC:  // IDENTIFY DEVICE
    case 0x20:  // READ SECTOR(S)
    case 0x21:
    case 0x22:  // READ LONG
    case 0x23:
    case 0x24:  // READ SECTOR(S) EXT
    case 0x25:  // READ DMA EXT
    case 0xC8:  // READ DMA
    case 0xC9:
    case 0x40:  // READ VERIFY SECTOR(S)
    case 0x41:
    case 0x42:  // READ VERIFY SECTOR(S) EXT
    case 0xE0:  // STANDBY IMMEDIATE
    case 0x94:
    case 0xE1:  // IDLE IMMEDIATE
    case 0x95:
    case 0xE5:  // CHECK POWER MODE
    case 0x98: return true;
    case 0xB0:  // SMART: reading and switching it on or off only
        switch (tf.feature) {
        case 0xD0:  // READ DATA
        case 0xD1:  // READ THRESHOLDS
        case 0xD5:  // READ LOG
        case 0xD8:  // ENABLE OPERATIONS
        case 0xD9:  // DISABLE OPERATIONS
        case 0xDA:  // RETURN STATUS
            return true;
        default: return false;
        }
    case 0xEF:  // SET FEATURES: transfer mode and the caches only
        switch (tf.feature) {
        case 0x03:
        case 0x02:
        case 0x82:
        case 0xAA:
        case 0x55: return true;
        default: return false;
        }
    default: return false;
    }
}

}  // namespace kavro::host
