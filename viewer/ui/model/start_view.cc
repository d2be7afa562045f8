#include "ui/model/start_view.hpp"

#include <glib.h>

#include "platform/helpers.hpp"
#include "model/connection_history.hpp"
#include "platform/i18n.hpp"
#include "zul/core/ascii.hpp"

namespace zul::viewer::ui {
namespace {

std::string start_trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}


}  // namespace

std::optional<std::pair<std::size_t, std::size_t>> highlight_range(std::string_view text, std::string_view query) {
  if (query.empty()) return std::nullopt;
  // Case folded beyond ASCII, as the list itself is found: a host "Bücher"
  // listed for "BÜ" lights those letters too. Text that is not UTF-8 is
  // compared letter by letter in ASCII.
  const bool utf8 = g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) &&
                    g_utf8_validate(query.data(), static_cast<gssize>(query.size()), nullptr);
  if (!utf8) {
    for (std::size_t at = 0; at + query.size() <= text.size(); ++at) {
      std::size_t i = 0;
      while (i < query.size() && zul::ascii_lower(text[at + i]) == zul::ascii_lower(query[i])) ++i;
      if (i == query.size()) return std::make_pair(at, query.size());
    }
    return std::nullopt;
  }
  const std::string folded_query = zul::invariant_utf8_lower(query);
  const char *begin = text.data();
  const char *end = begin + text.size();
  for (const char *at = begin; at < end; at = g_utf8_next_char(at)) {
    std::string folded;
    for (const char *next = at; next < end;) {
      const char *after = g_utf8_next_char(next);
      folded += zul::invariant_utf8_lower(std::string_view(next, static_cast<std::size_t>(after - next)));
      next = after;
      if (folded_query.compare(0, folded.size(), folded) != 0) break;
      if (folded.size() >= folded_query.size()) {
        if (folded == folded_query)
          return std::make_pair(static_cast<std::size_t>(at - begin), static_cast<std::size_t>(next - at));
        break;
      }
    }
  }
  return std::nullopt;
}

StartViewModel::StartViewModel(WindowState &window, Filter filter, MainLoop &loop,
                               std::function<void(const std::string &)> completion, std::function<void()> on_diagnose)
    : window_(window),
      filter_(std::move(filter)),
      loop_(loop),
      completion_(std::move(completion)),
      on_diagnose_(std::move(on_diagnose)) {}

std::string StartViewModel::entered_text() const { return start_trim(window_.url_text); }

std::string StartViewModel::placeholder() const { return tr("Hostname or IP Address"); }

void StartViewModel::edit(std::string text) {
  if (text == window_.url_text) return;
  window_.url_text = std::move(text);
  hide_suggestions_ = false;
  hovered_ = -1;
  if (debounce_) debounce_->invalidate();
  debounce_ = loop_.start_timer(kDebounce, [this] {
    debounced_query_ = zul::invariant_utf8_lower(start_trim(window_.url_text));
    notify();
  });
  notify();
}

void StartViewModel::set_focused(bool focused) {
  if (focused_ == focused) return;
  focused_ = focused;
  notify();
}

bool StartViewModel::suggestions_shown() const { return focused_ && !hide_suggestions_ && !suggestions().empty(); }

std::vector<StartViewModel::Row> StartViewModel::rows() const {
  std::vector<Row> out;
  const auto entries = suggestions();
  const std::string query = entered_text();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Row row;
    row.id = ConnectionHistory::entry_id(entries[i]);
    row.url = entries[i].url();
    // Read by a person: the user name as it is written, not its escapes.
    row.shown_url = entries[i].readable_url();
    // "zul://" USER "@" HOST: each of the two as its own letters read.
    std::size_t at = std::string_view("zul://").size();
    if (entries[i].username) {
      const std::size_t length = percent_encode_readable(*entries[i].username).size();
      if (length > 0) row.isolated.emplace_back(at, length);
      at += length + 1;
    }
    const std::string host = bracketed_host(entries[i].host, true);
    if (row.shown_url.compare(at, host.size(), host) == 0 && !host.empty()) row.isolated.emplace_back(at, host.size());
    row.text = entries[i].host + " - " + row.shown_url;
    row.match = highlight_range(row.text, query);
    row.highlighted = hovered_ == static_cast<int>(i);
    out.push_back(std::move(row));
  }
  return out;
}

