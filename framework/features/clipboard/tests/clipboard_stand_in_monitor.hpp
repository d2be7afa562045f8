// A stand-in platform monitor for the clipboard tests: it reports the local
// clipboard from a record and records what reaches the platform side.
#pragma once

#include <optional>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include <zul/zul-clipboard-monitor.h>

struct MonitorStandInRecord {
  guint32 update_id = 7;
  // False: the local owner has not listed its formats yet.
  bool targets_known = true;
  std::vector<std::string> local_zul;
  std::vector<std::string> local_raw;
  std::vector<std::pair<guint32, std::vector<std::string>>> parsed;  // set_parsed_targets
  struct Stored {
    guint id;
    std::string target;
    std::optional<std::string> data;
  };
  std::vector<Stored> stored;
  // request_data (request id, target, requestor)
  std::vector<std::tuple<guint, std::string, guint>> requested;
};

G_DECLARE_FINAL_TYPE(ZulTestStandInMonitor, zul_test_stand_in_monitor, ZUL, TEST_STAND_IN_MONITOR, ZulClipboardMonitor)
struct _ZulTestStandInMonitor {
  ZulClipboardMonitor parent_instance;
  MonitorStandInRecord *record;
};

std::optional<std::string> monitor_test_text(GBytes *b);
