// The simulated PC's parts, shared by the sim's own files only.
#pragma once

#include <sys/uio.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/ata_commands.h"
#include "ide/machine_time.h"
#include "platform/fronts.h"
#include "platform/machine.h"
#include "platform/machine_file.h"

namespace kavro::sim {

using ide::kMs;
using ide::kNever;
using ide::kUs;
using ide::Nanos;
using platform::ContentSpec;

// ---- sector content --------------------------------------------------------

// Byte-addressed backing store of a disk; offsets and lengths never pass
// the disk's end (the callers check).
class Content {
public:
    virtual ~Content() = default;
    // Each returns the bytes moved from the start: `len` when all went, less
    // when the host refused the rest (a full or failing disk). A read past
    // the end of a short image gives zeros and counts as done.
    virtual size_t read(uint64_t offset, uint8_t* dst, size_t len) = 0;
    virtual size_t write(uint64_t offset, const uint8_t* src, size_t len) = 0;
    // Scatter/gather forms for the bus master: one contiguous disk range.
    virtual size_t readv(uint64_t offset, const iovec* iov, int count);
    virtual size_t writev(uint64_t offset, const iovec* iov, int count);
    // Makes what was written durable (fdatasync of an image); 0, or the
    // errno of the host's refusal.
    virtual int sync() { return 0; }
    // The power fails: whatever is held in volatile memory is gone.
    virtual void power_cut() {}
    // Sectors held in volatile memory, not yet written to the medium.
    virtual uint64_t held_sectors() const { return 0; }
    // What the host refused of this content, for the program's end; empty
    // when nothing was.
    virtual std::string fault_report() const { return {}; }
    // The host file behind the content (device and inode); false when none.
    virtual bool file_identity(uint64_t& dev, uint64_t& ino) const {
        (void)dev;
        (void)ino;
        return false;
    }
};

// The image fault hook (set_image_fault): how much of a host read or write
// of `len` bytes at `offset` of the image named `image` may go through; the
// rest fails with `err`.
size_t image_fault_allows(const std::string& image, bool write, uint64_t offset, size_t len, int& err);
// True (with `err`) when the hook fails this sync of the image.
bool image_sync_fails(const std::string& image, int& err);

// Opens the content a description names (image, blank, synthetic, null).
// `sectors` 0 takes the image's size; on return it holds the disk's size.
// Empty `error` on success.
std::unique_ptr<Content> open_content(const ContentSpec& desc, const std::string& dir,
                                      uint64_t& sectors, std::string& error);
// The generated data of one synthetic sector.
void synthetic_sector(uint64_t seed, uint64_t lba, uint8_t* out);

// ---- defect lists ----------------------------------------------------------

enum class DefectKind : uint8_t { Error, Weak, DataErr, Slow, Hang, WriteFail, WriteSlow, FlushFail, FlushHang };

struct Defect {
    uint64_t first = 0, last = 0;
    DefectKind kind = DefectKind::Error;
    uint8_t error = host::ata::kUnc;  // error register of a failing read
    double p = 0.5;         // weak: chance that a read succeeds
    uint32_t bits = 1;      // dataerr: bits damaged per read
    uint32_t ms = 0;        // slow: duration of a read; wslow: wait before a write's data
};

struct DefectList {
    std::vector<Defect> items;  // in the order of the file; the first match rules
    // Index for range look-ups: items by first sector, and the highest last
    // sector among each prefix of that order.
    std::vector<uint32_t> by_first;
    std::vector<uint64_t> max_last;
    void index();
};

// Parses a defect list; `name` labels errors ("src.defects:3: problem").
bool parse_defects(const std::string& text, const std::string& name, DefectList& list,
                   std::string& error);

// ---- timing and fault model of one disk -----------------------------------

struct DiskModel {
    uint64_t seed = 1;
    double mb_per_s = 120;
    double seek_ms = 8;
    uint32_t spinup_ms = 3000;
    uint32_t fail_ms = 2000;
    uint32_t fail_noretry_ms = 300;
};

// What reading one sector gives.
struct SectorOutcome {
    enum Kind : uint8_t { Ok, Fail, DataErr, Hang } kind = Ok;
    uint8_t error = 0;       // error register for Fail / DataErr
    uint32_t bits = 0;       // DataErr: bits to damage
    uint32_t attempt = 0;    // attempt number of this sector (weak, dataerr)
    uint32_t slow_ms = 0;    // extra time of a slow sector
};

// Everything a disk keeps between reads: content, defects, attempt counters.
struct Disk {
    std::string name;
    uint64_t sectors = 0;
    std::unique_ptr<Content> content;
    DefectList defects;
    DiskModel model;
    std::unordered_map<uint64_t, uint32_t> attempts;  // weak / dataerr sectors
    uint64_t head = 0;                                 // sector after the last one touched

