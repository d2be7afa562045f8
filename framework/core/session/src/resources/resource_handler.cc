// The resource handler: registration of announced resources, their
// consumers, and the HTTPS exchanges of a download (the download-information
// request with its retries, the body into a part file) and of a discard.
#include "zul/session/resource_handler.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>

#include <fmt/core.h>

#include <wuk/net/url.h>
#include <wuk/tls/digest.h>
#include <zul/core/gtype.h>
#include <zul/log.hpp>
#include <zul/zul-main-channel.h>
#include <zul/zul-resource.h>

#include <zul/core/enum_text.hpp>
#include <zul/core/fatal.hpp>
#include <zul/session/download_name.hpp>

#include "client_version.h"
#include "https_exchange.hpp"

namespace zul::session {

namespace {

// "ZUL/<major>.<minor> (r<revision>)": the client's version as the setup
// handshake announces it.
const std::string &user_agent() {
  static const std::string text =
      fmt::format("ZUL/{}.{} (r{})", detail::kVersionMajor, detail::kVersionMinor, detail::kVersionRevision);
  return text;
}
constexpr guint kReadTimeoutSeconds = 5;
constexpr std::uint64_t kFirstRetryDelayMs = 40;
constexpr std::uint64_t kRetryDelayCapMs = 2560;

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

GError *handler_failed(const std::string &message) { return g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, message.c_str()); }

bool is_busy_status(guint status) { return status == 429 || status == 502 || status == 503 || status == 504; }

// The reason phrases of RFC 9110 for the statuses a server is likely to
// send; the server's own phrase is not shown.
constexpr auto kResourceStatusPhrases = zul::enum_texts<guint>({
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {413, "Content Too Large"},
    {429, "Too Many Requests"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
});

const char *status_phrase(guint status) { return kResourceStatusPhrases.c_str(status, "Unknown Error"); }

std::string status_text(guint status) { return fmt::format("{} {}", status, status_phrase(status)); }

// application/x-www-form-urlencoded: letters, digits and "*-._" stay,
// a space becomes "+", every other byte "%XX".
std::string form_encode(std::initializer_list<std::pair<const char *, std::string_view>> fields) {
  std::string out;
  auto encode = [&out](std::string_view v) {
    for (unsigned char c : v) {
      if (g_ascii_isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_')
        out += static_cast<char>(c);
      else if (c == ' ')
        out += '+';
      else
        out += fmt::format("%{:02X}", c);
    }
  };
  for (const auto &[name, value] : fields) {
    if (!out.empty()) out += '&';
    encode(name);
    out += '=';
    encode(value);
  }
  return out;
}

std::string duration_text(std::optional<std::chrono::milliseconds> d) {
  if (!d) return "None";
  return fmt::format("Some({}ms)", d->count());
}

}  // namespace

std::vector<std::chrono::milliseconds> download_retry_delays(std::uint32_t failure_retry_attempts,
                                                             std::uint32_t block_retry_attempts) {
  std::vector<std::chrono::milliseconds> out;
  std::uint64_t next = kFirstRetryDelayMs;
  const std::uint32_t n = std::max(failure_retry_attempts, block_retry_attempts);
  out.reserve(std::min<std::uint32_t>(n, 1024));
  for (std::uint32_t i = 0; i < n; ++i) {
    out.emplace_back(std::min(next, kRetryDelayCapMs));
    next = std::min(next * 2, kRetryDelayCapMs);
  }
  return out;
}

// One announced resource.
struct PendingDownload {
  std::string token;
  std::string extension_data;
  GRef<GCancellable> cancellable;
  std::uint32_t connection_id = 0;
  std::uint32_t failure_retry_attempts = 0;
  std::uint32_t block_retry_attempts = 0;
};

struct ResourceHandler::Inner {
  std::string base_url;
  std::string host;
  std::uint16_t web_port = 0;
  std::uint16_t session_port = 0;
  std::optional<CertificateStore> certificate_store;
  std::string session_id;
  std::string download_folder;
  Proxy proxy;
  std::unordered_map<Resource, PendingDownload, ResourceHash> pending;
  std::map<ResourceDomain, wuk::rt::UnboundedSender<std::string>> domain_senders;
  std::uint32_t failure_retry_attempts = 0;
  std::uint32_t block_retry_attempts = 0;
};

namespace {

// One HTTP client: where requests go (the server through the session's
// proxy, over the transport's TLS with the handler's trust) and how long a
// request may take. Built per download and per discard.
struct HttpClient {
  HttpsTarget target;
  std::optional<std::chrono::milliseconds> timeout;
};

wuk::Result<std::unique_ptr<HttpClient>, wuk::capi::GErrorPtr> build_http_client(
    const ResourceHandler::Inner &inner, std::optional<std::chrono::milliseconds> timeout) {
  auto client = std::make_unique<HttpClient>();
  const Proxy &proxy = inner.proxy;
  switch (proxy.type()) {
    case ProxyType::None:
    case ProxyType::System:
      break;
    case ProxyType::Socksv5:
    case ProxyType::Http:
    case ProxyType::Https: {
      auto uri = proxy.uri();
      // The parser's messages never repeat the URL: it holds the password.
      auto parsed = uri ? wuk::net::Url::parse(*uri) : wuk::Result<wuk::net::Url, wuk::net::UrlParseError>(
                                                            wuk::err(wuk::net::UrlParseError{wuk::net::UrlParseError::Kind::EmptyHost}));
      if (!parsed.is_ok() || !parsed.value().host() || parsed.value().host()->is_empty()) {
        const std::string why = parsed.is_ok() ? "empty host" : parsed.error().display();
        return wuk::err(wuk::capi::GErrorPtr(g_error_new(
            G_IO_ERROR, G_IO_ERROR_FAILED, "failed to create HTTP client: invalid proxy: %s", why.c_str())));
      }
      break;
    }
  }
  // The trust of the session, looked up as each client is built: the
  // certificate the person trusted for the web port, else for the session's
  // port (a QUIC session), else for the host, as the session's connect pins
  // it; platform validation when none is kept. A certificate trusted after
  // the handler was made (the prompt of a reconnect) counts too.
  std::optional<wuk::tls::Digest> pin;
  if (inner.certificate_store)
    if (auto record = inner.certificate_store->lookup_record(inner.host, inner.web_port, inner.session_port))
      if (auto digest = wuk::tls::Digest::from_str_fmt(record->fingerprint, wuk::tls::DigestFormat::Hex))
        pin = digest.value();
  client->target = HttpsTarget{inner.host, inner.web_port, inner.proxy, pin};
  client->timeout = timeout;
  ZUL_LOG_DEBUG(kResourceLogTarget, "Created HTTP client (read timeout: {}s, timeout: {})", kReadTimeoutSeconds, duration_text(timeout));
  return client;
}

// The request line's target: the URL after its authority, unchanged (the
// encoded "/" of an identifier stays "%2F").
std::string request_target(const std::string &url) {
  const auto slash = url.find('/', std::strlen("https://"));
  return slash == std::string::npos ? "/" : url.substr(slash);
}

std::string host_header(const HttpsTarget &t) { return fmt::format("{}:{}", t.host, t.port); }

// A complete request; no Accept-Encoding, so the body comes as stored.
std::string build_request(const char *method, const std::string &url, const HttpsTarget &target,
                          const std::string &extension_data, const std::string *form) {
  std::string r = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\nConnection: close\r\n", method,
                              request_target(url), host_header(target), user_agent());
  if (!extension_data.empty()) r += fmt::format("ZUL-Extension-Data: {}\r\n", extension_data);
  if (form)
    r += fmt::format("Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {}\r\n\r\n{}", form->size(),
                     *form);
  else
    r += "\r\n";
  return r;
}

// Attaches `callback` to fire after `ms` on the thread-default context,
// or at once when `cancellable` is cancelled first; called exactly once.
struct Wait {
  GSource *timer = nullptr;
  GSource *cancel = nullptr;
  std::function<void(bool cancelled)> callback;
};

void wait_end(Wait *w, bool cancelled) {
  std::unique_ptr<Wait> owned(w);
  g_source_destroy(w->timer);
  g_source_unref(w->timer);
  if (w->cancel) {
    g_source_destroy(w->cancel);
    g_source_unref(w->cancel);
  }
  auto cb = std::move(w->callback);
  owned.reset();
  cb(cancelled);
}

void wait_ms(std::uint64_t ms, GCancellable *cancellable, std::function<void(bool cancelled)> callback) {
  auto *w = new Wait{};
  w->callback = std::move(callback);
  GMainContext *ctx = g_main_context_get_thread_default();
  w->timer = g_timeout_source_new(static_cast<guint>(ms));
  g_source_set_callback(
      w->timer,
      [](gpointer d) -> gboolean {
        wait_end(static_cast<Wait *>(d), false);
        return G_SOURCE_REMOVE;
      },
      w, nullptr);
  if (cancellable) {
    w->cancel = g_cancellable_source_new(cancellable);
    g_source_set_callback(
        w->cancel,
        G_SOURCE_FUNC(reinterpret_cast<void (*)()>(+[](GCancellable *, gpointer d) -> gboolean {
          wait_end(static_cast<Wait *>(d), true);
          return G_SOURCE_REMOVE;
        })),
        w, nullptr);
    g_source_attach(w->cancel, ctx);
  }
  g_source_attach(w->timer, ctx);
}

// Calls `fn` from the thread-default main context's next iteration.
void defer(std::function<void()> fn) {
  GSource *s = g_idle_source_new();
  g_source_set_priority(s, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      s,
      [](gpointer d) -> gboolean {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()> *>(d));
        (*f)();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), nullptr);
  g_source_attach(s, g_main_context_get_thread_default());
  g_source_unref(s);
}

// The extension data checked as a header value before it goes into a request.
wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> check_extension_data(const std::string &extension_data) {
  if (extension_data.empty() || is_valid_header_value(extension_data)) return wuk::Ok{};
  return wuk::err(wuk::capi::GErrorPtr(g_error_new_literal(
      G_IO_ERROR, G_IO_ERROR_FAILED, "invalid extension data for HTTP request: failed to parse header value")));
}

// One download, from the information request to the saved file.
struct DownloadOp {
  std::shared_ptr<ResourceHandler::Inner> inner;
  Resource resource;
  std::string url;
  std::string token;
  std::string extension_data;
  std::optional<std::string> formats;
  std::optional<ProgressSender> progress;
  ResourceHandler::DownloadDone done;
  std::unique_ptr<HttpClient> client;
  GRef<GCancellable> cancellable;  // the registration's: stop_download cancels it
  GRef<GCancellable> op_cancellable;  // cancelled by the former or by the overall timeout
  gulong cancel_link = 0;
  GSource *deadline = nullptr;
  bool timed_out = false;
  std::uint32_t failure_retry_attempts = 0;
  std::uint32_t block_retry_attempts = 0;
  std::uint32_t attempts = 0;
  std::vector<std::chrono::milliseconds> delays;
  std::shared_ptr<HttpsExchange> body;
  HttpResponseHead head;
  std::uint64_t content_length = 0;
  std::string part_path;

