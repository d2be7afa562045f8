// The start screen: the address field with its history suggestions and
// inline completion, the line that tells how the last connection ended, and
// "Connect". The widget forwards edits, focus, keys and pointer moves here
// and draws what these accessors say.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/connection_config.hpp"
#include "platform/main_loop.hpp"
#include "ui/model/controls.hpp"
#include "ui/model/flow_states.hpp"

namespace zul::viewer::ui {

class StartViewModel {
 public:
  static constexpr std::chrono::milliseconds kDebounce{200};
  static constexpr double kHorizontalPadding = 16;
  static constexpr double kSpacing = 8;
  static constexpr double kSuggestionListHeight = 192;

  // The history's filter: entries whose lower-cased id holds the query.
  using Filter = std::function<std::vector<ConnectionConfig>(std::string_view)>;

  StartViewModel(WindowState &window, Filter filter, MainLoop &loop, std::function<void(const std::string &)> completion,
                 std::function<void()> on_diagnose);
  ~StartViewModel() {
    if (debounce_) debounce_->invalidate();
  }
  StartViewModel(const StartViewModel &) = delete;
  StartViewModel &operator=(const StartViewModel &) = delete;

  // The field's text as typed, and trimmed of spaces and tabs at both ends.
  const std::string &text() const { return window_.url_text; }
  std::string entered_text() const;
  bool connect_enabled() const { return !entered_text().empty(); }
  std::string placeholder() const;

  // An edit of the field: shows the list again, clears the highlight and
  // restarts the debounce of the query.
  void edit(std::string text);
  void set_focused(bool focused);
  bool focused() const { return focused_; }

  const std::string &debounced_query() const { return debounced_query_; }
  int hovered_suggestion() const { return hovered_; }
  bool suggestions_hidden() const { return hide_suggestions_; }
  std::vector<ConnectionConfig> suggestions() const { return filter_(debounced_query_); }
  bool suggestions_shown() const;

  struct Row {
    std::string id;   // the accessible name
    std::string text;  // host, " - ", the URL as read (`shown_url`)
    std::optional<std::pair<std::size_t, std::size_t>> match;  // bytes of `text` in the primary colour
    std::string url;        // what a click opens
    std::string shown_url;  // the same URL with the user and the session unescaped where readable
    // Bytes of `shown_url` (the user, the host) that read in their own
    // direction, isolated from the URL's other parts: a Hebrew user name
    // drew "zul://127.0.0.1:443@USER" for "zul://USER@127.0.0.1:443".
    std::vector<std::pair<std::size_t, std::size_t>> isolated;
    bool highlighted = false;
  };
  std::vector<Row> rows() const;

  // The rest of the highlighted host after the typed characters, in the
  // host's own case; absent unless a highlighted host starts with the text.
  std::optional<std::string> autocompletion() const;

  // Up, Down, Tab, Right and Escape in the field; true when consumed.
  bool key(Key key);
  // Return in the field: the highlighted row's URL, else the entered text.
  void submit();
  // "Connect": always the entered text.
  void submit_search_bar();
  void pointer_entered_row(int row);
  void pointer_left_row();
  void click_row(int row);

  struct StatusLine {
    enum class Kind { Hint, Normal, Problem } kind = Kind::Hint;
    std::string text;
    std::string icon;  // Problem only
    Tint tint = Tint::Secondary;
    bool diagnose = false;  // "Diagnose…" under the label
    bool connect_again = false;  // "Connect Again" under the label
    std::string detail;     // Problem only: what failed and what to do, under the label
    bool operator==(const StatusLine &) const = default;
  };
  StatusLine status_line() const;
  static std::string diagnose_label();
  void diagnose() const;
  static std::string connect_again_label();
  void connect_again() const {
    if (on_connect_again) on_connect_again();
  }
  std::function<void()> on_connect_again;

  // Called after any change of what the view shows.
  std::function<void()> changed;

 private:
  bool move_suggestion(int step);
  void notify() const {
    if (changed) changed();
  }
  WindowState &window_;
  Filter filter_;
  MainLoop &loop_;
  std::function<void(const std::string &)> completion_;
  std::function<void()> on_diagnose_;
  bool focused_ = false;
  bool hide_suggestions_ = false;
  int hovered_ = -1;
  std::string debounced_query_;
  std::shared_ptr<Timer> debounce_;
};

// The first match of `query` in `text` ignoring case, as a byte range.
std::optional<std::pair<std::size_t, std::size_t>> highlight_range(std::string_view text, std::string_view query);

}  // namespace zul::viewer::ui
