/*
 * Runs one SATA port of an AHCI controller by polling its memory-mapped registers, one command at
 * a time in slot 0. AhciPort::start hands the port its command list and FIS area, issue builds a
 * command there and sets it going, and poll reports its end; state_ decides which of these may
 * act. Errors and resets may leave the port in Resetting, and it is poll that brings it out, so
 * the caller must keep calling it. PIO data passes through bounce pages, DMA data through the
 * caller's own pieces.
 */
#include "host/ahci.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "host/ata_commands.h"

namespace kavro::host {

using namespace ahci;

// ---- the BAR through sysfs ------------------------------------------------------

std::unique_ptr<MappedBar> MappedBar::open(const std::string& sys, const std::string& address, int bar,
                                           std::string& error) {
    const std::string path = sys + "/bus/pci/devices/" + address + "/resource" + std::to_string(bar);
    const int fd = ::open(path.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
    struct stat st{};
    // The resource must reach at least to the end of port 0's registers, which is where port 1's
    // begin.
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(port_base(1))) {
        error = address + ": the AHCI registers cannot be mapped (" + path + "): " +
                (fd < 0 ? std::strerror(errno) : "too small");
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // errno is saved first because close may change it; the mapping itself outlives the
    // descriptor.
    const int e = errno;
    ::close(fd);
    if (p == MAP_FAILED) {
        error = address + ": the AHCI registers cannot be mapped: " + std::strerror(e);
        return nullptr;
    }
    std::unique_ptr<MappedBar> m(new MappedBar);
    m->base_ = static_cast<volatile uint32_t*>(p);
    m->bytes_ = static_cast<size_t>(st.st_size);
    return m;
}

MappedBar::~MappedBar() {
    if (base_) ::munmap(const_cast<uint32_t*>(base_), bytes_);
}

uint32_t MappedBar::read32(uint32_t offset) {
    // A read past the mapping gives all ones, as a PCI read that no device answers does, instead
    // of faulting; such a write is dropped.
    if (offset + 4 > bytes_) return 0xFFFFFFFF;
    return base_[offset / 4];
}

void MappedBar::write32(uint32_t offset, uint32_t value) {
    if (offset + 4 > bytes_) return;
    base_[offset / 4] = value;
}

// ---- the port ---------------------------------------------------------------------

namespace {

// Stores byte by byte because the HBA reads its structures as little-endian: 12345678h becomes 78h
// 56h 34h 12h.
void put32(uint8_t* at, uint32_t v) {
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
    at[2] = static_cast<uint8_t>(v >> 16);
    at[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t get32(const uint8_t* at) {
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

// The writes to memory reach it before the HBA is told to look, and the
// HBA's writes are read only after it said it is done.
void fence() { std::atomic_thread_fence(std::memory_order_seq_cst); }

constexpr uint32_t kIcc = 0xF0000000u;  // written as 0: no change of the link's power state
constexpr uint32_t kMaxPrdBytes = 0x400000;

}  // namespace

AhciPort::AhciPort(Mmio& hba, int port, AhciMemory memory, AhciTime time)
    : hba_(hba), port_(port), mem_(std::move(memory)), time_(std::move(time)) {}

// The register is read before the clock, so bits that clear during the last sleep still count as
// success.
bool AhciPort::wait_clear(uint32_t r, uint32_t bits, uint64_t us) {
    const uint64_t until = time_.now_us() + us;
    while (reg(r) & bits) {
        if (time_.now_us() >= until) return false;
        time_.sleep_us(100);
    }
    return true;
}

// Clearing ST only asks the HBA to stop; CR falls when it has. False means the list still runs
// after kStopUs, so its memory must not be changed.
bool AhciPort::halt() {
    const uint32_t cmd = reg(kPxCmd) & ~kIcc;
    if (cmd & kCmdSt) set(kPxCmd, cmd & ~kCmdSt);
    return wait_clear(kPxCmd, kCmdCr, kStopUs);
}

// Writing ones clears the recorded errors and interrupts. FIS receive is turned on before the
// list, the order AHCI demands. Callers first make sure that the device shows neither BSY nor DRQ,
// without which ST may not be set.
void AhciPort::begin() {
    set(kPxSerr, 0xFFFFFFFF);
    set(kPxIs, 0xFFFFFFFF);
    const uint32_t cmd = reg(kPxCmd) & ~kIcc;
    set(kPxCmd, cmd | kCmdFre | kCmdSud | kCmdPod);
    set(kPxCmd, (reg(kPxCmd) & ~kIcc) | kCmdSt);
    state_ = State::Idle;
}

bool AhciPort::link_up() { return (reg(kPxSsts) & kDetMask) == kDetPresent; }
uint32_t AhciPort::signature() { return reg(kPxSig); }
// PxTFD holds the status in bits 0 to 7 and the error in bits 8 to 15: 0451h is status 51h, error
// 04h.
uint8_t AhciPort::status() { return static_cast<uint8_t>(reg(kPxTfd)); }
uint8_t AhciPort::error() { return static_cast<uint8_t>(reg(kPxTfd) >> 8); }

bool AhciPort::device_busy() { return status() & (ata::kBsy | ata::kDrq); }

// True means that the port has been set up, not that it is ready: after a COMRESET it is
// Resetting, and issue refuses commands until poll has returned Ready.
bool AhciPort::start(std::string& error) {
    const uint32_t ghc = hba_.read32(kGhc);
    if (!(ghc & kGhcAe)) hba_.write32(kGhc, ghc | kGhcAe);
    // The structures may be changed only while the port neither runs its
    // list nor takes FISes.
    const bool stopped = halt() && [&] {
        const uint32_t cmd = reg(kPxCmd) & ~kIcc;
        if (cmd & kCmdFre) set(kPxCmd, cmd & ~kCmdFre);
        return wait_clear(kPxCmd, kCmdFr, kStopUs);
    }();
    if (!stopped) {
        error = "AHCI port " + std::to_string(port_) + " does not stop";
        return false;
    }
    std::memset(mem_.page.host, 0, 4096);
    set(kPxClb, mem_.page.phys + kListAt);
    set(kPxClbu, 0);
    set(kPxFb, mem_.page.phys + kFisAt);
    set(kPxFbu, 0);
    set(kPxIe, 0);  // polled: no one takes the HBA's interrupt during the session
    if (link_up() && !device_busy()) {
        begin();
        return true;
    }
    comreset();
    return true;
}

// The list is stopped before the FIS receiver, which has to stay on while the list runs. The state
// becomes Stopped even if a wait runs out, so issue refuses further commands.
void AhciPort::stop() {
    halt();
    const uint32_t cmd = reg(kPxCmd) & ~kIcc;
    set(kPxCmd, cmd & ~kCmdFre);
    wait_clear(kPxCmd, kCmdFr, kStopUs);
    state_ = State::Stopped;
}

uint32_t AhciPort::bounce_bytes() const { return static_cast<uint32_t>(mem_.bounce.size() * 4096); }

void AhciPort::copy_from_bounce(uint8_t* to, uint32_t bytes) const {
    for (size_t i = 0; i < mem_.bounce.size() && bytes; ++i) {
        const uint32_t n = bytes < 4096 ? bytes : 4096;
        std::memcpy(to, mem_.bounce[i].host, n);
        to += n;
        bytes -= n;
    }
}

// Must be called before issue for a PioOut command, since issue only lists the bounce pages and
// copies nothing into them. Bytes beyond the last page are left out.
void AhciPort::copy_to_bounce(const uint8_t* from, uint32_t bytes) {
    for (size_t i = 0; i < mem_.bounce.size() && bytes; ++i) {
        const uint32_t n = bytes < 4096 ? bytes : 4096;
        std::memcpy(mem_.bounce[i].host, from, n);
        from += n;
        bytes -= n;
    }
}

// registers_of tells by the type byte whether a FIS has arrived, so one left by the previous
// command has to be wiped.
void AhciPort::clear_fises() { std::memset(mem_.page.host + kFisAt, 0, 256); }

// False means that nothing was sent and the state is unchanged. For DMA the HBA works directly on
// the caller's pieces, so they must stay in place until poll returns Done.
bool AhciPort::issue(const AtaCommand& cmd, const PhysPiece* pieces, size_t count) {
    if (state_ != State::Idle || device_busy()) return false;
    uint8_t* page = mem_.page.host;
    // The data: the caller's pieces for DMA, the bounce pages for PIO.
    PhysPiece bounce[64];
    if (cmd.protocol == Protocol::PioIn || cmd.protocol == Protocol::PioOut) {
        if (cmd.bytes > bounce_bytes() || mem_.bounce.size() > 64) return false;
        count = 0;
        // One piece for each page, the last one cut short: 10240 bytes give 4096, 4096 and 2048.
        for (uint32_t left = cmd.bytes; left; ++count) {
            const uint32_t n = left < 4096 ? left : 4096;
            bounce[count] = PhysPiece{mem_.bounce[count].phys, n};
            left -= n;
        }
        pieces = bounce;
    } else if (cmd.protocol == Protocol::NonData) {
        count = 0;
    }
    if (count > kPrdtEntries) return false;
    uint8_t* prdt = page + kPrdtAt;
    for (size_t i = 0; i < count; ++i) {
        const PhysPiece& p = pieces[i];
        // AHCI takes only even addresses and even lengths, and the length is stored less one: 512
        // bytes are written as 511. The upper address half is 0, as the addresses have 32 bits.
        if (p.bytes == 0 || p.bytes > kMaxPrdBytes || (p.bytes & 1) || (p.phys & 1)) return false;
        put32(prdt + 16 * i, p.phys);
        put32(prdt + 16 * i + 4, 0);
        put32(prdt + 16 * i + 8, 0);
        put32(prdt + 16 * i + 12, p.bytes - 1);
    }
    // The command FIS: the taskfile as the program wrote it, for the one
    // device on the link.
    uint8_t* fis = page + kTableAt;
    std::memset(fis, 0, 0x80);
    const Taskfile& tf = cmd.tf;
    fis[0] = kFisH2d;
    fis[1] = 0x80;  // a command, not a device control update
    fis[2] = tf.command;
    fis[3] = tf.feature;
    fis[4] = tf.lba[0];
    fis[5] = tf.lba[1];
    fis[6] = tf.lba[2];
    fis[7] = static_cast<uint8_t>(tf.device & ~ata::kDeviceDev);
    // The high-order bytes are sent for 48-bit commands only; otherwise they stay 0 from the
    // memset.
    if (cmd.ext) {
        fis[8] = tf.lba_hob[0];
        fis[9] = tf.lba_hob[1];
        fis[10] = tf.lba_hob[2];
        fis[11] = tf.feature_hob;
        fis[13] = tf.count_hob;
    }
    fis[12] = tf.count;
    // Slot 0: a five-dword FIS, the direction, the PRDT's length.
    const bool write = cmd.to_device && cmd.protocol != Protocol::NonData;
    uint8_t* header = page + kListAt;
    // A read with one piece gives 00010005h, the same write 00010045h. The next dword is the HBA's
    // count of bytes moved, zeroed here and read back by poll.
    put32(header, 5u | (write ? 1u << 6 : 0u) | static_cast<uint32_t>(count) << 16);
    put32(header + 4, 0);
    put32(header + 8, mem_.page.phys + kTableAt);
    put32(header + 12, 0);
    // Old FISes, interrupt bits and link errors go before the slot is set; left in place, poll
    // could take them for the outcome of this command.
    clear_fises();
    set(kPxIs, 0xFFFFFFFF);
    set(kPxSerr, 0xFFFFFFFF);
    fence();
    set(kPxCi, 1);
    state_ = State::Running;
    return true;
}

AtaRegisters AhciPort::registers_of(uint8_t status, uint8_t error) {
    fence();
    AtaRegisters r;
    r.status = status;
    r.error = error;
    const uint8_t* d2h = mem_.page.host + kFisAt + kRfisD2h;
    const uint8_t* pio = mem_.page.host + kFisAt + kRfisPio;
    // A PIO read may end with no D2H FIS, so the PIO Setup FIS stands in; the bytes used here lie
    // at the same places in both. With neither, only status and error are filled in.
    const uint8_t* f = d2h[0] == kFisD2h ? d2h : pio[0] == kFisPioSetup ? pio : nullptr;
    if (!f) return r;
    r.lba[0] = f[4];
    r.lba[1] = f[5];
    r.lba[2] = f[6];
    r.device = f[7];
    r.lba_hob[0] = f[8];
    r.lba_hob[1] = f[9];
    r.lba_hob[2] = f[10];
    r.count = f[12];
    r.count_hob = f[13];
    r.hob_valid = true;
    return r;
}

void AhciPort::recover() {
    // The slot stays set after an error until the list is stopped.
    if (halt() && !device_busy()) {
        begin();
        return;
    }
    comreset();
}

// Done says that the command is over, not that it succeeded: the caller must look at out.kind and
// at the status in out.regs. Ready ends a reset.
AhciPort::Event AhciPort::poll(AtaResult& out) {
    if (state_ == State::Resetting) {
        if (!link_up()) return Event::None;
        const uint32_t cmd = reg(kPxCmd) & ~kIcc;
        if (!(cmd & kCmdFre)) set(kPxCmd, cmd | kCmdFre);  // the device's first FIS clears BSY
        if (device_busy()) return Event::None;
        begin();
        return Event::Ready;
    }
    if (state_ != State::Running) return Event::None;
    out = AtaResult{};
    // The slot first: once it reads clear, the status and the task file
    // read after it are the command's end. Read before it, they may be from
    // before the end (an HBA need not show BSY in PxTFD while it runs a
    // command: QEMU's shows the last command's status until the end).
    const bool running = reg(kPxCi) & 1;
    const uint32_t is = reg(kPxIs);
    // Loss of the link is tested first, since a vanished drive can raise the error bits too and
    // recovery would then wait for a device that is not there.
    if ((is & kIsPrcs) || !link_up()) {
        out.kind = AtaResult::Gone;
        halt();
        state_ = State::Stopped;  // until a reset finds the link again
        return Event::Done;
    }
    if (is & kIsFatal) {
        out.kind = AtaResult::NoAnswer;
        recover();
        return Event::Done;
    }
    const uint32_t tfd = reg(kPxTfd);
    // Tested before `running`, because the slot stays set after an error and the command would
    // otherwise seem to go on for ever.
    if (is & kIsTfes) {
        out.regs = registers_of(static_cast<uint8_t>(tfd), static_cast<uint8_t>(tfd >> 8));
        recover();
        return Event::Done;
    }
    if (running) return Event::None;
    out.regs = registers_of(static_cast<uint8_t>(tfd), static_cast<uint8_t>(tfd >> 8));
    out.bytes_moved = get32(mem_.page.host + kListAt + 4);
    state_ = State::Idle;
    return Event::Done;
}

void AhciPort::reset() {
    // A COMRESET under way holds; one the link has not answered for a while is given again.
    if (state_ == State::Resetting && time_.now_us() - comreset_us_ < kLinkUs) return;
    // A running command is dropped here, with no Done event for it. If the port halts and the
    // device is quiet, it is Idle at once and poll gives no Ready; otherwise Ready follows the
    // COMRESET.
    const bool ended = halt();
    if (ended && link_up() && !device_busy()) {
        begin();
        return;
    }
    comreset();
}

// The reset lasts as long as DET holds the value, so it is set, held and taken back with the other
// PxSCTL fields kept. The call does not wait for the device; poll does that, and reset uses the
// time noted here.
void AhciPort::comreset() {
    halt();
    const uint32_t sctl = reg(kPxSctl) & ~kDetMask;
    set(kPxSctl, sctl | kDetComreset);
    time_.sleep_us(kComresetHoldUs);
    set(kPxSctl, sctl);
    comreset_us_ = time_.now_us();
    state_ = State::Resetting;
}

bool ahci_identify(AhciPort& port, const AhciTime& time, uint8_t* data512, uint64_t within_us) {
    // One deadline covers both waits, so a slow reset leaves less time for the command.
    const uint64_t until = time.now_us() + within_us;
    AtaResult r;
    auto wait = [&](AhciPort::Event want) {
        while (time.now_us() < until) {
            if (port.poll(r) == want) return true;
            time.sleep_us(1000);
        }
        return false;
    };
    if (port.state() == AhciPort::State::Resetting && !wait(AhciPort::Event::Ready)) return false;
    AtaCommand c;
    c.tf.command = ata::kIdentify;
    c.tf.device = ata::kDeviceFixedBits;
    c.protocol = Protocol::PioIn;
    c.bytes = 512;
    if (!port.issue(c, nullptr, 0)) return false;
    if (!wait(AhciPort::Event::Done)) {
        // Takes the port out of Running, so that a drive that did not answer does not block later
        // commands.
        port.reset();
        return false;
    }
    // A short transfer fails too, since the rest of the bounce page would hold older data.
    if (r.kind != AtaResult::Done || (r.regs.status & (ata::kErr | ata::kDf)) || r.bytes_moved < 512) return false;
    port.copy_from_bounce(data512, 512);
    return true;
}

std::vector<int> ahci_ports_with_device(Mmio& hba) {
    std::vector<int> out;
    // PxSSTS is read only for ports marked in PI: with 5h, ports 0 and 2 are looked at.
    const uint32_t pi = hba.read32(kPi);
    for (int p = 0; p < kMaxPorts; ++p)
        if ((pi >> p & 1) && (hba.read32(port_base(p) + kPxSsts) & kDetMask) == kDetPresent) out.push_back(p);
    return out;
}

}  // namespace kavro::host
