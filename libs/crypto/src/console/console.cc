// The console prompt: terminal or standard streams, echo switched off for
// one read, signals caught during it so that the terminal modes are always
// restored.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>

#include <quzlc/console.h>
#include <quzlc/err.h>
#include <quzlc/thread.h>

#include "core/internal.h"

namespace {

// Prompts on /dev/tty where it can be opened, with stdin and stderr as the fallbacks. Streams,
// terminal modes and signal actions live in globals guarded by one lock, so a caller takes the
// mutex, opens, writes and reads, closes, and then releases the mutex. Open saves the terminal
// modes; read derives the echo-off modes from them and puts modes and signal actions back before
// it returns.
constexpr int kMaxLength = 1024;

CRYPTO_STATIC_MUTEX g_console_lock = CRYPTO_STATIC_MUTEX_INIT;
FILE *g_in = nullptr;
FILE *g_out = nullptr;
int g_is_tty = 0;
struct termios g_saved_modes;
struct termios g_new_modes;
// Written by the handler and examined after the read; volatile sig_atomic_t is the type C allows a
// handler to set.
volatile sig_atomic_t g_interrupt_signal = 0;

// The signals whose arrival interrupts a read: every catchable one but those
// a handler must not swallow (faults, which would re-run for ever, and
// SIGCHLD), the user signals and SIGWINCH (set to its default so that a
// resize does not end the read).
const int kCaughtSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGABRT, SIGSYS,    SIGPIPE,
                              SIGALRM, SIGTERM, SIGURG,  SIGTSTP, SIGCONT,   SIGTTIN,
                              SIGTTOU, SIGIO,   SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};
constexpr size_t kNumCaught = sizeof(kCaughtSignals) / sizeof(kCaughtSignals[0]);
struct sigaction g_saved_actions[kNumCaught];
struct sigaction g_saved_winch;

void record_signal(int signum) { g_interrupt_signal = signum; }

void require_lock() { QUZLC_CHECK(CRYPTO_STATIC_MUTEX_is_write_locked(&g_console_lock) == 1); }

void push_stream_error(FILE *stream) {
  ZIDUVUD_PUT_ERROR(PEM, PEM_R_PROBLEMS_GETTING_PASSWORD);
  // Tells a real stream error from end of file, for which only the general error is queued.
  // clearerr lets the stream be used again.
  if (ferror(stream)) {
    ERR_add_error_data(2, "System error: ", strerror(errno));
    clearerr(stream);
  }
}

void install_handlers() {
  struct sigaction sa;
  // Leaves sa_flags at 0, without SA_RESTART, so a caught signal makes a blocked read fail with
  // EINTR instead of resuming; this is how Ctrl-C ends fgets.
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = record_signal;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < kNumCaught; i++) sigaction(kCaughtSignals[i], &sa, &g_saved_actions[i]);
  struct sigaction dfl;
  memset(&dfl, 0, sizeof(dfl));
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGWINCH, &dfl, &g_saved_winch);
}

void restore_handlers() {
  for (size_t i = 0; i < kNumCaught; i++) sigaction(kCaughtSignals[i], &g_saved_actions[i], nullptr);
  sigaction(SIGWINCH, &g_saved_winch, nullptr);
}

}  // namespace

