// Finding controllers and disks, and building the drive part of the main
// menu from the devices that answer identification.
#include <cstdio>
#include <cstring>

#include "drives/drives.h"
#include "platform/console.h"

namespace kavro {

namespace {

// Read as a little-endian dword, so the low byte 0x50 is the 'P'.
constexpr uint32_t kPciSignature = 0x20494350;  // "PCI "
constexpr uint8_t kBar0 = 0x10, kBar1 = 0x14, kBar2 = 0x18, kBar3 = 0x1C, kBar4 = 0x20;

const char kDescPrimaryMaster[] = " Resources: Primary Master (port 1f0h, device e0h)        ";
const char kDescPrimarySlave[] = " Resources: Primary Slave (port 1f0h, device f0h)         ";
const char kDescSecondaryMaster[] = " Resources: Secondary Master (port 170h, device e0h)      ";
const char kDescSecondarySlave[] = " Resources: Secondary Slave (port 170h, device f0h)       ";
const char kDescPci[] = " Resources: PCI Controller                                ";

struct FixedEntry {
    const char* name;
    const char* desc;
};
// Appended after the drives in this order. print_real_menu() takes a menu of exactly 6 entries to
// mean that no drive was found, so a row added or removed here changes that test too.
const FixedEntry kFixedEntries[6] = {
    {"\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4"
     "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4",
     " (reserved)"},
    {" Stop the engine ", " Stop the engine of source disk                           "},
    {" Start the engine ", " Start the engine of source disk                          "},
    {" Begin new series ", " Start copy with the empty table of defects               "},
    {" Continue a series ", " Copy in view of the table of defects of last series      "},
    {" Exit ", " Exit to DOS                                              "},
};

bool pci_present() {
    const PciPresence p = pci_bios_present();
    return !p.carry && p.edx == kPciSignature;
}

// BAR0 values of a channel that works at the legacy address.
bool legacy_bar0(uint32_t bar0) { return bar0 == 0x1F0 || bar0 == 0x1F1 || bar0 == 0 || bar0 == 1; }

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// The high half is widened before the shift, because a uint16_t would be promoted to a signed int
// and could shift into its sign bit.
uint32_t le32(const uint8_t* p) { return le16(p) | (static_cast<uint32_t>(le16(p + 2)) << 16); }
uint64_t le64(const uint8_t* p) { return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

void dot() { cprintf("."); }

// PCI_REG must already hold the bus-master base. The secondary channel's registers start 8 ports
// above the primary's.
void offer_legacy_positions() {
    print_real_disk(0x1F0, 0xE0, PCI_REG, kDescPrimaryMaster);
    print_real_disk(0x1F0, 0xF0, PCI_REG, kDescPrimarySlave);
    print_real_disk(0x170, 0xE0, static_cast<uint16_t>(PCI_REG + 8), kDescSecondaryMaster);
    print_real_disk(0x170, 0xF0, static_cast<uint16_t>(PCI_REG + 8), kDescSecondarySlave);
}

bool listed_base(uint16_t base) {
    for (int i = 0; i < MENU_ITEMS && i < kMaxDisks; ++i)
        if (bases[i] == base) return true;
    return false;
}

void add_bios_disk(uint8_t drive) {
    const int i = MENU_ITEMS;
    const uint64_t gb = max_sec_total / 2000 / 1000;
    if (gb > 0)
        std::snprintf(strng, sizeof strng, "%llu Gb", static_cast<unsigned long long>(gb));
    else
        std::snprintf(strng, sizeof strng, "%llu Mb",
                      static_cast<unsigned long long>(max_sec_total / 2000));
    BiosDiskIdentity id;
    bios_disk_identity(drive, id);
    // A name too long for the field loses its end.
    if (id.device && (id.model[0] != 0 || id.serial[0] != 0))
        std::snprintf(menu_names[i], sizeof menu_names[i], "HDD SCSI %s %s %s", strng, id.model, id.serial);
    else if (id.where[0] != 0)
        std::snprintf(menu_names[i], sizeof menu_names[i], "HDD SCSI %s %s", strng, id.where);
    else
        std::snprintf(menu_names[i], sizeof menu_names[i], "HDD SCSI %s", strng);
    std::snprintf(menu_desc[i], sizeof menu_desc[i], "%s", kDescPci);
    bases[i] = drive;
    devices[i] = 0;
    PCI_REGS[i] = 0;
    ++MENU_ITEMS;
}

}  // namespace

// Takes the first controller, in the order of kClasses, whose BAR0 marks the legacy address. The
// outcome is left in error: 0 found, 1 a configuration read failed, 2 no match, 3 no PCI BIOS.
// PCI_REG changes only on success.
void PCI_DETECT() {
    if (!pci_present()) {
        error = 3;
        return;
    }
    static const uint32_t kClasses[] = {0x010180, 0x010185, 0x01018A, 0x01018F};
    for (uint32_t cc : kClasses) {
        uint16_t bdf = 0;
        if (!pci_find_class(cc, 0, bdf)) continue;
        uint32_t bar0 = 0, bar4 = 0;
        if (!pci_read_dword(bdf, kBar0, bar0)) {
            error = 1;
            return;
        }
        if (!legacy_bar0(bar0)) continue;
        if (!pci_read_dword(bdf, kBar4, bar4)) {
            error = 1;
            return;
        }
        // Clears the low flag bits of the BAR, so 0xF001 becomes port base 0xF000.
        PCI_REG = static_cast<uint16_t>(bar4 & 0xFFFFFFF0u);
        error = 0;
        return;
    }
    error = 2;
}

// Looser than PCI_DETECT(): BAR0 is not examined, so a controller outside the legacy address is
// accepted too. The error codes are the same.
void PCI_DETECT2() {
    if (!pci_present()) {
        error = 3;
        return;
    }
    static const uint32_t kClasses[] = {0x010180, 0x010185, 0x01018A};
    for (uint32_t cc : kClasses) {
        uint16_t bdf = 0;
        if (!pci_find_class(cc, 0, bdf)) continue;
        uint32_t bar4 = 0;
        if (!pci_read_dword(bdf, kBar4, bar4)) {
            error = 1;
            return;
        }
        PCI_REG = static_cast<uint16_t>(bar4 & 0xFFFFFFF0u);
        error = 0;
        return;
    }
    error = 2;
}

// Accepts only a controller that is not at the legacy address; a legacy one gives error 2, the
// same as no device at that index. The addresses are stored raw, with their flag bits, and the
// caller strips them. They belong to this controller only when error is 0, since a failed read can
// leave some of them already replaced.
void SATA_DETECT(uint32_t class_code, uint16_t index) {
    if (!pci_present()) {
        error = 3;
        return;
    }
    uint16_t bdf = 0;
    if (!pci_find_class(class_code, index, bdf)) {
        error = 2;
        return;
    }
    uint32_t bar0 = 0;
    if (!pci_read_dword(bdf, kBar0, bar0)) {
        error = 1;
        return;
    }
    if (legacy_bar0(bar0)) {
        error = 2;
        return;
    }
    if (!pci_read_dword(bdf, kBar0, BaseAddress0) || !pci_read_dword(bdf, kBar2, BaseAddress1) ||
        !pci_read_dword(bdf, kBar4, PCIAddress)) {
        error = 1;
        return;
    }
    // Without them the channels are reset at base + 206h, as before.
    if (!pci_read_dword(bdf, kBar1, ControlAddress0)) ControlAddress0 = 0;
    if (!pci_read_dword(bdf, kBar3, ControlAddress1)) ControlAddress1 = 0;
    error = 0;
}

// Error 1 means that the drive number has no BIOS extensions, 2 that the extended disk access
// calls are not supported, and 3 that the size is unknown. On 0, max_sec_total, max_sec,
// info_flags and tst_base describe this drive until the next call.
void EDD_Functions(uint8_t drive) {
    const EddCheck check = edd_check(drive);
    if (check.carry || check.bx != 0xAA55) {
        error = 1;
        return;
    }
    support_bitmap = check.cx;
    std::memset(drive_params, 0, sizeof drive_params);
    // The BIOS reads the buffer size from the first word. 0x1E is 30 bytes, enough to take in the
    // far pointer at 0x1A to 0x1D that is used below.
    drive_params[0] = 0x1E;
    bool carry = false;
    const uint8_t status = edd_get_parameters(drive, drive_params, carry);
    max_sec_total = le64(drive_params + 0x10);
    // Past 2^48 sectors a disk is copied as far as 48-bit addresses reach.
    max_sec = max_sec_total > kMaxSectors ? kMaxSectors : max_sec_total;
    info_flags = le16(drive_params + 2);
    if ((support_bitmap & 1) == 0) {
        error = 2;
        return;
    }
    // Without its parameters the disk's size is unknown: it cannot be copied.
    if (carry || status != 0 || max_sec_total == 0) {
        error = 3;
        return;
    }
    const uint16_t dpte_off = le16(drive_params + 0x1A);
    const uint16_t dpte_seg = le16(drive_params + 0x1C);
    // Bit 2 announces the pointer to the device parameter table, and FFFF:FFFF means that there is
    // none. The table's first word is the disk's I/O base port, by which the menu recognises a
    // disk it has already listed; 0 turns that comparison off.
    if ((support_bitmap & 4) != 0 && !(dpte_off == 0xFFFF && dpte_seg == 0xFFFF))
        tst_base = peek16(dpte_seg, dpte_off);
    else
        tst_base = 0;
    error = 0;
}

// Tries the interface bytes 0 to 0xFE under one class, so 0x010100 covers 0x010100 to 0x0101FE.
// The index counts controllers of one exact class code, so each index goes through all the
// interface bytes, and the search ends at the first index that yields nothing.
void PCI_Contr_search(uint32_t ctype) {
    for (uint16_t index = 0; index < 4; ++index) {
        bool found = false;
        for (uint32_t iface = 0; iface <= 0xFE; ++iface) {
            SATA_DETECT(ctype + iface, index);
            if (error != 0) continue;
            found = true;
            // The BARs carry the I/O-space bit.
            BaseAddress0 -= 1;
            BaseAddress1 -= 1;
            PCIAddress -= 1;
            const auto b0 = static_cast<uint16_t>(BaseAddress0);
            const auto b1 = static_cast<uint16_t>(BaseAddress1);
            const auto bm = static_cast<uint16_t>(PCIAddress);
            // The device control register is at offset 2 of the control block.
            const auto c0 = static_cast<uint16_t>(ControlAddress0 & ~3u);
            const auto c1 = static_cast<uint16_t>(ControlAddress1 & ~3u);
            // Bits 0 and 1 of the BAR were masked off above: 0xD409 gives 0xD408, and the register
            // is then at 0xD40A. A zero block registers nothing, which leaves the default reset
            // address in use.
            if (c0 != 0) set_control_port(b0, static_cast<uint16_t>(c0 + 2));
            if (c1 != 0) set_control_port(b1, static_cast<uint16_t>(c1 + 2));
            print_real_disk(b0, 0xE0, bm, kDescPci);
            print_real_disk(b0, 0xF0, bm, kDescPci);
            print_real_disk(b1, 0xE0, static_cast<uint16_t>(bm + 8), kDescPci);
            print_real_disk(b1, 0xF0, static_cast<uint16_t>(bm + 8), kDescPci);
        }
        if (!found) break;
    }
}

// Adds a menu entry only when the position answers identification. The entry's name, description,
// port, device and bus-master base share one index across parallel arrays, and MENU_ITEMS moves on
// once they are all filled.
void print_real_disk(uint16_t base, uint16_t device, uint16_t REG, const char* string) {
    // The table holds kMaxDisks drives; later ones are left out unprobed.
    if (MENU_ITEMS >= kMaxDisks) return;
    return_value = getideinfo(base, device, REG);
    if (return_value != 0) return;
    const int i = MENU_ITEMS;
    char model[48];
    // Words 27 to 46 of the identification data hold the model and 10 to 19 the serial number. The
    // model is copied out first, so it does not depend on what the second totext() call does to
    // the result of the first.
    std::snprintf(model, sizeof model, "%s", totext(buffer, 27, 46));
    // A name too long for the field loses the end of its serial number.
    std::snprintf(menu_names[i], sizeof menu_names[i], "%s %s", model, totext(buffer, 10, 19));
    std::snprintf(menu_desc[i], sizeof menu_desc[i], "%s", string);
    bases[i] = base;
    devices[i] = static_cast<uint8_t>(device);
    PCI_REGS[i] = REG;
    ++MENU_ITEMS;
    dot();
}

// The order of the searches matters: port-addressed drives are listed first, so that the BIOS scan
// can leave out disks whose base port is already in the table. The fixed entries come last, which
// keeps drive indexes equal to menu indexes.
void print_real_menu() {
    print_bit = 0;
    MENU_ITEMS = 0;
    control_count = 0;
    gotoxy(4, 24);
    textattr(0x1F);
    cprintf("Looking for connected hard disks.");

    if (ide_not_found == 0) offer_legacy_positions();
    dot();

    PCI_Contr_search(0x010100);
    dot();
    PCI_Contr_search(0x010400);
    dot();
    PCI_Contr_search(0x018000);
    dot();

    // The looser detection runs only when nothing has been listed, so the legacy positions cannot
    // be entered twice.
    if (MENU_ITEMS == 0) {
        PCI_DETECT2();
        if (error == 0) offer_legacy_positions();
    }
    dot();

    // The counter is wider than a byte because a uint8_t could never exceed 0xFF and the loop
    // would not end.
    for (unsigned drive = 0x80; drive <= 0xFF; ++drive) {
        EDD_Functions(static_cast<uint8_t>(drive));
        // The first number without extensions ends the scan, while a drive that lacks only access
        // support or a known size is passed over.
        if (error == 1) break;
        if (error == 2 || error == 3) continue;
        // Bit 2 of the information flags marks removable media, which is not offered.
        if ((info_flags & 4) != 0) continue;
        if (tst_base != 0 && listed_base(tst_base)) continue;
        if (MENU_ITEMS >= kMaxDisks) break;
        add_bios_disk(static_cast<uint8_t>(drive));
    }
    dot();

    // The menu arrays need room for kMaxDisks drives plus these entries, as nothing here checks
    // the bound.
    for (const FixedEntry& e : kFixedEntries) {
        std::snprintf(menu_names[MENU_ITEMS], sizeof menu_names[0], "%s", e.name);
        std::snprintf(menu_desc[MENU_ITEMS], sizeof menu_desc[0], "%s", e.desc);
        ++MENU_ITEMS;
    }

    if (MENU_ITEMS == 6) {
        clrscr();
        gotoxy(1, 1);
        dos_printf("Can't found any hard disks");
        dos_printf("\nPress any key for exit");
        bioskey(0);
        exit_program(1);
    }
    menu_low = 0;
    // Both limits are inclusive: two drives and the 6 fixed entries give 0 to 7.
    menu_high = static_cast<uint16_t>(MENU_ITEMS - 1);
    print_bit = 1;
}

}  // namespace kavro
