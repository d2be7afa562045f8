// The URL-redirection rules without the channel: frame assembly and its
// limits, the target rules with their failure texts, the log form of a
// target, the replies' bytes, what each request frame decides, and the fuzz
// target's seeds replayed.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zul/core/base64.hpp>

#include "protocol/url_redir_rules.h"
#include "support/log_capture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

namespace ur = zul::features::url_redir;

std::vector<std::uint8_t> url_rules_bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string url_rules_text(const std::vector<std::uint8_t> &b) { return {b.begin(), b.end()}; }

std::string url_rules_frame(const std::string &json) {
  std::string out(4, '\0');
  const auto n = static_cast<std::uint32_t>(json.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return out + json;
}

std::string url_rules_request(const std::string &id, const std::string &inner, const std::string &type = "request") {
  const std::string b64 = zul::base64::encode(std::span(reinterpret_cast<const std::uint8_t *>(inner.data()), inner.size()));
  return "{\"type\":\"" + type + "\",\"requestId\":\"" + id + "\",\"message\":\"" + b64 + "\"}";
}

TEST(UrlRedirRules, WebTargets) {
  struct Case {
    const char *target;
    const char *failure;  // null: valid
  };
  const Case cases[] = {
      {"https://example.com/", nullptr},
      {"HTTPS://Example.COM/Path", nullptr},
      {"http://a", nullptr},
      {"ftp://files.example/x", nullptr},
      {"sftp://files.example/x", nullptr},
      {"Ftp://files.example/x", nullptr},
      {"gopher://x", "Invalid URL protocol. URL must use https, http, ftp, or sftp: gopher://x"},
      {"https:/x", "Invalid URL protocol. URL must use https, http, ftp, or sftp: https:/x"},
      {"", "Invalid URL protocol. URL must use https, http, ftp, or sftp: "},
      {"https://a\tb", "URL contains invalid control character (code: 0x09): https://ab"},
      {"https://a\nb", "URL contains invalid control character (code: 0x0A): https://ab"},
      {"https://a\x7f" "b", "URL contains invalid control character (code: 0x7F): https://ab"},
      {"https://x.example/?q=data:text", "URL contains dangerous pattern 'data:': https://x.example/"},
      {"https://x.example/javascript:data:", "URL contains dangerous pattern 'javascript:': https://x.example/javascript:data:"},
      {"https://x/FILE:/etc", "URL contains dangerous pattern 'file:': https://x/FILE:/etc"},
      {"https://x/#vbscript:1", "URL contains dangerous pattern 'vbscript:': https://x/"},
      {"https://x/about:blank", "URL contains dangerous pattern 'about:': https://x/about:blank"},
      {"https://x/\xc3\xa9t\xc3\xa9", nullptr},
  };
  for (const Case &c : cases) {
    const auto failure = ur::validate_target(ur::TargetKind::Web, c.target);
    if (c.failure == nullptr) {
      EXPECT_FALSE(failure) << c.target << ": " << failure.value_or("");
    } else {
      EXPECT_EQ(failure, std::optional<std::string>(c.failure)) << c.target;
    }
  }
}

TEST(UrlRedirRules, MailTargets) {
  struct Case {
    const char *target;
    const char *failure;
  };
  const Case cases[] = {
      {"mailto:", nullptr},
      {"MAILTO:a@example.com", nullptr},
      {"mailto:a@example.com?subject=data:&body=javascript:", nullptr},  // no pattern test for mail
      {"mailto:a@example.com?attached=1", nullptr},
      {"https://example.com", "Invalid mailto target. Must use the mailto: scheme: https://example.com"},
      {"mailto:a\r@b", "mailto target contains invalid control character (code: 0x0D): mailto:a@b"},
      {"mailto:a@example.com?attach=/etc/passwd", "mailto target contains an attachment parameter"},
      {"mailto:a@example.com?subject=x&ATTACHMENT=y", "mailto target contains an attachment parameter"},
      {"mailto:a@example.com?Attach", "mailto target contains an attachment parameter"},
      {"mailto:a@example.com?att%61ch=%2Fetc%2Fpasswd", "mailto target contains an attachment parameter"},
  };
  for (const Case &c : cases) {
    const auto failure = ur::validate_target(ur::TargetKind::Mail, c.target);
    if (c.failure == nullptr) {
      EXPECT_FALSE(failure) << c.target << ": " << failure.value_or("");
    } else {
      EXPECT_EQ(failure, std::optional<std::string>(c.failure)) << c.target;
    }
  }
}

TEST(UrlRedirRules, LogFormOfATarget) {
  const std::string fifty(50, 'a');
  struct Case {
    std::string target;
    std::string shown;
  };
  const Case cases[] = {
      {"", ""},
      {"https://user:secret@host.example/path?token=abc#frag", "https://host.example/path"},
      {"https://a@b@host.example", "https://host.example"},
      {"https://host.example/p@q", "https://host.example/p@q"},
      {"https://host.example?x@y", "https://host.example"},
      {"mailto:someone@example.com?subject=hi", "mailto:someone@example.com"},
      {"https://h/#f?g", "https://h/"},
      {fifty, fifty},
      {fifty + "b", fifty + "..."},
      {std::string("https://h/") + std::string(45, 'x'), std::string("https://h/") + std::string(40, 'x') + "..."},
      // Characters, not bytes: 50 two-byte letters stay whole.
      {[] {
         std::string s;
         for (int i = 0; i < 50; ++i) s += "\xc3\xa9";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 50; ++i) s += "\xc3\xa9";
         return s;
       }()},
  };
  for (const Case &c : cases) EXPECT_EQ(ur::truncate_url(c.target), c.shown) << c.target;
}

