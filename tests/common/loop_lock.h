// Tests that attach loop devices take turns: `losetup -f` opens every loop
// device while it looks for a free one, so a test that asks who holds its
// device would see another test's losetup there.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kavro_test {

class LoopLock {
public:
    LoopLock() : fd_(::open("/tmp/kavro-tests-loop.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666)) {
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~LoopLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    int fd_;
};

}  // namespace kavro_test
