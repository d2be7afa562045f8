/*
 * Watches a text file by polling and hands its new content to a callback. The constructor reads
 * the file once as the baseline, without a call, then attaches a timer to the thread's default
 * main context. Each tick rereads the file and compares it with the last text seen; the destructor
 * removes the timer.
 */
#include "demo_clipboard_feed.hpp"

#include <utility>

namespace zul::demo {

namespace {
// A person's copy shows on the client within this.
constexpr guint kClipboardFeedPollMs = 100;
}  // namespace

// read() uses path_, so path_ has to be declared before text_ in the class.
ClipboardFeed::ClipboardFeed(std::string path, std::function<void(const std::string &)> changed)
    : path_(std::move(path)), changed_(std::move(changed)), text_(read()) {
  GSource *source = g_timeout_source_new(kClipboardFeedPollMs);
  g_source_set_callback(source, +[](gpointer data) -> gboolean {
    auto *self = static_cast<ClipboardFeed *>(data);
    std::optional<std::string> now = self->read();
    // A failed read keeps the old text, so a file that vanishes and returns unchanged causes no
    // call.
    if (now && now != self->text_) {
      self->text_ = now;
      self->changed_(*now);
    }
    return G_SOURCE_CONTINUE;
  }, this, nullptr);
  poll_ = g_source_attach(source, g_main_context_get_thread_default());
  g_source_unref(source);
}

ClipboardFeed::~ClipboardFeed() {
  if (poll_ == 0) return;
  // Ids belong to one context, so the feed must be destroyed under the same thread-default context
  // it was created under.
  if (GSource *source = g_main_context_find_source_by_id(g_main_context_get_thread_default(), poll_))
    g_source_destroy(source);
}

std::optional<std::string> ClipboardFeed::read() const {
  gchar *contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path_.c_str(), &contents, &length, nullptr)) return std::nullopt;
  std::string text(contents, length);
  g_free(contents);
  return text;
}

}  // namespace zul::demo
