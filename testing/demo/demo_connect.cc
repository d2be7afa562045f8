// zul-demo-connect: connects a ZulClient to a server over TLS WebSocket,
// trusting the server certificate whose SHA-256 fingerprint is given (as if
// the user had accepted it: a known-hosts store in a temporary folder),
// prints each status change and each data channel the server announces,
// stays connected for a while and disconnects. Exit status 0 for a clean
// session (connected, then disconnected by us with reason normal); 1 with
// the error otherwise; 2 for bad arguments.
#include <glib-object.h>
#include <glib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <zul/core/main-context.hpp>
#include <zul/session/certificate_store.hpp>
#include <zul/session/client.hpp>
#include <zul/session/status.hpp>
#include <zul/testing/main_loop.hpp>
#include <zul/testing/process.hpp>
#include <zul/zul-values.h>
#include <zul/zul-main-channel.h>

namespace {

using namespace zul::session;

bool is_fingerprint(const std::string &text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!g_ascii_isxdigit(c)) return false;
  return true;
}

// Prints each data channel any main channel of this process is told about.
// A hook on the signal itself sees announcements that arrive before the
// connect call returns.
gboolean on_channel_notified(GSignalInvocationHint *, guint n, const GValue *values, gpointer) {
  if (n >= 2) {
    auto *name = static_cast<ZulChannelName *>(g_value_get_boxed(&values[1]));
    if (name != nullptr) {
      std::printf("channel announced: %s\n", zul_channel_name_get_representation(name));
      std::fflush(stdout);
    }
  }
  return TRUE;
}

int fail(const std::string &what) {
  std::fprintf(stderr, "zul-demo-connect: %s\n", what.c_str());
  return 1;
}

