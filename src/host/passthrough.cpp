#include "host/passthrough.h"

#include <fcntl.h>

#include <cstring>

#include "host/ata_commands.h"
#include "host/disk.h"
#include "host/sat.h"
#include "host/sgio.h"

namespace kavro::host {

bool open_passthrough(const std::string& path, bool writable, bool identify, PassThroughDisk& out,
                      std::string& error) {
    dev_t id = 0;
    const int fd = open_disk(path, writable, O_NONBLOCK, id, error);
    if (fd < 0) return false;
    auto dev = std::make_shared<SatDevice>(std::make_unique<SgIoctl>(fd));
    out.id = id;
    if (!identify) {
        out.device = dev;
        return true;
    }
    return identify_passed(path, dev, out, error);
}

bool identify_passed(const std::string& path, std::shared_ptr<SatDevice> dev, PassThroughDisk& out,
                     std::string& error) {
    const AtaProbe p = probe_ata(*dev, 10000);
    if (p.kind == AtaProbe::NoAta) {
        error = path + " does not take ATA commands (" + p.reason + "): give it as a [[biosdisk]] instead";
        return false;
    }
    if (p.kind == AtaProbe::Ata) {
        const uint64_t sectors = ata::decode_identify(p.identify).sectors;
        if (p.form == SatForm::Sat12 && sectors > kSectors28) {
            error = path + " takes ATA commands only through ATA PASS-THROUGH (12), whose 28-bit commands reach " +
                    std::to_string(kSectors28) + " of its " + std::to_string(sectors) +
                    " sectors: give it as a [[biosdisk]] instead";
            return false;
        }
        std::memcpy(out.identify, p.identify, sizeof out.identify);
        out.identified = true;
    }
    // Without an answer it may be the failing disk itself; the program's own
    // waits will find out.
    out.device = std::move(dev);
    return true;
}

}  // namespace kavro::host