  ~DownloadOp() {
    if (cancel_link) g_cancellable_disconnect(cancellable.get(), cancel_link);
    if (deadline) {
      g_source_destroy(deadline);
      g_source_unref(deadline);
    }
  }
};

GError *op_cancelled_error(DownloadOp *op, const char *context) {
  if (op->timed_out) return handler_failed(fmt::format(fmt::runtime(context), "operation timed out"));
  return new_cancelled_error();
}

void finish_now(DownloadOp *op, std::optional<std::string> path, GError *error) {
  std::unique_ptr<DownloadOp> owned(op);
  // The attempt is over whatever its outcome: an announced resource is
  // downloaded at most once. A newer registration of the same resource
  // (after a stop) is not ours to remove.
  auto it = op->inner->pending.find(op->resource);
  if (it != op->inner->pending.end() && it->second.cancellable.get() == op->cancellable.get())
    op->inner->pending.erase(it);
  op->progress.reset();
  auto done = std::move(op->done);
  owned.reset();
  if (error != nullptr)
    done(wuk::err(wuk::capi::GErrorPtr(error)));
  else
    done(std::move(path).value_or(std::string()));
}

// From the loop: a step may end inside a cancellation handler, where
// disconnecting from the cancellable would deadlock.
void finish(DownloadOp *op, std::optional<std::string> path, GError *error) {
  defer([op, path = std::move(path), error]() mutable { finish_now(op, std::move(path), error); });
}

void fail_after_part_file(DownloadOp *op, GError *error) {
  std::string path = op->part_path;
  remove_part_file(std::move(path), [op, error] { finish(op, std::nullopt, error); });
}

void start_save(DownloadOp *op, const std::string &file_name) {
  op->part_path = new_part_file_path(op->inner->download_folder, file_name);
  std::shared_ptr<HttpsExchange> body = op->body;
  BodyReader read = [body](GCancellable *c, BodyRead read_done) {
    https_read_body(body, c, [read_done = std::move(read_done)](std::optional<std::pair<std::string, std::string>> r) {
      if (!r) {
        read_done(nullptr, new_cancelled_error());
        return;
      }
      if (!r->second.empty()) {
        read_done(nullptr, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, r->second.c_str()));
        return;
      }
      // The piece itself goes to the writer, not a copy of it.
      auto *piece = new std::string(std::move(r->first));
      read_done(g_bytes_new_with_free_func(piece->data(), piece->size(),
                                           +[](gpointer p) { delete static_cast<std::string *>(p); }, piece),
                nullptr);
    });
  };
  write_part_file(std::move(read), op->part_path, op->content_length, std::move(op->progress), op->op_cancellable.get(),
                  [op, file_name](GError *error) {
                    op->body.reset();
                    if (error) {
                      if (op->timed_out && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                        g_error_free(error);
                        DownloadError e;
                        e.kind = DownloadError::Kind::ReadBody;
                        e.cause = "operation timed out";
                        error = e.to_gerror();
                      }
                      fail_after_part_file(op, error);
                      return;
                    }
                    complete_part_file(op->part_path, op->inner->download_folder, file_name,
                                       [op](std::optional<std::string> path, GError *error) {
                                         if (error) {
                                           fail_after_part_file(op, error);
                                           return;
                                         }
                                         finish(op, std::move(path), nullptr);
                                       });
                  });
}

