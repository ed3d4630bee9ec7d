// Transfers with BIOS disks: the ATA side by bus-master DMA into the shared
// regions, the BIOS side by the extended read and write services.
#include "ata/ata.h"
#include "ata/internal.h"

namespace kavro {

namespace {

// A 127-sector block spans two regions: 64 sectors fill the 32 KB of region 0 and the other 63 go
// to region 1, as build_prd_small lays them out.
constexpr uint8_t kBlockSectors = 127;
constexpr uint8_t kFirstHalf = 64;  // sectors in region 0 of a 127-sector block

// The disk address packet handed to the BIOS.
uint8_t packet[16] = {};

// Every BIOS write goes to the destination; one it refused leaves nothing
// to flush (what it took of a failed block is written again sector by
// sector).
uint8_t write_bios(uint8_t drive) {
    const uint8_t status = edd_write(drive, packet);
    if (status == 0) dest_unflushed = 1;
    return status;
}

// Fills the one shared packet, so each call overwrites the last and its BIOS call must come before
// the next fill. The buffer is given as segment:0000, which needs a region starting on a 16-byte
// boundary below 1 MB; phys 20000h becomes segment 2000h.
void set_packet(uint8_t sectors, int region, uint64_t sector) {
    const uint32_t segment = dma_region(region).phys >> 4;
    packet[0] = 0x10;
    packet[1] = 0;
    packet[2] = sectors;
    packet[3] = 0;
    packet[4] = 0;
    packet[5] = 0;
    packet[6] = static_cast<uint8_t>(segment);
    packet[7] = static_cast<uint8_t>(segment >> 8);
    // The sector number goes in low byte first: 12345678h is stored as 78 56 34 12 00 00 00 00.
    for (int i = 0; i < 8; ++i) packet[8 + i] = static_cast<uint8_t>(sector >> (8 * i));
}

void ata_to_bios_127(bool ext, uint32_t timeout, uint64_t src_sector, uint64_t dst_sector,
                     uint16_t src_bm, uint16_t src_base, uint8_t src_device, uint8_t dst_drive,
                     uint8_t sata) {
    build_prd_small(kBlockSectors);
    if (dma_side(timeout, src_sector, src_bm, src_base, src_device, ext, true, kBlockSectors, sata,
                 DeviceFault::is_timeout) != Side::done) {
        error = 1;
        return;
    }
    set_packet(kFirstHalf, 0, dst_sector);
    error = write_bios(dst_drive);
    if (error) return;
    set_packet(kBlockSectors - kFirstHalf, 1, dst_sector + kFirstHalf);
    error = write_bios(dst_drive);
}

// Gathers both halves in memory first; a BIOS read error returns before the ATA write, leaving the
// destination block as it was.
void bios_to_ata_127(bool ext, uint32_t timeout, uint64_t src_sector, uint64_t dst_sector,
                     uint8_t src_drive, uint16_t dst_bm, uint16_t dst_base, uint8_t dst_device) {
    set_packet(kFirstHalf, 0, src_sector);
    error = edd_read(src_drive, packet);
    if (error) return;
    set_packet(kBlockSectors - kFirstHalf, 1, src_sector + kFirstHalf);
    error = edd_read(src_drive, packet);
    if (error) return;
    build_prd_small(kBlockSectors);
    // Time-out and fault both become 1 here. The 0 passed for `sata` has no effect on a write:
    // dma_body looks at it for reads alone.
    error = dma_side(timeout, dst_sector, dst_bm, dst_base, dst_device, ext, false, kBlockSectors,
                     0, DeviceFault::is_timeout) == Side::done
                ? 0
                : 1;
}

// 0 done, FFh time-out or device fault, else the drive's error register.
// ERR with an error register of 00h names no cause but is still a failure:
// it reads FEh, the value every reader takes for "Error command execute".
uint8_t side_status(Side s, uint16_t base) {
    if (s == Side::done) return 0;
    if (s == Side::timed_out) return 0xFF;
    // The register still holds the drive's reason, because dma_side resets the channel after a
    // time-out but not after a fault.
    const uint8_t reg = inportb(static_cast<uint16_t>(base + 1));
    return reg != 0 ? reg : kErrNoCause;
}

void ata_to_bios_1(bool ext, uint32_t timeout, uint64_t src_sector, uint64_t dst_sector,
                   uint16_t src_bm, uint16_t src_base, uint8_t src_device, uint8_t dst_drive,
                   uint8_t sata) {
    build_prd_small(1);
    error1 = side_status(dma_side(timeout, src_sector, src_bm, src_base, src_device, ext, true, 1,
                                  sata, DeviceFault::is_timeout),
                         src_base);
    if (error1) return;
    set_packet(1, 0, dst_sector);
    error2 = write_bios(dst_drive);
}

// The split is by side again: `error1` is the BIOS read status, `error2` the ATA write as coded by
// side_status, and a failed read leaves `error2` unchanged.
void bios_to_ata_1(bool ext, uint32_t timeout, uint64_t src_sector, uint64_t dst_sector,
                   uint8_t src_drive, uint16_t dst_bm, uint16_t dst_base, uint8_t dst_device) {
    set_packet(1, 0, src_sector);
    error1 = edd_read(src_drive, packet);
    if (error1) return;
    build_prd_small(1);
    error2 = side_status(dma_side(timeout, dst_sector, dst_bm, dst_base, dst_device, ext, false, 1,
                                  0, DeviceFault::is_timeout),
                         dst_base);
}

}  // namespace

void SCSI2SCSI(uint64_t src_sector, uint64_t dst_sector, uint8_t src_drive, uint8_t dst_drive,
               uint8_t count) {
    // error1 and error2 keep the two sides apart, so that a write the
    // destination refuses is not taken for a source defect.
    set_packet(count, 0, src_sector);
    error = edd_read(src_drive, packet);
    error1 = error;
    if (error) return;
    set_packet(count, 0, dst_sector);
    error = write_bios(dst_drive);
    error2 = error;
}

// `ext` false selects the 28-bit commands, so the source block must lie below sector 2^28.
void IDE2SCSI127(uint32_t timeout, uint64_t src_sector, uint64_t dst_sector, uint16_t src_bm,
                 uint16_t src_base, uint8_t src_device, uint8_t dst_drive, uint8_t sata) {
    ata_to_bios_127(false, timeout, src_sector, dst_sector, src_bm, src_base, src_device, dst_drive,
                    sata);
}

void IDE482SCSI127(uint32_t timeout, uint64_t src_sector, uint64_t dst_sector, uint16_t src_bm,
                   uint16_t src_base, uint8_t src_device, uint8_t dst_drive, uint8_t sata) {
    ata_to_bios_127(true, timeout, src_sector, dst_sector, src_bm, src_base, src_device, dst_drive,
                    sata);
}

void IDE2SCSI1(uint32_t timeout, uint64_t src_sector, uint64_t dst_sector, uint16_t src_bm,
               uint16_t src_base, uint8_t src_device, uint8_t dst_drive, uint8_t sata) {
    ata_to_bios_1(false, timeout, src_sector, dst_sector, src_bm, src_base, src_device, dst_drive,
                  sata);
}

void IDE482SCSI1(uint32_t timeout, uint64_t src_sector, uint64_t dst_sector, uint16_t src_bm,
                 uint16_t src_base, uint8_t src_device, uint8_t dst_drive, uint8_t sata) {
    ata_to_bios_1(true, timeout, src_sector, dst_sector, src_bm, src_base, src_device, dst_drive,
                  sata);
}

void SCSI2IDE127(uint32_t timeout, uint64_t src_sector, uint64_t dst_sector, uint8_t src_drive,
                 uint16_t dst_bm, uint16_t dst_base, uint8_t dst_device) {
    bios_to_ata_127(false, timeout, src_sector, dst_sector, src_drive, dst_bm, dst_base,
                    dst_device);
}

void SCSI2IDE48127(uint32_t timeout, uint64_t src_sector, uint64_t dst_sector, uint8_t src_drive,
                   uint16_t dst_bm, uint16_t dst_base, uint8_t dst_device) {
    bios_to_ata_127(true, timeout, src_sector, dst_sector, src_drive, dst_bm, dst_base, dst_device);
}

void SCSI2IDE1(uint32_t timeout, uint64_t src_sector, uint64_t dst_sector, uint8_t src_drive,
               uint16_t dst_bm, uint16_t dst_base, uint8_t dst_device) {
    bios_to_ata_1(false, timeout, src_sector, dst_sector, src_drive, dst_bm, dst_base, dst_device);
}

void SCSI2IDE481(uint32_t timeout, uint64_t src_sector, uint64_t dst_sector, uint8_t src_drive,
                 uint16_t dst_bm, uint16_t dst_base, uint8_t dst_device) {
    bios_to_ata_1(true, timeout, src_sector, dst_sector, src_drive, dst_bm, dst_base, dst_device);
}

}  // namespace kavro
