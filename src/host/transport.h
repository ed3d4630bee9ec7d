// A device's command channel: one request, one reply. The host's ioctls
// are one kind; tests give fakes.
#pragma once

#include <unistd.h>

namespace kavro::host {

template <class Request, class Reply>
class Transport {
public:
    virtual ~Transport() = default;
    virtual Reply send(const Request& request) = 0;
};

// An open file descriptor, closed with its owner.
class OwnedFd {
public:
    explicit OwnedFd(int fd) : fd_(fd) {}
    ~OwnedFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace kavro::host
