// Bus master transfers on the content's own thread: whatever else touches
// the content comes after the transfer under way, the bytes it moved are
// the ones finish() gives, and the image fault hook keeps every host call
// on the program's thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/image_mover.h"
#include "sim/sim.h"

namespace {

using kavro::sim::Content;
using kavro::sim::MovingContent;

// Bytes in memory; a transfer takes its time, so that a caller that does not
// wait for it sees the content before it.
class SlowContent final : public Content {
public:
    SlowContent(std::vector<uint8_t>& bytes, std::vector<std::string>& calls, size_t short_by = 0)
        : bytes_(bytes), calls_(calls), short_by_(short_by) {}
    size_t read(uint64_t offset, uint8_t* dst, size_t len) override {
        note("read");
        std::memcpy(dst, bytes_.data() + offset, len);
        return len;
    }
    size_t write(uint64_t offset, const uint8_t* src, size_t len) override {
        note("write");
        std::memcpy(bytes_.data() + offset, src, len);
        return len;
    }
    size_t readv(uint64_t offset, const iovec* iov, int count) override { return move(false, offset, iov, count); }
    size_t writev(uint64_t offset, const iovec* iov, int count) override { return move(true, offset, iov, count); }
    int sync() override {
        note("sync");
        return 0;
    }
    void power_cut() override { note("power_cut"); }
    uint64_t held_sectors() const override {
        note("held_sectors");
        return 0;
    }
    std::string fault_report() const override {
        note("fault_report");
        return {};
    }

private:
    size_t move(bool write, uint64_t offset, const iovec* iov, int count) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        size_t done = 0;
        for (int i = 0; i < count; ++i) {
            auto* p = static_cast<uint8_t*>(iov[i].iov_base);
            if (write)
                std::memcpy(bytes_.data() + offset + done, p, iov[i].iov_len);
            else
                std::memcpy(p, bytes_.data() + offset + done, iov[i].iov_len);
            done += iov[i].iov_len;
        }
        note(write ? "writev" : "readv");
        const size_t kept = short_by_;
        short_by_ = 0;  // the first transfer only
        return done - kept;
    }
    void note(const char* what) const {
        std::lock_guard<std::mutex> lock(mu_);
        calls_.push_back(what);
    }
    std::vector<uint8_t>& bytes_;
    std::vector<std::string>& calls_;
    size_t short_by_;
    mutable std::mutex mu_;
};

TEST(SimImageMover, EverythingElseWaitsForTheTransferUnderWay) {
    const std::vector<std::pair<std::string, std::function<void(MovingContent&)>>> after = {
        {"read", [](MovingContent& c) { uint8_t b[512]; c.read(0, b, 512); }},
        {"write", [](MovingContent& c) { uint8_t b[512] = {}; c.write(4096, b, 512); }},
        {"sync", [](MovingContent& c) { c.sync(); }},
        {"power_cut", [](MovingContent& c) { c.power_cut(); }},
        {"held_sectors", [](MovingContent& c) { c.held_sectors(); }},
        {"fault_report", [](MovingContent& c) { c.fault_report(); }},
    };
    for (const auto& [name, call] : after) {
        std::vector<uint8_t> bytes(8192, 0);
        std::vector<std::string> calls;
        MovingContent c(std::make_unique<SlowContent>(bytes, calls));
        std::vector<uint8_t> memory(1024, 0xAB);
        const std::vector<iovec> segs = {{memory.data(), 512}, {memory.data() + 512, 512}};
        ASSERT_TRUE(c.start(true, 1024, segs));
        EXPECT_TRUE(c.moving());
        call(c);
        EXPECT_EQ(calls, (std::vector<std::string>{"writev", name})) << name;
        EXPECT_EQ(bytes[1024], 0xAB) << name;
        EXPECT_EQ(bytes[2047], 0xAB) << name;
    }
}

TEST(SimImageMover, FinishGivesWhatTheTransferMoved) {
    std::vector<uint8_t> bytes(8192, 0);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i / 512);
    std::vector<std::string> calls;
    MovingContent c(std::make_unique<SlowContent>(bytes, calls, 512));  // the host keeps back a sector once
    std::vector<uint8_t> memory(2048, 0);
    ASSERT_TRUE(c.start(false, 2048, {{memory.data(), 2048}}));
    EXPECT_EQ(c.finish(), 1536u);
    EXPECT_FALSE(c.moving());
    EXPECT_EQ(memory[0], 4);
    EXPECT_EQ(memory[1535], 6);
    EXPECT_EQ(memory[2047], 0);  // the sector the host kept back
    // A second transfer moves anew; a dropped one is waited for by the next
    // start, and its read never reaches memory.
    ASSERT_TRUE(c.start(false, 0, {{memory.data(), 512}}));
    ASSERT_TRUE(c.start(false, 512, {{memory.data() + 512, 1024}}));
    EXPECT_EQ(c.finish(), 1024u);
    EXPECT_EQ(memory[0], 4);
    EXPECT_EQ(memory[512], 1);
    EXPECT_EQ(memory[1535], 2);
    EXPECT_EQ(calls, (std::vector<std::string>{"readv", "readv", "readv"}));
}

TEST(SimImageMover, TheFaultHookKeepsTransfersOnTheCallersThread) {
    std::vector<uint8_t> bytes(4096, 0);
    std::vector<std::string> calls;
    MovingContent c(std::make_unique<SlowContent>(bytes, calls));
    kavro::sim::ImageFault fault;
    fault.image = "other.img";
    kavro::sim::set_image_fault(fault);
    std::vector<uint8_t> memory(512, 1);
    EXPECT_FALSE(c.start(true, 0, {{memory.data(), 512}}));
    EXPECT_FALSE(c.moving());
    kavro::sim::clear_image_fault();
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(bytes[0], 0);
}

}  // namespace
