// A writer of the Prometheus text exposition format (version 0.0.4): metric
// families with their HELP and TYPE lines, samples with labels, and
// histograms in cumulative buckets. Values are written in the shortest form
// that reads back to the same number; label values and help texts are
// escaped as the format asks. Not thread-safe: one writer per page.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kelo::service {

// The content type of the format.
inline constexpr char kPrometheusContentType[] = "text/plain; version=0.0.4; charset=utf-8";

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

class MetricsWriter {
 public:
  // Opens a family: "# HELP name help" and "# TYPE name type", where type is
  // "counter", "gauge" or "histogram". Every sample written afterwards
  // belongs to it until the next family.
  void Family(std::string_view name, std::string_view type, std::string_view help);

  // One sample line: name{label="value",...} value.
  void Sample(std::string_view name, double value, Labels labels = {});
  void Sample(std::string_view name, uint64_t value, Labels labels = {});

  // A family of one sample, for the common case.
  void Counter(std::string_view name, std::string_view help, uint64_t value);
  void Gauge(std::string_view name, std::string_view help, double value);

  // A histogram family: name_bucket{le="..."} for each of `bounds` and
  // +Inf, then name_sum and name_count. `cumulative` holds one count per
  // bound plus the +Inf count (the total).
  void Histogram(std::string_view name, std::string_view help, std::span<const double> bounds,
                 std::span<const uint64_t> cumulative, double sum);

  const std::string& text() const { return out_; }

 private:
  void Name(std::string_view name, Labels labels, std::string_view extra_name = {},
            std::string_view extra_value = {});

  std::string out_;
};

// A float as the format writes it: shortest round-trip decimal, or +Inf,
// -Inf, NaN.
std::string FormatFloat(double v);

}  // namespace kelo::service
