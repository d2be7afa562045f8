// The two value classes over the session core's parsers: a parsed
// connection URL and a loaded connection file. Both are created null-able:
// a text that is no connection URL, or a file that cannot be loaded, gives
// no object (the reason is not reported).
#pragma once

#include <zul/zul-export.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <zul/cocoa/value_objects.hpp>

typedef struct _ZulConnectionUrl ZulConnectionUrl;
typedef struct _ZulConnectionFile ZulConnectionFile;

class ZUL_API ZulCocoaConnectionUrl {
 public:
  static std::unique_ptr<ZulCocoaConnectionUrl> initWithUrl(const std::string &url);
  ~ZulCocoaConnectionUrl();
  ZulCocoaConnectionUrl(const ZulCocoaConnectionUrl &) = delete;
  ZulCocoaConnectionUrl &operator=(const ZulCocoaConnectionUrl &) = delete;
  ZulCocoaText host() const;
  std::uint16_t port() const;
  std::uint16_t webPort() const;
  ZulCocoaText path() const;
  ZulCocoaText username() const;
  ZulCocoaText password() const;
  ZulCocoaText sessionId() const;
  ZulCocoaText authToken() const;
  ZulCocoaText gatewayToken() const;
  ZulCocoaText extensionData() const;
  ZulCocoaText transport() const;

 private:
  explicit ZulCocoaConnectionUrl(ZulConnectionUrl *url) : url_(url) {}
  ZulConnectionUrl *url_;
};

class ZUL_API ZulCocoaConnectionFile {
 public:
  static std::unique_ptr<ZulCocoaConnectionFile> initWithPath(const std::string &path);
  ~ZulCocoaConnectionFile();
  ZulCocoaConnectionFile(const ZulCocoaConnectionFile &) = delete;
  ZulCocoaConnectionFile &operator=(const ZulCocoaConnectionFile &) = delete;
  // None when the key is missing or its value empty.
  ZulCocoaText string(const std::string &group, const std::string &key) const;
  // `present` is always written.
  bool boolean(const std::string &group, const std::string &key, bool *present) const;
  std::int64_t integer(const std::string &group, const std::string &key, bool *present) const;

 private:
  explicit ZulCocoaConnectionFile(ZulConnectionFile *file) : file_(file) {}
  ZulConnectionFile *file_;
};
