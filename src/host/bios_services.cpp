/*
 * Answers BIOS services for a program: extended INT 13h disk access, serial ports, APM and PCI
 * BIOS lookups. Disk transfers pass through BiosMachine::transfer(), which decodes the packet,
 * finds the buffer and checks the range before calling the drive's server. BlockBiosDisk moves its
 * data with host_read() and host_write(), which turn IoStatus into BIOS status bytes and keep the
 * first refusal by the host in a HostRefusal for say_refusal() to print. The BiosMachine calls
 * that stand for BIOS services run bios_call() first; the disk identity and health queries do not.
 */
#include "host/bios_services.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/nvme.h"

namespace kavro::host {

namespace {

// Stores the low byte first whatever the host's byte order, and needs no alignment; put32() and
// put64() build on it.
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v));
    put16(p + 2, static_cast<uint16_t>(v >> 16));
}
void put64(uint8_t* p, uint64_t v) {
    put32(p, static_cast<uint32_t>(v));
    put32(p + 4, static_cast<uint32_t>(v >> 32));
}

constexpr uint8_t kLcrDlab = 0x80;
constexpr uint8_t kLsrIdle = 0x60;      // transmitter empty
constexpr uint8_t kLsrDataReady = 0x01;
constexpr uint8_t kIirNone = 0x01;      // no interrupt pending
constexpr uint8_t kMsrLinesUp = 0xB0;   // DCD, DSR, CTS
// Registers 1, 4 and 7 have no name here because they are plain storage in UartStandIn::regs.
enum UartReg : uint8_t { kData = 0, kIir = 2, kLcr = 3, kLsr = 5, kMsr = 6 };

}  // namespace

// ---- INT 13h extensions ---------------------------------------------------

namespace {

constexpr uint8_t kPacketBytes = 0x10;     // the disk address packet, at least
// Keeps a transfer below 64 KiB: 127 sectors of 512 bytes are 65024 bytes.
constexpr uint16_t kMaxPacketSectors = 127;
// The 48h result: 1Ah bytes without the parameter table pointer, 1Eh with it.
constexpr uint16_t kResultBytes = 0x1A, kResultWithTable = 0x1E;
constexpr uint16_t kGeometryValid = 0x0002, kRemovable = 0x0004;  // information flags
// The geometry every disk reports: 16 heads, 63 sectors a track, at most 16383 cylinders.
constexpr uint64_t kHeads = 16, kSectorsPerTrack = 63, kMaxCylinders = 16383;

}  // namespace

// Reads the packet's little-endian fields: count at 2, buffer offset at 4, segment at 6, LBA at 8.
// A null or short packet leaves `k` unchanged, while a count above 127 fails with `k` already
// filled in. A count of 0 is accepted and left to the caller.
bool decode_packet(const uint8_t* p, DiskPacket& k) {
    if (!p || p[0] < kPacketBytes) return false;
    k.count = static_cast<uint16_t>(p[2] | (p[3] << 8));
    k.offset = static_cast<uint16_t>(p[4] | (p[5] << 8));
    k.segment = static_cast<uint16_t>(p[6] | (p[7] << 8));
    k.lba = 0;
    // Runs from the highest byte down, so byte 8 of the packet ends up lowest.
    for (int i = 7; i >= 0; --i) k.lba = (k.lba << 8) | p[8 + i];
    return k.count <= kMaxPacketSectors;
}