void got_download_info(DownloadOp *op) {
  op->content_length = op->head.content_length();
  const std::string *disposition_header = op->head.header("Content-Disposition");
  if (!disposition_header) {
    finish(op, std::nullopt, handler_failed("HTTP request failed: missing 'Content-Disposition' in the response"));
    return;
  }
  auto parsed = parse_content_disposition(disposition_header->c_str());
  if (parsed.is_err()) {
    finish(op, std::nullopt, handler_failed("HTTP request failed: " + parsed.error()));
    return;
  }
  const std::string &file_name = parsed.value().file_name;
  ZUL_LOG_DEBUG(kResourceLogTarget, "Received content-disposition: {}, filename: {}", parsed.value().type, file_name);
  std::string safe = sanitize_file_name(file_name);
  if (safe != file_name)
    ZUL_LOG_WARN(kResourceLogTarget, "Sanitized download filename: server sent '{}', using '{}'", file_name, safe);
  ZUL_LOG_INFO(kResourceLogTarget, "Download of '{}' started (content-length: {})", safe, op->content_length);
  if (op->content_length == 0) {
    start_save(op, safe);
    return;
  }
  check_disk_space(op->inner->download_folder, op->content_length, [op, safe](GError *error) {
    if (error) {
      finish(op, std::nullopt, error);
      return;
    }
    if (g_cancellable_is_cancelled(op->op_cancellable.get())) {
      finish(op, std::nullopt, op_cancelled_error(op, "error reading HTTP body response: {}"));
      return;
    }
    start_save(op, safe);
  });
}