TEST(UrlRedirRules, FramesAreJoinedAndLimited) {
  ur::FrameAssembler a;
  const std::string f1 = url_rules_frame("{\"a\":1}"), f2 = url_rules_frame("{}");
  EXPECT_FALSE(a.append(url_rules_bytes(f1.substr(0, 2))));
  EXPECT_FALSE(a.next().frame);
  EXPECT_FALSE(a.append(url_rules_bytes(f1.substr(2, 5))));
  EXPECT_FALSE(a.next().frame);
  EXPECT_FALSE(a.append(url_rules_bytes(f1.substr(7) + f2)));
  auto n1 = a.next();
  ASSERT_TRUE(n1.frame);
  EXPECT_EQ(url_rules_text(*n1.frame), "{\"a\":1}");
  auto n2 = a.next();
  ASSERT_TRUE(n2.frame);
  EXPECT_EQ(url_rules_text(*n2.frame), "{}");
  EXPECT_EQ(a.buffered(), 0u);

  // A frame of exactly the limit is taken; one byte more ends the channel.
  ur::FrameAssembler big;
  std::string header(4, '\0');
  const std::uint32_t limit = ur::kMaxFrameBytes;
  for (int i = 0; i < 4; ++i) header[i] = static_cast<char>((limit >> (8 * i)) & 0xFF);
  EXPECT_FALSE(big.append(url_rules_bytes(header + std::string(limit, ' '))));
  ASSERT_TRUE(big.next().frame);
  ur::FrameAssembler over;
  header[0] = static_cast<char>((limit + 1) & 0xFF);
  EXPECT_FALSE(over.append(url_rules_bytes(header)));
  auto refused = over.next();
  EXPECT_FALSE(refused.frame);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(*refused.error, "URL redirection frame of 1048577 bytes is longer than 1048576");

  // The buffer holds at most 4 MiB, however the bytes arrive.
  ur::FrameAssembler full;
  const std::vector<std::uint8_t> chunk(ur::kMaxBufferBytes / 4, 0xFF);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(full.append(chunk));
  EXPECT_TRUE(full.append(std::vector<std::uint8_t>{1}));
  EXPECT_EQ(full.buffered(), ur::kMaxBufferBytes);
}

TEST(UrlRedirRules, RepliesAreExactFrames) {
  EXPECT_EQ(url_rules_text(ur::success_reply("r1")),
            url_rules_frame("{\"type\":\"response\",\"requestId\":\"r1\",\"result\":{\"success\":true}}"));
  EXPECT_EQ(url_rules_text(ur::failure_reply("r\"2")),
            url_rules_frame("{\"type\":\"response\",\"requestId\":\"r\\\"2\",\"result\":{\"success\":false}}"));
  const std::string inner =
      "{\"capabilities\":[\"url.redirect\",\"ftp.redirect\",\"mailto.redirect\"],\"capability\":\"url.redirect\","
      "\"supported\":true}";
  const std::string b64 = zul::base64::encode(std::span(reinterpret_cast<const std::uint8_t *>(inner.data()), inner.size()));
  EXPECT_EQ(url_rules_text(ur::capability_reply("c1")),
            url_rules_frame("{\"type\":\"response\",\"requestId\":\"c1\",\"message\":\"" + b64 + "\"}"));
  EXPECT_EQ(ur::exit_failure_text(3), "'open' command failed with exit code: Some(3)");
  EXPECT_EQ(ur::exit_failure_text(std::nullopt), "'open' command failed with exit code: None");
}

