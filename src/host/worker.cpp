#include "host/worker.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace kavro::host {

CommandWorker::CommandWorker(std::shared_ptr<PassThroughDevice> device, uint32_t capacity)
    : state_(std::make_shared<State>()) {
    state_->device = std::move(device);
    // aligned_alloc wants a size that is a multiple of the alignment: 5000 becomes 8192, and 0
    // gets one page below.
    const uint32_t rounded = (capacity + 4095u) & ~4095u;
    for (auto& b : state_->data) b.reset(static_cast<uint8_t*>(std::aligned_alloc(4096, rounded ? rounded : 4096)));
    state_->capacity = capacity;
    thread_ = std::thread(run, state_);
}

CommandWorker::~CommandWorker() {
    bool busy = false;
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        state_->stop = true;
        state_->posted.store(true, std::memory_order_release);
        state_->wanted = false;
        // Read under the lock that run needs to pick up a job. If the thread is not in the device,
        // it sees stop before any job still posted and returns, so the join is short.
        busy = state_->running;
    }
    state_->cv.notify_all();
    // A thread stuck in the kernel holds its own share of the state.
    if (busy)
        thread_.detach();
    else
        thread_.join();
}

// A copy hands the next command over well within this (a sleeping thread
// can take 50 us to wake in a virtual PC, and far more while its processors
// are busy).
constexpr auto kSpinAfterCommand = std::chrono::microseconds(500);

namespace {

// A worker waits for its next command spinning only as long as its last one
// took to come, twice over, and not at all once that is more than a quarter
// of the most: a copy between two passed disks keeps one waiting on the other
// (the faster disk's worker waits through the slower one's command), and a
// spinning thread takes a processor from the worker whose disk has just
// answered and from the program. Its first command finds it asleep.
std::chrono::steady_clock::duration spin_window(std::chrono::steady_clock::duration handover) {
    if (handover > kSpinAfterCommand / 4) return {};
    return std::min<std::chrono::steady_clock::duration>(2 * handover + std::chrono::microseconds(20),
                                                         kSpinAfterCommand);
}

}  // namespace

void CommandWorker::run(std::shared_ptr<State> s) {
    std::unique_lock<std::mutex> lock(s->mu);
    bool spin = false;
    for (;;) {
        const auto window = spin ? spin_window(s->handover) : std::chrono::steady_clock::duration{};
        if (window.count() > 0 && !s->stop && !s->has_job) {
            lock.unlock();
            const auto until = std::chrono::steady_clock::now() + window;
            while (!s->posted.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            lock.lock();
        }
        s->cv.wait(lock, [&] { return s->stop || s->has_job; });
        if (s->stop) return;
        s->has_job = false;
        s->posted.store(false, std::memory_order_relaxed);
        spin = true;
        s->running = true;
        AtaCommand cmd = s->cmd;
        if (cmd.piece_count) cmd.pieces = s->pieces;
        uint8_t* data = s->data[s->job_buf].get();
        lock.unlock();
        AtaResult r = s->device->execute(cmd, data);
        lock.lock();
        if (s->letting_go) s->device.reset();
        s->running = false;
        s->result = r;
        s->done = true;
        s->answered_at = std::chrono::steady_clock::now();
        s->cv.notify_all();
        if (s->stop) return;
    }
}

bool CommandWorker::start(const AtaCommand& cmd, const uint8_t* out, const iovec* pieces, size_t count) {
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        State& s = *state_;
        if (s.running || s.has_job || s.letting_go || cmd.bytes > s.capacity) return false;
        s.handover = std::chrono::steady_clock::now() - s.answered_at;
        s.cmd = cmd;
        std::copy(pieces, pieces + count, s.pieces);
        s.cmd.piece_count = static_cast<uint16_t>(count);
        s.cmd.pieces = nullptr;  // the thread points it at its own copy
        s.job_buf = s.answer_buf ^ 1;
        if (out && cmd.bytes) std::memcpy(s.data[s.job_buf].get(), out, cmd.bytes);
        s.done = false;
        s.wanted = true;
        s.has_job = true;
        s.posted.store(true, std::memory_order_release);
    }
    state_->cv.notify_all();
    return true;
}

bool CommandWorker::submit(const AtaCommand& cmd, const uint8_t* out) { return start(cmd, out, nullptr, 0); }

bool CommandWorker::submit_pieces(const AtaCommand& cmd, const iovec* pieces, size_t count) {
    if (!cmd.to_device || count == 0 || count > State::kMaxPieces) return false;
    return start(cmd, nullptr, pieces, count);
}

bool CommandWorker::take(AtaResult& result, uint8_t* in) {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->done || !state_->wanted) return false;
    state_->done = false;
    state_->wanted = false;
    result = state_->result;
    state_->answer_buf = state_->job_buf;
    if (in && !state_->cmd.to_device) {
        const uint32_t n = result.bytes_moved < state_->cmd.bytes ? result.bytes_moved : state_->cmd.bytes;
        if (n) std::memcpy(in, state_->data[state_->answer_buf].get(), n);
    }
    return true;
}

void CommandWorker::abandon() {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->wanted = false;
    // A command still running sets done again later, but take refuses it while wanted is false,
    // and the next start clears done.
    state_->done = false;
}

void CommandWorker::let_go() {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->letting_go = true;
    // A command posted or under way keeps it until it returns.
    if (!state_->running && !state_->has_job) state_->device.reset();
}

bool CommandWorker::running() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->running || state_->has_job;
}

void CommandWorker::wait_idle() const {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->cv.wait(lock, [&] { return !state_->running && !state_->has_job; });
}

}  // namespace kavro::host
