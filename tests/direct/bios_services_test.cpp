// The BIOS services answer alike on the simulated PC and on the direct
// machine: a BIOS disk on an image file gives the same status for what the
// host takes, refuses or does not have, and the same word at the end about
// what it refused; a serial port on a tty shows the same registers; APM
// takes the same calls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>

#include "common/run_program.h"
#include "direct/direct.h"
#include "sim/sim.h"

namespace {

using kavro::platform::Machine;

// 64 sectors of 512 bytes make a 32 KiB image. The TOML in simulated() spells the same 64 out as a
// literal, so the two change together.
constexpr uint64_t kSectors = 64;

// A BIOS disk 80h on dir/dst.img; with `tty`, COM2 on that tty (a real
// line: the machine's clock is the host's).
std::unique_ptr<Machine> simulated(const std::string& dir, const std::string& tty = "") {
    std::string toml = std::string("clock = \"") + (tty.empty() ? "virtual" : "host") + "\"\n";
    // The tests write dst.img into the same directory before they call this, so the bare name is
    // enough.
    toml += "\n[[biosdisk]]\nnumber = 0x80\nsectors = 64\ncontent = \"image:dst.img\"\nwritable = true\n";
    if (!tty.empty()) toml += "\n[[serial]]\nport = 0x2F8\ndevice = \"" + tty + "\"\n";
    kavro_test::write_file(dir + "/machine.toml", toml);
    kavro::sim::LoadResult built = kavro::sim::load_machine_file(dir + "/machine.toml");
    EXPECT_TRUE(built.machine) << built.error;
    // EXPECT_TRUE only records a failure and goes on, so a null machine can be returned; the
    // callers stop on it with ASSERT_TRUE(m).
    return std::move(built.machine);
}

// Grants whatever is asked, reads all ones as from an empty bus, and drops writes: the disk and
// the tty are reached through the host's files instead.
struct NoPorts : kavro::host::PortIo {
    bool grant(const std::vector<kavro::host::PortRange>&, std::string&) override { return true; }
    uint32_t in(uint16_t, kavro::platform::PortWidth) override { return 0xFFFFFFFF; }
    void out(uint16_t, kavro::platform::PortWidth, uint32_t) override {}
};

// The direct machine's parts over the same image, its memory a buffer here.
std::unique_ptr<Machine> direct(const std::string& dir, std::vector<uint8_t>& memory, const std::string& tty = "",
                                bool allow_power_off = false) {
    using namespace kavro::host;
    using namespace kavro::direct;
    DirectParts p;
    p.ports = std::make_unique<NoPorts>();
    p.allow_power_off = allow_power_off;
    // The segments below keep raw pointers into this buffer, so it must not be resized while the
    // machine lives. The callers declare it before the machine, which is therefore destroyed
    // first.
    memory.assign(4 * 0x10000, 0);
    for (int i = 0; i < 4; ++i)
        p.dma.segments[i] = kavro::platform::DmaArea{memory.data() + i * 0x10000, 0x3000000u + i * 0x10000u, 0x10000};
    // The number is left at its default, and the tests address this disk as 80h.
    DirectBiosDisk d;
    std::string error;
    d.disk = BlockDisk::open(dir + "/dst.img", BlockDisk::Mode::ReadWrite, 0, error);
    EXPECT_TRUE(d.disk) << error;
    d.writable = true;
    // The bare file name, as in the simulated PC's TOML: the message at shutdown quotes it, and
    // one expected text has to fit both machines.
    d.image = "dst.img";
    p.biosdisks.push_back(std::move(d));
    if (!tty.empty()) {
        DirectSerial com2;
        com2.port = 0x2F8;
        com2.tty = Tty::open(tty, error);
        EXPECT_TRUE(com2.tty) << error;
        p.serials.push_back(std::move(com2));
    }
    // A loop waiting for a deadline on this clock would not end, so the serial test bounds its
    // polling by a count of reads.
    p.clock_us = [] { return uint64_t{0}; };  // no time passes here
    p.sleep_us = [](uint64_t) {};
    return std::make_unique<DirectMachine>(std::move(p));
}

// The host takes no byte at or past `bytes` of a file (ulimit -f).
struct FileSizeLimit {
    rlimit old{};
    void (*old_handler)(int) = nullptr;
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old);
        // The default action of SIGXFSZ ends the process. Ignored, it lets the write fail with
        // EFBIG instead, which is the "File too large" of the expected message. This comes before
        // the limit is lowered.
        old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old;
        // Only the soft limit drops. The hard one stays as it was, because a process without
        // privileges could not raise it again in the destructor.
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        // The limit goes back before the signal handler, so the low limit is never in force
        // together with the default action.
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, old_handler);
    }
};

