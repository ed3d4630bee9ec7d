// Block copy dispatch: one block through the fastest transfer that suits
// the two disks, and the sector-by-sector pass over a block that failed.
#include "copy/copy.h"
#include "platform/console.h"

namespace kavro {

namespace {

bool source_is_ata() { return PCI_REG0 != 0; }

// The PIO and DMA labels are skipped when blocks already go by PIO, since the mode does not change
// then. Three letters from column 78 and six from column 75 both end at column 80.
void show_mode(const char* pio_or_dma) {
    if (only_PIO_copy_bit == 0 && read_command != 3) {
        gotoxy(78, 1);
        textattr(0x0F);
        cprintf("%s", pio_or_dma);
    } else if (read_command == 3) {
        gotoxy(75, 1);
        textattr(0x0F);
        cprintf("VERIFY");
    }
}

}  // namespace

void Block_Copy_Select(uint64_t sector) {
    const uint64_t dst = sector - sector_shl;
    const bool src_ata = PCI_REG0 != 0, dst_ata = PCI_REG1 != 0;
    // Only a DMA copy between two ATA drives reads ahead; a pre-verify reads
    // each block only once it has verified it.
    if (!src_ata || !dst_ata || read_command == 3) next_block = kNoNextBlock;
    if (src_ata && read_command == 3) {
        const uint8_t ns = static_cast<uint8_t>(block_size);
        error = lba48 ? VerifySector48(sector, ns, CopyOneWaitTime)
                      : VerifySector(sector, ns, CopyOneWaitTime);
        if (error != 0) return;
    }
    if (src_ata && dst_ata) {
        if (only_PIO_copy_bit == 1) {
            if (lba48)
                CopySectorPIO48(CopyBlockWaitTime, sector, dst, base0, device0, PCI_REG1, base1, device1);
            else
                CopySectorPIO(CopyBlockWaitTime, sector, dst, base0, device0, PCI_REG1, base1, device1);
        } else {
            const uint8_t sata = static_cast<uint8_t>(SATA);
            if (lba48)
                CopySectorDMA48(CopyBlockWaitTime, sector, dst, PCI_REG0, base0, device0, PCI_REG1,
                                base1, device1, sata);
            else
                CopySectorDMA(CopyBlockWaitTime, sector, dst, PCI_REG0, base0, device0, PCI_REG1, base1,
                              device1, sata);
        }
    } else if (!src_ata && !dst_ata) {
        SCSI2SCSI(sector, dst, static_cast<uint8_t>(base0), static_cast<uint8_t>(base1),
                  static_cast<uint8_t>(block_size));
    } else if (!src_ata) {
        if (lba48)
            SCSI2IDE48127(CopyBlockWaitTime, sector, dst, static_cast<uint8_t>(base0), PCI_REG1, base1,
                          static_cast<uint8_t>(device1));
        else
            SCSI2IDE127(CopyBlockWaitTime, sector, dst, static_cast<uint8_t>(base0), PCI_REG1, base1,
                        static_cast<uint8_t>(device1));
    } else {
        if (lba48)
            IDE482SCSI127(CopyBlockWaitTime, sector, dst, PCI_REG0, base0, static_cast<uint8_t>(device0),
                          static_cast<uint8_t>(base1), static_cast<uint8_t>(SATA));
        else
            IDE2SCSI127(CopyBlockWaitTime, sector, dst, PCI_REG0, base0, static_cast<uint8_t>(device0),
                        static_cast<uint8_t>(base1), static_cast<uint8_t>(SATA));
    }
}

uint64_t DMACopy(uint64_t sector, uint8_t rb) {
    // Transfer-mode changes are ATA commands: a BIOS source (whose base is a
    // drive number, not a port) gets none.
    if (non_ready == 1) {
        if (source_is_ata()) set_features(base0, device0, 0x03, static_cast<uint8_t>(0x40 + bit0));
        non_ready = 0;
    }
    const int32_t bs = block_size;
    const uint64_t top = sector;
    if (rb == 1) {
        sector -= static_cast<uint64_t>(bs - 1);
        temp -= bs;
    }
    Block_Copy_Select(sector);
    cprint_info_paced(sector);
    if (exit_bit == 1) {
        if (rb == 1) {
            sector += static_cast<uint64_t>(bs - 1);
            temp += bs;
        }
        return sector;
    }
    if (error == 0) {
        if (rb == 1) return sector - 1;
        temp += bs;
        return sector + static_cast<uint64_t>(bs);
    }

    show_mode("PIO");
    if (read_command == 2 && source_is_ata()) set_features(base0, device0, 0x03, 0x08);
    if (rb == 0) {
        for (int32_t i = 0; i < bs; ++i) {
            if (exit_bit == 1) break;
            NonDMACopy(sector, rb);
            // A stop leaves the walk on the sector it cut short; a sector it
            // came after is settled (written, or listed) and is passed.
            if (exit_bit != 1 || sector_stopped == 0) {
                ++sector;
                ++temp;
            }
            if (exit_bit != 0 || reread_bit == 2) break;
        }
    } else {
        sector = top;
        for (int32_t i = 0; i < bs; ++i) {
            if (exit_bit == 1) break;
            NonDMACopy(sector, rb);
            if (exit_bit == 1 && sector_stopped != 0) {
                // cut short: the walk stays on it
            } else if (reverse_walk_at_end(sector)) {
                range_done = 1;
                break;
            } else {
                --sector;
            }
            if (exit_bit != 0 || reread_bit == 2) break;
        }
    }
    show_mode("DMA");
    if (read_command == 2 && source_is_ata()) set_features(base0, device0, 0x03, 0x00);
    return sector;
}

}  // namespace kavro
