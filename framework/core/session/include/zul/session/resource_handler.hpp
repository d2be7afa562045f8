// The downloader of one connection's resources. The connection registers
// every resource the server announces; the component that owns the
// resource's domain (printing, file storage) hears of it through its
// download stream and then downloads, stops or discards it. Downloads go
// over HTTPS to the server's web port on the transport's TLS connections,
// through the session's proxy settings, trusting a server certificate that the platform trusts or
// that the user accepted for the host (the certificate store's pin).
//
// A handler is a shared handle: copies share one state, which lives until
// the last copy (the connection's property, the components, running
// downloads) is gone. It is used on one thread, whose thread-default main
// context runs every callback. Log target "ZUL:resource-handler".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gio/gio.h>

#include <wuk/capi/errors.hpp>
#include <wuk/runtime/result.h>
#include <wuk/runtime/sync.h>
#include <zul/session/certificate_store.hpp>
#include <zul/session/connection.hpp>
#include <zul/session/proxy.hpp>
#include <zul/session/resource.hpp>
#include <zul/session/resource_download.hpp>

typedef struct _ZulResourceHandler ZulResourceHandler;
typedef struct _ZulResource ZulResource;

namespace zul::session {

// Identifiers of newly announced resources of one domain; it ends when the
// handler replaces or drops its sending end.
using DownloadStream = wuk::rt::Receiver<std::string>;

struct ResourceHandlerSettings {
  Proxy proxy;
  std::string host;
  std::uint16_t web_port = 443;
  std::optional<std::string> web_url_path;
  std::string session_id;
  std::string download_folder;
  std::uint32_t failure_retry_attempts = 0;
  std::uint32_t block_retry_attempts = 0;
  // The session's own port (its QUIC port, or the web port).
  std::uint16_t session_port = 0;
  // The known-hosts store whose record for the host and port the session's
  // connect pins; the downloads trust the same one.
  std::optional<CertificateStore> certificate_store;
};

// The waits between attempts of a download-information request: one per
// retry the larger budget allows, 40 ms doubling up to 2.56 s.
std::vector<std::chrono::milliseconds> download_retry_delays(std::uint32_t failure_retry_attempts,
                                                             std::uint32_t block_retry_attempts);

class ResourceHandler {
 public:
  struct Inner;

  explicit ResourceHandler(ResourceHandlerSettings settings);

  const std::string &base_url() const;

  // Registers a consumer for the domain, replacing (and ending) any earlier one.
  DownloadStream downloads(ResourceDomain domain);

  // Registers an announced resource and tells its domain's consumer. A
  // resource already registered fails with "Duplicate notification received
  // of resource '<domain:id>'" and keeps its first registration.
  wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> download_resource(std::uint32_t connection_id, const Resource &resource,
                                                               std::string token,
                                                               std::optional<std::string> extension_data);

  // The saved file's path, or the error that says why there is none.
  using DownloadDone = std::function<void(wuk::Result<std::string, wuk::capi::GErrorPtr> saved)>;

  // Downloads a registered resource into the download folder. The callback
  // runs later on the thread-default main context, never inside the call.
  // After the attempt (whatever its outcome, once the request was under
  // way) the resource is no longer registered.
  void download(const Resource &resource, std::optional<std::chrono::milliseconds> timeout,
                std::optional<std::string> formats, std::optional<ProgressSender> progress, DownloadDone done);

  // Forgets the resource and cancels its running download; false when it
  // was not registered.
  bool stop_download(const Resource &resource);
  // Cancels every registered resource's download; the entries stay until
  // their running downloads end.
  void stop_downloads();

  // Forgets the resource and tells the server, in the background, that it
  // will not be fetched. Fails when the resource was not registered or no
  // request can be made for it (its entry is forgotten all the same).
  wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> discard_download(const Resource &resource);

  // The URL of a registered resource; an error when the resource is not
  // registered or the URL does not parse.
  wuk::Result<std::string, wuk::capi::GErrorPtr> resource_url(const Resource &resource) const;

  bool is_registered(const Resource &resource) const;

  // The boxed "ZulResourceHandler" handle (a new reference), and back.
  ZulResourceHandler *to_boxed() const;
  static ResourceHandler from_boxed(const ZulResourceHandler *boxed);

 private:
  explicit ResourceHandler(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

// The identifier held by the main channel's boxed resource value.
Resource resource_from_boxed(const ZulResource *resource);

// The handler as the connection holds it (its "resource-handler"), and the
// handler behind a connection's downloader for the printer and file-storage
// components (none when the connection was given another implementation).
std::shared_ptr<ResourceDownloader> as_resource_downloader(ResourceHandler handler);
std::optional<ResourceHandler> resource_handler_of(const std::shared_ptr<ResourceDownloader> &downloader);

}  // namespace zul::session
