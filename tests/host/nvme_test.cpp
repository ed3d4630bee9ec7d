// NVMe disks through a fake pass-through: what Identify and the health log
// say, how reads and writes are framed, what each completion means as a
// BIOS status, and a command the disk does not answer.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "common/run_program.h"
#include "host/bios_services.h"
#include "host/nvme.h"

using namespace kavro::host;

namespace {

void put(uint8_t* p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = i < 8 ? static_cast<uint8_t>(v >> (8 * i)) : 0;
}
void put_text(uint8_t* p, const char* s, size_t field) {
    std::memset(p, ' ', field);
    std::memcpy(p, s, std::strlen(s));
}

// A namespace of `sectors` held in memory; each command is kept, and the
// status given for a sector in `faults` answers any command touching it. A
// held fake answers nothing until released.
class FakeNvme final : public NvmeTransport {
public:
    explicit FakeNvme(uint64_t sectors) : media(sectors * 512) {
        for (size_t i = 0; i < media.size(); ++i) media[i] = static_cast<uint8_t>(i * 7 + i / 512);
    }
    NvmeReply send(const NvmeCommand& c) override {
        std::unique_lock<std::mutex> lock(mu);
        commands.push_back(c);
        cv.wait(lock, [&] { return !held; });
        NvmeReply r;
        if (c.admin) {
            if (c.opcode == nvme::kIdentify && c.cdw10 == nvme::kCnsController) {
                put_text(c.data + 4, "S4EWNX0R123456", 20);
                put_text(c.data + 24, "Samsung SSD 970 EVO Plus 500GB", 40);
                put_text(c.data + 64, "2B2QEXM7", 8);
            } else if (c.opcode == nvme::kIdentify && c.cdw10 == nvme::kCnsNamespace) {
                std::memset(c.data, 0, 4096);
                put(c.data, media.size() / 512, 8);
                c.data[26] = 1;           // format 1 in use
                c.data[128 + 4 + 2] = 9;  // 2^9 bytes
                c.data[128 + 2] = 12;
            } else if (c.opcode == nvme::kGetLogPage && (c.cdw10 & 0xFF) == nvme::kLogHealth) {
                std::memset(c.data, 0, c.bytes);
                put(c.data + 1, 273 + 38, 2);
                put(c.data + 160, 5, 16);
            } else {
                r.status = 0x0002;  // invalid field
            }
            return r;
        }
        const uint64_t lba = c.cdw10 | uint64_t{c.cdw11} << 32;
        const uint32_t n = (c.cdw12 & 0xFFFF) + 1;
        for (uint64_t s = lba; s < lba + n; ++s)
            if (auto it = faults.find(s); it != faults.end()) {
                r.status = it->second;
                return r;
            }
        if (lba + n > media.size() / 512) {
            r.status = nvme::kLbaOutOfRange;
            return r;
        }
        if (c.opcode == nvme::kRead) std::memcpy(c.data, &media[lba * 512], n * 512);
        if (c.opcode == nvme::kWrite) std::memcpy(&media[lba * 512], c.data, n * 512);
        return r;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mu);
        held = false;
        cv.notify_all();
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mu);
        return commands.size();
    }
    std::vector<uint8_t> media;
    std::map<uint64_t, uint16_t> faults;
    std::vector<NvmeCommand> commands;
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;
};

// A BlockDisk over a scratch image of as many sectors, with the fake
// attached in front of it.
struct Bench {
    std::shared_ptr<FakeNvme> fake;
    std::unique_ptr<BlockDisk> disk;
    HostRefusal refusal;
    Bench(bool writable, uint32_t timeout_ms = 2000) : fake(std::make_shared<FakeNvme>(600)) {
        const std::string path = kavro_test::make_temp_dir("host-nvme") + "/ns.img";
        kavro_test::write_file(path, std::string(1000 * 512, '\0'));  // larger: the namespace's size holds
        std::string error;
        disk = BlockDisk::open(path, writable ? BlockDisk::Mode::ReadWrite : BlockDisk::Mode::ReadOnly, 0, error);
        auto n = std::make_unique<NvmeDisk>(fake, 1, timeout_ms);
        EXPECT_TRUE(n->identify(error)) << error;
        disk->attach_nvme(std::move(n));
    }
};

