/*
 * Turns the result of ParseFlags into printed text and an exit status. Parse deals with help and
 * complaints first, then the version, then leftover arguments, and sends its own refusals through
 * Refuse.
 */
#include "service/front.h"

#include "platform/version.h"

namespace kelo::service {

Front::Front(std::string_view program, std::string usage, std::FILE* out, std::FILE* err)
    : program_(program), usage_(std::move(usage)), out_(out), err_(err) {}

std::optional<int> Front::Parse(std::span<const Flag> flags, const bool& version,
                                const std::vector<std::string>& args) const {
  const ParsedFlags parsed = ParseFlags(flags, args);
  switch (parsed.outcome) {
    case ParsedFlags::Outcome::kHelp:
      std::fputs(usage_.c_str(), err_);
      return 0;
    case ParsedFlags::Outcome::kBad:
      return Refuse(parsed.error);
    case ParsedFlags::Outcome::kOk:
    case ParsedFlags::Outcome::kVersion:
      break;
  }
  // `version` refers to the variable that the table's setter writes during ParseFlags, so it must
  // be read after that call. Testing it before `rest` makes "-version extra" exit 0.
  if (version) {
    std::fprintf(out_, "%s %s\n", program_.c_str(), platform::kPackageVersion);
    return 0;
  }
  if (!parsed.rest.empty()) return Refuse("unexpected argument: " + parsed.rest.front());
  return std::nullopt;
}

int Front::Refuse(const std::string& why) const {
  std::fprintf(err_, "%s\n%s", why.c_str(), usage_.c_str());
  return kBadUsage;
}

}  // namespace kelo::service
