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
    if (m->msg_case == ZUL__DISPLAY__CLIENT_MESSAGE__MSG_DISPLAY_LAYOUT_REQUEST) {
      // One head: the desktop takes its size where the X server allows it.
      const Zul__Display__DisplayLayoutRequest *r = m->display_layout_request;
      const Zul__Display__Rect *rect = r != nullptr && r->n_display_heads > 0 && r->display_heads[0] != nullptr
                                           ? r->display_heads[0]->rect
                                           : nullptr;
      if (rect != nullptr && rect->width > 0 && rect->height > 0) {
        const std::string size = std::to_string(rect->width) + "x" + std::to_string(rect->height);
        std::string why;
        if (desktop_->resize(rect->width, rect->height, &why))
          say_("display channel: layout requested " + size + ", the desktop is " + size + " now");
        else
          say_("display channel: layout requested " + size + ", the desktop keeps its size (" + why + ")");
      }
    }
    desktop_->display_message(*holder, *m);
  };
  handlers.on_end = [this, holder](const std::string &reason) {
    say_("display channel: ended (" + reason + ") after " + std::to_string(desktop_->frames_sent()) + " frames");
    desktop_->detach_display(*holder);
    prune_channels();
  };
  *holder = hold(desktop_displays_, std::make_unique<srv::DisplayChannelServer>(stream, std::move(handlers)));
  desktop_->set_reporter(say_);
  desktop_->attach_display(*holder);
  (*holder)->send(srv::display::handshake_start(1));
}

void DemoSession::open_desktop_input(WukStream *stream) {
  srv::InputChannelServer::Options o;
  o.statuses = desktop_input_statuses();
  // Motions acknowledged as the pattern server does: the client sends at
  // most ten between two acknowledgements.
  o.ack_motions = true;
  auto holder = std::make_shared<srv::InputChannelServer *>(nullptr);
  o.on_message = [this, holder](const srv::InputClientMessage &r) {
    if (recorder_ && r.message) recorder_->input(*r.message);
    if (r.message) desktop_->input(*r.message);
    // Injected and done with: the channel keeps no history.
    if (*holder != nullptr) (*holder)->clear_messages();
  };
  *holder = hold(desktop_inputs_, std::make_unique<srv::InputChannelServer>(stream, std::move(o)));
  // The desktop's cursor, as its X server shows it, made current with its
  // image on the live session's input channel now and each time it changes.
  desktop_->watch_cursor([this](const DesktopShare::Cursor &cursor) {
    if (cursor.width == 0 || cursor.height == 0) return;
    for (auto it = desktop_inputs_.rbegin(); it != desktop_inputs_.rend(); ++it)
      if (!(*it)->ended()) {
        (*it)->send_cursors(cursor.id, false,
                            {{cursor.id, cursor.width, cursor.height, cursor.hotspot_x, cursor.hotspot_y, cursor.argb}});
        say_("input channel: the desktop's cursor " + std::to_string(cursor.width) + "x" + std::to_string(cursor.height) +
             " (hot spot " + std::to_string(cursor.hotspot_x) + "," + std::to_string(cursor.hotspot_y) + ") sent");
        break;
      }
  });
}

void DemoSession::open_desktop_clipboard(WukStream *stream) {
  if (!desktop_clipboard_watched_) {
    desktop_clipboard_watched_ = true;
    // What a program on the desktop copies goes to the live session's client.
    desktop_->watch_clipboard([this](const std::string &text) {
      desktop_clipboard_ = text;
      say_("clipboard: the desktop's clipboard holds " + std::to_string(text.size()) + " bytes of text");
      for (auto it = clipboards_.rbegin(); it != clipboards_.rend(); ++it)
        if (!(*it)->ended()) {
          (*it)->offer({{"zul/text", text}});
          break;
        }
    });
  }
  srv::ClipboardChannelServer::Options o;
  // Text both ways: what X selections carry between any two programs.
  o.reading = {"zul/text"};
  o.writing = {"zul/text"};
  auto holder = std::make_shared<srv::ClipboardChannelServer *>(nullptr);
  auto requests = std::make_shared<std::uint32_t>(0);
  o.on_message = [this, holder, requests](const srv::ClipboardClientRecord &m) {
    if (recorder_) recorder_->clipboard(m);
    srv::ClipboardChannelServer *server = *holder;
    if (server == nullptr) return;
    if (m.field == 10) {
      // The iteration is complete: the client hears what the desktop holds.
      if (desktop_clipboard_) server->offer({{"zul/text", *desktop_clipboard_}});
    } else if (m.field == 20) {
      for (const std::string &t : m.targets)
        if (t == "zul/text") server->request_data("zul/text", ++*requests);
    } else if (m.field == 40 && m.target == "zul/text" && m.payload) {
      say_("clipboard: the client copied " + std::to_string(m.payload->size()) +
           " bytes of text onto the desktop's clipboard");
      desktop_->set_clipboard_text(*m.payload);
      // Ours now: a later copy on the desktop replaces it.
      desktop_clipboard_ = *m.payload;
      server->options().contents = {{"zul/text", *m.payload}};
    }
  };
  *holder = hold(clipboards_, std::make_unique<srv::ClipboardChannelServer>(stream, std::move(o)));
}

}  // namespace zul::demo