TEST(Nvme, IdentifyAndHealthLogDecoded) {
    Bench b(false);
    EXPECT_EQ(b.disk->identity().model, "Samsung SSD 970 EVO Plus 500GB");
    EXPECT_EQ(b.disk->identity().serial, "S4EWNX0R123456");
    EXPECT_EQ(b.disk->nvme()->identity().firmware, "2B2QEXM7");
    EXPECT_EQ(b.disk->nvme()->identity().block_bytes, 512u);  // the format in use, not format 0
    EXPECT_EQ(b.disk->sectors(), 600u);                       // Identify Namespace's, not the image's
    kavro::platform::BiosDiskIdentity id;
    bios_identity_of(*b.disk, id);
    EXPECT_STREQ(id.model, "Samsung SSD 970 EVO Plus 500GB");

    uint8_t log[512] = {};
    log[0] = 0x04;
    put(log + 1, 273 + 41, 2);
    log[3] = 9;
    log[4] = 10;
    log[5] = 103;
    put(log + 128, 21345, 16);
    put(log + 144, 77, 16);
    put(log + 160, 12, 16);
    put(log + 176, 400, 16);
    put(log + 184, 1, 8);  // past 64 bits: held at the most 64 bits say
    const kavro::platform::BiosDiskHealth h = decode_health(log);
    EXPECT_TRUE(h.known);
    EXPECT_EQ(h.critical_warning, 0x04);
    EXPECT_EQ(h.temperature, 41);
    EXPECT_EQ(h.available_spare, 9);
    EXPECT_EQ(h.spare_threshold, 10);
    EXPECT_EQ(h.percentage_used, 103);
    EXPECT_EQ(h.power_on_hours, 21345u);
    EXPECT_EQ(h.unsafe_shutdowns, 77u);
    EXPECT_EQ(h.media_errors, 12u);
    EXPECT_EQ(h.error_log_entries, UINT64_MAX);

    // The log is asked of the controller as a whole, 128 dwords.
    kavro::platform::BiosDiskHealth got;
    ASSERT_TRUE(bios_health_of(*b.disk, got));
    EXPECT_EQ(got.temperature, 38);
    EXPECT_EQ(got.media_errors, 5u);
    const NvmeCommand& c = b.fake->commands.back();
    EXPECT_TRUE(c.admin);
    EXPECT_EQ(c.opcode, nvme::kGetLogPage);
    EXPECT_EQ(c.nsid, 0xFFFFFFFFu);
    EXPECT_EQ(c.cdw10, 0x007F0002u);
}

TEST(Nvme, ReadsAndWritesAreIoCommandsInPieces) {
    Bench b(true);
    std::vector<uint8_t> buf(200 * 512);
    ASSERT_EQ(b.disk->read(300, 200, buf.data()), IoStatus::Ok);
    EXPECT_EQ(0, std::memcmp(buf.data(), &b.fake->media[300 * 512], buf.size()));
    ASSERT_EQ(b.fake->commands.size(), 4u);  // two Identify, then 128 + 72 sectors
    const NvmeCommand& first = b.fake->commands[2];
    EXPECT_FALSE(first.admin);
    EXPECT_EQ(first.opcode, nvme::kRead);
    EXPECT_EQ(first.nsid, 1u);
    EXPECT_EQ(first.cdw10, 300u);
    EXPECT_EQ(first.cdw12, 127u);
    EXPECT_EQ(b.fake->commands[3].cdw10, 428u);
    EXPECT_EQ(b.fake->commands[3].cdw12, 71u);

    std::vector<uint8_t> data(3 * 512, 0xA5);
    ASSERT_EQ(b.disk->write(10, 3, data.data()), IoStatus::Ok);
    EXPECT_EQ(b.fake->commands.back().opcode, nvme::kWrite);
    EXPECT_EQ(0, std::memcmp(&b.fake->media[10 * 512], data.data(), data.size()));
    // Past the namespace's end: not sent.
    const size_t sent = b.fake->commands.size();
    EXPECT_EQ(b.disk->read(599, 2, buf.data()), IoStatus::PastEnd);
    EXPECT_EQ(b.fake->commands.size(), sent);
}

