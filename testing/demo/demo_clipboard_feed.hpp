// The remote clipboard's text taken from a file (zul-demo-server
// --clipboard-file FILE): read when the feed starts and again whenever the
// file's contents change, so that a test or a person "copies on the
// remote" by writing the file while a client is connected.
//
// Runs on the thread-default main context of the thread that creates it.
#pragma once

#include <glib.h>

#include <functional>
#include <optional>
#include <string>

namespace zul::demo {

class ClipboardFeed {
 public:
  // `changed` runs with the new text each time it differs from the last
  // one read (not for the first reading).
  ClipboardFeed(std::string path, std::function<void(const std::string &)> changed);
  ~ClipboardFeed();
  ClipboardFeed(const ClipboardFeed &) = delete;
  ClipboardFeed &operator=(const ClipboardFeed &) = delete;

  // The file's text as last read; none while the file is missing or unreadable.
  const std::optional<std::string> &text() const { return text_; }

 private:
  std::optional<std::string> read() const;
  std::string path_;
  std::function<void(const std::string &)> changed_;
  std::optional<std::string> text_;
  guint poll_ = 0;
};

}  // namespace zul::demo
