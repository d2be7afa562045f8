// zul-demo-connect: connects a ZulClient to a server over TLS WebSocket,
// trusting the server certificate whose SHA-256 fingerprint is given (as if
// the user had accepted it: a known-hosts store in a temporary folder),
// prints each status change and each data channel the server announces,
// stays connected for a while and disconnects. Exit status 0 for a clean
// session (connected, then disconnected by us with reason normal); 3 when
// the server's certificate is refused, 1 with the error for any other
// failure; 2 for bad arguments (demo_args.hpp reads them); 130 when SIGINT
// ended the session (with a normal disconnect).
//
// Built a second time as zul-demo-view (ZUL_DEMO_VIEW): the same client with
// the frame pipeline's render system, opening one window per head of the
// remote desktop that shows what the server draws.
#include <gio/gio.h>
#include <glib-object.h>
#include <glib-unix.h>
#include <glib.h>

#include <any>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zul/core/main-context.hpp>
#include <zul/session/certificate_store.hpp>
#include <zul/session/client.hpp>
#include <zul/features/client_wiring.hpp>
#include <zul/features/extensions_wiring.hpp>
#include <zul/features/filestorage.hpp>
#include <zul/features/filestorage_item.hpp>
#include <zul/features/smartcard.hpp>
#include <zul/features/usb_device.hpp>
#include <zul/features/usb_manager.hpp>
#include <wuk/runtime/main_context.h>
#include <sys/stat.h>
#include <zul/session/status.hpp>
#include <zul/testing/main_loop.hpp>
#include <zul/testing/process.hpp>
#include <zul/zul-values.h>
#include <zul/zul-metrics.h>
#include <zul/display/component/display.hpp>
#include <zul/zul-main-channel.h>
#include <zul/zul-channel-enum-types.h>

#include "demo_args.hpp"

#ifdef ZUL_DEMO_VIEW
#include <gtk/gtk.h>

#include <zul/seamless/gtk_platform.hpp>

#include <zul/cocoa/connection.hpp>
#include <zul/cocoa/feature_handlers.hpp>
#include <zul/cocoa/view_hooks.hpp>
#include <zul/input/client_wiring.hpp>
#include <zul/input/cocoa_input.hpp>
#include <zul/input/x11_keyboard.hpp>

#include "keys/xkb_layout_service.hpp"
#include <zul/display/render/display_view.hpp>
#include <zul/display/render/render_system.hpp>
#endif

namespace {

using namespace zul::session;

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

// A disconnection reason by its name ("transport error").
std::string reason_text(ZulDisconnectionReason reason) {
  GEnumClass *type = G_ENUM_CLASS(g_type_class_ref(ZUL_TYPE_DISCONNECTION_REASON));
  const GEnumValue *value = g_enum_get_value(type, static_cast<gint>(reason));
  std::string text = value != nullptr ? value->value_nick : "reason " + std::to_string(int(reason));
  g_type_class_unref(type);
  for (char &c : text)
    if (c == '-') c = ' ';
  return text;
}

// The addresses a host name resolves to (for the message about a server
// that did not answer); none for an address, which needs no lookup.
std::vector<std::string> resolved_addresses(const std::string &host, bool &is_address) {
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  is_address = g_hostname_is_ip_address(bare.c_str());
  std::vector<std::string> out;
  if (is_address) return out;
  GResolver *resolver = g_resolver_get_default();
  GList *found = g_resolver_lookup_by_name(resolver, bare.c_str(), nullptr, nullptr);
  for (GList *l = found; l != nullptr; l = l->next) {
    gchar *text = g_inet_address_to_string(G_INET_ADDRESS(l->data));
    out.emplace_back(text);
    g_free(text);
  }
  g_resolver_free_addresses(found);
  g_object_unref(resolver);
  return out;
}

#ifdef ZUL_DEMO_VIEW
constexpr const char *kProgram = "zul-demo-view";
#else
constexpr const char *kProgram = "zul-demo-connect";
#endif

int fail(const std::string &what) {
  std::fprintf(stderr, "%s: %s\n", kProgram, what.c_str());
  return 1;
}

#ifdef ZUL_DEMO_VIEW
// One window per head of the current layout, each holding the head's view.
std::vector<GtkWidget *> g_view_windows;

// The keys of the seamless windows, as the viewer's connection proxy wires
// them: a native translator (the X server's keyboard layout) whose keyboard
// messages go over the SDK connection to the keyboard component, and so
// over the input channel.
struct DemoKeys {
  zul::cocoa::Connection connection;
  ZulCocoaInput *input = nullptr;
  std::shared_ptr<zul::seamless::SeamlessInput> seamless;