TEST(UrlRedirRules, WhatEachRequestDecides) {
  zul::testing::LogCapture logs{zul::log::Level::Debug};
  auto decide = [](const std::string &json) { return ur::decide(url_rules_bytes(json)); };
  auto open = decide(url_rules_request("1", "{\"api\":\"ftp.redirect\",\"args\":[\"HTTPS://x\",2]}"));
  ASSERT_TRUE(std::holds_alternative<ur::Open>(open));
  EXPECT_EQ(std::get<ur::Open>(open).target, "HTTPS://x");
  EXPECT_EQ(std::get<ur::Open>(open).kind, ur::TargetKind::Web);
  auto mail = decide(url_rules_request("2", "{\"api\":\"mailto.redirect\",\"args\":[\"mailto:\"]}"));
  ASSERT_TRUE(std::holds_alternative<ur::Open>(mail));
  EXPECT_EQ(std::get<ur::Open>(mail).kind, ur::TargetKind::Mail);
  // A web target under the mail api follows the mail rules.
  auto wrong = decide(url_rules_request("3", "{\"api\":\"mailto.redirect\",\"args\":[\"https://x\"]}"));
  ASSERT_TRUE(std::holds_alternative<ur::Reply>(wrong));
  EXPECT_EQ(url_rules_text(std::get<ur::Reply>(wrong).frame), url_rules_text(ur::failure_reply("3")));
  for (const char *no_target : {"{\"api\":\"url.redirect\"}", "{\"api\":\"url.redirect\",\"args\":[]}",
                                "{\"api\":\"url.redirect\",\"args\":[\"\"]}", "{\"api\":\"url.redirect\",\"args\":[7]}"}) {
    auto d = decide(url_rules_request("4", no_target));
    ASSERT_TRUE(std::holds_alternative<ur::Reply>(d)) << no_target;
    EXPECT_EQ(url_rules_text(std::get<ur::Reply>(d).frame), url_rules_text(ur::failure_reply("4")));
  }
  auto cap = decide(url_rules_request("5", "{\"api\":\"capability.check\",\"capability\":\"url.redirect\"}"));
  ASSERT_TRUE(std::holds_alternative<ur::Reply>(cap));
  EXPECT_EQ(url_rules_text(std::get<ur::Reply>(cap).frame), url_rules_text(ur::capability_reply("5")));
  logs.take();
  EXPECT_TRUE(std::holds_alternative<ur::NoReply>(decide(url_rules_request("6", "{\"api\":\"URL.redirect\"}"))));
  EXPECT_EQ(logs.take_messages("ZUL:url-redir"), (std::vector<std::string>{"Unknown API: URL.redirect"}));
  // Malformed frames: nothing, and no log.
  for (const std::string &bad : {url_rules_request("7", "{\"api\":\"url.redirect\"}", "response"),
                                 url_rules_request("", "{\"api\":\"capability.check\"}"), std::string("not json"),
                                 std::string("{\"type\":\"request\",\"requestId\":\"8\",\"message\":\"!!\"}"),
                                 url_rules_request("9", "{\"api\":\"\"}")}) {
    EXPECT_TRUE(std::holds_alternative<ur::NoReply>(decide(bad))) << bad;
  }
  EXPECT_TRUE(logs.take_messages("ZUL:url-redir").empty());
}

TEST(UrlRedirRules, FuzzSeedsReplay) {
  GDir *dir = g_dir_open(ZUL_CHANNEL_KIT_CORPUS "/url_redir_payload", 0, nullptr);
  ASSERT_NE(dir, nullptr);
  int seen = 0;
  while (const char *name = g_dir_read_name(dir)) {
    gchar *path = g_build_filename(ZUL_CHANNEL_KIT_CORPUS "/url_redir_payload", name, nullptr);
    gchar *contents = nullptr;
    gsize length = 0;
    ASSERT_TRUE(g_file_get_contents(path, &contents, &length, nullptr));
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(contents), length), 0) << name;
    g_free(contents);
    g_free(path);
    ++seen;
  }
  g_dir_close(dir);
  EXPECT_GT(seen, 3);
}

}  // namespace
