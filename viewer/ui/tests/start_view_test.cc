#include <gtest/gtest.h>

#include <algorithm>

#include "ui/model/start_view.hpp"

namespace zul::viewer::ui {
namespace {

using namespace std::chrono_literals;

ConnectionConfig start_config(std::string host, std::optional<std::string> user = std::nullopt) {
  ConnectionConfig config;
  config.host = std::move(host);
  config.username = std::move(user);
  return config;
}

// A history's filter over fixed entries (the real one reads a file).
struct StartFixture : ::testing::Test {
  std::vector<ConnectionConfig> history{start_config("ws1.example.com"), start_config("ws2.example.com", "ann"),
                                        start_config("WS3.Example.com"), start_config("other.host")};
  WindowState window;
  ManualMainLoop loop;
  std::vector<std::string> opened;
  int diagnosed = 0;
  StartViewModel view{window,
                      [this](std::string_view query) {
                        std::vector<ConnectionConfig> out;
                        if (query.empty()) return out;
                        for (const auto &entry : history) {
                          std::string id = entry.id();
                          std::transform(id.begin(), id.end(), id.begin(), ::tolower);
                          if (id.find(query) != std::string::npos) out.push_back(entry);
                        }
                        return out;
                      },
                      loop, [this](const std::string &text) { opened.push_back(text); }, [this] { ++diagnosed; }};

  void type(const std::string &text) {
    view.set_focused(true);
    view.edit(text);
    loop.advance(200ms);
  }
};

TEST_F(StartFixture, TheQueryFollowsTheText200MillisecondsAfterTheLastEdit) {
  view.set_focused(true);
  view.edit(" WS");
  loop.advance(199ms);
  EXPECT_EQ(view.debounced_query(), "");
  view.edit(" WS ");  // restarts the wait
  loop.advance(199ms);
  EXPECT_EQ(view.debounced_query(), "");
  loop.advance(1ms);
  EXPECT_EQ(view.debounced_query(), "ws");
  EXPECT_EQ(view.suggestions().size(), 3u);
  EXPECT_TRUE(view.suggestions_shown());
  // Typing on: the old matches stay, unhighlighted, until the query follows.
  view.key(Key::Down);
  view.edit(" WS2");
  EXPECT_EQ(view.hovered_suggestion(), -1);
  EXPECT_EQ(view.suggestions().size(), 3u);
  loop.advance(200ms);
  EXPECT_EQ(view.suggestions().size(), 1u);
}

TEST_F(StartFixture, SpacesOnlyMatchNothingAndConnectIsDisabled) {
  type(" \t ");
  EXPECT_FALSE(view.suggestions_shown());
  EXPECT_FALSE(view.connect_enabled());
  view.submit();
  view.submit_search_bar();
  EXPECT_TRUE(opened.empty());
}

TEST_F(StartFixture, ConnectSendsTheTrimmedTextInItsCase) {
  type("  Host.Example:8443 ");
  view.submit_search_bar();
  EXPECT_EQ(opened, std::vector<std::string>{"Host.Example:8443"});
}

TEST_F(StartFixture, ArrowKeysStopAtTheEnds) {
  type("ws");
  std::vector<int> seen;
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(view.key(Key::Down));
    seen.push_back(view.hovered_suggestion());
  }
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 2}));
  view.pointer_left_row();
  EXPECT_EQ(view.hovered_suggestion(), -1);  // also a highlight made with keys
  EXPECT_TRUE(view.key(Key::Up));
  EXPECT_EQ(view.hovered_suggestion(), 0);
}

