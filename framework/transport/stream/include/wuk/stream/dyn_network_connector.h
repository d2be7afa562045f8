// The connector counterpart of the dynamic network stream: one value holding
// a QUIC or a WebSocket connector, chosen from a URL scheme, through which a
// caller configures the client identity and the no-validation switch and
// reads the connector's URL.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wuk/runtime/result.h"
#include "wuk/tls/identity.h"
#include "wuk/stream/error.h"

namespace wuk::transport {

// A URL shown with its password replaced by "[REDACTED]".
class SanitizedUrl {
 public:
  explicit SanitizedUrl(std::string_view url);
  const std::string &text() const { return text_; }

 private:
  std::string text_;
};

// The URL's scheme, or none when the text is not a URL.
std::optional<std::string> url_scheme(std::string_view url);

class DynNetworkConnectorParseUrlError {
 public:
  struct SchemeNotSupported {
    std::string scheme;
  };
  struct WebSocketConfig {
    std::string kind_text;
    SanitizedUrl url;
  };
  struct QuicConfig {
    std::string kind_text;
    SanitizedUrl url;
  };
  using Value = std::variant<SchemeNotSupported, WebSocketConfig, QuicConfig>;

  DynNetworkConnectorParseUrlError(Value v) : value_(std::move(v)) {}
  const Value &value() const { return value_; }
  std::string text() const;
  std::string display() const { return text(); }

 private:
  Value value_;
};

// The client TLS identity (certificate chain and private key).
using tls::Identity;

// A refused change of a connector setting.
struct ConnectorAlterError {
  std::string setting;  // "identity", "dangerous no validation"
  std::string text() const { return "cannot alter connector (" + setting + ") after first connect"; }
  std::string display() const { return text(); }
};

// What the QUIC and WebSocket connectors offer the dynamic connector: each
// kind's adapter (dyn_connector.h beside the connector) forwards these to the
// connector it holds. A setting may change only until the first connect.
class NetworkConnector {
 public:
  virtual ~NetworkConnector() = default;
  // The previous identity's key is wiped before its memory goes.
  virtual Result<Ok, ConnectorAlterError> set_identity(Identity identity) = 0;
  virtual Result<Ok, ConnectorAlterError> dangerous_with_no_validation() = 0;
  // "quic://{server name}:{port}" or "wss://{endpoint}{path}".
  virtual std::string url() const = 0;
};

class DynNetworkConnector {
 public:
  enum class Kind { Quic, WebSocket };

  DynNetworkConnector(Kind kind, std::unique_ptr<NetworkConnector> inner);

  // The URL parsers of the two connector kinds: the connector made from the
  // URL, held (each kind's dyn_network_connector), or the text of the
  // parser's error kind.
  struct Parsers {
    std::function<Result<DynNetworkConnector, std::string>(std::string_view url)> quic;
    std::function<Result<DynNetworkConnector, std::string>(std::string_view url)> websocket;
  };
  // "quic" picks the QUIC connector, "wss" the WebSocket one; any other
  // scheme is refused.
  static Result<DynNetworkConnector, DynNetworkConnectorParseUrlError> from_url(std::string_view url,
                                                                                const Parsers &parsers);

  Kind kind() const { return kind_; }
  Result<Ok, ConnectorAlterError> set_identity(Identity identity) { return inner_->set_identity(std::move(identity)); }
  Result<Ok, ConnectorAlterError> dangerous_with_no_validation() { return inner_->dangerous_with_no_validation(); }
  std::string url() const { return inner_->url(); }
  NetworkConnector &inner() { return *inner_; }

 private:
  Kind kind_;
  std::unique_ptr<NetworkConnector> inner_;
};

// Builder forms: the connector back, or the refusal (the connector dropped).
Result<DynNetworkConnector, ConnectorAlterError> with_identity(DynNetworkConnector c, Identity identity);
Result<DynNetworkConnector, ConnectorAlterError> with_dangerous_with_no_validation(DynNetworkConnector c);

}  // namespace wuk::transport
