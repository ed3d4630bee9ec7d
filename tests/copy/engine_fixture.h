// A small simulated PC for the copy engine: an ATA source with a known
// pattern and a defect list, a blank ATA destination (or BIOS disks), the
// engine's globals set as a copy session leaves them, and readers for the
// destination image and the series file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "copy/copy.h"
#include "platform/machine.h"

namespace kavro_test {

struct SeriesRecord {
    uint8_t type;
    uint32_t first, second;
    bool operator==(const SeriesRecord& o) const {
        return type == o.type && first == o.first && second == o.second;
    }
};
std::ostream& operator<<(std::ostream& os, const SeriesRecord& r);

enum class Disk { ata, bios };

struct MachineOptions {
    uint32_t sectors = 20000;
    std::string defects;  // the source's defect list
    Disk src = Disk::ata, dst = Disk::ata;
};

class EngineTest : public ::testing::Test {
public:
    void SetUp() override;
    void TearDown() override;

    // Builds the machine and sets the globals for a copy between its disks:
    // time-outs in hundredths, blocks of 256 (127 with a BIOS disk), the map
    // geometry for the whole disk, no series file.
    void make_machine(const MachineOptions& o);
    // Starts a new series file "series/TEST.000" (header only) and sets the
    // session's range and direction.
    void new_series_file(uint32_t begin, uint32_t end, bool reverse);
    // Session range without a series file.
    void set_range(uint32_t begin, uint32_t end, bool reverse);

    // The byte pattern of source sector s.
    static void pattern(uint32_t s, uint8_t* out);
    // True when destination sector s holds the source's data.
    bool copied(uint32_t s) const;
    // True when destination sector s is still blank (all zeros).
    bool blank(uint32_t s) const;
    std::vector<uint8_t> dst_sector(uint32_t s) const;
    std::vector<SeriesRecord> records(const std::string& path = "series/TEST.000") const;
    // Sectors below `sectors` that the series file (9-byte records) lists
    // neither as a defect nor in a zone, yet the destination does not hold:
    // how many, and the first. A header alone counts as listing nothing.
    uint32_t false_claims(const std::string& path, uint32_t sectors, uint32_t& first) const;
    void write_file(const std::string& name, const std::vector<uint8_t>& bytes) const;
    std::string read_text(const std::string& name) const;

    // Screen helpers (columns and rows from 1).
    static std::string text_at(int x, int y, int len);
    static uint8_t attr_at(int x, int y);

    std::string dir;
    MachineOptions opts;
    // Lets a single-sector write that is still under way land before the
    // destination image is read; a whole session must not need it.
    bool settle_dst = true;
    std::string src_extra;  // more keys for the source's table (timing)
    std::string dst_defects;  // the destination's defect list (write faults)
    std::string dst_extra;    // more keys for the destination's table (timing, write_cache)
    std::string src_content;  // instead of the pattern image, e.g. "synthetic:5"
    std::unique_ptr<kavro::platform::Machine> sim_machine;
    std::unique_ptr<kavro::platform::Machine> machine;  // watches the source's commands
};

// The moment the source is sent a command for sector `esc_at_lba`, the
// operator's Esc arrives (exit_bit 1); for `crash_at_lba` the machine stops
// dead (an exception out of the port write).
extern uint32_t esc_at_lba;
extern uint32_t crash_at_lba;
// The same for the destination: Esc arrives as it is sent the command for
// sector `esc_at_dst_lba`.
extern uint32_t esc_at_dst_lba;
// Every command the source was sent since SetUp (identify and set features
// aside), in order: opcode, first sector, sectors.
struct SourceCommand {
    uint8_t op;
    uint32_t lba, count;
};
extern std::vector<SourceCommand> source_commands;
// Esc at the first command the source is sent after a re-read closed its
// zone (exit_bit 2), with the tick handler's rule for that state.
extern bool esc_after_zone;
struct Crash {};

}  // namespace kavro_test
