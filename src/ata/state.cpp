/*
 * Defines the globals the ATA code shares, such as drive addressing, copy settings, sector data
 * and result codes, with the values they hold until something sets them.
 */
#include "ata/ata.h"

namespace kavro {

uint32_t btime = 0;
uint8_t error = 0;
uint8_t exit_bit = 0;

uint16_t control_bases[kMaxChannels] = {}, control_ports[kMaxChannels] = {};
uint8_t control_count = 0;

uint16_t base0 = 0, base1 = 0;
uint8_t device0 = 0, device1 = 0;
uint16_t PCI_REG0 = 0, PCI_REG1 = 0;
uint8_t bit0 = 0, bit1 = 0;

uint8_t lba48 = 0;
uint64_t sector_shl = 0;
int16_t SATA = 0;
int16_t read_command = 0;
uint32_t retries = 1;
uint32_t count = 0;
uint32_t temp_retries = 0;

uint32_t buffer[256] = {};
// Row b counts, for each word of the sector, the passes that read bit b as 1.
int16_t long_buf[16][256] = {};

int16_t error_reg = 0;
uint8_t error1 = 0, error2 = 0;

uint32_t CopyOneWaitTime = 10;
uint32_t CopyBlockWaitTime = 2;
uint32_t ReadyWaitTime = 60;
uint32_t IDWaitTime = 200;
uint32_t power_off_sec = 5;
uint16_t current_port = 0;

int16_t return_value = 0;
uint8_t non_ready = 0;

}  // namespace kavro
