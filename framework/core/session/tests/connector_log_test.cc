// The connector's log lines name the real error (target "ZUL:connector").
// Sets up the process logger: this test runs in its own process under ctest.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include <zul/session/connector.hpp>
#include <zul/testing/main_loop.hpp>
#include <zul/testing/process.hpp>

using namespace zul::session;

namespace {

TEST(ConnectorLog, LinesNameTheRealError) {
  zul::testing::LogCapture logs(zul::log::Level::Debug);
  auto has = [&logs](const std::string &prefix) {
    for (const auto &line : logs.records())
      if (line.target == "ZUL:connector" && line.message.rfind(prefix, 0) == 0) return true;
    ADD_FAILURE() << "no line starting with: " << prefix;
    return false;
  };

  EXPECT_FALSE(supported_alpn("Fwx10, Bogus"));
  has("Ignoring the configured ALPN versions 'Fwx10, Bogus': cannot parse ALPN ('Bogus')");

  zul::testing::MainLoop loop;
  struct Outcome {
    bool done = false;
    std::optional<Connector> connector;
    GError *error = nullptr;
  };
  auto build = [&](ConnectorSettings s, Outcome &out) {
    Connector::create_async(
        std::move(s), nullptr,
        [](GObject *, GAsyncResult *res, gpointer data) {
          auto *o = static_cast<Outcome *>(data);
          auto built = Connector::create_finish(res);
          if (built.is_ok()) o->connector = std::move(built).value();
          else o->error = std::move(built).error().release();
          o->done = true;
        },
        &out);
    EXPECT_TRUE(loop.run_until([&] { return out.done; }));
  };

  ConnectorSettings unresolvable;
  unresolvable.host = "nonexistent.invalid";
  unresolvable.port = 443;
  Outcome failed;
  build(std::move(unresolvable), failed);
  ASSERT_TRUE(failed.error);
  has("Domain lookup of 'nonexistent.invalid:443' failed: ");
  g_error_free(failed.error);

  ConnectorSettings refused;
  refused.host = "127.0.0.1";
  refused.port = zul::testing::free_port();
  Outcome built;
  build(std::move(refused), built);
  ASSERT_TRUE(built.connector);
  GError *error = nullptr;
  bool done = false;
  built.connector->connect("main", nullptr, [&](WukNetworkStream *stream, GError *e) {
    EXPECT_FALSE(stream);
    error = e;
    done = true;
  });
  ASSERT_TRUE(loop.run_until([&] { return done; }));
  ASSERT_TRUE(error);
  has("Cannot open a WebSocket stream: '" + std::string(error->message) + "'");
  g_error_free(error);
}

}  // namespace
