// A signal ends the program through the ordinary exit path at the next
// polling point, so the terminal is restored and the images are flushed;
// a second signal, when the program is stuck, leaves at once.
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <initializer_list>

#include "platform/internal.h"

namespace kavro::platform {

volatile std::sig_atomic_t pending_signal = 0;

namespace {

struct termios g_saved_tty;
volatile std::sig_atomic_t g_have_tty = 0;

void on_signal(int sig) {
    if (pending_signal != 0) {
        // The terminal is the one thing that must come back even now.
        if (g_have_tty) {
            static const char reset[] = "\033[0m\033[?1049l\033[?25h\r\n";
            if (write(STDOUT_FILENO, reset, sizeof reset - 1) < 0) {
            }
            tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_tty);
        }
        _exit(128 + sig);
    }
    pending_signal = sig;
}

}  // namespace

void install_signal_handlers() {
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    // A file that would pass the size limit fails its write instead.
    std::signal(SIGXFSZ, SIG_IGN);
}

void remember_terminal(bool held) {
    if (held && tcgetattr(STDIN_FILENO, &g_saved_tty) == 0)
        g_have_tty = 1;
    else
        g_have_tty = 0;
}

}  // namespace kavro::platform
