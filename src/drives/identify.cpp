// IDENTIFY DEVICE, the transfer mode, the choice of source and destination
// and the drive information panels.
#include <cstdio>
#include <cstring>

#include "drives/drives.h"
#include "platform/console.h"

namespace kavro {

namespace {

const char kWait[] = "Wait...                                           ";
const char kBlank60[] =
    "                                                            ";

// The message line is row MENU_ITEMS + 28; the blanks remove the "Wait..." that getideinfo left
// there.
void message_line_blank() {
    gotoxy(4, MENU_ITEMS + 28);
    textattr(0x1F);
    cprintf("%s", kBlank60);
}

// Result code of a closing wait: 3 no data or completion, 4 error reported.
uint8_t closing_code() { return error == 2 ? 4 : 3; }

// Copies at most n characters and never more than 39, so the zeroing beforehand leaves dst ended
// by a null.
void copy_text(char (&dst)[40], const char* src, size_t n) {
    std::memset(dst, 0, sizeof dst);
    std::strncpy(dst, src, n < sizeof dst - 1 ? n : sizeof dst - 1);
}

// Afterwards the next disk taken is a source again, since getideinfo reads base0 == 0 as no source
// chosen.
void clear_choice() {
    base0 = base1 = 0;
    device0 = device1 = 0;
    PCI_REG0 = PCI_REG1 = 0;
    size = 0;
    std::memset(hdd1_name, 0, sizeof hdd1_name);
    std::memset(hdd2_name, 0, sizeof hdd2_name);
    std::memset(hdd1_sn, 0, sizeof hdd1_sn);
    std::memset(hdd2_sn, 0, sizeof hdd2_sn);
}

// The highest Ultra DMA mode the drive supports (word 88 bits 0..6), when
// word 53 bit 2 says word 88 is valid; -1 when it names none. What the drive
// has selected (bits 8..14) says nothing of what it can do, and bit 15 is
// reserved.
int supported_udma(uint32_t word53, uint32_t word88) {
    if ((word53 & 0x0004) == 0) return -1;
    for (int b = 6; b >= 0; --b)
        if ((word88 & (1u << b)) != 0) return b;
    return -1;
}

// Where a BIOS disk lies, shown on its panel's last row: empty for an ATA
// device and for a BIOS disk the machine cannot place.
BiosDiskIdentity bios_where;

void draw_panel(uint16_t k) {
    const int t = k * 10;
    textattr(0x70);
    for (int row = t + 3; row <= t + 8; ++row) {
        gotoxy(2, row);
        cprintf("\xB3                             \xB3");
    }
    gotoxy(2, t + 2);
    textattr(0x0F);
    cprintf("%s", k == 0 ? " Source disk                   " : " Destination disk              ");

    gotoxy(3, t + 4);
    textattr(0x78);
    cprintf(" Model:    ");
    textattr(0x71);
    cprintf(" %s", hdd_name);
    gotoxy(3, t + 5);
    textattr(0x78);
    cprintf(" S/N:      ");
    textattr(0x71);
    cprintf(" %s", hdd_sn);
    gotoxy(3, t + 6);
    textattr(0x78);
    cprintf(" Size:     ");
    textattr(0x71);
    cprintf(" %.2f Gb", static_cast<double>(hdd_total) / 2048 / 1024);
    gotoxy(3, t + 7);
    textattr(0x78);
    cprintf(" Max LBA:  ");
    textattr(0x71);
    cprintf(" %llu", static_cast<unsigned long long>(hdd_lba));
    if (bios_where.where[0] != 0) {
        gotoxy(3, t + 8);
        textattr(0x78);
        cprintf("%s", bios_where.device ? " Device:   " : " Image:    ");
        textattr(0x71);
        cprintf(" %.17s", bios_where.where);
    }

    gotoxy(2, t + 9);
    textattr(0x70);
    cprintf("\xC0\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4"
            "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xD9");
}

}  // namespace

// ATA strings hold two characters a word, high byte first: 0x5354 gives "ST". The text is in one
// static buffer that the next call overwrites, so callers copy it out at once.
char* totext(const uint32_t* data, int start, int end) {
    static char text[512];
    size_t n = 0;
    for (int w = start; w <= end && n + 2 < sizeof text; ++w) {
        // Drops the blank padding, but also a pair of blanks that fills a word inside the text.
        if (data[w] == 0x00002020) continue;
        text[n++] = static_cast<char>((data[w] >> 8) & 0xFF);
        text[n++] = static_cast<char>(data[w] & 0xFF);
    }
    text[n] = '\0';
    return text;
}

uint8_t getideinfo(uint16_t base, uint16_t device, uint16_t REG) {
    // A copy onto its own source would overwrite the failing disk.
    if (print_bit == 1 && base0 != 0 && base1 == 0 && base == base0 && device == device0 &&
        REG == PCI_REG0)
        return kSourceAgain;
    // A copy onto a disk that takes no write would run its whole length and
    // copy nothing.
    if (print_bit == 1 && base0 != 0 && base1 == 0) {
        const WriteRefusal refusal = write_refusal(base, static_cast<uint8_t>(device), REG);
        if (refusal == WriteRefusal::source) return kOnceTheSource;
        if (refusal != WriteRefusal::none) return kNotWritable;
    }
    if (print_bit == 1) {
        gotoxy(4, MENU_ITEMS + 28);
        textattr(0x1F);
        cprintf("%s", kWait);
    }
    uint8_t mode = 0;
    if (REG != 0) {
        const auto dev = static_cast<uint8_t>(device);
        ReadyBSY(IDWaitTime, base);
        if (error != 0) {
            SoftReset(base);
            ReadyBSY(IDWaitTime, base);
            if (error != 0) return 1;
        }
        outportb(base + 6, dev);
        ReadyDevice(IDWaitTime, base);
        if (error != 0) return 2;
        issue_command(base, 0xEC);
        ReadyDRQ(IDWaitTime, base);
        if (error != 0) return closing_code();
        uint16_t words[256];
        insw(base, words, 256);
        for (int w = 0; w < 256; ++w) buffer[w] = words[w];
        // No LBA sector count: a disk kavro cannot address.
        if (words[60] == 0 && words[61] == 0) return 3;

        set_features(base, device, 0x03, 0x00);
        const int udma = supported_udma(buffer[53], buffer[88]);
        if (udma < 0) {
            set_features(base, device, 0x03, 0x42);
            mode = 2;
        } else {
            mode = static_cast<uint8_t>(udma);
            if (print_bit == 1) set_features(base, device, 0x03, static_cast<uint8_t>(0x40 + mode));
        }
    }
    if (print_bit != 1) return 0;

    if (base1 != 0) clear_choice();

    if (REG == 0) {
        EDD_Functions(static_cast<uint8_t>(base & 0xFF));
        if (error == 1 || error == 3) return 3;
        if (error == 2) return 4;
    }

    uint16_t k = 0;
    if (base0 == 0) {
        device0 = static_cast<uint8_t>(device);
        base0 = base;
        bit0 = mode;
        PCI_REG0 = REG;
        k = 0;
        guard_source(base, static_cast<uint8_t>(device), REG);  // nothing may write to the source
    } else {
        device1 = static_cast<uint8_t>(device);
        base1 = base;
        bit1 = mode;
        PCI_REG1 = REG;
        k = 1;
    }
    showideinfo(base, device, REG, k);
    return 0;
}

void showideinfo(uint16_t base, uint16_t device, uint16_t REG, uint16_t k) {
    bios_where = BiosDiskIdentity{};
    if (REG != 0) {
        copy_text(hdd_name, totext(buffer, 27, 46), 16);
        copy_text(hdd_sn, totext(buffer, 10, 19), 16);
        hdd_lba = (buffer[61] & 0xFFFF) * 65536u + (buffer[60] & 0xFFFF);
        hdd_total = hdd_lba;
        if (hdd_lba == 0x0FFFFFFF) {
            hdd_total = 0;
            for (int w = 103; w >= 100; --w) hdd_total = hdd_total << 16 | (buffer[w] & 0xFFFF);
            // Past 2^48 sectors: as far as 48-bit addresses reach.
            hdd_lba = hdd_total > kMaxSectors ? kMaxSectors : hdd_total;
        }
        if (ReadSMART_bit == 1) {
            show_smart(base, device, k);
        } else {
            if (base1 == 0) clrscr();
            message_line_blank();
        }
    } else {
        // A BIOS tells nothing of its disk: what the machine knows of it
        // tells two disks of one size apart, and names the series.
        BiosDiskIdentity id;
        bios_disk_identity(static_cast<uint8_t>(base & 0xFF), id);
        if (id.model[0] != 0)
            copy_text(hdd_name, id.model, 16);
        else
            std::snprintf(hdd_name, sizeof hdd_name, "HDD SCSI %d", base - 128);
        copy_text(hdd_sn, id.serial[0] != 0 ? id.serial : "Unknown", 16);
        bios_where = id;
        hdd_lba = max_sec;
        hdd_total = max_sec_total;
        const bool health = ReadSMART_bit == 1 && show_bios_health(static_cast<uint8_t>(base & 0xFF), k);
        if (!health && base1 == 0) clrscr();
        message_line_blank();
    }

    draw_panel(k);

    const uint64_t last = hdd_lba - 1;
    if (k == 0) {
        size = default_size = hdd1_lba = last;
        copy_text(hdd1_name, hdd_name, sizeof hdd1_name - 1);
        copy_text(hdd1_sn, hdd_sn, sizeof hdd1_sn - 1);
    } else {
        if (size > last) {
            size = last;
            // So that 100 % is not read as the whole source.
            gotoxy(3, 18);
            textattr(0x74);
            cprintf(" Copy ends at its last sector");
        }
        hdd2_lba = last;
        copy_text(hdd2_name, hdd_name, sizeof hdd2_name - 1);
        copy_text(hdd2_sn, hdd_sn, sizeof hdd2_sn - 1);
    }
}

}  // namespace kavro
