/*
 * Opens a terminal device without blocking and moves raw bytes through it one at a time. open
 * hands out a Tty only once the line has taken its starting parameters. set_line reads the current
 * settings, has apply_line rewrite them and puts them back at once.
 */
#include "host/tty.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kavro::host {

std::unique_ptr<Tty> Tty::open(const std::string& path, std::string& error) {
    std::unique_ptr<Tty> t(new Tty());
    t->fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (t->fd_ < 0) {
        error = "cannot open serial port " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    // From here an early return destroys the Tty, whose destructor closes the descriptor.
    if (!::isatty(t->fd_)) {
        error = path + " is not a serial port";
        return nullptr;
    }
    if (!t->set_line(0xE3)) {
        error = "cannot set up serial port " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    return t;
}

Tty::~Tty() {
    if (fd_ >= 0) ::close(fd_);
}

void apply_line(uint8_t params, termios& t) {
    static const speed_t kRates[8] = {B110, B150, B300, B600, B1200, B2400, B4800, B9600};
    static const tcflag_t kSizes[4] = {CS5, CS6, CS7, CS8};
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    // E3h is 111 00 0 11 in binary: size index 3 gives CS8, one stop bit, no parity, rate index 7
    // gives B9600.
    t.c_cflag |= kSizes[params & 0x03];
    if (params & 0x04) t.c_cflag |= CSTOPB;
    const uint8_t parity = (params >> 3) & 0x03;
    // Values 0 and 2 leave parity off, as cleared above.
    if (parity == 1) t.c_cflag |= PARENB | PARODD;
    if (parity == 3) t.c_cflag |= PARENB;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    const speed_t rate = kRates[(params >> 5) & 0x07];
    ::cfsetispeed(&t, rate);
    ::cfsetospeed(&t, rate);
}

bool Tty::set_line(uint8_t params) {
    termios t{};
    if (::tcgetattr(fd_, &t) != 0) return false;
    apply_line(params, t);
    return ::tcsetattr(fd_, TCSANOW, &t) == 0;
}

bool Tty::send(uint8_t byte) {
    for (;;) {
        const ssize_t n = ::write(fd_, &byte, 1);
        if (n == 1) return true;
        if (n < 0 && errno == EINTR) continue;
        // The output queue is full: wait until it drains, then offer the same byte again.
        if (n < 0 && errno == EAGAIN) {
            ::tcdrain(fd_);
            continue;
        }
        return false;
    }
}

bool Tty::receive(uint8_t& byte) {
    for (;;) {
        const ssize_t n = ::read(fd_, &byte, 1);
        if (n == 1) return true;
        if (n < 0 && errno == EINTR) continue;
        // Nothing waiting and a failed read look the same to the caller.
        return false;
    }
}

}  // namespace kavro::host
