// The BIOS services both machines give the program alike: the PCI BIOS, the INT 13h
// extensions over disks the host serves, the UART stand-in at a COM
// address, and APM. What differs between the machines (modelled media and
// time, where the packet's buffer lies, the relay) stays with each machine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/disk.h"
#include "host/tty.h"
#include "platform/machine.h"

namespace kavro::host {

// ---- INT 13h extensions ---------------------------------------------------

// AH after a disk call.
namespace bios_status {
constexpr uint8_t kOk = 0x00;
constexpr uint8_t kBadCommand = 0x01;  // bad packet, buffer or drive
constexpr uint8_t kAddressMark = 0x02;
constexpr uint8_t kWriteProtected = 0x03;
constexpr uint8_t kNotFound = 0x04;  // sector not found
constexpr uint8_t kUncorrectable = 0x10;
constexpr uint8_t kControllerFailure = 0x20;
constexpr uint8_t kTimeout = 0x80;
constexpr uint8_t kWriteFault = 0xCC;
}  // namespace bios_status

// Functions 42h and 43h: the disk address packet.
struct DiskPacket {
    uint16_t count = 0;  // sectors
    uint16_t offset = 0, segment = 0;
    uint64_t lba = 0;
    uint32_t linear() const { return uint32_t{segment} * 16 + offset; }
    uint32_t bytes() const { return uint32_t{count} * 512; }
    // The sectors lie on a disk of `sectors` (else: sector not found).
    bool within(uint64_t sectors) const { return lba < sectors && lba + count <= sectors; }
};
// False (bad command) for a packet shorter than 16 bytes or one asking for
// more than 127 sectors.
bool decode_packet(const uint8_t* p, DiskPacket& k);

// Function 48h.
struct DriveParameters {
    uint64_t sectors = 0;
    bool removable = false;
    uint32_t table = 0xFFFFFFFF;  // segment:offset of the parameter table; all ones: none
};
// Fills the caller's result buffer (its first word gives its size) and
// clears carry; bad command when the buffer is too small.
uint8_t put_drive_parameters(const DriveParameters& p, uint8_t* result, bool& carry);

// BIOS status of a transfer through the block layer.
uint8_t bios_status_of(IoStatus s);
// The status of a sync: 0, or write fault with errno set to `err`.
uint8_t sync_status(int err);

// The first transfer the host refused behind an image, said at the end of
// the run (a device's failures are its own defects, not the host's).
struct HostRefusal {
    bool refused = false, write = false;
    uint64_t sector = 0;
    int error = 0;
    void note(bool is_write, uint64_t at, int err);
};
// "image "NAME": writes refused from sector N on: REASON".
std::string refusal_report(const std::string& image, bool write, uint64_t sector, int err);
// Says the refusal on stderr, when there was one.
void say_refusal(const std::string& image, const HostRefusal& r);

// One disk call through the block layer on `disk`. The host takes at most
// `allowed` of the `count` sectors (less where a fault stands in for a full
// disk; the rest refused with `cut_error`). A write the host does not take
// is a write fault; `moved` gives the sectors it took.
uint8_t host_read(BlockDisk& disk, HostRefusal& refusal, uint64_t lba, uint32_t count, uint8_t* dst,
                  uint32_t allowed, int cut_error = 0);
uint8_t host_write(BlockDisk& disk, HostRefusal& refusal, uint64_t lba, uint32_t count, const uint8_t* src,
                   uint32_t allowed, uint32_t& moved, int cut_error = 0);

// One disk behind the INT 13h extensions, as its machine serves it: the
// modelled media of the simulated PC, or a block device or image file of
// this host. The calls reach it with the packet checked and its buffer found.
class BiosDiskServer {
public:
    virtual ~BiosDiskServer() = default;
    virtual uint64_t sectors() const = 0;
    // The 48h block's removable flag and parameter table, where it has them.
    virtual void describe(DriveParameters& p) const { (void)p; }
    // The device or image behind it (its identity and health); null for
    // content the machine makes up.
    virtual const BlockDisk* host_disk() const = 0;
    // A call with a well-formed packet reached this disk.
    virtual void called() {}
    // The status of a call for sectors beyond the disk's end.
    virtual uint8_t past_end() { return bios_status::kNotFound; }
    virtual uint8_t read(const DiskPacket& k, uint8_t* dst) = 0;
    virtual uint8_t write(const DiskPacket& k, const uint8_t* src) = 0;
    // 0, or a BIOS status with errno naming the host's reason.
    virtual uint8_t sync() = 0;
};

// A BIOS disk that is a block device or image file of this host and nothing
// more: the host's answers are the disk's.
struct BlockBiosDisk final : BiosDiskServer {
    uint8_t number = 0x80;
    std::unique_ptr<BlockDisk> disk;
    bool writable = false;
    bool guarded = false;  // chosen as source: never written
    std::string image;     // an image's name as machine.toml gives it, for the end of the run
    HostRefusal refusal;