// Builds a 16-byte EDD disk address packet: size, count at 2, offset 0 at 4, segment at 6, sector
// number at 8, all little-endian. The segment field takes only 16 bits: an area at 0x3010000 gives
// 0x301000, stored as 00 10, that is 0x1000.
std::vector<uint8_t> packet(const kavro::platform::DmaArea& area, uint16_t count, uint64_t lba) {
    const uint32_t segment = area.phys >> 4;
    std::vector<uint8_t> p = {0x10, 0, static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8), 0, 0,
                              static_cast<uint8_t>(segment), static_cast<uint8_t>(segment >> 8)};
    for (int i = 0; i < 8; ++i) p.push_back(static_cast<uint8_t>(lba >> (8 * i)));
    return p;
}

TEST(BiosDiskOnBothMachines, StatusesAndTheEndOfTheRunAreAlike) {
    struct Case {
        const char* name;
        bool write;
        uint64_t lba;
        uint16_t count;
        uint64_t limit_sectors;  // 0: no limit
        uint8_t status;
        // What shutdown() must print on stderr; empty also where the BIOS itself turned the
        // request down.
        const char* said;
    };
    // A limit of 16 sectors is 8192 bytes: four sectors from 12 end exactly there and pass, four
    // from 20 start beyond it and fail. The read at 20 passes because the limit binds writes only.
    // Without a limit, a read of four from 62 would need sector 65 of a disk that ends at 63.
    const Case cases[] = {
        {"a write the host takes", true, 8, 8, 0, 0x00, ""},
        {"a write past the file-size limit", true, 20, 4, 16, 0xCC,
         "image \"dst.img\": writes refused from sector 20 on: File too large\n"},
        {"a write up to the limit", true, 12, 4, 16, 0x00, ""},
        {"a read below the limit", false, 20, 4, 16, 0x00, ""},
        {"a read past the end", false, kSectors - 2, 4, 0, 0x04, ""},
        {"a write past the end", true, kSectors, 1, 0, 0x04, ""},
        {"more than 127 sectors", false, 0, 128, 0, 0x01, ""},
    };
    for (const bool on_direct : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(on_direct ? "direct machine: " : "simulated PC: ") + c.name);
            const std::string dir = kavro_test::make_temp_dir("bios-both");
            std::string image(kSectors * 512, '\0');
            // Sector n is filled with n + 1, so the bytes run from 1 to 64 and none equals the
            // 0x5A put in the buffer below.
            for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i / 512 + 1);
            kavro_test::write_file(dir + "/dst.img", image);
            std::vector<uint8_t> memory;
            std::unique_ptr<Machine> m = on_direct ? direct(dir, memory) : simulated(dir);
            ASSERT_TRUE(m);
            const kavro::platform::DmaArea area = m->dma_region(1);
            ASSERT_TRUE(area.host);
            std::memset(area.host, 0x5A, 0x10000);
            const std::vector<uint8_t> p = packet(area, c.count, c.lba);
            // No case expects 0xFF, so a status left unset would show.
            uint8_t status = 0xFF;
            {
                // The limit covers the BIOS call alone and is lifted at the closing brace, before
                // the checks. emplace builds it in place; a temporary's destructor would lift it
                // at once.
                std::optional<FileSizeLimit> limit;
                if (c.limit_sectors) limit.emplace(c.limit_sectors * 512);
                status = c.write ? m->edd_write(0x80, p.data()) : m->edd_read(0x80, p.data());
            }
            EXPECT_EQ(status, c.status);
            // A write the host refused leaves the image as it was.
            std::string want = image;
            // For the write of 8 sectors at 8, bytes 4096 to 8191 become 0x5A; in the other cases
            // the image must be unchanged.
            if (status == 0 && c.write) want.replace(c.lba * 512, c.count * 512, c.count * 512, '\x5A');
            EXPECT_EQ(kavro_test::read_file(dir + "/dst.img"), want);
            if (status == 0 && !c.write) {
                EXPECT_EQ(std::string(reinterpret_cast<char*>(area.host), c.count * 512),
                          image.substr(c.lba * 512, c.count * 512));
            }
            uint8_t params[0x1E] = {0x1E, 0};
            // Starts true so that the call has to clear it.
            bool carry = true;
            EXPECT_EQ(m->edd_get_parameters(0x80, params, carry), 0);
            EXPECT_FALSE(carry);
            EXPECT_EQ(params[16] | params[17] << 8, static_cast<int>(kSectors));
            // Captured from here, so the refusal must be reported by shutdown() and not only at
            // the write.
            testing::internal::CaptureStderr();
            m->shutdown();
            EXPECT_EQ(testing::internal::GetCapturedStderr(), c.said);
            m.reset();
            std::filesystem::remove_all(dir);
        }
    }
}

