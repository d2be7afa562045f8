// One software key plugged into a whole program, for the journeys that run
// the real viewer with a security key: loaded with LD_PRELOAD, it answers
// libfido2's device enumeration with the key of testing/fido2 behind
// libfido2's own transport functions, so the viewer's libfido2 speaks
// CTAP2 to it as to a key on USB. Everything else of libfido2 is the
// library's own.
//
// ZUL_SOFT_KEY_PIN: the key's PIN (none: a key without one).
// ZUL_SOFT_KEY_PIN_RETRIES: the PIN's retries left (default 8; 0: the key
//   refuses its PIN until it is reset).
// ZUL_SOFT_KEY_USERS: the user names of its discoverable credentials for
//   demo.zul.test, the site the demo server asks for, comma-separated
//   (default "demo").
// ZUL_SOFT_KEY_DIR: a folder the key watches: each file "touch" created
//   there is one touch of the key (taken and removed within 20 ms); the key
//   writes "credential-USER.der" there for each credential, its public key
//   (DER SubjectPublicKeyInfo), and "credential-USER.id", its id, for
//   checking the answers; a file "pull-out" created there pulls the key
//   out (it is no longer listed, and its reads and writes fail).
#include <fido.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "soft_authenticator.h"

namespace {

using zul::test::fido2::SoftKey;
using zul::test::fido2::SoftKeyConfig;
using zul::test::fido2::SoftKeySource;

void soft_key_write(const std::string &path, const std::vector<std::uint8_t> &bytes) {
  if (FILE *f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

SoftKeySource &soft_key_source() {
  static SoftKeySource *source = [] {
    auto *s = new SoftKeySource;  // lives as long as the program
    SoftKeyConfig config;
    config.path = "soft:journey";
    config.product = "Journey Soft Key";
    if (const char *pin = std::getenv("ZUL_SOFT_KEY_PIN"); pin != nullptr && *pin != '\0') config.pin = pin;
    if (const char *r = std::getenv("ZUL_SOFT_KEY_PIN_RETRIES"); r != nullptr && *r != '\0')
      config.pin_retries = std::atoi(r);
    auto key = std::make_shared<SoftKey>(config);
    std::vector<zul::test::fido2::SoftCredential> credentials;
    std::string users = "demo";
    if (const char *u = std::getenv("ZUL_SOFT_KEY_USERS"); u != nullptr && *u != '\0') users = u;
    for (std::size_t start = 0; start <= users.size();) {
      const std::size_t end = std::min(users.find(',', start), users.size());
      credentials.push_back(key->add_credential("demo.zul.test", users.substr(start, end - start), true));
      start = end + 1;
    }
    const char *folder = std::getenv("ZUL_SOFT_KEY_DIR");
    if (folder != nullptr && *folder != '\0') {
      for (const auto &c : credentials) {
        const std::string base = std::string(folder) + "/credential-" + c.user_name;
        soft_key_write(base + ".der", c.public_key_der);
        soft_key_write(base + ".id", c.id);
      }
      // A person touches the key; the journey says when.
      key->set_always_touched(false);
      // Nothing here may wait for the key's lock: the key holds it while
      // it waits for this very touch.
      std::thread([s, key, touch = std::string(folder) + "/touch", pull = std::string(folder) + "/pull-out"] {
        for (;;) {
          if (::unlink(touch.c_str()) == 0) key->touch();
          if (::unlink(pull.c_str()) == 0) {
            s->unplug_all();
            key->pull_out();
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }).detach();
    }
    s->plug(std::move(key));
    return s;
  }();
  return *source;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int fido_dev_info_manifest(fido_dev_info_t *list, size_t capacity,
                                                                               size_t *filled) {
  return soft_key_source().manifest(list, capacity, filled);
}
