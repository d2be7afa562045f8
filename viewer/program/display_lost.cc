#include "program/display_lost.hpp"

#include <unistd.h>

#include <atomic>

#include <X11/Xlib.h>

namespace zul::viewer {

namespace {

std::function<void()> *display_lost_end = nullptr;
int display_lost_status = 1;
std::atomic<bool> display_lost_ending{false};

int display_lost_handler(Display *) {
  // A second thread meeting the dead display while the first one ends the
  // program waits for that end.
  if (display_lost_ending.exchange(true)) {
    for (;;) ::pause();
  }
  if (display_lost_end != nullptr && *display_lost_end) (*display_lost_end)();
  ::_exit(display_lost_status);
}

}  // namespace

void on_display_lost(std::function<void()> end, int status) {
  delete display_lost_end;
  display_lost_end = new std::function<void()>(std::move(end));
  display_lost_status = status;
  XSetIOErrorHandler(display_lost_handler);
}

}  // namespace zul::viewer
