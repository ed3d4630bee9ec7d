#include "host/passthrough.h"

#include <fcntl.h>

#include <cstring>

#include "host/ata_commands.h"
#include "host/disk.h"
#include "host/sgio.h"

namespace kavro::host {

bool open_passthrough(const std::string& path, bool writable, bool identify, PassThroughDisk& out,
                      std::string& error) {
    dev_t id = 0;
    const int fd = open_disk(path, writable, O_NONBLOCK, id, error);
    if (fd < 0) return false;
    out.device = std::make_shared<SatDevice>(std::make_unique<SgIoctl>(fd));
    out.id = id;
    if (!identify) return true;
    AtaCommand cmd;
    cmd.tf.command = ata::kIdentify;
    cmd.tf.device = ata::kDeviceFixedBits;
    cmd.protocol = Protocol::PioIn;
    cmd.tf.count = 1;
    cmd.bytes = 512;
    cmd.timeout_ms = 10000;
    uint8_t data[512] = {};
    const AtaResult r = out.device->execute(cmd, data);
    if (r.kind == AtaResult::Done && !(r.regs.status & ata::kErr) && r.bytes_moved == 512) {
        ata::identify_words(data, out.identify);
        out.identified = true;
        return true;
    }
    if (r.kind == AtaResult::Done) {
        error = path + " does not take ATA commands (a bridge or a disk of another kind): "
                       "give it as a [[biosdisk]] instead";
        out.device.reset();
        return false;
    }
    // It did not answer: it may be the failing disk itself; the program's own
    // waits will find out.
    return true;
}

}  // namespace kavro::host