void send_attempt(DownloadOp *op);

void retry_after(DownloadOp *op, GError *last_error) {
  const std::size_t index = op->attempts - 1;
  if (index >= op->delays.size()) {
    finish(op, std::nullopt, last_error);
    return;
  }
  wait_ms(static_cast<std::uint64_t>(op->delays[index].count()), op->op_cancellable.get(),
          [op, last_error](bool cancelled) {
            if (cancelled) {
              g_error_free(last_error);
              finish(op, std::nullopt, op_cancelled_error(op, "cannot execute HTTP request: {}"));
              return;
            }
            g_error_free(last_error);
            send_attempt(op);
          });
}

void on_sent(DownloadOp *op, std::optional<ExchangeOutcome> outcome) {
  if (!outcome || g_cancellable_is_cancelled(op->op_cancellable.get())) {
    finish(op, std::nullopt, op_cancelled_error(op, "cannot execute HTTP request: {}"));
    return;
  }
  if (!outcome->exchange) {
    const std::string &why = outcome->error;
    ZUL_LOG_DEBUG(kResourceLogTarget, "Sending HTTP request error: {}", why);
    op->attempts++;
    GError *last = handler_failed(fmt::format("cannot execute HTTP request: {}", why));
    if (op->attempts > op->failure_retry_attempts) {
      finish(op, std::nullopt, last);
      return;
    }
    ZUL_LOG_INFO(kResourceLogTarget, "Failed download for URL {} ({}) in attempt {}, retrying", op->url, why, op->attempts);
    retry_after(op, last);
    return;
  }
  const guint status = outcome->head.status;
  if (is_busy_status(status)) {
    op->attempts++;
    GError *last = handler_failed(fmt::format("HTTP request failed: received status '{}'", status_text(status)));
    if (op->attempts > op->block_retry_attempts) {
      finish(op, std::nullopt, last);
      return;
    }
    ZUL_LOG_INFO(kResourceLogTarget, "Retriable status {} for URL {} in attempt {}, retrying", status_text(status), op->url,
                 op->attempts);
    retry_after(op, last);
    return;
  }
  op->body = std::move(outcome->exchange);
  op->head = std::move(outcome->head);
  ZUL_LOG_DEBUG(kResourceLogTarget, "Stream created on download for URL {} (status code: {})", op->url, status_text(status));
  if (status != 200) {
    finish(op, std::nullopt, handler_failed(fmt::format("HTTP request failed: received status '{}'", status_text(status))));
    return;
  }
  got_download_info(op);
}