// Fills the caller's result buffer, whose first word gives its size on entry and the number of
// bytes written on return. `carry` stays true on the two refusals, a null buffer and a size below
// 1Ah, and nothing is written then.
uint8_t put_drive_parameters(const DriveParameters& p, uint8_t* result, bool& carry) {
    carry = true;
    if (!result) return bios_status::kBadCommand;
    const uint16_t size = static_cast<uint16_t>(result[0] | (result[1] << 8));
    if (size < kResultBytes) return bios_status::kBadCommand;
    // A size between the two forms gets the shorter one: 1Ch is answered with 1Ah bytes, so the
    // write stays inside the buffer the caller declared.
    const uint16_t n = size >= kResultWithTable ? kResultWithTable : kResultBytes;
    uint8_t out[kResultWithTable] = {};
    const uint64_t s = p.sectors;
    const uint64_t cylinders = s / (kHeads * kSectorsPerTrack);
    put16(out, n);
    put16(out + 2, static_cast<uint16_t>(kGeometryValid | (p.removable ? kRemovable : 0)));
    // A disk of 1000000 sectors gives 1000000 / 1008 = 992 cylinders. From 16514064 sectors on the
    // number stays at 16383, and the sector count below is what tells the true size.
    put32(out + 4, static_cast<uint32_t>(cylinders < kMaxCylinders ? cylinders : kMaxCylinders));
    put32(out + 8, kHeads);
    put32(out + 12, kSectorsPerTrack);
    put64(out + 16, s);
    put16(out + 24, 512);
    // Put into the local block in either case; the copy below leaves it out when the caller has
    // room for 1Ah bytes.
    put32(out + 26, p.table);
    std::memcpy(result, out, n);
    carry = false;
    return bios_status::kOk;
}

uint8_t bios_status_of(IoStatus s) {
    switch (s) {
    case IoStatus::Ok: return bios_status::kOk;
    case IoStatus::MediaError: return bios_status::kUncorrectable;
    case IoStatus::PastEnd: return bios_status::kNotFound;
    case IoStatus::NoAnswer: return bios_status::kTimeout;
    // Leaves the switch for the controller failure below, which also covers a value outside the
    // enumeration.
    case IoStatus::Failed: break;
    }
    return bios_status::kControllerFailure;
}

uint8_t sync_status(int err) {
    if (err == 0) return bios_status::kOk;
    // The BIOS status has no room for the host's error, so it is left in errno for the caller.
    errno = err;
    return bios_status::kWriteFault;
}

void HostRefusal::note(bool is_write, uint64_t at, int err) {
    // The first refusal is kept and later ones are ignored, so the report names the sector where
    // the trouble began.
    if (refused) return;
    refused = true;
    write = is_write;
    sector = at;
    // An error of 0 would be reported as success, so it is stored as an I/O error.
    error = err != 0 ? err : EIO;
}

std::string refusal_report(const std::string& image, bool write, uint64_t sector, int err) {
    char text[64];
    // The buffer has room for the fixed words and the 20 digits of the largest 64-bit sector
    // number.
    std::snprintf(text, sizeof text, " refused from sector %llu on: ", static_cast<unsigned long long>(sector));
    return "image \"" + image + "\": " + (write ? "writes" : "reads") + text + std::strerror(err);
}

void say_refusal(const std::string& image, const HostRefusal& r) {
    if (!r.refused) return;
    std::fprintf(stderr, "%s\n", refusal_report(image, r.write, r.sector, r.error).c_str());
    std::fflush(stderr);
}

// Reads `allowed` of the `count` sectors and treats the rest as refused with `cut_error`. With LBA
// 100, count 8 and allowed 5, five sectors reach `dst`, the refusal is noted at sector 105 and the
// call returns an uncorrectable error. With allowed 0 the disk is not touched.
uint8_t host_read(BlockDisk& disk, HostRefusal& refusal, uint64_t lba, uint32_t count, uint8_t* dst,
                  uint32_t allowed, int cut_error) {
    // Cleared so that a refusal is not recorded with an error left by some earlier call.
    errno = 0;
    const uint8_t status = allowed ? bios_status_of(disk.read(lba, allowed, dst)) : bios_status::kOk;
    // Refusals are recorded for images, not for real devices.
    const bool noted = !disk.is_device();
    if (status != bios_status::kOk && status != bios_status::kTimeout && status != bios_status::kNotFound) {
        if (noted) refusal.note(false, lba, errno);
        return status;
    }
    if (status == bios_status::kOk && allowed < count) {
        if (noted) refusal.note(false, lba + allowed, cut_error);
        return bios_status::kUncorrectable;
    }
    return status;
}

