// What the screens ask of the desktop, each behind a small interface so that
// tests can record it: the clipboard, opening a link or a file in the default
// application, the accessibility trust of the process and spoken
// announcements (a debug log line: the toolkit has no announcement call).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zul::viewer::ui {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Replaces whatever the clipboard held (of any type) with the text.
  virtual void set_text(const std::string &text) = 0;
};

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual void open(const std::string &uri) = 0;
};

class AccessibilityTrust {
 public:
  virtual ~AccessibilityTrust() = default;
  virtual bool is_trusted() = 0;
};

// The screens' services in one place; the gallery and the tests swap them.
struct Services {
  Clipboard *clipboard = nullptr;
  UrlOpener *opener = nullptr;
  AccessibilityTrust *trust = nullptr;
};

// Posts an accessibility announcement: a debug line in the viewer's log,
// and once a line that a screen reader is not told (GTK 4.8 has no way).
void announce(const std::string &text);

class RecordingClipboard final : public Clipboard {
 public:
  void set_text(const std::string &text) override { texts.push_back(text); }
  std::vector<std::string> texts;
};

class RecordingUrlOpener final : public UrlOpener {
 public:
  void open(const std::string &uri) override { opened.push_back(uri); }
  std::vector<std::string> opened;
};

// X11 asks no permission for keyboard forwarding: trusted, unless a test
// turns it off to see the prompt.
class SwitchableTrust final : public AccessibilityTrust {
 public:
  explicit SwitchableTrust(bool trusted = true) : trusted_(trusted) {}
  bool is_trusted() override { return trusted_; }
  void set_trusted(bool trusted) { trusted_ = trusted; }

 private:
  bool trusted_;
};

}  // namespace zul::viewer::ui
