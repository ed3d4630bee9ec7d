// One worker thread per pass-through device: the machine hands it a
// command and polls for the answer, so a device that takes its time (or
// never answers) leaves the machine running. The worker owns its buffer and
// touches nothing else; a command whose answer is no longer wanted is
// abandoned, and its late answer is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/ata.h"

namespace kavro::host {

class CommandWorker {
public:
    // `capacity`: the largest data transfer of one command.
    CommandWorker(std::shared_ptr<PassThroughDevice> device, uint32_t capacity);
    // A command still running is left to finish on its own; its answer is dropped.
    ~CommandWorker();
    CommandWorker(const CommandWorker&) = delete;
    CommandWorker& operator=(const CommandWorker&) = delete;

    // Starts `cmd`; `out` holds its data for a command to the device.
    // False when the worker is still running a command (abandoned or not).
    bool submit(const AtaCommand& cmd, const uint8_t* out);
    // Starts a write whose data the kernel takes from `pieces` of the
    // caller's memory (kept as they are until the answer is taken).
    // False also when there are more pieces than it holds.
    bool submit_pieces(const AtaCommand& cmd, const iovec* pieces, size_t count);
    // The answer of the command submitted last, once it is there; data
    // from the device is copied to `in` (up to the command's bytes), or,
    // with `in` null, left in the worker's buffer (answer_data()).
    bool take(AtaResult& result, uint8_t* in);
    // The data of the answer taken last: valid until the next answer is
    // taken (the next command has the other buffer).
    const uint8_t* answer_data() const { return state_->data[state_->answer_buf].get(); }
    // The command under way will not be asked for again.
    void abandon();
    // The worker is done with its device: it lets go of it at once, or as
    // soon as the command posted or still in the device returns. The
    // descriptor closes when no one else holds the device. A later submit
    // fails.
    void let_go();
    // True while the device is still at a command (wanted or abandoned).
    bool running() const;
    // Waits until no command runs (tests: after letting a fake device answer).
    void wait_idle() const;

private:
    struct State {
        std::shared_ptr<PassThroughDevice> device;
        mutable std::mutex mu;
        mutable std::condition_variable cv;
        bool has_job = false, running = false, done = false, stop = false, wanted = false;
        bool letting_go = false;  // let_go(): the device goes when no command holds it
        // has_job || stop, readable without the lock while the thread spins.
        std::atomic<bool> posted{false};
        AtaCommand cmd;
        AtaResult result;
        // When the last answer came, and how long the last command came
        // after the answer before it: how long the worker spins for the next.
        std::chrono::steady_clock::time_point answered_at{};
        std::chrono::steady_clock::duration handover{};
        // Page aligned: the kernel maps it for the transfer instead of copying.
        struct Free {
            void operator()(uint8_t* p) const { std::free(p); }
        };
        // Two: the next command fills one while the last answer is read from the other.
        std::unique_ptr<uint8_t[], Free> data[2];
        int answer_buf = 0;  // holds the answer taken last
        int job_buf = 1;     // the command submitted last moves its data here
        uint32_t capacity = 0;
        static constexpr size_t kMaxPieces = 64;
        iovec pieces[kMaxPieces];
    };
    static void run(std::shared_ptr<State> s);
    bool start(const AtaCommand& cmd, const uint8_t* out, const iovec* pieces, size_t count);
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace kavro::host
