// Sector-by-sector recovery: attempts, what an unreadable sector shows,
// logs and records, the buffer file, and rebuilding a sector from passes.
#include <cstring>
#include <iterator>

#include "copy/copy.h"
#include "platform/console.h"

namespace kavro {

namespace {

struct ErrorName {
    int16_t value;
    const char* name;
    const char* text;
    uint8_t indicator;  // 8: no indicator cell
};

constexpr ErrorName kErrorNames[] = {
    {0x01, "AMNF", " Address marker of sector is not found    ", 7},
    {0x02, "TK0NF", " Track 0 is not found                    ", 6},
    {0x04, "ABRT", " Wreck stoppage command execute           ", 5},
    {0x08, "MCR", " Disk was replaced                         ", 4},
    {0x10, "IDNF", " Can't found sector with current address  ", 3},
    {0x20, "MC", " Disk was replaced                          ", 2},
    {0x40, "UNC", " Uncorrect data error                      ", 1},
    {0x80, "ICRC", " Error with control CRC-code              ", 0},
    {0xFF, "ERR", " Error command execute                     ", 8},
};

constexpr const char* kSourceNotReady = " Source drive not ready                                   ";
constexpr const char* kDestNotReady = " Destination drive not ready                              ";
constexpr const char* kDestError = " Destination drive: error command execute                 ";

void show_sector_number(uint64_t sector) {
    gotoxy(2, 5);
    textattr(0x1A);
    cprintf("%lu ", static_cast<unsigned long>(sector));
}

// Fills `buffer` from the buffer file; false when it does not open or holds
// less than a sector (the destination sector is then left as it was).
bool load_buffer_file() {
    if (!safe_file_name(ASCII_file)) return false;
    FILE* f = dos_fopen(ASCII_file, "rb");
    if (f == nullptr) return false;
    uint8_t bytes[512];
    const size_t got = std::fread(bytes, 1, sizeof bytes, f);
    std::fclose(f);
    if (got != sizeof bytes) return false;
    for (int w = 0; w < 256; ++w)
        buffer[w] = static_cast<uint32_t>(bytes[2 * w]) | (static_cast<uint32_t>(bytes[2 * w + 1]) << 8);
    return true;
}

// A bit survives only when every counted pass had it set.
void rebuild_from_passes() {
    for (int w = 0; w < 256; ++w) {
        uint32_t sum = 0;
        for (int b = 0; b < 16; ++b) {
            const uint32_t q = static_cast<uint32_t>(static_cast<uint16_t>(long_buf[b][w])) / temp_retries;
            sum += static_cast<uint32_t>(static_cast<double>(q) * static_cast<double>(1u << b));
        }
        buffer[w] = sum;
    }
}

// Row 1 while sectors are copied one by one: no speed, remaining time from
// the elapsed time.
void show_time_after_defect(uint64_t sector) {
    const uint32_t now = GetTime();
    remain_last_time = now;
    last_sector = sector;
    const bool known = precent != 100 && precent != 0;
    if (known) {
        const uint32_t elapsed = hundredths_since(now, initial_time);
        remain_time = static_cast<uint32_t>(static_cast<double>(elapsed) * 0.95 *
                                            static_cast<double>(100 - precent) /
                                            static_cast<double>(precent));
        remain_old_time = remain_time;
    }
    gotoxy(2, 1);
    if (known) remain_time = remain_time / 100;
    print_progress_row(known ? remain_time : 0, 0);
}

void show_read_failure() {
    textattr(0x1F);
    if (return_value >= 1 && return_value <= 3) {
        cprintf("%s", kSourceNotReady);
        log_printf("%s\n", kSourceNotReady);
        return;
    }
    if (return_value != 4) return;
    // The row shows a drive's registers; a BIOS source has none, and a
    // value mapped from its BIOS status lit there would pose as one.
    const bool registers = PCI_REG0 != 0;
    if (registers) {
        const int x = wherex(), y = wherey();
        gotoxy(37, 48);
        textattr(0x0C);
        putch(0xDB);
        gotoxy(x, y);
        status_cur[7] = 1;
    }
    textattr(0x1C);
    // A value that names no single cause (several bits, or none) shows as
    // the ERR row, so that its text replaces the last defect's and its log
    // line ends.
    const ErrorName* shown = &kErrorNames[std::size(kErrorNames) - 1];
    for (const ErrorName& e : kErrorNames)
        if (e.value == error_reg) shown = &e;
    cprintf("%s", shown->name);
    if (registers && shown->indicator < 8) show_defect(shown->indicator);
    textattr(0x1F);
    cprintf("%s", shown->text);
    log_printf("%s%s\n", shown->name, shown->text);
}

// Status of the BIOS transfers in the terms of the ATA result codes.
void map_bios_status() {
    if (PCI_REG0 == 0) {
        const uint16_t st = static_cast<uint16_t>(return_value) & 0xFF;
        if (st == 0x80) {
            return_value = 1;
        } else {
            return_value = 4;
            error_reg = st == 0x02 ? 0x01 : st == 0x04 ? 0x10 : st == 0x10 ? 0x80 : 0xFF;
        }
    } else if (PCI_REG1 == 0) {
        if (return_value == 0xFF) {
            return_value = 1;
        } else {
            error_reg = return_value;
            return_value = 4;
        }
    }
}

// The drive takes the data and only then writes it: wait for that and
// read its verdict. Returns 4 when it ended with ERR, 1 when it stays busy;
// an operator stop ends the wait as it ends the others (the caller sees it).
int16_t written_status() {
    const uint16_t port = static_cast<uint16_t>(base1 + 7);
    const uint32_t start = GetTime();
    uint8_t st = inportb(port);
    while ((st & 0x80) != 0) {
        if (exit_bit == 1) return 0;
        if (hundredths_since(GetTime(), start) >= CopyOneWaitTime) return 1;
        st = inportb(port);
    }
    return (st & 0x01) != 0 ? 4 : 0;
}

// Returns false when the sector is not known to be on the destination: the
// write was refused (and listed), or an operator stop cut it short.
bool write_sector(uint64_t sector, uint8_t rb, uint8_t walk) {
    if (temp_retries != 0) rebuild_from_passes();
    const bool ata_both = PCI_REG0 != 0 && PCI_REG1 != 0;
    bool not_ready = false;
    if (ata_both) {
        const uint64_t dst = sector - sector_shl;
        return_value = lba48 ? WriteSector48(dst) : WriteSector(dst);
        if (return_value == 0 && exit_bit != 1) return_value = written_status();
        not_ready = return_value >= 1 && return_value <= 3;
    } else if (PCI_REG0 == 0 && PCI_REG1 == 0) {
        return_value = error2;  // the transfer wrote it; its write status
        not_ready = return_value == 0x80;
    } else {
        return_value = error2;
        // A BIOS destination times out with 80h, an ATA one with FFh.
        not_ready = PCI_REG1 == 0 ? return_value == 0x80 : return_value == 0xFF;
    }
    if (return_value == 0 && (exit_bit != 1 || !ata_both)) return true;
    // A stop during the write: the drive's verdict was not awaited, or its
    // waits gave up before the data went; nothing is shown or listed here.
    if (exit_bit == 1) return false;
    show_sector_number(sector);
    log_printf("%lu ", static_cast<unsigned long>(sector));
    textattr(0x1F);
    const char* text = not_ready ? kDestNotReady : kDestError;
    cprintf("%s", text);
    log_printf("%s\n", text);
    // The sector is not on the destination: count it and list it as not
    // copied, so that the end of the copy does not read as whole and a later
    // series writes it again.
    ++current_jumps;
    if (new_session != 0) {
        if (walk == 3)
            refused_in_zone(sector, rb);
        else if (walk == 0 && rb != 2)
            put_record(kRecordJumped, sector, sector, sector != rest_end, rb == 0 ? sector + 1 : sector - 1);
        else
            dfputc(kRecordJumped, sector, sector);
    }
    return false;
}

}  // namespace

int16_t defect_record_type(int16_t value) {
    // Readers take F0h/FFh as the end of the records and C0h as a zone; an
    // error register that happens to read so is kept apart as FEh. So is
    // 00h, ERR naming no cause, which the BIOS-disk transfers report as FEh.
    const uint8_t v = static_cast<uint8_t>(value);
    if (v == kRecordJumped || v == kRecordForward || v == kRecordReverse || v == 0)
        return kRecordDefectERR;
    return v;
}

void NonDMACopy(uint64_t sector, uint8_t rb) {
    begin_sector_passes();
    // A loaded configuration may hold 0 attempts: read at least once rather
    // than act on the result of an earlier sector.
    const uint32_t attempts = retries != 0 ? retries : 1;
    for (count = 1; count <= attempts; ++count) {
        if (exit_bit == 1) break;
        Read_Select(sector);
        if (exit_bit == 1) break;
        if (return_value == 0 && temp_retries == 0) break;
        if (attempts != 1) {
            show_sector_number(sector);
            textattr(0x1F);
            cprintf("Number of read retries %lu                                ",
                    static_cast<unsigned long>(count));
        }
    }
    sector_stopped = exit_bit == 1 ? 1 : 0;
    if (exit_bit == 1) return;
    cprint_info(sector);
    if (return_value == 0) {
        error_block = 0;
        error_ck = 0;
        // A write the stop cut short leaves the sector unwritten, as a stop
        // during the attempts does.
        if (!write_sector(sector, rb, reread_bit) && exit_bit == 1) sector_stopped = 1;
        return;
    }

    const uint8_t walk = reread_bit;
    if (walk == 3) {
        zone_defect = sector;
        zone_defect_met = 1;
        // The re-read met the bad area from the other side: what lies between
        // is given up.
        const bool forward = rb == 0;
        if (forward ? sector < jumped_sector : sector > jumped_sector) {
            const uint64_t near = forward ? sector + 1 : sector - 1;
            log_printf("%lu-", static_cast<unsigned long>(jumped_sector));
            log_printf("%lu ", static_cast<unsigned long>(near));
            log_printf(" Sectors jumped                                     \n");
            // The defect's own record follows at once.
            put_record(kRecordJumped, jumped_sector, near, true, sector);
            current_jumps += forward ? jumped_sector - sector : sector - jumped_sector;
        }
    }
    ++error_count;
    ++current_errors;
    show_sector_number(sector);
    log_printf("%lu ", static_cast<unsigned long>(sector));
    map_bios_status();
    if (new_session != 0) {
        pitlog_entry0 = return_value == 4 ? error_reg : kRecordNotReady;
        const int16_t type = defect_record_type(pitlog_entry0);
        if (walk == 0 && rb != 2) {
            put_record(type, sector, 0, sector != rest_end, rb == 0 ? sector + 1 : sector - 1);
        } else if (walk == 3) {
            uint64_t from = 0;
            const bool more = zone_rest_from(rb, from);
            put_record(type, sector, 0, more, from);
        } else {
            dfputc(type, sector, 0);
        }
    }
    show_read_failure();

    const bool ata_both = PCI_REG0 != 0 && PCI_REG1 != 0;
    if (ata_both && std::strcmp(ASCII_file, "none") != 0 && temp_retries == 0) {
        if (load_buffer_file()) return_value = 0;
    }
    if (temp_retries != 0) return_value = 0;
    cprint_info(sector);
    if (walk == 0 && rb != 2) {
        jumped_sector = rb == 0 ? sector + 1 : sector - 1;
        show_time_after_defect(sector);
        error_reg = 0;
        if (jump_auto != 0 ? auto_jump_wanted(sector, rb) : jump1 != 0) reread_bit = 2;
    }
    if (walk == 3 && exit_bit == 0) exit_bit = 2;

    if (return_value != 0) return;
    write_sector(sector, rb, walk);
}

}  // namespace kavro
