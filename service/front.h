// The command-line front that kelo-broker and kelo-sink share: what -h,
// -version and a bad usage print and the status each exits with, written
// once so the programs answer alike. Used by main before any thread starts;
// not thread-safe.
#pragma once

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/options.h"

namespace kelo::service {

// One program's front: its name and its usage text (FlagUsage of its table
// with the defaults), printed to `out` (the version) and `err` (the rest).
class Front {
 public:
  // The status a bad usage exits with.
  static constexpr int kBadUsage = 2;

  Front(std::string_view program, std::string usage, std::FILE* out = stdout, std::FILE* err = stderr);

  // Parses `args` (those after the program name) against `flags`, whose
  // VersionFlag writes `version`. Returns nullopt when the program goes on
  // with every option taken and nothing after them; else, having printed
  // what it says, the status to exit with:
  //   -h or -help: the usage on standard error; 0
  //   -version on once parsing ends: "PROGRAM VERSION" on standard output; 0
  //   a complaint of ParseFlags, or an argument after the options
  //   ("unexpected argument: X"): as Refuse; 2
  std::optional<int> Parse(std::span<const Flag> flags, const bool& version, const std::vector<std::string>& args) const;

  // Prints `why` on a line and the usage after it on standard error; returns
  // kBadUsage.
  int Refuse(const std::string& why) const;

 private:
  const std::string program_;
  const std::string usage_;
  std::FILE* const out_;
  std::FILE* const err_;
};

}  // namespace kelo::service
