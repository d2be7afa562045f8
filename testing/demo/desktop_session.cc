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
    prune_desktop_channels();
  };
  desktop_displays_.push_back(std::make_unique<srv::DisplayChannelServer>(stream, std::move(handlers)));
  *holder = desktop_displays_.back().get();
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
  desktop_inputs_.push_back(std::make_unique<srv::InputChannelServer>(stream, std::move(o)));
  *holder = desktop_inputs_.back().get();
}

void DemoSession::prune_desktop_channels() {
  if (desktop_prune_ != nullptr) return;
  // From the main loop: a channel's own handler is running now.
  desktop_prune_ = g_idle_source_new();
  g_source_set_callback(
      desktop_prune_,
      +[](gpointer data) -> gboolean {
        auto *self = static_cast<DemoSession *>(data);
        g_source_unref(std::exchange(self->desktop_prune_, nullptr));
        std::erase_if(self->desktop_displays_, [](const auto &d) { return d->ended(); });
        const std::size_t inputs = self->desktop_inputs_.size();
        std::erase_if(self->desktop_inputs_, [](const auto &i) { return i->ended(); });
        // Keys or buttons the gone client held are let go.
        if (self->desktop_inputs_.size() != inputs) self->desktop_->release_all();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(desktop_prune_, g_main_context_get_thread_default());
}

}  // namespace zul::demo
