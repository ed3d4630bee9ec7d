/*
 * Hands one image transfer at a time to a worker thread and makes other access to the same content
 * wait for it. start() fills in the request and posts it, run() carries it out on the inner
 * content, and finish() waits and hands back the result. state_ goes from kIdle to kPosted to
 * kDone and back to kIdle, and it decides which thread may touch the request, the bounce buffer
 * and the byte count. Both sides yield for a short while before they sleep on the condition
 * variable.
 */
#include "sim/image_mover.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/storage.h"

namespace kavro::sim {

namespace {

// A copy posts the next transfer well within this; spinning longer takes a
// processor from the program and the kernel for nothing.
constexpr auto kSpin = std::chrono::microseconds(500);

template <class Ready>
void spin_for(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    while (!ready() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

}  // namespace

MovingContent::MovingContent(std::unique_ptr<Content> inner)
    : inner_(std::move(inner)), thread_([this] { run(); }) {}

// The worker leaves its loop only while it waits, so a posted transfer is settled first. stop_ is
// set under mu_ so that the notice cannot fall between the worker's test and its sleep.
MovingContent::~MovingContent() {
    settle();
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
    thread_.join();
}

bool MovingContent::start(bool write, uint64_t offset, const std::vector<iovec>& segs) {
    settle();
    // The hook counts its calls and the observer records the order of every
    // write with the program's own files: both want the program's thread.
    if (image_fault_set() || platform::storage_observed()) return false;
    write_ = write;
    offset_ = offset;
    // Copies the iovec entries, not the memory they point to: a write reads that memory on the
    // worker, so it must stay valid and unchanged until the transfer is settled.
    segs_ = segs;
    if (!write) {
        // A read lands in machine memory only when the transfer ends: one
        // the machine drops (a stopped bus master, a reset) leaves it as it was.
        size_t bytes = 0;
        for (const iovec& v : segs) bytes += v.iov_len;
        bounce_.resize(bytes);
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        state_.store(kPosted, std::memory_order_release);
    }
    cv_.notify_one();
    return true;
}

size_t MovingContent::finish() {
    settle();
    if (!write_) {
        size_t at = 0;
        for (const iovec& v : segs_) {
            // After a short read just the bytes moved are copied: 1000 bytes over two 512-byte
            // segments fill the first and 488 bytes of the second.
            if (at >= moved_) break;
            const size_t n = std::min(v.iov_len, moved_ - at);
            std::memcpy(v.iov_base, bounce_.data() + at, n);
            at += n;
        }
    }
    return moved_;
}

void MovingContent::settle() const {
    if (state_.load(std::memory_order_acquire) == kIdle) return;
    spin_for([this] { return state_.load(std::memory_order_acquire) == kDone; });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return state_.load(std::memory_order_acquire) == kDone; });
    // Relaxed is enough: the worker acts on kPosted or stop_, and start() publishes the next
    // request with a release store.
    state_.store(kIdle, std::memory_order_relaxed);
}

void MovingContent::run() {
    for (;;) {
        spin_for([this] { return state_.load(std::memory_order_acquire) == kPosted || stop_.load(); });
        {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [this] { return state_.load(std::memory_order_acquire) == kPosted || stop_.load(); });
            if (state_.load(std::memory_order_acquire) != kPosted) return;  // stopped
        }
        // Runs without mu_: from kPosted until kDone the request fields belong to the worker.
        if (write_) {
            moved_ = inner_->writev(offset_, segs_.data(), static_cast<int>(segs_.size()));
        } else {
            const iovec whole{bounce_.data(), bounce_.size()};
            moved_ = inner_->readv(offset_, &whole, 1);
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            state_.store(kDone, std::memory_order_release);
        }
        cv_.notify_all();
    }
}

size_t MovingContent::read(uint64_t offset, uint8_t* dst, size_t len) {
    settle();
    return inner_->read(offset, dst, len);
}

size_t MovingContent::write(uint64_t offset, const uint8_t* src, size_t len) {
    settle();
    return inner_->write(offset, src, len);
}

size_t MovingContent::readv(uint64_t offset, const iovec* iov, int count) {
    settle();
    return inner_->readv(offset, iov, count);
}

size_t MovingContent::writev(uint64_t offset, const iovec* iov, int count) {
    settle();
    return inner_->writev(offset, iov, count);
}

int MovingContent::sync() {
    settle();
    return inner_->sync();
}

void MovingContent::power_cut() {
    settle();
    inner_->power_cut();
}

uint64_t MovingContent::held_sectors() const {
    settle();
    return inner_->held_sectors();
}

std::string MovingContent::fault_report() const {
    settle();
    return inner_->fault_report();
}

bool MovingContent::file_identity(uint64_t& dev, uint64_t& ino) const {
    settle();
    return inner_->file_identity(dev, ino);
}

}  // namespace kavro::sim