void send_attempt(DownloadOp *op) {
  if (auto checked = check_extension_data(op->extension_data); checked.is_err()) {
    finish(op, std::nullopt, std::move(checked).error().release());
    return;
  }
  const std::string form = op->formats ? form_encode({{"token", op->token}, {"formats", *op->formats}})
                                       : form_encode({{"token", op->token}});
  std::string request = build_request("POST", op->url, op->client->target, op->extension_data, &form);
  https_exchange(op->client->target, std::move(request), op->op_cancellable.get(),
                 [op](std::optional<ExchangeOutcome> outcome) { on_sent(op, std::move(outcome)); });
}

void start_deadline(DownloadOp *op, std::chrono::milliseconds timeout) {
  op->deadline = g_timeout_source_new(static_cast<guint>(std::min<std::int64_t>(timeout.count(), G_MAXUINT)));
  g_source_set_callback(
      op->deadline,
      [](gpointer d) -> gboolean {
        auto *o = static_cast<DownloadOp *>(d);
        o->timed_out = true;
        g_cancellable_cancel(o->op_cancellable.get());
        return G_SOURCE_REMOVE;
      },
      op, nullptr);
  g_source_attach(op->deadline, g_main_context_get_thread_default());
}

}  // namespace

ResourceHandler::ResourceHandler(ResourceHandlerSettings s) : inner_(std::make_shared<Inner>()) {
  Inner &in = *inner_;
  in.base_url = resource_base_url(s.host, s.web_port, s.web_url_path.value_or(""));
  in.host = s.host;
  in.web_port = s.web_port;
  in.session_id = std::move(s.session_id);
  in.download_folder = std::move(s.download_folder);
  in.proxy = std::move(s.proxy);
  in.failure_retry_attempts = s.failure_retry_attempts;
  in.block_retry_attempts = s.block_retry_attempts;
  in.session_port = s.session_port;
  in.certificate_store = std::move(s.certificate_store);
}