extern "C" {

void ziduvud_console_acquire_mutex(void) { CRYPTO_STATIC_MUTEX_lock_write(&g_console_lock); }

void ziduvud_console_release_mutex(void) { CRYPTO_STATIC_MUTEX_unlock_write(&g_console_lock); }

int ziduvud_console_open(void) {
  require_lock();
  g_is_tty = 1;
  if (getenv("QUZLC_CONSOLE_NO_TTY_DETECT") != nullptr) {
    g_in = stdin;
    g_out = stderr;
    g_is_tty = 0;
    return 1;
  }
  if ((g_in = fopen("/dev/tty", "r")) == nullptr) g_in = stdin;
  if ((g_out = fopen("/dev/tty", "w")) == nullptr) g_out = stderr;
  if (tcgetattr(fileno(g_in), &g_saved_modes) == 0) return 1;
  // These errno values are taken to mean that the input is not a terminal: opening still succeeds,
  // and reads then leave the modes alone.
  switch (errno) {
    case ENOTTY:
    case EINVAL:
    case ENXIO:
    case EIO:
    case EPERM:
    case ENODEV:
      g_is_tty = 0;
      return 1;
    default:
      ZIDUVUD_PUT_ERROR(PEM, ERR_R_INTERNAL_ERROR);
      return 0;
  }
}

int ziduvud_console_close(void) {
  require_lock();
  // The standard streams are not owned here, so only streams opened from /dev/tty are closed.
  if (g_in != nullptr && g_in != stdin) fclose(g_in);
  if (g_out != nullptr && g_out != stderr) fclose(g_out);
  g_in = g_out = nullptr;
  return 1;
}

int ziduvud_console_write(const char *str) {
  require_lock();
  if (fputs(str, g_out) < 0 || fflush(g_out) != 0) {
    push_stream_error(g_out);
    return 0;
  }
  return 1;
}

// Returns 0 with the line in buf, its newline removed; -1 on failure or a length outside the
// limits; -2 when SIGINT arrived. size counts the terminator, so at most size - 1 characters are
// kept.
int ziduvud_console_read(char *buf, int min_length, int size, int echo) {
  require_lock();
  g_interrupt_signal = 0;
  if (buf == nullptr || size < min_length) return -1;
  // Installed before echo goes off, so that a caught signal cannot end the process with the
  // terminal left silent.
  install_handlers();
  int ret = 0;
  bool echo_off = false;
  if (!echo) {
    g_new_modes = g_saved_modes;
    g_new_modes.c_lflag &= ~(tcflag_t)ECHO;
    if (g_is_tty && tcsetattr(fileno(g_in), TCSANOW, &g_new_modes) != 0) {
      ZIDUVUD_PUT_ERROR(PEM, ERR_R_INTERNAL_ERROR);
      fputc('\n', g_out);
      fflush(g_out);
      ret = g_interrupt_signal == SIGINT ? -2 : -1;
      restore_handlers();
      return ret;
    }
    echo_off = true;
  }
  buf[0] = '\0';
  if (size <= 0 || fgets(buf, size, g_in) == nullptr || ferror(g_in)) {
    push_stream_error(g_in);
    if (size > 0) buf[0] = '\0';
    ret = -1;
  } else {
    char *nl = strchr(buf, '\n');
    if (nl != nullptr) {
      *nl = '\0';
    } else {
      // The line was longer than the buffer: consume the rest of it.
      char rest[3];
      // A tail left in the stream would be taken as the answer to the next read.
      for (;;) {
        if (fgets(rest, sizeof(rest), g_in) == nullptr) {
          if (ferror(g_in)) {
            push_stream_error(g_in);
            ret = -1;
          }
          break;
        }
        if (strchr(rest, '\n') != nullptr) break;
      }
    }
    const size_t len = strlen(buf);
    if (ret == 0 && (len < (size_t)min_length || len > (size_t)kMaxLength)) ret = -1;
  }
  // Comes after the checks on the input so that an interrupt replaces the -1 of the read it broke
  // off.
  if (g_interrupt_signal == SIGINT) ret = -2;
  if (echo_off) {
    fputc('\n', g_out);  // the user's Enter was not echoed
    fflush(g_out);
    if (g_is_tty && tcsetattr(fileno(g_in), TCSANOW, &g_saved_modes) != 0) {
      ZIDUVUD_PUT_ERROR(PEM, ERR_R_INTERNAL_ERROR);
      ret = -1;
    }
  }
  // The old actions come back only after the terminal modes, since a signal with its default
  // action could otherwise end the process while echo is off.
  restore_handlers();
  return ret;
}

}  // extern "C"
