// ATA device access: readiness waits and the time base, single-sector
// commands, SET FEATURES, block transfers by DMA and PIO, and transfers to
// and from BIOS disks. Also the device-level state that these routines and
// every layer above them share.
#pragma once

#include <cstdint>

#include "platform/hardware.h"

namespace kavro {

// ---- time base and waits --------------------------------------------------

constexpr uint32_t kDayHundredths = 8640000;

extern uint32_t btime;     // last GetTime reading, or the ResultTime difference
extern uint8_t error;      // outcome of the last wait / low-level routine
extern uint8_t exit_bit;   // 0 running, 1 operator stop, 2 end of a zone re-read

uint32_t GetTime();
void ResultTime(uint32_t now, uint32_t then);
void ReadyBSY(uint32_t timeout, uint16_t base);
void ReadyBSY0(uint32_t timeout, uint16_t base);
void ReadyDevice(uint32_t timeout, uint16_t base);
void ReadyDRQ(uint32_t timeout, uint16_t base);
void SoftReset(uint16_t base);
// Writes the command byte, then reads the alternate status once: for up to
// 400 ns a drive may still show its status from before the command, so BSY
// is trusted only after that read.
void issue_command(uint16_t base, uint8_t command);
// The same pause after a block of data words: the drive then raises BSY.
void settle_status(uint16_t base);

// Device control register of a channel: base + 206h (the legacy channels)
// unless discovery noted another one, as a native controller's BAR1/BAR3
// + 2 names it.
constexpr int kMaxChannels = 16;
extern uint16_t control_bases[kMaxChannels], control_ports[kMaxChannels];
extern uint8_t control_count;
void set_control_port(uint16_t base, uint16_t port);  // a full table keeps base + 206h
uint16_t control_port(uint16_t base);

// ---- the two disks of a copy ------------------------------------------------

// Source and destination: command-block base (a BIOS disk: its drive
// number), device-select byte (E0h/F0h, 0 for a BIOS disk), bus-master base
// (0 marks a BIOS disk), Ultra DMA mode number. A base of 0: not chosen.
extern uint16_t base0, base1;
extern uint8_t device0, device1;
extern uint16_t PCI_REG0, PCI_REG1;
extern uint8_t bit0, bit1;

extern uint8_t lba48;         // non-zero: 48-bit command forms
extern uint64_t sector_shl;   // destination sector = source sector - sector_shl
extern int16_t SATA;          // wait for BSY/DRQ after starting an ATA->BIOS read
extern int16_t read_command;  // 0 retries, 1 no retries, 2 raw (READ LONG), 3 pre-verify
extern uint32_t retries;      // read attempts per sector, at least 1
extern uint32_t count;        // attempt under way, from 1
extern uint32_t temp_retries; // passes accumulated into long_buf for this sector

// One sector: entry w holds data word w in its low 16 bits.
extern uint32_t buffer[256];
// Bit counts: long_buf[b][w] counts reads that had bit b of word w set.
extern int16_t long_buf[16][256];

extern int16_t error_reg;     // error register of the last command ending in ERR
extern uint8_t error1, error2;  // read / write status of single-sector BIOS transfers
// error1/error2 of an ATA side that ended with ERR while its error register
// read 00h (a failure without a named cause).
constexpr uint8_t kErrNoCause = 0xFE;

// Time-outs. Outside a copy CopyOneWaitTime, CopyBlockWaitTime and
// ReadyWaitTime hold seconds; during a copy hundredths. IDWaitTime and
// PowerWaitTime always hold hundredths.
extern uint32_t CopyOneWaitTime;
// The most seconds a time-out may hold: its hundredths still fit 32 bits.
constexpr uint32_t kMaxWaitSeconds = 0xFFFFFFFFu / 100;
extern uint32_t CopyBlockWaitTime;
extern uint32_t ReadyWaitTime;
extern uint32_t IDWaitTime;
extern uint32_t power_off_sec;  // seconds off in a power cycle; 0: never
extern uint16_t current_port;   // serial port of the power controller, 0 none

extern int16_t return_value;    // result of the last Read_Select / menu command
extern uint8_t non_ready;       // a source read failed; the block copy restores the mode

// ---- single-sector commands --------------------------------------------------

uint8_t ReadSector(uint64_t sector);
uint8_t ReadSector48(uint64_t sector);
uint8_t WriteSector(uint64_t sector);
uint8_t WriteSector48(uint64_t sector);
// FLUSH CACHE (E7h) and FLUSH CACHE EXT (EAh) on the destination, each wait
// CopyOneWaitTime, a stop request not heeded: the result codes above (4:
// ERR, `error_reg` read); 0 clears dest_unflushed.
uint8_t FlushCache();
uint8_t FlushCache48();
// 1 once anything went to the destination after its last good flush: every
// routine that writes it sets it.
extern uint8_t dest_unflushed;
uint8_t VerifySector(uint64_t sector, uint8_t ns, uint32_t timeout);
uint8_t VerifySector48(uint64_t sector, uint8_t ns, uint32_t timeout);
void Read_Select(uint64_t sector);
// Starts the passes over a new sector: no count of an earlier sector may
// reach its rebuilt data.
void begin_sector_passes();
uint8_t test_bit(uint32_t word, uint8_t bit);

// SET FEATURES; result code 0 done, 1 busy, 2 not ready, 3 no completion, 4 ERR.
uint8_t set_features(uint16_t base, uint16_t device, uint8_t code, uint8_t bit);

// ---- block transfers (outcome in `error`: 0 copied, 1 failed) ---------------

// The block the copy reads next if the one being copied ends whole (its
// first source sector): a DMA block copy between two channels reads it
// while the destination writes, into a second buffer, and the next block
// copy of exactly that block takes it instead of reading. kNoNextBlock:
// none (the range's last block, or a copy that stays serial). Each block
// copy consumes it.
constexpr uint64_t kNoNextBlock = UINT64_MAX;
extern uint64_t next_block;
// 0: every block is read only after the one before it is written.
extern uint8_t overlap_copy;
// Forgets a block read ahead and not yet taken (never written, never
// claimed) and the next block asked for.
void drop_next_block();

void CopySectorDMA(uint32_t wait, uint64_t src_sector, uint64_t dst_sector,
                   uint16_t src_bm, uint16_t src_base, uint8_t src_device,
                   uint16_t dst_bm, uint16_t dst_base, uint8_t dst_device, uint8_t sata);
void CopySectorDMA48(uint32_t wait, uint64_t src_sector, uint64_t dst_sector,
                     uint16_t src_bm, uint16_t src_base, uint8_t src_device,
                     uint16_t dst_bm, uint16_t dst_base, uint8_t dst_device, uint8_t sata);
void CopySectorPIO(uint32_t wait, uint64_t src_sector, uint64_t dst_sector,
                   uint16_t src_base, uint8_t src_device,
                   uint16_t dst_bm, uint16_t dst_base, uint8_t dst_device);
void CopySectorPIO48(uint32_t wait, uint64_t src_sector, uint64_t dst_sector,
                     uint16_t src_base, uint8_t src_device,
                     uint16_t dst_bm, uint16_t dst_base, uint8_t dst_device);

// ---- BIOS-disk transfers -----------------------------------------------------

// `error` the status of the failing call; also error1 the read status and,
// once the read succeeded, error2 the write status.
void SCSI2SCSI(uint64_t src_sector, uint64_t dst_sector, uint8_t src_drive,
               uint8_t dst_drive, uint8_t count);
void IDE2SCSI127(uint32_t timeout, uint64_t src_sector, uint64_t dst_sector, uint16_t src_bm,
                 uint16_t src_base, uint8_t src_device, uint8_t dst_drive, uint8_t sata);
void IDE482SCSI127(uint32_t timeout, uint64_t src_sector, uint64_t dst_sector, uint16_t src_bm,
                   uint16_t src_base, uint8_t src_device, uint8_t dst_drive, uint8_t sata);
void IDE2SCSI1(uint32_t timeout, uint64_t src_sector, uint64_t dst_sector, uint16_t src_bm,
               uint16_t src_base, uint8_t src_device, uint8_t dst_drive, uint8_t sata);
void IDE482SCSI1(uint32_t timeout, uint64_t src_sector, uint64_t dst_sector, uint16_t src_bm,
                 uint16_t src_base, uint8_t src_device, uint8_t dst_drive, uint8_t sata);
void SCSI2IDE127(uint32_t timeout, uint64_t src_sector, uint64_t dst_sector, uint8_t src_drive,
                 uint16_t dst_bm, uint16_t dst_base, uint8_t dst_device);
void SCSI2IDE48127(uint32_t timeout, uint64_t src_sector, uint64_t dst_sector, uint8_t src_drive,
                   uint16_t dst_bm, uint16_t dst_base, uint8_t dst_device);
void SCSI2IDE1(uint32_t timeout, uint64_t src_sector, uint64_t dst_sector, uint8_t src_drive,
               uint16_t dst_bm, uint16_t dst_base, uint8_t dst_device);
void SCSI2IDE481(uint32_t timeout, uint64_t src_sector, uint64_t dst_sector, uint8_t src_drive,
                 uint16_t dst_bm, uint16_t dst_base, uint8_t dst_device);

}  // namespace kavro