const std::string &ResourceHandler::base_url() const { return inner_->base_url; }

DownloadStream ResourceHandler::downloads(ResourceDomain domain) {
  auto [tx, rx] = wuk::rt::unbounded_channel<std::string>();
  inner_->domain_senders.erase(domain);
  inner_->domain_senders.emplace(domain, std::move(tx));
  return std::move(rx);
}

wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> ResourceHandler::download_resource(std::uint32_t connection_id,
                                                                              const Resource &resource,
                                                                              std::string token,
                                                                              std::optional<std::string> extension_data) {
  ZUL_LOG_INFO(kResourceLogTarget, "Handling notification of resource '{}'", resource.to_string());
  if (inner_->pending.contains(resource)) {
    return wuk::err(wuk::capi::GErrorPtr(g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED,
                                                     "Duplicate notification received of resource '%s'",
                                                     resource.to_string().c_str())));
  }
  PendingDownload d;
  d.token = std::move(token);
  d.extension_data = extension_data.value_or("");
  d.cancellable.reset(g_cancellable_new());
  d.connection_id = connection_id;
  d.failure_retry_attempts = inner_->failure_retry_attempts;
  d.block_retry_attempts = inner_->block_retry_attempts;
  inner_->pending.emplace(resource, std::move(d));
  auto it = inner_->domain_senders.find(resource.domain);
  if (it != inner_->domain_senders.end()) (void)it->second.send(resource.id);
  return wuk::ok;
}

wuk::Result<std::string, wuk::capi::GErrorPtr> ResourceHandler::resource_url(const Resource &resource) const {
  auto it = inner_->pending.find(resource);
  if (it == inner_->pending.end()) {
    return wuk::err(wuk::capi::GErrorPtr(g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED,
                                                     "No download found for resource '%s'",
                                                     resource.to_string().c_str())));
  }
  std::string url = zul::session::resource_url(inner_->base_url, resource, inner_->session_id, it->second.connection_id);
  auto parsed = wuk::net::Url::parse(url);
  if (!parsed.is_ok()) {
    return wuk::err(wuk::capi::GErrorPtr(g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "Failed to parse url: %s",
                                                     parsed.error().display().c_str())));
  }
  return url;
}

bool ResourceHandler::is_registered(const Resource &resource) const { return inner_->pending.contains(resource); }

