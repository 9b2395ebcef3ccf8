// Fuzzes the configuration loader with arbitrary file contents: parsing
// (YAML, key folding, aliases and merge keys), environment overrides and
// tolerant decoding must end in an error or a record, never in a crash, an
// exception, a hang or unbounded memory.
//
// Input: the file's text, optionally followed by a NUL byte and a value that
// the fake environment returns for every variable the loader looks up, so
// the override path and the decoding of overridden values are fuzzed too.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "agent/config/loader.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "config fuzzer: %s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view text = input.substr(0, nul);
  std::optional<std::string> env_value;
  if (nul != std::string_view::npos) env_value = std::string(input.substr(nul + 1));

  auto parsed = kelo::config::ParseSettings(text);
  if (!parsed.ok()) {
    if (!parsed.error().text().starts_with("While parsing config: ")) {
      Fail("parse error without its prefix", parsed.error().text());
    }
    return 0;
  }
  kelo::config::Setting root = std::move(parsed).value();
  if (env_value) {
    kelo::config::ApplyEnvironment(root, [&](const std::string& name) -> std::optional<std::string> {
      if (!name.starts_with("KELO_")) Fail("looked up a variable without the prefix", name);
      return env_value;
    });
  }
  auto decoded = kelo::config::DecodeConfiguration(root);
  if (!decoded.ok()) {
    if (decoded.error().text().empty()) Fail("decoding failed with an empty message", "");
    return 0;
  }
  const std::string dump = kelo::config::DumpConfiguration(decoded.value());
  if (!dump.starts_with("{") || !dump.ends_with("}")) Fail("dump is not one JSON object", dump);
  return 0;
}
