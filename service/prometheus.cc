/*
 * Appends metrics to out_ in the Prometheus text format. Counter, Gauge and Histogram each write a
 * complete family: Family puts down the HELP and TYPE lines, then Name and Sample add the samples.
 * Output follows call order, so code that calls Family and Sample itself must write the header
 * first and keep a family's samples together. Metric and label names go out unescaped, so they
 * must already be valid.
 */
#include "service/prometheus.h"

#include <charconv>
#include <cmath>

namespace kelo::service {
namespace {

// Label values: backslash, double quote and line feed are escaped.
void AppendLabelValue(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out.push_back(c);
    }
  }
}

// Help texts: backslash and line feed are escaped.
void AppendHelp(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      default: out.push_back(c);
    }
  }
}

}  // namespace

std::string FormatFloat(double v) {
  // Spelt out because std::to_chars would write "nan" and "inf", not the format's usual forms.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The shortest text that reads back the same; in fixed notation for the
  // usual magnitudes ("0.0005", "1714557600.123456"), scientific beyond.
  const double mag = std::fabs(v);
  // Zero is named separately because it lies below 1e-4. So 0.0001 stays fixed while 0.00001
  // becomes "1e-05". The upper limit also keeps fixed text within `buf`: 1e300 would need 301
  // digits.
  const bool fixed = mag == 0 || (mag >= 1e-4 && mag < 1e17);
  auto [end, ec] = fixed ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed)
                         : std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

void MetricsWriter::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  AppendHelp(out_, help);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

// The extra label goes after `labels`; Histogram uses it for "le". With no labels at all the
// braces are left out.
void MetricsWriter::Name(std::string_view name, Labels labels, std::string_view extra_name,
                         std::string_view extra_value) {
  out_ += name;
  if (labels.size() == 0 && extra_name.empty()) return;
  out_ += '{';
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out_ += ',';
    first = false;
    out_ += k;
    out_ += "=\"";
    AppendLabelValue(out_, v);
    out_ += '"';
  }
  if (!extra_name.empty()) {
    if (!first) out_ += ',';
    out_ += extra_name;
    out_ += "=\"";
    AppendLabelValue(out_, extra_value);
    out_ += '"';
  }
  out_ += '}';
}

void MetricsWriter::Sample(std::string_view name, double value, Labels labels) {
  Name(name, labels);
  out_ += ' ';
  out_ += FormatFloat(value);
  out_ += '\n';
}

// A separate overload for integers, since a double cannot hold every count above 2^53 exactly.
void MetricsWriter::Sample(std::string_view name, uint64_t value, Labels labels) {
  Name(name, labels);
  out_ += ' ';
  out_ += std::to_string(value);
  out_ += '\n';
}

void MetricsWriter::Counter(std::string_view name, std::string_view help, uint64_t value) {
  Family(name, "counter", help);
  Sample(name, value);
}

void MetricsWriter::Gauge(std::string_view name, std::string_view help, double value) {
  Family(name, "gauge", help);
  Sample(name, value);
}

// `cumulative` must already hold running totals, with the overall count last. Bounds {1, 5} with
// {2, 3, 4} print buckets of 2 and 3, then 4 for "+Inf" and for _count.
void MetricsWriter::Histogram(std::string_view name, std::string_view help, std::span<const double> bounds,
                              std::span<const uint64_t> cumulative, double sum) {
  Family(name, "histogram", help);
  const std::string bucket = std::string(name) + "_bucket";
  for (size_t i = 0; i < bounds.size() && i < cumulative.size(); ++i) {
    Name(bucket, {}, "le", FormatFloat(bounds[i]));
    out_ += ' ' + std::to_string(cumulative[i]) + '\n';
  }
  // One total feeds both the "+Inf" bucket and _count, which the format requires to agree; empty
  // input gives 0.
  const uint64_t total = cumulative.empty() ? 0 : cumulative.back();
  Name(bucket, {}, "le", "+Inf");
  out_ += ' ' + std::to_string(total) + '\n';
  Sample(std::string(name) + "_sum", sum);
  Sample(std::string(name) + "_count", total);
}

}  // namespace kelo::service
