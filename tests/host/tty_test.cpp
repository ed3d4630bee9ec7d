// The relay's serial line on a pseudo-terminal: bytes both ways, the line
// set as the BIOS service's parameter byte says.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

#include "host/tty.h"

using kavro::host::Tty;

namespace {

struct Pty {
    int master = -1;
    std::string slave;
    Pty() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0) slave = ::ptsname(master);
    }
    ~Pty() {
        if (master >= 0) ::close(master);
    }
};

TEST(Tty, BytesBothWays) {
    Pty pty;
    if (pty.slave.empty()) GTEST_SKIP() << "no pseudo-terminals here";
    std::string error;
    auto tty = Tty::open(pty.slave, error);
    ASSERT_TRUE(tty) << error;
    uint8_t b = 0;
    EXPECT_FALSE(tty->receive(b));  // nothing sent yet: no wait
    ASSERT_TRUE(tty->send(0x69));
    uint8_t got = 0;
    ASSERT_EQ(::read(pty.master, &got, 1), 1);
    EXPECT_EQ(got, 0x69);
    const uint8_t reply = 0x70;
    ASSERT_EQ(::write(pty.master, &reply, 1), 1);
    bool seen = false;
    for (int i = 0; i < 100000 && !seen; ++i) seen = tty->receive(b);
    ASSERT_TRUE(seen);
    EXPECT_EQ(b, 0x70);
    // Raw: bytes that a terminal would act on pass untouched.
    ASSERT_TRUE(tty->send(0x0D));
    ASSERT_EQ(::read(pty.master, &got, 1), 1);
    EXPECT_EQ(got, 0x0D);
}

TEST(Tty, LineSettingsFromTheParameterByte) {
    Pty pty;
    if (pty.slave.empty()) GTEST_SKIP() << "no pseudo-terminals here";
    std::string error;
    auto tty = Tty::open(pty.slave, error);
    ASSERT_TRUE(tty) << error;
    const int fd = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    EXPECT_EQ(::cfgetospeed(&t), B9600);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_FALSE(t.c_cflag & PARENB);
    EXPECT_FALSE(t.c_cflag & CSTOPB);
    ASSERT_TRUE(tty->set_line(0x83));  // 1200 baud, 8 bits
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    EXPECT_EQ(::cfgetospeed(&t), B1200);
    // A pseudo-terminal keeps 8 bits without parity whatever it is told; the
    // other fields are checked on the settings themselves.
    termios s{};
    kavro::host::apply_line(0x1E, s);  // 110 baud, even parity, two stop bits, 7 bits
    EXPECT_EQ(::cfgetospeed(&s), B110);
    EXPECT_EQ(s.c_cflag & CSIZE, static_cast<tcflag_t>(CS7));
    EXPECT_TRUE(s.c_cflag & PARENB);
    EXPECT_FALSE(s.c_cflag & PARODD);
    EXPECT_TRUE(s.c_cflag & CSTOPB);
    kavro::host::apply_line(0x08 | 0x03, s);  // odd parity
    EXPECT_TRUE(s.c_cflag & PARODD);
    EXPECT_FALSE(s.c_lflag & ICANON);  // raw
    ::close(fd);
}

TEST(Tty, NotASerialPort) {
    std::string error;
    EXPECT_FALSE(Tty::open("/dev/null", error));
    EXPECT_NE(error.find("is not a serial port"), std::string::npos) << error;
    EXPECT_FALSE(Tty::open("/nonexistent/ttyS9", error));
    EXPECT_NE(error.find("cannot open serial port"), std::string::npos) << error;
}

}  // namespace
