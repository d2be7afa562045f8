// The demo session's channels when it shares an X desktop: the display
// channel streams the desktop, the input channel drives it.
#include "demo_session.hpp"
#include "demo_record.hpp"
#include "desktop_share.hpp"

namespace zul::demo {

namespace srv = zul::testing;

void DemoSession::open_desktop_display(WukStream *stream) {
  // The newest display channel gets the picture; one before it is of a
  // session that ended (a second one is refused at its setup).
  srv::DisplayChannelServer::Handlers handlers;
  handlers.record = false;
  auto holder = std::make_shared<srv::DisplayChannelServer *>(nullptr);
  handlers.on_client_message = [this, holder](const Zul__Display__ClientMessage *m) {
    if (m == nullptr || *holder == nullptr) return;
    if (recorder_) recorder_->display(*m);
    if (m->msg_case == ZUL__DISPLAY__CLIENT_MESSAGE__MSG_READY)
      say_("display channel: ready, sharing the desktop " + desktop_->display() + " (" +
           std::to_string(desktop_->width()) + "x" + std::to_string(desktop_->height()) + ")");
    if (m->msg_case == ZUL__DISPLAY__CLIENT_MESSAGE__MSG_DISPLAY_LAYOUT_REQUEST)
      say_("display channel: layout requested (the shared desktop keeps its size)");
    desktop_->display_message(*holder, *m);
  };
  handlers.on_end = [this, holder](const std::string &reason) {
    say_("display channel: ended (" + reason + ") after " + std::to_string(desktop_->frames_sent()) + " frames");
    desktop_->detach_display(*holder);
    prune_channels();
  };
  *holder = hold(desktop_displays_, std::make_unique<srv::DisplayChannelServer>(stream, std::move(handlers)));
  desktop_->attach_display(*holder);
  (*holder)->send(srv::display::handshake_start(1));
}

void DemoSession::open_desktop_input(WukStream *stream) {
  srv::InputChannelServer::Options o;
  o.statuses = desktop_input_statuses();
  auto holder = std::make_shared<srv::InputChannelServer *>(nullptr);
  o.on_message = [this, holder](const srv::InputClientMessage &r) {
    if (recorder_ && r.message) recorder_->input(*r.message);
    if (r.message) desktop_->input(*r.message);
    // Injected and done with: the channel keeps no history.
    if (*holder != nullptr) (*holder)->clear_messages();
  };
  *holder = hold(desktop_inputs_, std::make_unique<srv::InputChannelServer>(stream, std::move(o)));
}

}  // namespace zul::demo