// Write counterpart of host_read(). `moved` tells how many sectors were written: 0 when the disk
// reported an error, `allowed` otherwise, even when the call then fails because the request was
// cut short.
uint8_t host_write(BlockDisk& disk, HostRefusal& refusal, uint64_t lba, uint32_t count, const uint8_t* src,
                   uint32_t allowed, uint32_t& moved, int cut_error) {
    moved = 0;
    errno = 0;
    const uint8_t status = allowed ? bios_status_of(disk.write(lba, allowed, src)) : bios_status::kOk;
    // Saved at once, before another call can change errno.
    const int err = errno != 0 ? errno : EACCES;  // refused before the host saw it: read-only
    const bool noted = !disk.is_device();
    // A disk that stopped answering or has no such sector says so; what
    // else the host does not take is a write fault.
    if (status == bios_status::kTimeout || status == bios_status::kNotFound) return status;
    if (status != bios_status::kOk) {
        if (noted) refusal.note(true, lba, err);
        return bios_status::kWriteFault;
    }
    moved = allowed;
    if (allowed < count) {
        if (noted) refusal.note(true, lba + allowed, cut_error);
        return bios_status::kWriteFault;
    }
    return bios_status::kOk;
}

uint8_t BlockBiosDisk::read(const DiskPacket& k, uint8_t* dst) {
    return host_read(*disk, refusal, k.lba, k.count, dst, k.count);
}

uint8_t BlockBiosDisk::write(const DiskPacket& k, const uint8_t* src) {
    // Checked before the host is involved, so a protected disk records no refusal.
    if (refuses_writes()) return bios_status::kWriteProtected;
    // The whole request is allowed, so it cannot be cut short and the count of moved sectors is
    // not needed.
    uint32_t moved = 0;
    return host_write(*disk, refusal, k.lba, k.count, src, k.count, moved);
}

uint8_t BlockBiosDisk::sync() { return sync_status(disk->sync()); }

// Falls back on the disk's path when there is no image name. The host:: prefix is needed because
// the member hides the free function of the same name.
void BlockBiosDisk::say_refusal() const { host::say_refusal(image.empty() ? disk->path() : image, refusal); }

// ---- serial ports ------------------------------------------------------------