    uint64_t sectors() const override { return disk->sectors(); }
    const BlockDisk* host_disk() const override { return disk.get(); }
    bool refuses_writes() const { return !writable || guarded || !disk->writable(); }
    uint8_t read(const DiskPacket& k, uint8_t* dst) override;
    uint8_t write(const DiskPacket& k, const uint8_t* src) override;
    uint8_t sync() override;
    // Says the first transfer the host refused, when there was one.
    void say_refusal() const;
};

// ---- serial ports ------------------------------------------------------------

// The COM port the BIOS serial service's index 0..3 names; 0 for none.
uint16_t com_port(uint8_t index);
// True for the address of one of the four.
bool is_com_port(uint16_t port);

// A UART's registers as the program sees them, with a tty of this host
// carrying the bytes, or the machine answering them (the modelled relay).
struct UartStandIn {
    uint16_t port = 0;
    std::unique_ptr<Tty> tty;
    uint8_t regs[8] = {};
    bool have_rx = false;
    uint8_t rx = 0;

    uint8_t read(uint8_t reg);
    // True when `value` went out on the line (the transmit register).
    bool write(uint8_t reg, uint8_t value);
    // INT 14h AH 0: the line settings.
    void init(uint8_t params);
};

// ---- APM ---------------------------------------------------------------------

// The APM BIOS: connect, driver version, disconnect and set power state.
class ApmBios {
public:
    // true: carry clear. `switch_off` returns only when the PC stayed on.
    bool call(uint16_t ax, uint16_t bx, uint16_t cx, const std::function<void()>& switch_off);

private:
    bool connected_ = false;
};

// ---- PCI BIOS ------------------------------------------------------------

// A function as the PCI BIOS finds it: its address and configuration space.
struct PciConfigSpace {
    uint16_t bus_dev_fn = 0;  // bus << 8 | device << 3 | function
    const uint8_t* config = nullptr;
    size_t bytes = 0;
};

// ---- the services together --------------------------------------------------

// The BIOS services as both machines give them: the PCI BIOS over the
// machine's functions, the INT 13h extensions over its BIOS disks, INT 14h's
// line settings of its serial ports, and APM. A machine supplies its PCI
// functions, disks and serial stand-ins, where a packet's buffer lies in its
// memory, what every BIOS call costs it, and the switch.

class BiosMachine : public platform::Machine {
public:
    // The 41h support bitmap's bits.
    static constexpr uint16_t kFixedDiskAccess = 0x0001, kParameterTables = 0x0004;
    explicit BiosMachine(uint16_t edd_support) : edd_support_(edd_support) {}

    platform::PciPresence pci_bios_present() override;
    bool pci_find_class(uint32_t class_code, uint16_t index, uint16_t& bus_dev_fn) override;
    bool pci_read_dword(uint16_t bus_dev_fn, uint8_t offset, uint32_t& value) override;

    platform::EddCheck edd_check(uint8_t drive) override;
    uint8_t edd_get_parameters(uint8_t drive, uint8_t* result, bool& carry) override;
    uint8_t edd_read(uint8_t drive, const uint8_t* packet) override;
    uint8_t edd_write(uint8_t drive, const uint8_t* packet) override;
    uint8_t bios_disk_sync(uint8_t drive) override;
    uint16_t peek16(uint16_t segment, uint16_t offset) override;
    bool bios_disk_identity(uint8_t drive, platform::BiosDiskIdentity& out) override;
    bool bios_disk_health(uint8_t drive, platform::BiosDiskHealth& out) override;

    void serial_init(uint8_t port_index, uint8_t params) override;
    bool apm_call(uint16_t ax, uint16_t bx, uint16_t cx) override;

protected:
    // The functions the PCI BIOS answers for, in the order it finds them.
    virtual std::vector<PciConfigSpace> pci_functions() const = 0;
    // False on a machine without a PCI BIOS.
    virtual bool pci_bios_answers() const { return true; }

    virtual BiosDiskServer* bios_disk(uint8_t drive) = 0;
    // The bytes a packet's buffer names in machine memory; null where it
    // names none the program may give.
    virtual uint8_t* packet_buffer(const DiskPacket& k) = 0;
    // A word of the BIOS's memory (its tables); all ones where there is none.
    virtual uint16_t bios_word(uint32_t linear) {
        (void)linear;
        return 0xFFFF;
    }
    // Every BIOS call that reaches the machine passes here first.
    virtual void bios_call() {}

    // The stand-in at COM address `port`, null when none.
    virtual UartStandIn* uart_at(uint16_t port) = 0;
    // A COM port the PC's own UART serves, which no stand-in does.
    virtual void init_own_uart(uint16_t port, uint8_t params) {
        (void)port;
        (void)params;
    }

    // Whether APM answers at all (a machine may note that it did not).
    virtual bool apm_answers() = 0;
    // Switches the PC off; returns only when it stayed on.
    virtual void switch_off() = 0;

private:
    // 42h or 43h: the packet checked and its buffer found before the disk.
    uint8_t transfer(uint8_t drive, const uint8_t* packet, bool write);
    uint16_t edd_support_;
    ApmBios apm_;
};

}  // namespace kavro::host
