#include "platform/client_readers.hpp"

#include <glib.h>
#include <sys/stat.h>

#include <string_view>
#include <utility>

#include "zul/session/connection_file.hpp"
#include "zul/session/connection_url.hpp"

namespace zul::viewer {
namespace {

// The first line of a key file that GLib's parser refuses (counted from 1),
// and why, in words that do not quote it; 0 when every line reads.
std::pair<std::size_t, std::string> readers_refused_line(const std::string &bytes) {
  std::size_t number = 0, at = 0;
  bool in_group = false;
  while (at < bytes.size()) {
    ++number;
    std::size_t end = bytes.find('\n', at);
    if (end == std::string::npos) end = bytes.size();
    std::string_view line(bytes.data() + at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!g_utf8_validate(line.data(), static_cast<gssize>(line.size()), nullptr))
      return {number, "is not UTF-8 text"};
    while (!line.empty() && g_ascii_isspace(line.front())) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    // A group's line: "[", a name up to the first "]", nothing but blanks
    // after it; a line shaped so whose name cannot be one is refused as
    // such, any other line starting with "[" is read as key=value.
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      bool shaped = close != std::string_view::npos;
      for (std::size_t i = shaped ? close + 1 : 0; shaped && i < line.size(); ++i)
        shaped = line[i] == ' ' || line[i] == '\t';
      if (shaped) {
        bool name = close > 1;
        for (std::size_t i = 1; name && i < close; ++i) name = !g_ascii_iscntrl(line[i]) && line[i] != '[';
        if (!name) return {number, "is no [group] name"};
        in_group = true;
        continue;
      }
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || equals == 0)
      return {number, "is not a key-value pair, a [group] or a # comment"};
    if (!in_group) return {number, "comes before the first [group]"};
    // A key is a name, or a name and a [locale] ending it.
    std::string_view key = line.substr(0, equals);
    while (!key.empty() && g_ascii_isspace(key.back())) key.remove_suffix(1);
    const std::size_t open = key.find('[');
    const bool valid = open == std::string_view::npos
                           ? key.find(']') == std::string_view::npos
                           : open > 0 && key.back() == ']' && key.find_first_of("[]", open + 1) == key.size() - 1;
    if (key.empty() || !valid) return {number, "has no valid key name before its ="};
  }
  return {0, {}};
}

// Why a connection file cannot be read, never quoting it: GLib's key-file
// errors repeat the line or value they stumbled on, which in a connection
// file may be the password, and its file errors the path (a link mistyped
// as one, its secrets with it); the reason goes to the log, the terminal
// and the screen.
std::string readers_load_reason(const GError *error, const std::string &path) {
  if (error == nullptr || error->message == nullptr) return "cannot be read";
  const std::string message = error->message;
  if (error->domain == G_KEY_FILE_ERROR) {
    gchar *bytes = nullptr;
    gsize length = 0;
    std::pair<std::size_t, std::string> refused{0, {}};
    // Read again only what the connection file's reader itself reads: a
    // regular file of at most 1 MiB (a FIFO given as one blocks a read for
    // ever, and the reader refused it for that).
    struct stat st {};
    const bool readable = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= (1 << 20);
    if (readable && g_file_get_contents(path.c_str(), &bytes, &length, nullptr)) {
      std::string text(bytes, length);
      // A byte order mark is no part of the first line.
      if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
      refused = readers_refused_line(text);
      g_free(bytes);
    }
    if (refused.first > 0)
      return "line " + std::to_string(refused.first) + " " + refused.second +
             " (the line is not repeated here: it may hold a password)";
    // The connection file's own words (an empty file, no [version]) quote
    // nothing; GLib's quote with these marks or after "Invalid ...: ".
    if (message.find("\u201c") == std::string::npos && !message.starts_with("Invalid")) return message;
    return "a line or value of the file cannot be read as key=value settings under [groups] (not repeated here: it "
           "may hold a password)";
  }
  if (message.find("\u201c") == std::string::npos) return message;
  // A file error: what went wrong, after the quoted path.
  const std::size_t quote = message.rfind("\u201d: ");
  if (quote != std::string::npos) return message.substr(quote + std::string_view("\u201d: ").size());
  return "cannot be read";
}

class SessionFileReader final : public ConnectionFileReader {
 public:
  // Empty when loaded, else the reason.
  std::optional<std::string> load(const std::string &path) {
    auto loaded = file_.load(path);
    if (loaded.is_ok()) return std::nullopt;
    return readers_load_reason(loaded.error().get(), path);
  }

  std::optional<std::string> string(const std::string &group, const std::string &key) override {
    auto got = file_.string(group, key);
    if (got.is_err()) return std::nullopt;
    return std::move(got).value();
  }

  bool boolean(const std::string &group, const std::string &key, bool *present) override {
    auto got = file_.boolean(group, key);
    *present = got.is_ok();
    return *present && got.value();
  }

  std::int32_t integer(const std::string &group, const std::string &key, bool *present) override {
    auto got = file_.integer(group, key);
    *present = got.is_ok();
    return *present ? got.value() : 0;
  }

 private:
  zul::session::ConnectionFile file_;
};

}  // namespace

std::optional<ConnectionUrlReader> ConnectionUrlReader::read(const std::string &text) {
  // The refusal is logged once, by the session core.
  if (!zul::session::ConnectionUrl::from_str(text)) return std::nullopt;
  auto parsed = parse(text);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

wuk::Result<ConnectionUrlReader, std::string> ConnectionUrlReader::parse(const std::string &text) {
  auto parsed = zul::session::ConnectionUrl::parse(text);
  if (!parsed) return wuk::err(std::move(parsed).error());
  const auto *url = &parsed.value();
  ConnectionUrlReader out;
  out.host = url->host();
  out.port = url->port().value_or(0);
  out.web_port = url->web_port().value_or(0);
  out.path = url->path();
  out.username = url->username();
  out.password = url->password();
  out.session_id = url->session_id();
  out.auth_token = url->auth_token();
  out.gateway_token = url->gateway_token();
  out.extension_data = url->extension_data();
  out.transport = url->transport();
  return out;
}

std::unique_ptr<ConnectionFileReader> ConnectionFileReader::open(const std::string &path) {
  auto loaded = load(path);
  if (!loaded) return nullptr;
  return std::move(loaded).value();
}

wuk::Result<std::unique_ptr<ConnectionFileReader>, std::string> ConnectionFileReader::load(const std::string &path) {
  auto reader = std::make_unique<SessionFileReader>();
  if (auto reason = reader->load(path)) return wuk::err(std::move(*reason));
  return std::unique_ptr<ConnectionFileReader>(std::move(reader));
}

}  // namespace zul::viewer