void ResourceHandler::download(const Resource &resource, std::optional<std::chrono::milliseconds> timeout,
                               std::optional<std::string> formats, std::optional<ProgressSender> progress,
                               DownloadDone done) {
  ZUL_LOG_INFO(kResourceLogTarget, "Starting download of resource '{}'", resource.to_string());
  auto fail_later = [&done](GError *error) {
    defer([done = std::move(done), error] { done(wuk::err(wuk::capi::GErrorPtr(error))); });
  };
  auto it = inner_->pending.find(resource);
  if (it == inner_->pending.end()) {
    fail_later(handler_failed(fmt::format("No download found for resource '{}'", resource.to_string())));
    return;
  }
  auto url = resource_url(resource);
  if (url.is_err()) {
    fail_later(std::move(url).error().release());
    return;
  }
  auto built = build_http_client(*inner_, timeout);
  if (built.is_err()) {
    fail_later(std::move(built).error().release());
    return;
  }
  auto client = std::move(built).value();
  const PendingDownload &pd = it->second;
  auto *op = new DownloadOp{};
  op->inner = inner_;
  op->resource = resource;
  op->url = std::move(url).value();
  op->token = pd.token;
  op->extension_data = pd.extension_data;
  op->formats = std::move(formats);
  if (progress) op->progress.emplace(std::move(*progress));
  op->done = std::move(done);
  op->client = std::move(client);
  op->cancellable.reset(G_CANCELLABLE(g_object_ref(pd.cancellable.get())));
  op->op_cancellable.reset(g_cancellable_new());
  op->failure_retry_attempts = pd.failure_retry_attempts;
  op->block_retry_attempts = pd.block_retry_attempts;
  op->delays = download_retry_delays(op->failure_retry_attempts, op->block_retry_attempts);
  // Runs at once when the registration is already cancelled.
  op->cancel_link = g_cancellable_connect(
      op->cancellable.get(),
      G_CALLBACK(+[](GCancellable *, gpointer d) { g_cancellable_cancel(static_cast<GCancellable *>(d)); }),
      op->op_cancellable.get(), nullptr);
  if (timeout) start_deadline(op, *timeout);
  ZUL_LOG_DEBUG(kResourceLogTarget, "Request download information for URL: {}", op->url);
  // Started from the loop so that an immediate failure is never reported
  // inside this call.
  defer([op] { send_attempt(op); });
}

bool ResourceHandler::stop_download(const Resource &resource) {
  ZUL_LOG_INFO(kResourceLogTarget, "Stopping download of resource '{}'", resource.to_string());
  auto it = inner_->pending.find(resource);
  if (it == inner_->pending.end()) {
    ZUL_LOG_DEBUG(kResourceLogTarget, "No download found for resource '{}'", resource.to_string());
    return false;
  }
  GRef<GCancellable> c = std::move(it->second.cancellable);
  inner_->pending.erase(it);
  g_cancellable_cancel(c.get());
  return true;
}

void ResourceHandler::stop_downloads() {
  std::vector<GCancellable *> all;
  for (auto &[r, d] : inner_->pending) all.push_back(G_CANCELLABLE(g_object_ref(d.cancellable.get())));
  for (GCancellable *c : all) {
    g_cancellable_cancel(c);
    g_object_unref(c);
  }
}

namespace {

struct DiscardOp {
  std::unique_ptr<HttpClient> client;
  GRef<GCancellable> cancellable;
};

}  // namespace

wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> ResourceHandler::discard_download(const Resource &resource) {
  ZUL_LOG_INFO(kResourceLogTarget, "Discarding download of resource '{}'", resource.to_string());
  auto it = inner_->pending.find(resource);
  if (it == inner_->pending.end()) {
    return wuk::err(wuk::capi::GErrorPtr(g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED,
                                                     "No download not found for resource '%s'",
                                                     resource.to_string().c_str())));
  }
  auto url = resource_url(resource);
  PendingDownload pd = std::move(it->second);
  inner_->pending.erase(it);
  if (url.is_err()) return wuk::err(std::move(url).error());
  auto built = build_http_client(*inner_, std::nullopt);
  if (built.is_err()) return wuk::err(std::move(built).error());
  auto client = std::move(built).value();
  auto *op = new DiscardOp{std::move(client), std::move(pd.cancellable)};
  std::string extension_data = std::move(pd.extension_data);
  defer([op, url = std::move(url).value(), extension_data] {
    std::unique_ptr<DiscardOp> owned(op);
    ZUL_LOG_DEBUG(kResourceLogTarget, "Discard download for URL: {}", url);
    if (auto checked = check_extension_data(extension_data); checked.is_err()) {
      ZUL_LOG_WARN(kResourceLogTarget, "Failed to discard download: {}", checked.error()->message);
      return;
    }
    std::string request = build_request("DELETE", url, op->client->target, extension_data, nullptr);
    GCancellable *cancellable = op->cancellable.get();
    HttpsTarget target = op->client->target;
    https_exchange(std::move(target), std::move(request), cancellable,
                   [o = std::shared_ptr<DiscardOp>(owned.release())](std::optional<ExchangeOutcome> outcome) {
                     if (!outcome) {
                       ZUL_LOG_WARN(kResourceLogTarget, "Failed to discard download: Task cancelled");
                       return;
                     }
                     if (!outcome->exchange) {
                       ZUL_LOG_WARN(kResourceLogTarget, "Failed to discard download: cannot execute HTTP DELETE request: {}",
                                    outcome->error);
                       return;
                     }
                     ZUL_LOG_DEBUG(kResourceLogTarget, "Discard download response status code: {}",
                                   status_text(outcome->head.status));
                   });
  });
  return wuk::ok;
}

}  // namespace zul::session

struct _ZulResourceHandler {
  std::shared_ptr<zul::session::ResourceHandler::Inner> inner;
};

namespace zul::session {

ZulResourceHandler *ResourceHandler::to_boxed() const { return new _ZulResourceHandler{inner_}; }

ResourceHandler ResourceHandler::from_boxed(const ZulResourceHandler *boxed) {
  ZUL_REQUIRE_THIS(boxed);
  return ResourceHandler(boxed->inner);
}

Resource resource_from_boxed(const ZulResource *resource) {
  ZUL_REQUIRE_NON_NULL(resource);
  return Resource(from_c(zul_resource_get_domain(resource)), zul_resource_get_id(resource));
}

namespace {

// The connection's view of a handler.
class HandlerDownloader final : public ResourceDownloader {
 public:
  explicit HandlerDownloader(ResourceHandler handler) : handler_(std::move(handler)) {}
  wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> download_resource(std::uint32_t connection_id, gconstpointer resource,
                                                               const std::string &token,
                                                               const std::optional<std::string> &extension_data) override {
    return handler_.download_resource(connection_id, resource_from_boxed(static_cast<const ZulResource *>(resource)),
                                      token, extension_data);
  }
  void stop_downloads() override { handler_.stop_downloads(); }
  const ResourceHandler &handler() const { return handler_; }

 private:
  ResourceHandler handler_;
};

}  // namespace

std::shared_ptr<ResourceDownloader> as_resource_downloader(ResourceHandler handler) {
  return std::make_shared<HandlerDownloader>(std::move(handler));
}

std::optional<ResourceHandler> resource_handler_of(const std::shared_ptr<ResourceDownloader> &downloader) {
  if (auto *h = dynamic_cast<const HandlerDownloader *>(downloader.get())) return h->handler();
  return std::nullopt;
}

}  // namespace zul::session

namespace {
ZulResourceHandler *zul_resource_handler_copy(const ZulResourceHandler *h) { return new _ZulResourceHandler{h->inner}; }
void zul_resource_handler_free(ZulResourceHandler *h) { delete h; }
}  // namespace

extern "C" {
ZUL_DEFINE_BOXED_GET_TYPE(zul_resource_handler_get_type, "ZulResourceHandler", zul_resource_handler_copy,
                          zul_resource_handler_free)
}
