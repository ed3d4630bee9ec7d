// A drive's content whose bus master transfers run on a thread of their own.
// The machine decides when a transfer ends (machine time); the host's image
// I/O only has to be done by then, so it starts when the bus master does and
// the program thread goes on meanwhile: one disk's write and the other's
// read then run side by side, as on two real channels. Everything else that
// touches the content first waits for the transfer under way.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/sim_internal.h"

namespace kavro::sim {

// True while the image fault hook is set (its calls are counted in order).
bool image_fault_set();

class MovingContent final : public Content {
public:
    explicit MovingContent(std::unique_ptr<Content> inner);
    ~MovingContent() override;
    MovingContent(const MovingContent&) = delete;
    MovingContent& operator=(const MovingContent&) = delete;

    // Starts one transfer of `segs` at `offset`. False when it has to run
    // on the caller's thread (readv/writev), in order with everything else:
    // while the fault hook or a storage observer is set.
    bool start(bool write, uint64_t offset, const std::vector<iovec>& segs);
    // True from start() until finish().
    bool moving() const { return state_.load(std::memory_order_relaxed) != kIdle; }
    // Waits for the transfer started last: the bytes it moved (a read's
    // then copied into `segs`).
    size_t finish();

    size_t read(uint64_t offset, uint8_t* dst, size_t len) override;
    size_t write(uint64_t offset, const uint8_t* src, size_t len) override;
    size_t readv(uint64_t offset, const iovec* iov, int count) override;
    size_t writev(uint64_t offset, const iovec* iov, int count) override;
    int sync() override;
    void power_cut() override;
    uint64_t held_sectors() const override;
    std::string fault_report() const override;
    bool file_identity(uint64_t& dev, uint64_t& ino) const override;

    // Waits for a transfer under way, its result dropped: one the machine
    // dropped (a reset, a stopped bus master) still ends before anything
    // else touches the content.
    void settle() const;

private:
    enum : int { kIdle, kPosted, kDone };
    void run();

    std::unique_ptr<Content> inner_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    mutable std::atomic<int> state_{kIdle};
    std::atomic<bool> stop_{false};
    bool write_ = false;
    uint64_t offset_ = 0;
    std::vector<iovec> segs_;
    std::vector<uint8_t> bounce_;  // a read's bytes until the transfer ends
    size_t moved_ = 0;
    std::thread thread_;
};

}  // namespace kavro::sim
