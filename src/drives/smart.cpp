// SMART: the attribute table, the thresholds and the drive's verdict, and
// the short table shown beside a selected drive's panel.
#include <cstdio>
#include <cstring>

#include "drives/drives.h"
#include "platform/console.h"

namespace kavro {

namespace {

struct AttrName {
    uint8_t number;
    const char* name;
};
// Names are padded to 28 characters. draw_line prints them without a width, so a shorter one would
// pull the raw value and the right border out of line.
const AttrName kNames[] = {
    {1, "Raw Read Error Rate         "}, {2, "Throughput Performance      "},
    {3, "Spin Up Time                "}, {4, "Start/Stop Count            "},
    {5, "Reallocated Sector Count    "}, {6, "Read Channel Margin         "},
    {7, "Seek Error Rate             "}, {8, "Seek Time Performance       "},
    {9, "Power-On Hours Count        "}, {10, "Spin Retry Count            "},
    {11, "Recalibration Retries       "}, {12, "Device Power Cycle Count    "},
    {13, "Soft Read Error Rate        "}, {191, "G-Sense Error Rate          "},
    {192, "Power-Off Retract Cycle     "}, {193, "Load/Unload Cycle Count     "},
    {194, "Temperature                 "}, {196, "Reallocation Events Count   "},
    {197, "Current Pending Sector Count"}, {198, "Uncorrectable Sector Count  "},
    {199, "UltraDMA CRC Error Rate     "}, {200, "Write Error Rate            "},
    {221, "G-Sense Error Rate          "}, {222, "Loaded Hours                "},
    {228, "Power-Off Retract Count     "}, {231, "Temperature                 "},
    {250, "Read Error Retry Rate       "},
};

// Equals the second dimension of smart[5][25]; parse tests it before it stores, so entry 24 is the
// last one written.
constexpr int kKeptMax = 25;

// Returns nullptr for a number not in kNames, which is how parse knows to drop the attribute.
const char* attribute_name(uint32_t number) {
    for (const AttrName& a : kNames)
        if (a.number == number) return a.name;
    return nullptr;
}

// The six attributes that get a line on the screen; parse keeps the other named ones in the table
// as well. With one line for each, the source's table closes at row 10, above the destination's
// heading at row 12.
bool shown(uint32_t number) {
    return number == 194 || number == 231 || number == 5 || number == 1 || number == 3 ||
           number == 7;
}

// The sector arrives as little-endian words, so lo is the byte at the even offset and hi the one
// after it: word 6405h holds 05h, then 64h.
uint32_t lo(uint32_t word) { return word & 0xFF; }
uint32_t hi(uint32_t word) { return (word >> 8) & 0xFF; }

// One SMART sub-command, framed like every other command; `data` receives
// the sector when the command transfers one.
uint8_t smart_command(uint16_t base, uint16_t device, uint8_t sub, uint32_t* data) {
    // `error` is set by each wait and must be read before the next one. The result codes are those
    // of getideinfo: 1 busy, 2 not ready, 3 no data or completion, 4 error reported.
    ReadyBSY(IDWaitTime, base);
    if (error != 0) return 1;
    outportb(base + 6, static_cast<uint8_t>(device));
    ReadyDevice(IDWaitTime, base);
    if (error != 0) return 2;
    // The task file is filled only after the drive is selected and ready. 4Fh and C2h are the key
    // ATA demands in LBA mid and high for command B0h; without them the drive aborts it.
    outportb(base + 1, sub);
    outportb(base + 4, 0x4F);
    outportb(base + 5, 0xC2);
    issue_command(base, 0xB0);
    // A data command is ready when DRQ rises; one without data has no DRQ to wait for, so the end
    // of BSY marks its completion.
    if (data != nullptr)
        ReadyDRQ(IDWaitTime, base);
    else
        ReadyBSY0(IDWaitTime, base);
    if (error != 0) return error == 2 ? 4 : 3;
    if (data != nullptr) {
        uint16_t words[256];
        insw(base, words, 256);
        for (int w = 0; w < 256; ++w) data[w] = words[w];
    }
    return 0;
}

// Word 0 is the revision, so entries start at word 1. Within an entry, byte 0 is the number, 3 the
// current value, 4 the worst and 5 onwards the raw value. The threshold is taken from the same
// position in the other sector, which relies on both listing attributes in the same order.
void parse(const uint32_t* data, const uint32_t* thresholds) {
    SMART_ATTR = 0;
    // Only entries that lie wholly inside the sector (12 bytes from word w).
    for (int w = 1; w + 5 < 256; w += 6) {
        const uint32_t number = lo(data[w]);
        if (number == 0) break;
        if (SMART_ATTR >= kKeptMax) break;
        const int i = SMART_ATTR;
        smart[0][i] = number;
        smart[1][i] = hi(data[w + 1]);
        smart[2][i] = lo(data[w + 2]);
        smart[3][i] = hi(thresholds[w]);
        // The low four raw bytes, lowest first: 10h 27h 00h 00h gives 16 + 256 * 39 = 10000.
        smart[4][i] = hi(data[w + 2]) + 256u * lo(data[w + 3]) + 65536u * hi(data[w + 3]) +
                      16777216u * lo(data[w + 4]);
        // SMART_ATTR grows only for a named attribute, so the next entry overwrites the slot of an
        // unnamed one.
        if (const char* name = attribute_name(number)) {
            std::snprintf(smart_names[i], sizeof smart_names[i], "%s", name);
            ++SMART_ATTR;
        }
    }
}

void draw_line(int i) {
    const uint32_t number = smart[0][i];
    textattr(0x70);
    cprintf("\xB3");
    uint8_t attr = 0x78;
    if (number == 5) attr = 0x71;
    // A value that has reached its threshold counts as failed, now or at its worst: current 100,
    // worst 36 and threshold 36 turn the line red.
    if (smart[1][i] <= smart[3][i] || smart[2][i] <= smart[3][i]) attr = 0x74;
    textattr(attr);
    cprintf("%3lu %s", static_cast<unsigned long>(number), smart_names[i]);
    // Reallocated sectors turn the raw number red from the first one on, even while the normalized
    // value is still above its threshold.
    if (number == 5 && smart[4][i] != 0) textattr(0x74);
    // Some drives keep further data in the upper raw bytes, so only the low 16 bits are read, as a
    // signed number: FFFBh shows -5. Nine digits and the unit take the same 12 columns as the
    // plain number.
    if (number == 194 || number == 231)
        cprintf(" %9i`C", static_cast<int>(static_cast<int16_t>(smart[4][i] & 0xFFFF)));
    else
        cprintf(" %11lu", static_cast<unsigned long>(smart[4][i]));
    textattr(0x70);
    cprintf("\xB3");
}

// The table's frame: the heading with the verdict and the empty top row;
// draw_bottom closes it below line `r` - 1.
void draw_heading(int t, bool bad) {
    textattr(0x0F);
    gotoxy(34, t + 2);
    cprintf("  ID  Description                         Raw ");
    gotoxy(53, t + 2);
    cprintf(" SMART return status: ");
    if (!bad) {
        textattr(0xAF);
        cprintf("GOOD");
    } else {
        textattr(0xCF);
        cprintf("BAD!");
    }
    textattr(0x70);
    gotoxy(34, t + 3);
    cprintf("\xB3                                            \xB3");
}

void draw_bottom(int t, int r) {
    gotoxy(34, t + r + 3);
    textattr(0x70);
    putch(0xC0);
    for (int i = 0; i < 44; ++i) putch(0xC4);
    putch(0xD9);
}

// One row of a disk's health log: no attribute number, a 28-character name.
void draw_health_line(const char* name, uint64_t value, bool temperature, bool bad) {
    textattr(0x70);
    cprintf("\xB3");
    textattr(bad ? 0x74 : 0x78);
    cprintf("    %s", name);
    if (temperature)
        cprintf(" %9i`C", static_cast<int>(static_cast<int16_t>(value)));
    else
        cprintf(" %11llu", static_cast<unsigned long long>(value));
    textattr(0x70);
    cprintf("\xB3");
}

}  // namespace

uint8_t SMART(uint16_t base, uint16_t device) {
    uint32_t buffer1[256];
    uint32_t buffer2[256];
    // SMART operations are enabled (D8h) before the data (D0h) and the thresholds (D1h) are read.
    // The status request (DAh) comes last, because its answer lies in the registers and another
    // command would replace it. If it fails, the table is already filled but smart_status keeps
    // its former value.
    uint8_t r = smart_command(base, device, 0xD8, nullptr);
    if (r != 0) return r;
    r = smart_command(base, device, 0xD0, buffer1);
    if (r != 0) return r;
    r = smart_command(base, device, 0xD1, buffer2);
    if (r != 0) return r;
    parse(buffer1, buffer2);
    r = smart_command(base, device, 0xDA, nullptr);
    if (r != 0) return r;
    const uint8_t mid = inportb(base + 4);
    const uint8_t high = inportb(base + 5);
    // The drive leaves 4Fh and C2h in place when all is well and returns F4h and 2Ch when a
    // threshold is exceeded; both bytes must match to count as bad.
    smart_status = (mid == 0xF4 && high == 0x2C) ? 1 : 0;
    return 0;
}

void show_smart(uint16_t base, uint16_t device, uint16_t k0) {
    const int t = k0 * 10;
    if (SMART(base, device) != 0) {
        textattr(0x1F);
        // base1 is still 0 while the source is shown, so the screen is cleared for it; for the
        // destination it is set, and the source's panel must stay.
        if (base1 == 0) clrscr();
        gotoxy(34, t + 2);
        cprintf("Can't get SMART table");
    } else {
        if (base1 == 0) clrscr();
        draw_heading(t, smart_status != 0);
        int r = 1;
        for (int i = 0; i < SMART_ATTR; ++i) {
            if (!shown(smart[0][i])) continue;
            gotoxy(34, t + r + 3);
            draw_line(i);
            ++r;
        }
        draw_bottom(t, r);
    }
    gotoxy(4, MENU_ITEMS + 28);
    textattr(0x1F);
    cprintf("                                                            ");
}

bool show_bios_health(uint8_t drive, uint16_t k0) {
    BiosDiskHealth h;
    // Nothing has been drawn at this point, so on false the caller has to clear the screen itself,
    // as showideinfo does.
    if (!bios_disk_health(drive, h)) return false;
    const int t = k0 * 10;
    if (base1 == 0) clrscr();
    // Any critical warning (spare, temperature, reliability, read-only,
    // volatile backup) is the disk's own verdict.
    draw_heading(t, h.critical_warning != 0);
    constexpr uint8_t kSpareLow = 0x01, kTemperature = 0x02, kDegraded = 0x04;
    // There is no room for an eighth row: after seven, r is 8 and the source's table closes at row
    // 11, directly above the destination's heading at row 12.
    const struct {
        const char* name;
        uint64_t value;
        bool bad;
    } rows[] = {
        {"Temperature                 ", static_cast<uint16_t>(h.temperature), (h.critical_warning & kTemperature) != 0},
        {"Available Spare (%)         ", h.available_spare,
         (h.critical_warning & kSpareLow) != 0 || h.available_spare < h.spare_threshold},
        {"Percentage Used (%)         ", h.percentage_used, h.percentage_used >= 100},
        {"Media/Data Integrity Errors ", h.media_errors, h.media_errors != 0 || (h.critical_warning & kDegraded) != 0},
        {"Error Log Entries           ", h.error_log_entries, false},
        {"Power-On Hours              ", h.power_on_hours, false},
        {"Unsafe Shutdowns            ", h.unsafe_shutdowns, false},
    };
    int r = 1;
    for (const auto& row : rows) {
        gotoxy(34, t + r + 3);
        // r == 1 picks out the temperature, so that row has to stay first. Its value passes
        // through 16 unsigned bits and is made signed again when drawn: -5 travels as 65531.
        draw_health_line(row.name, row.value, r == 1, row.bad);
        ++r;
    }
    draw_bottom(t, r);
    return true;
}

}  // namespace kavro