  explicit DemoKeys(ZulClient *client) : connection(zul::cocoa::Connection::create(client, {}, {}, {0, 0, 0, 0})) {
    namespace keys = zul::input::keys;
    zul::cocoa::install_default_input_commands();
    GdkDisplay *display = gdk_display_get_default();
    auto layout = std::make_shared<keys::XkbLayoutService>();
    layout->set_key_state_query(zul::input::x11_key_state_query(display));
    auto set = layout->set_layout(zul::input::x11_keymap_names(display).value_or(keys::XkbLayoutService::Names{}));
    if (set.is_err()) std::fprintf(stderr, "zul-demo-view: keeping the default keyboard layout: %s\n", set.error().c_str());
    zul::input::CocoaInputConfig config;
    config.keyboard_sink = [c = connection](keys::KeyboardMessage m) {
      return c.send_message(zul::cocoa::message::Feature{std::move(m)});
    };
    config.pointer_sink = [c = connection](zul::input::PointerInputMessage m) {
      return c.send_message(zul::cocoa::message::Feature{std::move(m)});
    };
    config.layout = layout;
    config.raw_key_injection = std::make_shared<std::atomic<bool>>(false);
    input = zul::input::cocoa_input_new(std::move(config));
    seamless = zul::input::cocoa_seamless_input_new(input);
    connection.set_seamless_input_handle(seamless);
  }
  ~DemoKeys() {
    seamless.reset();
    zul_cocoa_input_free(input);
  }
  DemoKeys(const DemoKeys &) = delete;
  DemoKeys &operator=(const DemoKeys &) = delete;
};

void close_view_windows() {
  for (GtkWidget *w : g_view_windows) gtk_window_destroy(GTK_WINDOW(w));
  g_view_windows.clear();
}

void open_view_windows(ZulRenderSystem *rs, const zul::display::DisplayLayout &layout) {
  close_view_windows();
  for (std::size_t i = 0; i < layout.heads().size(); ++i) {
    const zul::display::DisplayHead &head = layout.heads()[i];
    GtkWidget *window = gtk_window_new();
    const std::string title = std::string(kProgram) + ": " + head.name;
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(head.rect.width), static_cast<int>(head.rect.height));
    gtk_window_set_child(GTK_WINDOW(window), zul::display::render::display_view_new(rs, head.rect));
    gtk_window_present(GTK_WINDOW(window));
    std::printf("view: %s %ux%u\n", head.name.c_str(), head.rect.width, head.rect.height);
    std::fflush(stdout);
    g_view_windows.push_back(window);
  }
}
#endif

}  // namespace