TEST(Nvme, CompletionStatusesAsBiosStatuses) {
    struct Case {
        uint16_t status;
        bool write;
        uint8_t bios;
    } cases[] = {
        {0x0281, false, bios_status::kUncorrectable},  // unrecovered read error
        {0x0282, false, bios_status::kUncorrectable},  // end-to-end guard check
        {0x0287, false, bios_status::kUncorrectable},  // deallocated block
        {0x0004, false, bios_status::kUncorrectable},  // data transfer error
        {0x0280, true, bios_status::kWriteFault},      // write fault
        {0x0281, true, bios_status::kWriteFault},
        {0x0020, true, bios_status::kWriteFault},      // namespace write protected
        {0x0007, false, bios_status::kTimeout},        // aborted: the kernel's cure of a hung command
        {0x0371, true, bios_status::kTimeout},         // host aborted
        {0x0080, false, bios_status::kNotFound},       // LBA out of range
        {0x0006, false, bios_status::kControllerFailure},  // internal error
    };
    for (const Case& c : cases) {
        Bench b(true);
        b.fake->faults[41] = c.status;
        std::vector<uint8_t> buf(4 * 512);
        uint32_t moved = 0;
        const uint8_t got = c.write ? host_write(*b.disk, b.refusal, 40, 4, buf.data(), 4, moved)
                                    : host_read(*b.disk, b.refusal, 40, 4, buf.data(), 4);
        EXPECT_EQ(got, c.bios) << std::hex << c.status << (c.write ? " write" : " read");
        EXPECT_EQ(moved, 0u);
    }
    // The ioctl's own failures.
    NvmeReply gone;
    gone.os_error = ENODEV;
    EXPECT_EQ(nvme_io_status(gone), IoStatus::NoAnswer);
    gone.os_error = EIO;
    EXPECT_EQ(nvme_io_status(gone), IoStatus::MediaError);
}

TEST(Nvme, ReadOnlyDiskSendsNoWrite) {
    Bench b(false);
    std::vector<uint8_t> buf(512, 1);
    uint32_t moved = 0;
    EXPECT_EQ(host_write(*b.disk, b.refusal, 0, 1, buf.data(), 1, moved), bios_status::kWriteFault);
    for (const NvmeCommand& c : b.fake->commands) EXPECT_NE(c.opcode == nvme::kWrite && !c.admin, true);
}

TEST(Nvme, UnansweredCommandTimesOutAndItsLateDataIsDropped) {
    Bench b(true, 100);
    b.fake->held = true;
    std::vector<uint8_t> buf(8 * 512, 0xEE);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(host_read(*b.disk, b.refusal, 0, 8, buf.data(), 8), bios_status::kTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    // The device still holds the first: the next one waits its own time-out
    // and is never sent.
    const size_t sent = b.fake->count();
    EXPECT_EQ(host_read(*b.disk, b.refusal, 8, 8, buf.data(), 8), bios_status::kTimeout);
    EXPECT_EQ(b.fake->count(), sent);
    b.fake->release();
    // Once it answers, the disk is used again; the late answer landed in
    // no buffer of the caller's.
    std::vector<uint8_t> next(8 * 512);
    ASSERT_EQ(host_read(*b.disk, b.refusal, 16, 8, next.data(), 8), bios_status::kOk);
    EXPECT_EQ(0, std::memcmp(next.data(), &b.fake->media[16 * 512], next.size()));
    for (uint8_t v : buf) ASSERT_EQ(v, 0xEE);
}

}  // namespace