std::optional<std::string> StartViewModel::autocompletion() const {
  const std::string entered = entered_text();
  if (entered.empty() || !focused_ || hide_suggestions_) return std::nullopt;
  const auto entries = suggestions();
  if (hovered_ < 0 || hovered_ >= static_cast<int>(entries.size())) return std::nullopt;
  const std::string &host = entries[static_cast<std::size_t>(hovered_)].host;
  const std::string lower_host = zul::invariant_utf8_lower(host);
  const std::string lower_entered = zul::invariant_utf8_lower(entered);
  if (lower_host.compare(0, lower_entered.size(), lower_entered) != 0) return std::nullopt;
  const glong n = g_utf8_strlen(entered.c_str(), static_cast<gssize>(entered.size()));
  if (n > g_utf8_strlen(host.c_str(), static_cast<gssize>(host.size()))) return std::nullopt;
  const char *rest = g_utf8_offset_to_pointer(host.c_str(), n);
  return std::string(rest);
}

bool StartViewModel::move_suggestion(int step) {
  if (hide_suggestions_) return false;
  const auto count = static_cast<int>(suggestions().size());
  if (count == 0) return false;
  hovered_ = std::max(0, std::min(count - 1, hovered_ + step));
  notify();
  return true;
}

bool StartViewModel::key(Key key) {
  switch (key) {
    case Key::Up: return move_suggestion(-1);
    case Key::Down: return move_suggestion(+1);
    case Key::Tab:
    case Key::Right: {
      auto completion = autocompletion();
      if (!completion) return false;
      if (!completion->empty()) edit(window_.url_text + *completion);
      return true;
    }
    case Key::Escape:
      if (hide_suggestions_ || suggestions().empty()) return false;
      hide_suggestions_ = true;
      notify();
      return true;
    default: return false;
  }
}

void StartViewModel::submit() {
  const auto entries = suggestions();
  if (hovered_ >= 0 && hovered_ < static_cast<int>(entries.size())) {
    completion_(entries[static_cast<std::size_t>(hovered_)].url());
    return;
  }
  submit_search_bar();
}

void StartViewModel::submit_search_bar() {
  const std::string entered = entered_text();
  if (!entered.empty()) completion_(entered);
}

void StartViewModel::pointer_entered_row(int row) {
  if (hovered_ == row) return;
  hovered_ = row;
  notify();
}

void StartViewModel::pointer_left_row() {
  if (hovered_ == -1) return;
  hovered_ = -1;
  notify();
}

void StartViewModel::click_row(int row) {
  const auto entries = suggestions();
  if (row >= 0 && row < static_cast<int>(entries.size())) completion_(entries[static_cast<std::size_t>(row)].url());
}

StartViewModel::StatusLine StartViewModel::status_line() const {
  StatusLine line;
  const auto &result = window_.last_session_result;
  if (!result) {
    line.text = tr("Enter a hostname or IP address. Port is optional.");
    return line;
  }
  line.text = result->is_cancelled() ? result->detail : result->label();
  if (result->is_normal_disconnection() || result->is_cancelled()) {
    line.kind = StatusLine::Kind::Normal;
    return line;
  }
  line.kind = StatusLine::Kind::Problem;
  line.detail = result->advice;
  line.icon = result->icon();
  line.tint = result->color();
  line.diagnose = result->is_diagnosable() && window_.can_diagnose;
  line.connect_again = window_.can_connect_again;
  return line;
}

std::string StartViewModel::diagnose_label() { return tr("Diagnose\u2026"); }
std::string StartViewModel::connect_again_label() { return tr("Connect Again"); }

void StartViewModel::diagnose() const {
  if (on_diagnose_) on_diagnose_();
}

}  // namespace zul::viewer::ui
