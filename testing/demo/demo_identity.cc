#include "demo_identity.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "zul/testing/server.hpp"

namespace zul::demo {

namespace {

bool identity_write(const std::string &path, const std::string &text, std::string *why) {
  // Made new (never through a link left there), owner only.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *why = path + ": " + std::strerror(errno);
    return false;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *why = path + ": " + std::strerror(errno);
      close(fd);
      unlink(path.c_str());
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  return true;
}

}  // namespace

std::optional<wuk::tls::Identity> kept_identity(const std::string &path, std::string *why,
                                                const std::function<wuk::tls::Identity()> &make) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno != ENOENT) {
      *why = path + ": " + std::strerror(errno);
      return std::nullopt;
    }
    wuk::tls::Identity made = make ? make() : zul::testing::localhost_identity(std::nullopt, 30);
    std::string text = made.chain().end_entity().to_pem();
    const auto key = made.private_key().to_secret_pem();
    text.append(key.view());
    const bool written = identity_write(path, text, why);
    std::fill(text.begin(), text.end(), '\0');
    if (!written) return std::nullopt;
    return made;
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  // The key's block after the certificate's.
  const auto key_at = text.find("-----BEGIN PRIVATE KEY-----");
  if (key_at == std::string::npos) {
    *why = path + ": no private key after the certificate";
    return std::nullopt;
  }
  auto chain = wuk::tls::CertificateChain::with_pem(std::string_view(text).substr(0, key_at));
  auto key = wuk::tls::PrivateKey::with_pem(wuk::tls::secret_string(text.substr(key_at)));
  std::fill(text.begin(), text.end(), '\0');
  if (!chain) {
    *why = path + ": " + chain.error().display();
    return std::nullopt;
  }
  if (!key) {
    *why = path + ": " + key.error().display();
    return std::nullopt;
  }
  return wuk::tls::Identity(std::move(chain).value(), std::move(key).value());
}

}  // namespace zul::demo
