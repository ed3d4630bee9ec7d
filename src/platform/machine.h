// The PC behind the program: one interface, one back end per platform.
// The program never sees this header; it calls the free functions of
// hardware.h, which dispatch to the installed Machine.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavro::platform {

// A DMA-able memory area: where the program writes it, and the physical
// address the bus master (or a BIOS disk address packet) must be given.
struct DmaArea {
    uint8_t* host = nullptr;
    uint32_t phys = 0;
    uint32_t bytes = 0;
};

struct DosTime {
    uint8_t hour = 0, minute = 0, second = 0, hundredths = 0;
};

// Results of BIOS calls as the registers show them after the interrupt.
struct PciPresence {
    bool carry = true;     // set: no PCI BIOS
    uint32_t edx = 0;      // 20494350h ("PCI ") when present
};

// Why the machine lets no write reach a disk, when it lets none: kavro's
// own guard, not a fault of the disk.
enum class WriteRefusal : uint8_t {
    none,
    not_writable,  // its machine description does not mark it writable
    source,        // chosen as source earlier in this run
};

struct EddCheck {
    bool carry = true;
    uint16_t bx = 0;       // AA55h when the extensions are installed
    uint16_t cx = 0;       // support bitmap
};

// What stands behind a BIOS disk, which no BIOS call tells: the model and
// serial number of a device where it gives them, and where the disk lies
// (a device's node, "/dev/sdc", or an image's file name). Empty texts are
// not known.
struct BiosDiskIdentity {
    char model[41] = {};
    char serial[21] = {};
    char where[41] = {};
    bool device = false;
};

// What a disk behind a BIOS disk says of its own health (an NVMe disk's
// SMART / Health Information log); `known` false when it says nothing.
struct BiosDiskHealth {
    bool known = false;
    uint8_t critical_warning = 0;  // 0: nothing the disk warns of
    int16_t temperature = 0;       // degrees Celsius
    uint8_t available_spare = 0, spare_threshold = 0, percentage_used = 0;  // per cent
    uint64_t media_errors = 0, error_log_entries = 0, power_on_hours = 0, unsafe_shutdowns = 0;
};

// How many bytes one IN or OUT moves.
enum class PortWidth : uint8_t { byte = 1, word = 2, dword = 4 };

// An I/O port space: the machine's as the program sees it, or the
// processor's own behind the direct machine. A space gives one IN and one
// OUT for every width; the sized calls are theirs.
class PortSpace {
public:
    virtual ~PortSpace() = default;
    virtual uint32_t in(uint16_t port, PortWidth width) = 0;
    virtual void out(uint16_t port, PortWidth width, uint32_t value) = 0;
    // Repeated 16-bit input into memory (REP INSW).
    virtual void ins16(uint16_t port, uint16_t* dst, size_t count) {
        for (size_t i = 0; i < count; ++i) dst[i] = in16(port);
    }

    uint8_t in8(uint16_t port) { return static_cast<uint8_t>(in(port, PortWidth::byte)); }
    uint16_t in16(uint16_t port) { return static_cast<uint16_t>(in(port, PortWidth::word)); }
    void out8(uint16_t port, uint8_t value) { out(port, PortWidth::byte, value); }
    void out16(uint16_t port, uint16_t value) { out(port, PortWidth::word, value); }
    void out32(uint16_t port, uint32_t value) { out(port, PortWidth::dword, value); }
};

class Machine : public PortSpace {
public:
    // PCI BIOS (INT 1Ah).
    virtual PciPresence pci_bios_present() = 0;                         // B101h
    virtual bool pci_find_class(uint32_t class_code, uint16_t index,    // B103h
                                uint16_t& bus_dev_fn) = 0;              // true: carry clear
    virtual bool pci_read_dword(uint16_t bus_dev_fn, uint8_t offset,    // B10Ah
                                uint32_t& value) = 0;

    // BIOS disk extensions (INT 13h). Return AH; carry is AH != 0 unless told.
    virtual EddCheck edd_check(uint8_t drive) = 0;                      // 41h
    // 48h: fills the caller's result buffer (its first word gives its size).
    virtual uint8_t edd_get_parameters(uint8_t drive, uint8_t* result, bool& carry) = 0;
    // 42h / 43h: the disk address packet lies in the program's memory; its
    // buffer segment:offset is a physical address in machine memory.
    virtual uint8_t edd_read(uint8_t drive, const uint8_t* packet) = 0;
    virtual uint8_t edd_write(uint8_t drive, const uint8_t* packet) = 0;
    // INT 13h has no flush: the machine makes what it wrote to this BIOS
    // disk durable (the host's cache behind an image or device synced) when
    // the program asks. 0 done; else a BIOS status (CCh write fault, 80h
    // no answer) with errno naming the host's reason.
    virtual uint8_t bios_disk_sync(uint8_t drive) {
        (void)drive;
        return 0;
    }
    // A 16-bit word of machine memory at segment:offset (BIOS tables).
    virtual uint16_t peek16(uint16_t segment, uint16_t offset) = 0;
    // What stands behind BIOS disk `drive`; false when the machine cannot say.
    virtual bool bios_disk_identity(uint8_t drive, BiosDiskIdentity& out) {
        (void)drive;
        (void)out;
        return false;
    }

    // The health disk `drive` reports of itself; false when it reports none.
    virtual bool bios_disk_health(uint8_t drive, BiosDiskHealth& out) {
        (void)drive;
        (void)out;
        return false;
    }

    // BIOS serial service (INT 14h, AH 0): initialise port 0..3.
    virtual void serial_init(uint8_t port_index, uint8_t params) = 0;

    // APM BIOS (INT 15h); true: carry clear (accepted).
    virtual bool apm_call(uint16_t ax, uint16_t bx, uint16_t cx) = 0;

    // Machine time in microseconds since the machine started.
    virtual uint64_t now_us() = 0;
    // True when the clock has certainly not reached `us` yet, found out
    // cheaply, without now_us(); false when that would cost as much.
    virtual bool surely_before(uint64_t /*us*/) { return false; }
    // Let at least `us` microseconds of machine time pass (a delay).
    virtual void wait_us(uint64_t us) = 0;
    // Let a little time pass while the program waits for a key.
    virtual void idle() { wait_us(10000); }
    // Time of day at machine time 0, in hundredths since midnight.
    virtual uint32_t start_time_of_day() { return 0; }

    // DMA memory: four 64 KB segments for the block buffer and a
    // paragraph-aligned area for the descriptor table.
    virtual DmaArea dma_region(int index) = 0;
    virtual DmaArea prd_area() = 0;

    // The operator chose this disk as the source (a BIOS disk: `base` holds
    // its drive number): from now on the machine lets nothing write to it.
    virtual void guard_source(uint16_t base, uint8_t device, bool bios_disk) {
        (void)base;
        (void)device;
        (void)bios_disk;
    }

    // Whether the machine would refuse every write to this disk, and why.
    virtual WriteRefusal write_refusal(uint16_t base, uint8_t device, bool bios_disk) {
        (void)base;
        (void)device;
        (void)bios_disk;
        return WriteRefusal::none;
    }

    // Called once when the program ends (statistics, images flushed).
    virtual void shutdown() {}
};

// Installs the machine the platform functions dispatch to (not owned).
void install_machine(Machine* machine);
Machine* installed_machine();

}  // namespace kavro::platform