uint16_t com_port(uint8_t index) {
    static const uint16_t kPorts[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
    // 0 means no such port; serial_init() relies on it to ignore an index above 3.
    return index < 4 ? kPorts[index] : 0;
}

bool is_com_port(uint16_t port) {
    for (uint8_t i = 0; i < 4; ++i)
        if (port == com_port(i)) return true;
    return false;
}

uint8_t UartStandIn::read(uint8_t reg) {
    const bool dlab = regs[kLcr] & kLcrDlab;
    // The terminal is asked for a byte when the program looks at the line status or the data
    // register, and only while none is waiting in `rx`. A byte seen through the status register is
    // therefore kept until the data register is read.
    if (tty && !have_rx && (reg == kLsr || (reg == kData && !dlab)) && tty->receive(rx)) have_rx = true;
    if (reg == kData && !dlab) {
        have_rx = false;
        // With nothing waiting, the last byte received is returned again.
        return rx;
    }
    // The transmitter reads as empty at any time, because write() passes bytes on at once: 60h
    // when no input waits, 61h when a byte does.
    if (reg == kLsr) return static_cast<uint8_t>(kLsrIdle | (have_rx ? kLsrDataReady : 0));
    if (reg == kIir) return kIirNone;
    if (reg == kMsr) return kMsrLinesUp;
    return regs[reg & 7];
}

bool UartStandIn::write(uint8_t reg, uint8_t value) {
    // While the divisor latch bit is set, register 0 belongs to the divisor, so a write there is
    // stored below and not sent.
    if (reg == kData && !(regs[kLcr] & kLcrDlab)) {
        regs[kData] = value;
        if (tty) tty->send(value);
        return true;
    }
    // Writes to the status registers are dropped, as read() makes up their values. The false
    // returned here tells the caller that no data byte was written.
    if (reg != kLsr && reg != kIir && reg != kMsr) regs[reg & 7] = value;
    return false;
}

void UartStandIn::init(uint8_t params) {
    // The low five bits hold word length, stop bits and parity in the same places as the line
    // control register; the upper three choose the speed. E3h thus stores 03h. The mask also
    // clears the divisor latch bit, making register 0 the data register again.
    regs[kLcr] = static_cast<uint8_t>(params & 0x1F);
    if (tty) tty->set_line(params);
}

// ---- APM ---------------------------------------------------------------------

bool ApmBios::call(uint16_t ax, uint16_t bx, uint16_t cx, const std::function<void()>& switch_off) {
    constexpr uint16_t kSystemBios = 0x0000, kAllDevices = 0x0001, kAllDevicesToo = 0x00FF;
    constexpr uint16_t kOff = 0x0003;
    // True means the call succeeded. Asking for the driver version or a power state needs an
    // earlier connect, which connected_ remembers until the disconnect.
    switch (ax) {
    case 0x5300: return bx == kSystemBios;  // installation check
    case 0x5301:                            // connect, real mode
        if (bx != kSystemBios) return false;
        connected_ = true;
        return true;
    case 0x530E: return bx == kSystemBios && connected_;  // driver version
    case 0x5304: connected_ = false; return true;         // disconnect
    case 0x5307:                                          // set power state
        if (!connected_ || (bx != kAllDevices && bx != kAllDevicesToo)) return false;
        if (cx == kOff) {
            switch_off();
            return false;  // still running: the switch-off did not happen
        }
        // States 0 to 2 are accepted without doing anything; those above 3 are refused.
        return cx < kOff;
    default: return false;
    }
}

// ---- the services together --------------------------------------------------

namespace {
constexpr uint16_t kEddSignature = 0xAA55;
}  // namespace

platform::EddCheck BiosMachine::edd_check(uint8_t drive) {
    bios_call();
    // The leading true marks failure: there is no disk under this drive number.
    if (!bios_disk(drive)) return platform::EddCheck{true, 0, 0};
    return platform::EddCheck{false, kEddSignature, edd_support_};
}

uint8_t BiosMachine::edd_get_parameters(uint8_t drive, uint8_t* result, bool& carry) {
    bios_call();
    // Set here as well, because a missing drive returns before put_drive_parameters() can set it.
    carry = true;
    const BiosDiskServer* b = bios_disk(drive);
    if (!b) return bios_status::kBadCommand;
    DriveParameters p;
    p.sectors = b->sectors();
    b->describe(p);
    return put_drive_parameters(p, result, carry);
}

bool BiosMachine::bios_disk_identity(uint8_t drive, platform::BiosDiskIdentity& out) {
    const BiosDiskServer* b = bios_disk(drive);
    // A drive may be served without a host disk behind it, and then has no identity to give.
    if (!b || !b->host_disk()) return false;
    bios_identity_of(*b->host_disk(), out);
    return true;
}

bool BiosMachine::bios_disk_health(uint8_t drive, platform::BiosDiskHealth& out) {
    const BiosDiskServer* b = bios_disk(drive);
    return b && b->host_disk() && bios_health_of(*b->host_disk(), out);
}

// ---- PCI BIOS ---------------------------------------------------------------

namespace {

constexpr uint32_t kPciSignature = 0x20494350;  // "PCI "

// Assembles the little-endian dword byte by byte; the caller must make sure that offset + 4 lies
// within f.bytes.
uint32_t config_dword(const PciConfigSpace& f, uint8_t offset) {
    const uint8_t* c = f.config + offset;
    return uint32_t{c[0]} | uint32_t{c[1]} << 8 | uint32_t{c[2]} << 16 | uint32_t{c[3]} << 24;
}

}  // namespace

platform::PciPresence BiosMachine::pci_bios_present() {
    bios_call();
    if (!pci_bios_answers()) return platform::PciPresence{true, 0};
    return platform::PciPresence{false, kPciSignature};
}

// Finds the function that is number `index`, counted from 0, among those of the given class, in
// the order of pci_functions(). Returns false with `bus_dev_fn` unchanged when there are fewer
// matches.
bool BiosMachine::pci_find_class(uint32_t class_code, uint16_t index, uint16_t& bus_dev_fn) {
    bios_call();
    if (!pci_bios_answers()) return false;
    uint16_t seen = 0;
    for (const PciConfigSpace& f : pci_functions()) {
        // Class, subclass and interface: the three bytes above the revision.
        if (f.bytes < 12 || config_dword(f, 8) >> 8 != (class_code & 0xFFFFFF)) continue;
        // Counts matching functions alone: a dword of 01060102h at offset 8 gives class 010601h,
        // with the revision 02h shifted out.
        if (seen++ == index) {
            bus_dev_fn = f.bus_dev_fn;
            return true;
        }
    }
    return false;
}

bool BiosMachine::pci_read_dword(uint16_t bus_dev_fn, uint8_t offset, uint32_t& value) {
    bios_call();
    // A dword must start at a multiple of 4.
    if (!pci_bios_answers() || (offset & 3)) return false;
    for (const PciConfigSpace& f : pci_functions())
        if (f.bus_dev_fn == bus_dev_fn) {
            const bool inside = size_t{offset} + 4 <= f.bytes;
            // A known function whose configuration bytes end before this offset gives all ones
            // along with false. For an unknown function `value` is left as it was.
            value = inside ? config_dword(f, offset) : 0xFFFFFFFF;
            return inside;
        }
    return false;
}

uint16_t BiosMachine::peek16(uint16_t segment, uint16_t offset) {
    bios_call();
    // Computed in 32 bits without wrapping at 1 MiB: 0040h:006Ch is 46Ch, and FFFFh:FFFFh is
    // 10FFEFh.
    return bios_word(uint32_t{segment} * 16 + offset);
}

uint8_t BiosMachine::edd_read(uint8_t drive, const uint8_t* packet) { return transfer(drive, packet, false); }

uint8_t BiosMachine::edd_write(uint8_t drive, const uint8_t* packet) { return transfer(drive, packet, true); }

// Shared path of extended reads and writes. The order decides which status a faulty request gets:
// first the drive and packet, then the buffer, then the range on the disk.
uint8_t BiosMachine::transfer(uint8_t drive, const uint8_t* packet, bool write) {
    bios_call();
    BiosDiskServer* b = bios_disk(drive);
    DiskPacket k;
    if (!b || !decode_packet(packet, k)) return bios_status::kBadCommand;
    b->called();
    // A transfer of no sectors succeeds before its buffer and LBA are looked at, though the server
    // has been told of the call.
    if (k.count == 0) return bios_status::kOk;
    uint8_t* buffer = packet_buffer(k);
    if (!buffer) return bios_status::kBadCommand;
    // Tested before the server's read() or write(), which therefore get requests inside the disk;
    // the server picks the status for the others.
    if (!k.within(b->sectors())) return b->past_end();
    return write ? b->write(k, buffer) : b->read(k, buffer);
}

uint8_t BiosMachine::bios_disk_sync(uint8_t drive) {
    bios_call();
    BiosDiskServer* b = bios_disk(drive);
    return b ? b->sync() : bios_status::kBadCommand;
}

void BiosMachine::serial_init(uint8_t port_index, uint8_t params) {
    bios_call();
    const uint16_t port = com_port(port_index);
    if (!port) return;
    if (UartStandIn* u = uart_at(port))
        u->init(params);
    else
        init_own_uart(port, params);
}

bool BiosMachine::apm_call(uint16_t ax, uint16_t bx, uint16_t cx) {
    bios_call();
    // When the machine has no APM, apm_ is not consulted and its connection state does not change.
    return apm_answers() && apm_.call(ax, bx, cx, [this] { switch_off(); });
}

}  // namespace kavro::host
