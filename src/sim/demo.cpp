// The built-in demo machine: a damaged source and a blank destination on a
// legacy IDE controller, the power relay on COM1, APM, the host's clock.
#include "sim/machine_internal.h"

namespace kavro::sim {

std::vector<SmartAttr> default_smart() {
    auto a = [](uint8_t id, uint16_t flags, uint8_t cur, uint8_t worst, uint8_t thr, uint64_t raw) {
        SmartAttr s;
        s.id = id;
        s.flags = flags;
        s.current = cur;
        s.worst = worst;
        s.threshold = thr;
        s.raw = raw;
        return s;
    };
    return {
        a(1, 0x000F, 100, 100, 6, 0),
        a(3, 0x0003, 97, 97, 0, 0),
        a(4, 0x0032, 100, 100, 20, 87),
        a(5, 0x0033, 100, 100, 36, 0),
        a(7, 0x000F, 100, 253, 30, 0),
        a(9, 0x0032, 98, 98, 0, 1834),
        a(10, 0x0013, 100, 100, 97, 0),
        a(12, 0x0032, 100, 100, 20, 85),
        a(194, 0x0022, 35, 45, 0, 0x002D00140023ull),  // 35 C now, 20 min, 45 max
        a(197, 0x0012, 100, 100, 0, 0),
        a(198, 0x0010, 100, 100, 0, 0),
        a(199, 0x003E, 200, 200, 0, 0),
    };
}

// Every kind at work, each placed so that the default settings (one attempt,
// no jumps, block time-out 2 s, sector time-out 10 s, power off 5 s) meet it.
const char* const kDemoDefects =
    "# a scratch band\n"
    "0x100010-0x100013 unc\n"
    "# a block with a missing ID and a missing address mark\n"
    "300000 idnf\n"
    "300010 amnf\n"
    "# weak sectors: read now and then\n"
    "600000-600001 weak p=0.5\n"
    "# data delivered with an error\n"
    "800000 dataerr bits=3\n"
    "# a slow zone: longer than the block time-out\n"
    "1200000 slow ms=2500\n"
    "# the drive locks up here until the relay cycles its power\n"
    "1600000 hang\n";

MachineSpec demo_spec() {
    MachineSpec desc;
    desc.host_clock = true;
    desc.label = "demo";
    ControllerSpec ide;
    ide.name = "ide0";
    ide.class_code = 0x01018A;
    ide.bars[0] = 0x1F1;
    ide.bars[1] = 0x3F5;
    ide.bars[2] = 0x171;
    ide.bars[3] = 0x375;
    ide.bars[4] = 0xC001;
    desc.controllers.push_back(ide);

    DriveSpec src;
    src.name = "src";
    src.controller = "ide0";
    src.model = "KVR DEMO SOURCE";
    src.serial = "DEMO0001";
    src.firmware = "KD01";
    src.sectors = 2097152;  // 1 GiB
    src.content = platform::parse_content("synthetic:7");
    src.udma = 5;
    src.defects_text = kDemoDefects;
    src.timing.seed = 7;
    src.timing.mb_per_s = 150;
    src.timing.fail_ms = 600;
    src.timing.spinup_ms = 2000;
    src.timing.fail_noretry_ms = 200;
    src.smart = default_smart();
    for (SmartAttr& a : src.smart) {
        if (a.id == 5) a.raw = 12;    // it has been reallocating
        if (a.id == 197) a.raw = 8;
        if (a.id == 198) a.raw = 3;
        if (a.id == 1) a.current = a.worst = 78;
    }
    src.line = 1;
    src.content_line = 1;
    desc.drives.push_back(src);

    DriveSpec dst;
    dst.name = "dst";
    dst.controller = "ide0";
    dst.channel = 1;
    dst.model = "KVR DEMO TARGET";
    dst.serial = "DEMO0002";
    dst.firmware = "KD01";
    dst.sectors = 2100000;
    dst.content = platform::parse_content("blank:demo-dst.img");
    dst.udma = 5;
    dst.timing.seed = 8;
    dst.timing.mb_per_s = 150;
    dst.smart = default_smart();
    dst.line = 1;
    dst.content_line = 1;
    desc.drives.push_back(dst);

    SerialSpec com1;
    com1.port = 0x3F8;
    com1.relay = "src";
    com1.line = 1;
    desc.serials.push_back(com1);
    return desc;
}

}  // namespace kavro::sim