TEST_F(StartFixture, KeyTable) {
  // Nothing listed: every key goes to the field.
  for (Key key : {Key::Up, Key::Down, Key::Tab, Key::Right, Key::Escape}) EXPECT_FALSE(view.key(key));
  type("WS");
  EXPECT_FALSE(view.key(Key::Tab));    // no highlight: no completion
  EXPECT_FALSE(view.key(Key::Right));  // the caret moves as usual
  EXPECT_TRUE(view.key(Key::Down));
  ASSERT_EQ(view.autocompletion(), "1.example.com");
  EXPECT_TRUE(view.key(Key::Tab));
  EXPECT_EQ(view.text(), "WS1.example.com");  // typed capitals kept, the host's case after
  EXPECT_EQ(view.hovered_suggestion(), -1);

  type("ws");
  view.key(Key::Down);
  EXPECT_TRUE(view.key(Key::Escape));
  EXPECT_FALSE(view.suggestions_shown());
  EXPECT_FALSE(view.key(Key::Escape));  // the second goes to the field
  EXPECT_FALSE(view.key(Key::Down));    // a hidden list does not move
  EXPECT_EQ(view.hovered_suggestion(), 0);
  EXPECT_FALSE(view.autocompletion());
  view.submit();  // Return after Escape opens the highlighted row
  EXPECT_EQ(opened, std::vector<std::string>{history[0].url()});
}

TEST_F(StartFixture, CompletionOfAHostEqualToTheTextIsEmptyAndConsumed) {
  type("other.HOST");
  ASSERT_TRUE(view.key(Key::Down));
  EXPECT_EQ(view.autocompletion(), "");
  EXPECT_TRUE(view.key(Key::Right));
  EXPECT_EQ(view.text(), "other.HOST");
  // The third host's own case continues after typed lower case.
  type("ws3");
  view.key(Key::Down);
  EXPECT_EQ(view.autocompletion(), ".Example.com");
  // Without focus: no completion and no list, the state kept.
  view.set_focused(false);
  EXPECT_FALSE(view.autocompletion());
  EXPECT_FALSE(view.suggestions_shown());
  view.set_focused(true);
  EXPECT_EQ(view.autocompletion(), ".Example.com");
}

TEST_F(StartFixture, UserNamesFindEntriesAndRowsHighlightTheTypedText) {
  type("ann");
  ASSERT_EQ(view.suggestions().size(), 1u);
  auto rows = view.rows();
  EXPECT_EQ(rows[0].id, "ann@ws2.example.com");
  EXPECT_EQ(rows[0].text, "ws2.example.com - " + history[1].url());
  ASSERT_TRUE(rows[0].match);  // "ann" is in the URL part
  EXPECT_EQ(rows[0].text.substr(rows[0].match->first, rows[0].match->second), "ann");
  EXPECT_FALSE(highlight_range("abc", ""));
  // The first match ignoring case, beyond ASCII too, as bytes of the text.
  using Range = std::optional<std::pair<std::size_t, std::size_t>>;
  struct Case {
    const char *text, *query;
    Range range;
  };
  for (const Case &c : {Case{"xABcx", "abc", Range{{1, 3}}}, Case{"abc", "abcd", std::nullopt},
                        Case{"ab ab", "b", Range{{1, 1}}},
                        Case{"B\xC3\x9C" "cher.example", "b\xC3\xBC", Range{{0, 3}}},
                        Case{"x.\xC3\x89" "COLE", "\xC3\xA9" "cole", Range{{2, 6}}},
                        Case{"\xC3\xA9", "e", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(highlight_range(c.text, c.query), c.range);
  }
  // A click opens the entry's URL, not the typed text.
  view.click_row(0);
  EXPECT_EQ(opened, std::vector<std::string>{history[1].url()});
}

// A user name beyond ASCII reads as written in its row and is found as
// typed; the row still opens the escaped URL.
TEST_F(StartFixture, RowsShowAUserNameAsWritten) {
  history.push_back(start_config("box.example", "j\xC3\xBCrgen"));
  type("j\xC3\xBC");
  ASSERT_EQ(view.suggestions().size(), 1u);
  const auto rows = view.rows();
  EXPECT_EQ(rows[0].text, "box.example - zul://j\xC3\xBCrgen@box.example");
  EXPECT_EQ(rows[0].shown_url, "zul://j\xC3\xBCrgen@box.example");
  ASSERT_TRUE(rows[0].match);
  EXPECT_EQ(rows[0].text.substr(rows[0].match->first, rows[0].match->second), "j\xC3\xBC");
  EXPECT_EQ(rows[0].url, "zul://j%C3%BCrgen@box.example");
  view.click_row(0);
  EXPECT_EQ(opened, std::vector<std::string>{"zul://j%C3%BCrgen@box.example"});
  // Typed in capitals, the row lights the same letters.
  type("J\xC3\x9C");
  const auto capitals = view.rows();
  ASSERT_EQ(capitals.size(), 1u);
  ASSERT_TRUE(capitals[0].match);
  EXPECT_EQ(capitals[0].text.substr(capitals[0].match->first, capitals[0].match->second), "j\xC3\xBC");
}

// The user and the host inside the row's URL are the spans the row reads
// in their own direction (a Hebrew user drew "zul://127.0.0.1:443@USER").
TEST_F(StartFixture, RowsIsolateTheUserAndTheHost) {
  auto hebrew = start_config("127.0.0.1", "\u05d3\u05e0\u05d9");
  hebrew.port = 443;
  history.push_back(hebrew);
  history.push_back(start_config("::1"));
  using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
  type("127");
  auto rows = view.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].shown_url, "zul://\u05d3\u05e0\u05d9@127.0.0.1:443");
  EXPECT_EQ(rows[0].isolated, (Spans{{6, 6}, {13, 9}}));  // the name's six bytes, then the host
  type("::1");
  rows = view.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].shown_url, "zul://[::1]");
  EXPECT_EQ(rows[0].isolated, (Spans{{6, 5}}));
}