int usage(const std::string &what) {
  std::fprintf(stderr, "zul-demo-connect: %s (see --help)\n", what.c_str());
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  gchar *host_arg = nullptr;
  gchar *path_arg = nullptr;
  gchar *fingerprint_arg = nullptr;
  gint port = 0;
  gint seconds = 3;
  GOptionEntry entries[] = {
      {"host", 0, 0, G_OPTION_ARG_STRING, &host_arg, "Server host (default 127.0.0.1)", "HOST"},
      {"port", 0, 0, G_OPTION_ARG_INT, &port, "Server port", "PORT"},
      {"path", 0, 0, G_OPTION_ARG_STRING, &path_arg, "WebSocket path, ending in /ws (default /ws)", "PATH"},
      {"fingerprint", 0, 0, G_OPTION_ARG_STRING, &fingerprint_arg,
       "SHA-256 of the server certificate to accept (64 hex digits)", "HEX"},
      {"seconds", 0, 0, G_OPTION_ARG_INT, &seconds, "How long to stay connected (default 3)", "N"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  GOptionContext *options = g_option_context_new("- connect a client to a server and disconnect");
  g_option_context_add_main_entries(options, entries, nullptr);
  GError *error = nullptr;
  const bool parsed = g_option_context_parse(options, &argc, &argv, &error);
  g_option_context_free(options);
  if (!parsed) {
    std::string text = error->message;
    g_error_free(error);
    return usage(text);
  }
  const std::string host = host_arg != nullptr ? host_arg : "127.0.0.1";
  const std::string path = path_arg != nullptr ? path_arg : "/ws";
  std::string fingerprint = fingerprint_arg != nullptr ? fingerprint_arg : "";
  g_free(host_arg);
  g_free(path_arg);
  g_free(fingerprint_arg);
  if (argc > 1) return usage("unexpected argument");
  if (port <= 0 || port > 65535) return usage("--port must be between 1 and 65535");
  if (seconds < 0) return usage("--seconds must not be negative");
  if (!is_fingerprint(fingerprint)) return usage("--fingerprint must be 64 hexadecimal digits");
  for (char &c : fingerprint) c = g_ascii_tolower(c);
  // The client reaches "<web path>/ws": the web path is what comes before.
  constexpr std::string_view kWs = "/ws";
  if (!path.starts_with("/") || !path.ends_with(kWs)) return usage("--path must start with / and end with /ws");
  const std::string web_path = path.substr(0, path.size() - kWs.size());

  zul::testing::MainLoop loop;
  zul::set_main_context(loop.context());

  // The server certificate recorded as accepted for the host, in a store
  // of our own that goes with the process.
  zul::testing::TempDir folder("zul-demo-connect");
  if (folder.path().empty()) return fail("cannot create a temporary folder");
  const std::string store_path = (folder.path() / "known_hosts.json").string();
  {
    std::optional<std::string> date = format_hostdata_date(g_get_real_time());
    if (!date) return fail("cannot format the current date");
    KnownHosts hosts{{canonical_hostname(host), HostData{*date, fingerprint}}};
    const std::string text = write_known_hosts(hosts);
    if (!g_file_set_contents(store_path.c_str(), text.c_str(), static_cast<gssize>(text.size()), &error)) {
      std::string message = error->message;
      g_error_free(error);
      return fail("cannot write the certificate store: " + message);
    }
  }

  g_type_class_unref(g_type_class_ref(ZUL_TYPE_MAIN_CHANNEL));
  const guint notified = g_signal_lookup("channel-notified", ZUL_TYPE_MAIN_CHANNEL);
  const gulong hook = g_signal_add_emission_hook(notified, 0, on_channel_notified, nullptr, nullptr);

  ClientSettings settings;
  settings.name = "zul-demo-connect";
  settings.host = host;
  settings.port = static_cast<std::uint16_t>(port);
  settings.web_port = settings.port;
  if (!web_path.empty()) settings.web_url_path = web_path;
  settings.certificate_store = CertificateStore::open(store_path);
  ZulClient *client = client_new(settings);
  g_signal_connect(client, "notify::status", G_CALLBACK(+[](GObject *object, GParamSpec *, gpointer) {
                     std::printf("status: %s\n", to_text(client::status(ZUL_CLIENT(object))));
                     std::fflush(stdout);
                   }),
                   nullptr);

  // The demo server takes any session; the token only has to be present.
  char *token = g_uuid_string_random();
  ConnectTarget target{"demo", token};
  g_free(token);

  int status = 0;
  bool done = false;
  std::string failure;
  client::connect(client, std::nullopt, std::move(target), [&](GError *connect_error) {
    done = true;
    if (connect_error != nullptr) {
      failure = std::string("connect failed: ") + connect_error->message;
      g_error_free(connect_error);
    }
  });
  const auto limit = std::chrono::seconds(30);
  if (!loop.run_until([&] { return done; }, limit)) failure = "connect did not finish in 30 s";

  if (failure.empty()) {
    // Stay connected; the server ending the session early is a failure.
    const gint64 end = g_get_monotonic_time() + gint64(seconds) * G_USEC_PER_SEC;
    loop.run_until(
        [&] {
          const ClientStatus s = client::status(client);
          return g_get_monotonic_time() >= end ||
                 (s != ClientStatus::ConnectedConfiguring && s != ClientStatus::ConnectedStreaming);
        },
        std::chrono::seconds(seconds) + std::chrono::seconds(1));
    const ClientStatus s = client::status(client);
    if (s != ClientStatus::ConnectedConfiguring && s != ClientStatus::ConnectedStreaming) {
      failure = std::string("the session ended early: status ") + to_text(s) + ", reason " +
                std::to_string(int(client::disconnection_reason(client)));
    } else {
      client::disconnect(client);
      if (!loop.run_until([&] {
            const ClientStatus now = client::status(client);
            return now == ClientStatus::Disconnected || now == ClientStatus::ConnectionError ||
                   now == ClientStatus::Error;
          }, limit)) {
        failure = "disconnect did not finish in 30 s";
      } else if (client::status(client) != ClientStatus::Disconnected ||
                 client::disconnection_reason(client) != ZUL_DISCONNECTION_REASON_NORMAL) {
        failure = std::string("unclean end: status ") + to_text(client::status(client)) + ", reason " +
                  std::to_string(int(client::disconnection_reason(client)));
      }
    }
  }
  if (!failure.empty()) status = fail(failure);

  g_signal_remove_emission_hook(notified, hook);
  g_object_unref(client);
  loop.run_until([] { return false; }, std::chrono::milliseconds(20));
  zul::set_main_context(nullptr);
  return status;
}
