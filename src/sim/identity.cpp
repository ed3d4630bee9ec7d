// What a modelled drive says of itself: its IDENTIFY DEVICE data and its
// SMART data and thresholds.
#include <algorithm>
#include <cstring>

#include "sim/machine_internal.h"

namespace kavro::sim {

namespace {

// Stores the low byte first, the order the IDENTIFY and SMART sectors use for their words,
// whatever the host's own byte order is.
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// ATA strings keep the first character of a pair in the word's high byte, hence i ^ 1: serial
// "DEMO0001" at word 10 puts D at byte 21 and E at byte 20. Short text is padded with spaces, long
// text is cut at the end of the field.
void put_ata_string(uint8_t* out, int first_word, int words, const std::string& text) {
    for (int i = 0; i < words * 2; ++i) {
        const char c = i < static_cast<int>(text.size()) ? text[static_cast<size_t>(i)] : ' ';
        out[first_word * 2 + (i ^ 1)] = static_cast<uint8_t>(c);
    }
}

}  // namespace

void build_identify(const SimDrive& d, uint8_t* out) {
    std::memset(out, 0, 512);
    auto w = [out](int word, uint16_t v) { put16(out + word * 2, v); };
    const uint64_t s = d.disk.sectors;
    // 2097152 sectors give 2080 cylinders of 16 heads and 63 sectors; from 16514064 sectors on the
    // count stays at 16383.
    const uint16_t cyl = static_cast<uint16_t>(std::min<uint64_t>(s / (16 * 63), 16383));
    w(0, 0x0040);
    w(1, cyl);
    w(3, 16);
    w(6, 63);
    put_ata_string(out, 10, 10, d.desc.serial);
    put_ata_string(out, 23, 4, d.desc.firmware);
    put_ata_string(out, 27, 20, d.desc.model);
    w(47, 0x8010);
    w(49, 0x0300);  // LBA, DMA
    w(50, 0x4000);
    w(51, 0x0200);
    w(53, 0x0007);
    w(54, cyl);
    w(55, 16);
    w(56, 63);
    const uint32_t chs = uint32_t{cyl} * 16 * 63;
    w(57, static_cast<uint16_t>(chs));
    w(58, static_cast<uint16_t>(chs >> 16));
    const uint32_t lba28 = static_cast<uint32_t>(std::min<uint64_t>(s, 0x0FFFFFFF));
    w(60, static_cast<uint16_t>(lba28));
    w(61, static_cast<uint16_t>(lba28 >> 16));
    w(63, 0x0007);
    w(64, 0x0003);
    w(65, 120);
    w(66, 120);
    w(67, 120);
    w(68, 120);
    w(80, 0x007E);
    w(82, 0x4001);  // SMART, NOP
    w(83, 0x4400);  // 48-bit addressing
    w(84, 0x4000);
    w(85, static_cast<uint16_t>(0x4000 | (d.smart_enabled ? 0x0001 : 0)));
    w(86, 0x0400);
    w(87, 0x4000);
    // The low byte lists the supported modes, the high byte the selected one: udma 5 gives 0x3F,
    // and mode 5 selected makes it 0x203F.
    uint16_t udma = static_cast<uint16_t>((1u << (d.desc.udma + 1)) - 1);
    if (d.udma_selected >= 0) udma = static_cast<uint16_t>(udma | (0x100u << d.udma_selected));
    w(88, udma);
    for (int i = 0; i < 4; ++i) w(100 + i, static_cast<uint16_t>(s >> (16 * i)));
    out[510] = 0xA5;
    uint8_t sum = 0;
    for (int i = 0; i < 511; ++i) sum = static_cast<uint8_t>(sum + out[i]);
    // Brings the sum of the 512 bytes to 0 modulo 256. The signature at byte 510 is counted too,
    // so it has to be set first.
    out[511] = static_cast<uint8_t>(-sum);
}

void build_smart(const SimDrive& d, bool thresholds, uint8_t* out) {
    std::memset(out, 0, 512);
    put16(out, 0x0010);
    const std::vector<SmartAttr>& table = d.desc.smart;
    // Thirty entries of 12 bytes fill offsets 2 to 361; one more would run into the fields set
    // from 362 on.
    for (size_t k = 0; k < table.size() && k < 30; ++k) {
        uint8_t* e = out + 2 + k * 12;
        const SmartAttr& a = table[k];
        e[0] = a.id;
        if (thresholds) {
            e[1] = a.threshold;
            continue;
        }
        put16(e + 1, a.flags);
        e[3] = a.current;
        e[4] = a.worst;
        // Six bytes, low first: 0x002D00140023 is stored as 23 00 14 00 2D 00.
        for (int b = 0; b < 6; ++b) e[5 + b] = static_cast<uint8_t>(a.raw >> (8 * b));
    }
    if (!thresholds) {
        out[362] = 0x82;
        put16(out + 364, 600);
        out[367] = 0x5B;
        put16(out + 368, 0x0003);
        out[370] = 0x01;
        out[372] = 2;
        out[373] = 60;
    }
    uint8_t sum = 0;
    for (int i = 0; i < 511; ++i) sum = static_cast<uint8_t>(sum + out[i]);
    out[511] = static_cast<uint8_t>(-sum);
}

}  // namespace kavro::sim