// Lists and downloads through the file-storage component once its channel
// is up: prints "entry: PATH SIZE" per entry and "downloaded: PATH BYTES";
// the failure's text, or empty.
std::string run_filestorage(zul::testing::MainLoop &loop, ZulClient *client, const zul::demo::ConnectArgs &args,
                            const std::function<bool()> &connected) {
  namespace comp = zul::features::filestorage_component;
  GObject *object = zul::session::client::component(client, zul::session::ClientComponent::Filestorage);
  if (object == nullptr || !ZUL_IS_FILESTORAGE(object)) return "the client has no file-storage component";
  ZulFilestorage *storage = ZUL_FILESTORAGE(object);
  if (!loop.run_until([&] { return comp::status(storage) == ZUL_FEATURE_STATUS_ACTIVE || !connected(); },
                      std::chrono::seconds(10)) ||
      comp::status(storage) != ZUL_FEATURE_STATUS_ACTIVE)
    return "the server offered no file storage";
  // Shared with the tasks: one that has not finished in time is still there
  // after this returns, and the loop may still run it.
  struct Run {
    std::string failure;
    bool done = false;
  };
  auto run = std::make_shared<Run>();
  if (args.list_path) {
    wuk::rt::spawn_local(loop.context(), [](ZulFilestorage *s, std::string path,
                                            std::shared_ptr<Run> out) -> wuk::rt::Task<void> {
      auto listing = comp::list_folder(s, path);
      auto r = co_await std::move(listing);
      if (r.is_err()) out->failure = std::string("listing failed: ") + r.error()->message;
      if (comp::phase(s) != ZUL_FILESTORAGE_PHASE_READY) out->failure = "listing failed";
      out->done = true;
    }(storage, *args.list_path, run));
    if (!loop.run_until([&] { return run->done; }, std::chrono::seconds(30))) return "listing did not finish in 30 s";
    if (!run->failure.empty()) return run->failure;
    GListModel *model = comp::model(storage);
    for (guint i = 0; i < g_list_model_get_n_items(model); ++i) {
      auto *item = ZUL_FILESTORAGE_ITEM(g_list_model_get_item(model, i));
      std::printf("entry: %s %llu\n", zul::features::filestorage_item::path(item).c_str(),
                  static_cast<unsigned long long>(zul::features::filestorage_item::size(item)));
      g_object_unref(item);
    }
    g_object_unref(model);
    std::fflush(stdout);
  }
  if (args.download_path) {
    run = std::make_shared<Run>();
    gchar *name = g_path_get_basename(args.download_path->c_str());
    ZulFilestorageItem *item = zul::features::filestorage_item::create(ZUL_FILESTORAGE_ITEM_TYPE_FILE,
                                                                       *args.download_path, name, "", nullptr, 0);
    g_free(name);
    wuk::rt::spawn_local(loop.context(), [](ZulFilestorage *s, ZulFilestorageItem *i,
                                            std::shared_ptr<Run> out) -> wuk::rt::Task<void> {
      auto downloading = comp::download(s, i, std::nullopt);
      g_object_unref(i);
      auto r = co_await std::move(downloading);
      if (r.is_err()) {
        out->failure = std::string("download failed: ") + r.error()->message;
      } else {
        struct stat st {};
        const long long bytes = ::stat(r.value().c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
        std::printf("downloaded: %s %lld\n", r.value().c_str(), bytes);
        std::fflush(stdout);
      }
      out->done = true;
    }(storage, item, run));
    if (!loop.run_until([&] { return run->done; }, std::chrono::seconds(30))) return "download did not finish in 30 s";
  }
  return run->failure;
}

// Shares the local USB device `devname` once the server offers USB
// redirection and the daemon lists it: prints "usb: sharing DEVNAME" and
// "usb: DEVNAME shared"; the failure's text, or empty.
std::string run_usb_share(zul::testing::MainLoop &loop, ZulClient *client, const std::string &devname,
                          const std::function<bool()> &connected) {
  namespace um = zul::features::usb_manager;
  GObject *object = zul::session::client::component(client, zul::session::ClientComponent::Usb);
  if (object == nullptr || !ZUL_IS_USB_MANAGER(object)) return "the client has no USB manager";
  ZulUsbManager *manager = ZUL_USB_MANAGER(object);
  const auto status_of = [&]() -> std::optional<std::uint32_t> {
    GListModel *model = um::model(manager);
    std::optional<std::uint32_t> out;
    for (guint i = 0; i < g_list_model_get_n_items(model); ++i) {
      auto *d = static_cast<ZulUsbDevice *>(g_list_model_get_item(model, i));
      if (zul::features::usb_device::device_spec(d) == devname) out = zul::features::usb_device::status(d);
      g_object_unref(d);
    }
    g_object_unref(model);
    return out;
  };
  if (!loop.run_until([&] { return um::is_sharing_available(manager) || !connected(); }, std::chrono::seconds(10)) ||
      !um::is_sharing_available(manager))
    return um::is_sharing_allowed(manager) ? "the USB redirection service is not available here"
                                           : "the server offered no USB redirection";
  if (!loop.run_until([&] { return status_of().has_value(); }, std::chrono::seconds(10)))
    return "no local USB device " + devname;
  std::printf("usb: sharing %s\n", devname.c_str());
  std::fflush(stdout);
  if (!um::request_share_device(manager, devname)) return "the device " + devname + " could not be shared";
  if (!loop.run_until([&] { return status_of() == ZUL_USB_DEVICE_STATUS_SHARED || !connected(); },
                      std::chrono::seconds(10)) ||
      status_of() != ZUL_USB_DEVICE_STATUS_SHARED)
    return "the device " + devname + " was not shared";
  std::printf("usb: %s shared\n", devname.c_str());
  std::fflush(stdout);
  return {};
}

// "smartcard: status NAME" for each status the smart-card component reports.
static void print_smartcard_status(GObject *object, GParamSpec *, gpointer) {
  static const char *const names[] = {"not available", "busy", "available", "attaching", "attached", "detaching",
                                      "active"};
  const auto i = static_cast<std::size_t>(zul::features::smartcard_component::status(ZUL_SMARTCARD(object)));
  std::printf("smartcard: status %s\n", i < std::size(names) ? names[i] : "unknown");
  std::fflush(stdout);
}

int main(int argc, char **argv) {
  const zul::demo::ConnectParse parsed = zul::demo::parse_connect_args(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.args) {
    if (parsed.status == zul::demo::kExitOk) {
      std::fputs(parsed.text.c_str(), stdout);
      return parsed.status;
    }
    std::fprintf(stderr, "zul-demo-connect: %s (see --help)\n", parsed.text.c_str());
    return parsed.status;
  }
  const zul::demo::ConnectArgs &args = *parsed.args;
  if (auto problem = zul::demo::setup_framework_logging(args.log_level, args.log_file)) return fail(*problem);
  // The metrics report: one JSON report a second into the given folder (a
  // benchmark reads the display's frame latency from it).
  if (!args.metrics_folder.empty()) {
    if (!std::filesystem::is_directory(args.metrics_folder))
      return fail("--metrics-folder " + args.metrics_folder + " is not a folder");
    zul_metrics_setup_json_recorder("viewer-metrics.json", args.metrics_folder.c_str(), 1, 1000000, 0,
                                    static_cast<ZulRotationSuffix>(0), ZUL_METRICS_OUTPUT_FORMAT_ZUL_JSON, FALSE, 1,
                                    nullptr);
    zul_metrics_initialize(nullptr);
  }
  const std::string &host = args.host;
  const int seconds = args.seconds;
  GError *error = nullptr;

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
    KnownHosts hosts{{canonical_hostname(host), HostData{*date, args.fingerprint}}};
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

  // The display: the client opens the display channel the server announces
  // and reports when it is ready (the demo server then streams its pattern).
  zul::display::component::register_client_wiring();
#ifdef ZUL_DEMO_VIEW
  // Keyboard and pointer: the client opens the input channel the server
  // announces (the seamless windows' keys and clicks go there).
  zul::input::register_input_features();
  // The views live on GTK's context (GLib's default one), pumped beside
  // the client's own.
  if (!gtk_init_check()) return fail("cannot open a display (is DISPLAY set?)");
  zul::cocoa::install_view_hooks();
  // Seamless windows, when the server switches to them, on this display.
  zul::seamless::install_gtk_platform();
  zul::display::render::install_render_backend([](ZulRenderSystem *rs) {
    zul::display::render::render_system_on_layout(
        rs, [rs](const zul::display::DisplayLayout &layout) { open_view_windows(rs, layout); });
  });
  GSource *pump = g_timeout_source_new(4);
  g_source_set_callback(
      pump,
      +[](gpointer) -> gboolean {
        while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
        return G_SOURCE_CONTINUE;
      },
      nullptr, nullptr);
  g_source_attach(pump, loop.context());
#endif
  // File storage: the component lists and downloads over the channel the
  // server announces.
  zul::features::register_filestorage_features();
  // Redirection: the channel, the time-zone component and the notices.
  zul::features::register_redirection_features();
  // Clipboard: the component takes the channel the server announces.
  zul::features::register_clipboard_features();
  // Extensions: the installed manifests' programs start with the session
  // and their virtual channels reach the server's custom channels.
  zul::features::register_extensions_features();
  // The agent and collaboration components, the agentic channel and the
  // URL-redirection channel (opened from the built-in table).
  zul::features::register_agentic_features();
  // USB: the manager takes the usb channel the server announces and
  // shares local devices through the local USB daemon.
  zul::features::register_usb_features();
  // Smart cards: the component takes the smartcard channel the server
  // announces and runs its PC/SC calls on the local pcscd once attached.
  zul::features::register_smartcard_features();

  ClientSettings settings;
  settings.name = kProgram;
  settings.host = host;
  settings.port = args.port;
  settings.web_port = settings.port;
  if (args.quic) settings.transport_type = ZUL_TRANSPORT_TYPE_QUIC;
  if (!args.web_path.empty()) settings.web_url_path = args.web_path;
  settings.certificate_store = CertificateStore::open(store_path);
  if (!args.download_folder.empty()) settings.download_folder = args.download_folder;
  ZulClient *client = client_new(settings);
  // Printer redirection is the user's choice; the demo allows it.
  if (GObject *printer = client::component(client, ClientComponent::Printer))
    g_object_set(printer, "enable-printer-redirection", TRUE, nullptr);
  g_signal_connect(client, "notify::status", G_CALLBACK(+[](GObject *object, GParamSpec *, gpointer) {
                     std::printf("status: %s\n", to_text(client::status(ZUL_CLIENT(object))));
                     std::fflush(stdout);
                   }),
                   nullptr);
  static bool display_was_ready = false;
  if (GObject *display = client::component(client, ClientComponent::Display))
    g_signal_connect(display, "notify::ready", G_CALLBACK(+[](GObject *object, GParamSpec *, gpointer) {
                       gboolean ready = FALSE;
                       g_object_get(object, "ready", &ready, nullptr);
                       if (ready) display_was_ready = true;
                       std::printf("display: %s\n", ready ? "ready" : "not ready");
                       std::fflush(stdout);
                     }),
                     nullptr);
  // The user's attach of the card readers: pending until the server's
  // smartcard channel reports the service available.
  if (args.smartcard) {
    if (GObject *smartcard = client::component(client, ClientComponent::Smartcard)) {
      g_signal_connect(smartcard, "notify::status", G_CALLBACK(print_smartcard_status), nullptr);
      zul::features::smartcard_component::attach(ZUL_SMARTCARD(smartcard));
    }
  }
#ifdef ZUL_DEMO_VIEW
  // Seamless mode from the display channel's start: the server's windows
  // become local windows.
  if (args.seamless)
    if (GObject *display = client::component(client, ClientComponent::Display))
      zul::display::component::set_seamless_enabled(ZUL_DISPLAY(display), true);
  // Set before the display channel starts: seamless mode takes the
  // translator when it begins.
  auto demo_keys = std::make_unique<DemoKeys>(client);
#endif

  // Without a sign-in the demo server takes any session; the token only
  // has to be present.
  char *token = g_uuid_string_random();
  ConnectTarget target{"demo", token};
  g_free(token);
  if (!args.token_file.empty()) {
    gchar *contents = nullptr;
    GError *read_error = nullptr;
    if (!g_file_get_contents(args.token_file.c_str(), &contents, nullptr, &read_error)) {
      std::fprintf(stderr, "zul-demo-connect: %s\n", read_error->message);
      g_error_free(read_error);
      return zul::demo::kExitUsage;
    }
    std::string text = contents;
    g_free(contents);
    target.authentication_token = text.substr(0, text.find('\n'));
  }

  // SIGINT ends the session with a normal disconnect (status 130).
  bool interrupted = false;
  GSource *interrupt = g_unix_signal_source_new(SIGINT);
  g_source_set_callback(
      interrupt,
      +[](gpointer data) -> gboolean {
        *static_cast<bool *>(data) = true;
        return G_SOURCE_CONTINUE;
      },
      &interrupted, nullptr);
  g_source_attach(interrupt, loop.context());

  int status = zul::demo::kExitOk;
  bool done = false;
  bool certificate_refused = false;
  std::string failure;
  client::connect(client, std::nullopt, std::move(target), [&](GError *connect_error) {
    done = true;
    if (connect_error != nullptr) {
      // A TLS failure with a reason for the server certificate is the
      // certificate being refused; any other failure is the connection's.
      const client::HttpsStatus https = client::https_status(client);
      const std::optional<ConnectionError> code = connection_error_code(connect_error);
      const std::string text = connect_error->message;
      zul::demo::ConnectFailure f;
      f.host = host;
      f.port = args.port;
      f.error = text;
      if (code == ConnectionError::TlsError && !https.flags.is_empty() && https.certificate) {
        certificate_refused = true;
        f.kind = zul::demo::ConnectFailure::Kind::CertificateRefused;
        f.given_fingerprint = args.fingerprint;
        f.fingerprint = https.certificate->digest_hex();
        f.subject = https.certificate->subject();
        f.issuer = https.certificate->issuer();
        f.not_before = https.certificate->not_before();
        f.not_after = https.certificate->not_after();
        f.flags = https.flags.display();
      } else if (code == ConnectionError::TlsError && !https.flags.is_empty()) {
        certificate_refused = true;
        f.kind = zul::demo::ConnectFailure::Kind::Other;
      } else if (code == ConnectionError::TlsError) {
        f.kind = zul::demo::ConnectFailure::Kind::TlsFailed;
      } else if (code == ConnectionError::DnsNameNotFound || code == ConnectionError::DnsInternalError ||
                 text.find("error on dns resolution") != std::string::npos) {
        f.kind = zul::demo::ConnectFailure::Kind::NameNotResolved;
      } else if (text.find("websocket handshake failed") != std::string::npos) {
        f.kind = zul::demo::ConnectFailure::Kind::NotAZulServer;
      } else if (text.find("endpoint is unreachable") != std::string::npos) {
        f.kind = zul::demo::ConnectFailure::Kind::Unreachable;
        f.addresses = resolved_addresses(host, f.host_is_address);
      }
      failure = zul::demo::connect_failure_text(f);
      g_error_free(connect_error);
    } else {
      std::printf("transport: %s\n", client::transport_type(client) == ZUL_TRANSPORT_TYPE_QUIC ? "QUIC" : "WebSocket/TLS");
      std::fflush(stdout);
    }
  });
  const auto limit = std::chrono::seconds(30);
  const auto ended = [&] {
    const ClientStatus now = client::status(client);
    return now == ClientStatus::Disconnected || now == ClientStatus::ConnectionError || now == ClientStatus::Error;
  };
  const auto connected = [&] {
    const ClientStatus now = client::status(client);
    return now == ClientStatus::ConnectedConfiguring || now == ClientStatus::ConnectedStreaming;
  };
  // Ends a live session as a user would: disconnect, which must end with
  // the normal reason.
  const auto end_session = [&]() -> std::string {
    client::disconnect(client);
    if (!loop.run_until(ended, limit)) return "disconnect did not finish in 30 s";
    if (client::status(client) != ClientStatus::Disconnected ||
        client::disconnection_reason(client) != ZUL_DISCONNECTION_REASON_NORMAL)
      return std::string("unclean end: status ") + to_text(client::status(client)) + ", reason " +
             reason_text(client::disconnection_reason(client));
    return {};
  };

  if (!loop.run_until([&] { return done || interrupted; }, limit)) {
    failure = "connect did not finish in 30 s";
  } else if (!done) {
    // Interrupted while connecting: the attempt is cancelled, or, when it
    // completed meanwhile, the session ended.
    client::disconnect(client);
    if (!loop.run_until([&] { return done; }, limit)) {
      failure = "connect did not finish in 30 s";
    } else if (connected()) {
      failure = end_session();
    } else {
      failure.clear();
      certificate_refused = false;
      if (client::status(client) != ClientStatus::Disconnected)
        failure = std::string("unclean end: status ") + to_text(client::status(client));
    }
  } else if (failure.empty()) {
    // The pin trusts the certificate whatever its dates and names: say so
    // when those would not have passed.
    if (const auto https = client::https_status(client); https.certificate) {
      for (const std::string &warning : zul::demo::pinned_certificate_warnings(
               https.certificate->transport_certificate().data(), host, g_get_real_time() / G_USEC_PER_SEC))
        std::fprintf(stderr, "%s: %s\n", kProgram, warning.c_str());
    }
    // File storage: list a folder, download a file, as asked.
    if (args.list_path || args.download_path) failure = run_filestorage(loop, client, args, connected);
    if (failure.empty() && !args.usb_share.empty()) failure = run_usb_share(loop, client, args.usb_share, connected);
    // Stay connected; the server ending the session early is a failure.
    const gint64 end = g_get_monotonic_time() + gint64(seconds) * G_USEC_PER_SEC;
    loop.run_until([&] { return interrupted || g_get_monotonic_time() >= end || !connected(); },
                   std::chrono::seconds(seconds) + std::chrono::seconds(1));
    if (!failure.empty()) {
      (void)end_session();
    } else if (!connected()) {
      const ZulDisconnectionReason reason = client::disconnection_reason(client);
      // A server that ends the session says so (with its reason); a
      // transport error is the connection lost.
      if (reason != ZUL_DISCONNECTION_REASON_TRANSPORT_ERROR && reason != ZUL_DISCONNECTION_REASON_NOT_DISCONNECTED)
        failure = "the server ended the session: reason " + reason_text(reason);
      else
        failure = std::string("the session ended early: status ") + to_text(client::status(client)) + ", reason " +
                  reason_text(reason);
    } else {
      failure = end_session();
    }
    // Connected and ended cleanly, but never shown anything: with
    // --need-display that is no success (it was, when a busy server
    // announced nothing to this client).
    if (failure.empty() && !interrupted && args.need_display && !display_was_ready)
      failure = "the display never became ready: the server streamed nothing";
  }
  if (failure.empty() && interrupted) {
    fail("interrupted");
    status = zul::demo::kExitInterrupted;
  }
  if (!failure.empty()) {
    fail(failure);
    status = certificate_refused ? zul::demo::kExitCertificateRefused : zul::demo::kExitConnectionFailed;
  }

  g_source_destroy(interrupt);
  g_source_unref(interrupt);
#ifdef ZUL_DEMO_VIEW
  close_view_windows();
  demo_keys.reset();
  g_source_destroy(pump);
  g_source_unref(pump);
#endif
  g_signal_remove_emission_hook(notified, hook);
  g_object_unref(client);
  loop.run_until([] { return false; }, std::chrono::milliseconds(20));
  zul::set_main_context(nullptr);
  return status;
}
