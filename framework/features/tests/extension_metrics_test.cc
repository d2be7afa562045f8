// The metrics a manifest declares: which entries survive, in manifest order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <string>
#include <vector>

#include "extensions/protocol/extension_manifest.hpp"
#include "extensions/protocol/extension_metrics.hpp"
#include "zul/zul-extension-metrics.h"

namespace ext = zul::features::extensions;
using nlohmann::json;

namespace {

// Reduces the parsed definitions to their names and leaves the order alone, so a test compares
// both which entries survive and the order they come in.
std::vector<std::string> kept(const json &metrics) {
  std::vector<std::string> out;
  for (const auto &d : ext::parse_definitions("ext", metrics)) out.push_back(d.name);
  return out;
}

// Writes the rate key even when it is false, so these entries also show that an explicit false is
// accepted for a counter.
json counter(const std::string &name, bool rate = false) {
  return json{{"name", name}, {"kind", "counter"}, {"rate", rate}};
}

}  // namespace

TEST(ExtensionMetrics, EntriesThatSurvive) {
  using V = std::vector<std::string>;
  // No metrics at all, a JSON null and an object instead of a list all give an empty result, not
  // an error.
  EXPECT_TRUE(ext::parse_definitions("ext", std::nullopt).empty());
  EXPECT_TRUE(kept(json(nullptr)).empty());
  EXPECT_TRUE(kept(json::object({{"name", "a"}})).empty());

  // Seventeen entries against a limit of 16 places that are counted before validation. "Bad" takes
  // the first place and is dropped for its capital letter, m1 to m15 take the next fifteen, and
  // m16 in place 17 is cut off, which leaves 15.
  json seventeen = json::array();
  seventeen.push_back(json{{"name", "Bad"}, {"kind", "counter"}});
  for (int i = 1; i < 17; ++i) seventeen.push_back(counter("m" + std::to_string(i)));
  EXPECT_EQ(kept(seventeen).size(), 15u);  // the invalid first one still used a place

  // A name of 64 characters is the longest accepted one. An empty name, a capital letter, a
  // leading digit and a hyphen each refuse the entry, while digits and underscores after the first
  // letter are fine.
  const std::string n64(64, 'a'), n65(65, 'a');
  EXPECT_EQ(kept(json::array({counter(n64), counter(n65), counter(""), counter("Latency"), counter("9lives"),
                              counter("a-b"), counter("a_9")})),
            (V{n64, "a_9"}));

  // Kinds and units match by exact case, so "Counter" and "Bytes" are refused, as is the unit
  // "bits". A null unit counts as absent. A histogram may say false for both flags but not true
  // for rate. An entry may also be an array of values in place of an object. A missing kind or a
  // rate that is not a boolean drops its entry.
  EXPECT_EQ(kept(json::array({json{{"name", "a"}, {"kind", "Counter"}}, json{{"name", "b"}, {"kind", "gauge"}, {"unit", "Bytes"}},
                              json{{"name", "c"}, {"kind", "gauge"}, {"unit", "bits"}},
                              json{{"name", "d"}, {"kind", "gauge"}, {"unit", nullptr}},
                              json{{"name", "e"}, {"kind", "histogram"}, {"rate", false}, {"incremental", false}},
                              json{{"name", "f"}, {"kind", "histogram"}, {"rate", true}},
                              json::array({"g", "gauge", "bytes", "desc", true, false}),
                              json{{"name", "h"}}, json{{"name", "i"}, {"kind", "gauge"}, {"rate", "yes"}}})),
            (V{"d", "e", "g"}));

  // A histogram reserves the names derived from it: lat_count, lat_max and lat_p followed by
  // digits. lat_p99 is dropped although it stands before lat, so the reserved names must be known
  // before entries are judged. lat_p has no digits and lat_px1 has a letter before its digit, so
  // both stay.
  const json lat = json{{"name", "lat"}, {"kind", "histogram"}};
  EXPECT_EQ(kept(json::array({counter("lat_p99"), lat, counter("lat_p5"), counter("lat_count"), counter("lat_max"),
                              counter("lat_p"), counter("lat_px1")})),
            (V{"lat", "lat_p", "lat_px1"}));
  // A counter with rate set reserves its name plus "_rate", again also against an earlier entry.
  // Without the flag, as in the next check, nothing is reserved and both stay.
  EXPECT_EQ(kept(json::array({counter("req_rate"), counter("req", true)})), (V{"req"}));
  EXPECT_EQ(kept(json::array({counter("req_rate"), counter("req", false)})), (V{"req_rate", "req"}));

  // When two entries share a name the first one wins, even if the later one has another kind.
  auto twice = ext::parse_definitions("ext", json::array({json{{"name", "x"}, {"kind", "gauge"}},
                                                          json{{"name", "x"}, {"kind", "counter"}}}));
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice[0].kind, ext::ExtensionMetricKind::Gauge);
}

TEST(ExtensionMetrics, FromTheManifestAndNeverEnabled) {
  // The repeated key has to be written as raw text, because a json object built in code holds a
  // key once.
  const std::string text = R"({"name": "n", "description": "d", "path": "/bin/true", "start_on_server": false,
    "start_on_client": true, "metrics": [{"name": "a", "kind": "gauge", "name": "b"}, {"name": "c", "kind": "counter"}]})";
  // mkstemp replaces the six X characters in place, so it needs the string's writable buffer. The
  // path pointer leads into this string, which must stay unchanged while the pointer is in use.
  std::string path_pattern = (std::filesystem::temp_directory_path() / "zul-metrics-XXXXXX").string();
  char *path = path_pattern.data();
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  auto r = ext::read_manifest(path, ext::ManifestRules{});
  // Removed before the result is checked, so a failing assertion leaves no file behind.
  unlink(path);
  ASSERT_TRUE(r.is_ok()) << r.error();
  ZulExtensionManifest *m = r.value();
  // The entry that repeats "name" is left out; the manifest stays.
  ASSERT_EQ(m->definitions.size(), 1u);
  EXPECT_EQ(m->definitions[0].name, "c");
  // The list is made of name and value pairs and ends with a null pointer. The fifth string has no
  // value after it, which shows that an odd count does not stop the object from being created.
  const char *dims[] = {"connection", "1", "side", "client", "unpaired", nullptr};
  ZulExtensionMetrics *metrics = zul_extension_metrics_new(m, dims);
  // The declared metric "c" and the empty name in the next call get the same answer, so this code
  // says nothing about whether a name is known.
  EXPECT_EQ(zul_extension_metrics_update(metrics, "c", 1, 1.0), ZUL_EXTENSION_METRICS_NOT_ENABLED);
  EXPECT_EQ(zul_extension_metrics_update(metrics, "", 0, 0.0), ZUL_EXTENSION_METRICS_NOT_ENABLED);
  zul_extension_metrics_free(metrics);
  // Freeing null is allowed and does nothing.
  zul_extension_metrics_free(nullptr);
  zul_extension_manifest_unref(m);
}
