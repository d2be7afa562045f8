// The append-only report file with rotation by size and by number of reports.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/recorder.h"

namespace zul::metrics {

enum class RotationSuffix { Counter = 0, Timestamp = 1 };

// Current UTC time in seconds since the epoch; tests pass their own.
using WallClock = std::function<std::time_t()>;

class ZulMetricsRotate final : public ByteSink {
 public:
  ZulMetricsRotate(std::filesystem::path path, RotationSuffix suffix, std::uint64_t max_reports,
                   std::uint64_t max_files, std::optional<std::uint64_t> max_file_size,
                   bool rotate_at_startup, WallClock clock = {});
  ~ZulMetricsRotate() override;
  ZulMetricsRotate(const ZulMetricsRotate &) = delete;
  ZulMetricsRotate &operator=(const ZulMetricsRotate &) = delete;

  // Writes one whole report line. The file is rotated first when the line
  // would break a limit, so a line never straddles two files.
  bool write(std::string_view piece, std::string &error) override;

  // The owner counts each complete report.
  void report_written() { ++reports_written_; }
  std::uint64_t reports_written() const { return reports_written_; }
  std::uint64_t file_size() const { return file_size_; }
  const std::filesystem::path &path() const { return path_; }

 private:
  bool open_file(std::string &error);
  void close_file();

  std::optional<std::uint64_t> max_file_size_;
  std::filesystem::path path_;
  std::uint64_t max_reports_;
  std::uint64_t max_files_;
  std::uint64_t reports_written_ = 0;
  std::uint64_t file_size_ = 0;
  RotationSuffix suffix_;
  int fd_ = -1;
  WallClock clock_;
};

// Moves the file at `path` aside once. Returns an error text on failure.
std::optional<std::string> rotate(const std::filesystem::path &path, RotationSuffix suffix,
                                  std::uint64_t max_files, const WallClock &clock = {});

// "a.json" + "1" gives "a.json.1".
std::filesystem::path add_extension(const std::filesystem::path &path, std::string_view suffix);

// The C-interface rotation of a report file (see zul_metrics_rotate_files).
void rotate_files_once(const std::filesystem::path &fname, const std::filesystem::path &logdir,
                       RotationSuffix suffix, int max_rotations, unsigned max_size,
                       const WallClock &clock = {});

}  // namespace zul::metrics
