// A serial port of this host (the power relay's line): raw bytes, with the
// line set the way the BIOS serial service sets a port.
#pragma once

#include <termios.h>

#include <cstdint>
#include <memory>
#include <string>

namespace kavro::host {

// Raw mode with the rate, word length, parity and stop bits of the BIOS
// serial service's parameter byte.
void apply_line(uint8_t params, termios& t);

class Tty {
public:
    // Opens `path` raw, 9600 baud 8N1. Returns null and `error`.
    static std::unique_ptr<Tty> open(const std::string& path, std::string& error);
    ~Tty();
    Tty(const Tty&) = delete;
    Tty& operator=(const Tty&) = delete;

    // The BIOS serial service's parameter byte (E3h: 9600 baud, no parity,
    // one stop bit, 8 data bits). False when the line refused it.
    bool set_line(uint8_t params);
    bool send(uint8_t byte);
    // A byte the other end sent, without waiting.
    bool receive(uint8_t& byte);

private:
    Tty() = default;
    int fd_ = -1;
};

}  // namespace kavro::host
