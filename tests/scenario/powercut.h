// Power cuts anywhere: one kavro session run with every write, truncation,
// sync, rename and folder sync of its files and of the simulated PC's images
// recorded, and the folder as a power cut after any of those events could
// leave it, under the pessimistic model: every write, truncation, new name
// or rename that no later sync (of the file, or of its folder) covered may
// each be lost, and a lost write may keep a 512-byte-aligned prefix of
// itself. The simulated drive's volatile cache never reached the host, so
// the trace never holds it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavro_test {

struct StorageRecord {
    uint8_t op = 0;  // kavro::platform::StorageOp
    bool image = false;
    int error = 0;
    uint64_t offset = 0;
    std::string path, to, data;  // paths absolute
};

// Runs kavro (this program's own copy of it, in a child process) in `dir`
// as kavro's main does for a simulated machine, the storage observer
// recording into the returned trace; `status` gets its exit status.
std::vector<StorageRecord> run_recorded(const std::string& dir, int& status);

// What survives a cut after the first `events` records.
struct CutChoice {
    size_t events = 0;
    bool keep_unsynced = true;     // false: every event no sync covered is lost
    long drop = -1;                // this one event lost (the others kept)
    long tear = -1;                // this write keeps only its 512-byte-aligned prefix
    bool lose_image = false;       // every unsynced write of an image is lost
};

// A recorded session and the folder as it was before it.
struct PowerCut {
    std::vector<StorageRecord> trace;
    std::string recorded_dir;  // where the session ran
    std::string pristine;      // a copy of that folder made before it

    // Events at a cut after `events` that no sync covered, in trace order.
    std::vector<size_t> unsynced(size_t events) const;
    // Makes `to` the folder a cut leaves (removed and made anew).
    bool rebuild(const CutChoice& cut, const std::string& to) const;
};

}  // namespace kavro_test