// The power relay's line: what the program writes goes out on the tty, what
// comes back is there to read, and the other registers read the same.
TEST(SerialPortOnBothMachines, TheRegistersAndTheLineAreAlike) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) GTEST_SKIP() << "no pseudo-terminals";
    // ptsname may return a static buffer, so the name is copied; each machine opens the line by
    // it.
    const std::string slave = ::ptsname(master);
    struct Reg {
        uint16_t port;
        // Only the bits in the mask are compared: 0x61 with value 0x60 wants bits 5 and 6 set and
        // bit 0 clear.
        uint8_t mask, value;
        const char* what;
    };
    const Reg idle[] = {
        {0x2FD, 0x61, 0x60, "line status: transmitter free, nothing received"},
        {0x2FA, 0xFF, 0x01, "no interrupt pending"},
        {0x2FE, 0xFF, 0xB0, "modem status: carrier, data set ready, clear to send"},
        {0x2FB, 0xFF, 0x03, "line control as the serial service set it: 8N1"},
    };
    for (const bool on_direct : {false, true}) {
        SCOPED_TRACE(on_direct ? "direct machine" : "simulated PC");
        const std::string dir = kavro_test::make_temp_dir("serial-both");
        kavro_test::write_file(dir + "/dst.img", std::string(kSectors * 512, '\0'));
        std::vector<uint8_t> memory;
        std::unique_ptr<Machine> m = on_direct ? direct(dir, memory, slave) : simulated(dir, slave);
        ASSERT_TRUE(m);
        // Port 1 is COM2, counted from 0. In the BIOS's parameter byte, 0xE3 is 9600 baud, no
        // parity, one stop bit and eight data bits, hence the 0x03 expected in line control.
        m->serial_init(1, 0xE3);
        for (const Reg& r : idle) EXPECT_EQ(m->in8(r.port) & r.mask, r.value) << r.what;
        m->out8(0x2F8, 0x69);
        uint8_t got = 0;
        ASSERT_EQ(::read(master, &got, 1), 1);
        EXPECT_EQ(got, 0x69);
        const uint8_t reply = 0x70;
        ASSERT_EQ(::write(master, &reply, 1), 1);
        uint8_t lsr = 0;
        // The reply crosses the tty in its own time, so the data-ready bit is polled, with a bound
        // that keeps a lost byte from hanging the test.
        for (int i = 0; i < 1000000 && !(lsr & 0x01); ++i) lsr = m->in8(0x2FD);
        ASSERT_TRUE(lsr & 0x01);
        EXPECT_EQ(m->in8(0x2F8), 0x70);
        // Reading the data register took the byte, so data ready must be clear again.
        EXPECT_EQ(m->in8(0x2FD) & 0x01, 0x00);
        // The first machine lets go of the tty before the second opens it; the master end stays
        // open across both.
        m.reset();
        std::filesystem::remove_all(dir);
    }
    ::close(master);
}

// The calls short of switching off, in the order made; the direct machine
// allowed to switch the PC off, as then it answers at all.
TEST(ApmOnBothMachines, TheSameCallsAreTaken) {
    struct Call {
        uint16_t ax, bx, cx;
        bool taken;
        const char* what;
    };
    // One machine takes the whole list, so each answer depends on the calls before it: 530Eh is
    // taken between connect and disconnect and refused after. The one request to switch everything
    // off (BX 1, CX 3) comes before connecting, where it must be refused.
    const Call calls[] = {
        {0x5307, 0x0001, 0x0003, false, "set power state before connecting"},
        {0x5300, 0x0000, 0x0000, true, "installation check"},
        {0x5301, 0x0001, 0x0000, false, "connect to a device, not the system BIOS"},
        {0x5301, 0x0000, 0x0000, true, "connect"},
        {0x530E, 0x0000, 0x0102, true, "driver version"},
        {0x5307, 0x0002, 0x0003, false, "switch off one device"},
        {0x5307, 0x0001, 0x0004, false, "a power state there is not"},
        {0x5304, 0x0000, 0x0000, true, "disconnect"},
        {0x530E, 0x0000, 0x0102, false, "driver version once disconnected"},
    };
    for (const bool on_direct : {false, true}) {
        SCOPED_TRACE(on_direct ? "direct machine" : "simulated PC");
        const std::string dir = kavro_test::make_temp_dir("apm-both");
        kavro_test::write_file(dir + "/dst.img", std::string(kSectors * 512, '\0'));
        std::vector<uint8_t> memory;
        std::unique_ptr<Machine> m = on_direct ? direct(dir, memory, "", true) : simulated(dir);
        ASSERT_TRUE(m);
        for (const Call& c : calls) EXPECT_EQ(m->apm_call(c.ax, c.bx, c.cx), c.taken) << c.what;
        m.reset();
        std::filesystem::remove_all(dir);
    }
}

}  // namespace