TEST_F(StartFixture, StatusLineForEachResult) {
  auto line = view.status_line();
  EXPECT_EQ(line.kind, StartViewModel::StatusLine::Kind::Hint);
  EXPECT_EQ(line.text, "Enter a hostname or IP address. Port is optional.");

  window.last_session_result = SessionResult::normal_disconnection();
  line = view.status_line();
  EXPECT_EQ(line.kind, StartViewModel::StatusLine::Kind::Normal);
  EXPECT_EQ(line.text, "Normal Disconnection");
  EXPECT_FALSE(line.diagnose);

  window.last_session_result = SessionResult{SessionResult::Kind::ConnectionError, 2, "Host Unreachable"};
  line = view.status_line();
  EXPECT_EQ(line.kind, StartViewModel::StatusLine::Kind::Problem);
  EXPECT_EQ(line.text, "Connection Error: Host Unreachable");
  EXPECT_EQ(line.icon, "xmark.diamond.fill");
  EXPECT_EQ(line.tint, Tint::Red);
  EXPECT_FALSE(line.diagnose);  // the window cannot diagnose yet
  window.can_diagnose = true;
  EXPECT_TRUE(view.status_line().diagnose);
  view.diagnose();
  EXPECT_EQ(diagnosed, 1);

  window.last_session_result = SessionResult{SessionResult::Kind::Disconnected, 9, "Idle Timeout Expired"};
  line = view.status_line();
  EXPECT_EQ(line.tint, Tint::Orange);
  EXPECT_EQ(line.icon, "exclamationmark.triangle.fill");
  EXPECT_FALSE(line.diagnose);
  window.last_session_result = SessionResult::cancelled();
  EXPECT_FALSE(view.status_line().diagnose);
  window.last_session_result = SessionResult{SessionResult::Kind::InvalidData, 0, "x"};
  EXPECT_FALSE(view.status_line().diagnose);
  window.last_session_result = SessionResult{SessionResult::Kind::AuthenticationError, 1, "Bad"};
  EXPECT_EQ(view.status_line().text, "Authentication Error: Bad");
  // A detail that is the title is not said twice.
  window.last_session_result = SessionResult{SessionResult::Kind::ConnectionError, 0, "Connection Error"};
  EXPECT_EQ(view.status_line().text, "Connection Error");
  EXPECT_TRUE(view.status_line().diagnose);
}

}  // namespace
}  // namespace zul::viewer::ui