    // Statistics.
    uint64_t commands = 0, failed_reads = 0, failed_ms = 0, sectors_read = 0,
             sectors_written = 0;

    // Collects the defects touching [first, first + count) into `out`.
    void defects_in(uint64_t first, uint64_t count, std::vector<const Defect*>& out) const;
    // Reads of one sector: counts the attempt of a weak or dataerr sector.
    SectorOutcome read_outcome(uint64_t lba, const std::vector<const Defect*>& near);
    bool write_fails(uint64_t lba, const std::vector<const Defect*>& near) const;
    // A flush defect (flushfail, flushhang) one of these written sectors
    // touched: the next flushes fail (or hang) at it until a power cycle.
    const Defect* flush_defect = nullptr;
    uint64_t flush_lba = 0;
    void note_written(uint64_t first, uint64_t count, const std::vector<const Defect*>& near);
    // How long the drive takes before it asks for this sector's data.
    uint32_t write_wait_ms(uint64_t lba, const std::vector<const Defect*>& near) const;
    // Damages `bits` zero bits of a sector, drawn from the attempt number.
    void damage(uint64_t lba, uint32_t attempt, uint32_t bits, uint8_t* data) const;
    Nanos seek_time(uint64_t lba) const;
    Nanos media_time(uint64_t sectors_moved) const;
};

// Deterministic mixing used by every draw of the fault model.
uint64_t mix64(uint64_t x);

// ---- machine description ---------------------------------------------------

struct SmartAttr {
    uint8_t id = 0, current = 100, worst = 100, threshold = 0;
    uint64_t raw = 0;
    uint16_t flags = 0x0033;
};

struct ControllerSpec {
    std::string name;
    uint32_t class_code = 0x01018A;
    uint32_t bars[5] = {0x1F1, 0, 0, 0, 0xC001};
    int line = 0;
};

struct DriveSpec {
    std::string name;
    std::string controller;
    int channel = 0, position = 0;  // primary/secondary, master/slave
    std::string model = "KVR DISK", serial = "0000000", firmware = "1.0";
    uint64_t sectors = 0;
    ContentSpec content;
    std::string dir;            // where relative file names are taken from
    int udma = 5;
    bool atapi = false;
    std::string defects;        // file name, relative to dir
    std::string defects_text;   // built-in list (demo)
    DiskModel timing;
    std::vector<SmartAttr> smart;
    bool smart_bad = false;
    bool writable = true;       // false: write-class commands end with ABRT
    bool write_cache = false;   // writes held in a volatile cache until FLUSH CACHE
    uint64_t cache_sectors = 16384;
    int line = 0, content_line = 0, defects_line = 0;
};

struct BiosDiskSpec {
    uint8_t number = 0x80;
    uint64_t sectors = 0;
    ContentSpec content;
    std::string dir;
    bool removable = false;
    uint16_t device_base = 0;
    std::string defects;
    DiskModel timing;
    bool writable = true;       // false: every write fails with 03h (write protected)
    int line = 0, content_line = 0, defects_line = 0;
};

struct SerialSpec {
    uint16_t port = 0x3F8;
    std::string relay;   // drive name, empty: no relay
    std::string device;  // a serial port of this host the bytes go to; empty: none
    int line = 0, device_line = 0;
};

struct MachineSpec {
    bool host_clock = false;
    bool pci_bios = true;
    bool apm = true;
    // Passed-through disks read the next block ahead: faster on healthy
    // stretches, but it reads a block the program may never ask for, which on
    // a failing disk can be a bad or hanging one. Off unless asked for.
    bool read_ahead = false;
    std::string stats;          // file, relative to dir
    uint32_t time_of_day = 4320000;  // hundredths at machine start
    bool time_given = false;         // else a host clock starts at the host's time of day
    std::string dir = ".";
    std::string label = "machine.toml";
    std::vector<ControllerSpec> controllers;
    std::vector<DriveSpec> drives;
    std::vector<BiosDiskSpec> biosdisks;
    std::vector<SerialSpec> serials;
    platform::FrontConfig console;
};

MachineSpec demo_spec();
std::vector<SmartAttr> default_smart();
extern const char* const kDemoDefects;

// Builds the machine; `error` gets "label:line: problem" on failure.
std::unique_ptr<platform::Machine> build_machine(const MachineSpec& desc, std::string& error);

// A drive's volatile write cache in front of `inner`: up to `sectors`
// sectors held until a sync (FLUSH CACHE) or until it is full, when all it
// holds goes to `inner`; a power cut drops them.
std::unique_ptr<Content> with_write_cache(std::unique_ptr<Content> inner, uint64_t sectors);

}  // namespace kavro::sim
