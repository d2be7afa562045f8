// The About box: the application's name and version, the framework's
// revision, four facts about this machine, a button that copies them as one
// compact JSON object, the two licence texts and the copyright line.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/main_loop.hpp"
#include "ui/model/services.hpp"

namespace zul::viewer::ui {

struct SystemInfo {
  std::string version;       // the framework's revision: 40 hex digits
  std::string build_number;  // the application's version, may be empty
  std::string copyright;
  std::string os;            // "Linux" and the kernel release
  std::string architecture;  // the machine, as uname gives it
  std::string chip;          // the processor's model name
  std::string memory;        // whole GiB then " GB"

  static SystemInfo collect();
  // {"version","sdkRevision","os","architecture","chip","memory"}, compact.
  std::string json() const;
};

// The folder of the logo and the licence texts: "share/zulviewer" beside the
// executable, else one level up from it.
std::string resources_dir();

class AboutModel {
 public:
  static constexpr std::chrono::milliseconds kCopiedFor{1000};
  static constexpr const char *kLogo = "zul.svg";
  static constexpr const char *kEula = "license/EULA.txt";
  static constexpr const char *kThirdParty = "license/third-party-licenses.txt";

  AboutModel(SystemInfo info, Clipboard &clipboard, UrlOpener &opener, MainLoop &loop,
             std::string resources = resources_dir());
  ~AboutModel();
  AboutModel(const AboutModel &) = delete;
  AboutModel &operator=(const AboutModel &) = delete;

  const SystemInfo &info() const { return info_; }
  static std::string sdk_revision_label();
  // Label key translated, value verbatim: OS, Architecture, Chip, Memory.
  std::vector<std::pair<std::string, std::string>> rows() const;

  bool copied() const { return copied_; }
  std::string copy_label() const;   // "Copy" or "Copied"
  std::string copy_symbol() const;  // "doc.on.doc" or "doc.on.clipboard"
  void copy();

  static std::string eula_label();
  static std::string third_party_label();
  std::string logo_path() const;
  void open_eula();
  void open_third_party();

  std::function<void()> changed;

 private:
  void open_resource(const char *name);
  SystemInfo info_;
  Clipboard &clipboard_;
  UrlOpener &opener_;
  MainLoop &loop_;
  std::string resources_;
  bool copied_ = false;
  std::vector<std::pair<MainLoop::Clock::time_point, std::shared_ptr<Timer>>> resets_;
};

}  // namespace zul::viewer::ui
