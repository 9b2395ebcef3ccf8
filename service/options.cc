/*
 * Builds options whose setters write straight into the program's variables, parses arguments
 * against a table of them, and renders that table as usage text. ParseFlags only splits an
 * argument into name and value and calls the matching setter; a non-empty string from the setter
 * ends the parse. Targets are held by reference, so they must outlive the table, and options taken
 * before a complaint have already changed theirs.
 */
#include "service/options.h"

#include <algorithm>

#include "platform/error.h"

namespace kelo::service {
namespace {

ParsedFlags Bad(std::string error) {
  ParsedFlags r;
  r.outcome = ParsedFlags::Outcome::kBad;
  r.error = std::move(error);
  return r;
}

}  // namespace

Flag TextFlag(std::string_view name, std::string_view value_name, std::string_view help, std::string& target) {
  return {name, value_name, help, target.empty() ? std::string() : platform::Quote(target),
          [&target](const std::string& value) {
            target = value;
            return std::string();
          }};
}

Flag SwitchFlag(std::string_view name, std::string_view help, bool& target) {
  // `name` is captured as a view, so its characters must live as long as the flag, as those of a
  // string literal do.
  return {name, {}, help, {}, [name, &target](const std::string& value) {
            if (value == "true" || value == "1") {
              target = true;
            } else if (value == "false" || value == "0") {
              target = false;
            } else {
              return "invalid boolean value \"" + value + "\" for -" + std::string(name);
            }
            return std::string();
          }};
}

Flag VersionFlag(bool& target) { return SwitchFlag("version", "print the version and exit", target); }

std::string CheckHostPort(std::string_view option, const std::string& value, bool allow_zero) {
  // The last colon splits the value, so "[::1]:1" gives port "1". The host part is not checked and
  // may be empty.
  const size_t colon = value.rfind(':');
  if (colon == std::string::npos) {
    return "-" + std::string(option) + " needs HOST:PORT, got " + platform::Quote(value);
  }
  const std::string port = value.substr(colon + 1);
  // Testing length and digits first means std::stoi cannot throw: five digits reach 99999 at most.
  // Signs are refused here, and leading zeros count towards the length, so "00080" passes and
  // "000080" does not.
  bool ok = !port.empty() && port.size() <= 5 &&
            std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (ok) {
    const int n = std::stoi(port);
    ok = n <= 65535 && (n >= 1 || allow_zero);
  }
  if (ok) return "";
  return "-" + std::string(option) + ": port " + platform::Quote(port) + " of " + platform::Quote(value) +
         " is not a port (" + (allow_zero ? "0 for a free one, or 1-65535" : "1-65535") + ")";
}

ParsedFlags ParseFlags(std::span<const Flag> flags, const std::vector<std::string>& args) {
  ParsedFlags result;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ("-" alone included)
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // "---x" leaves "-x" and "-=v" leaves "=v", neither of which starts with a usable name.
    if (name.empty() || name[0] == '-' || name[0] == '=') return Bad("bad flag syntax: " + arg);

    std::optional<std::string> value;
    // The first "=" splits, so "-out=a=b" gives the value "a=b".
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    const auto flag = std::find_if(flags.begin(), flags.end(), [&](const Flag& f) { return f.name == name; });
    if (flag == flags.end()) {
      if (name == "h" || name == "help") {
        result.outcome = ParsedFlags::Outcome::kHelp;
        return result;
      }
      return Bad("flag provided but not defined: -" + std::string(name));
    }
    // This comes before the look at the next argument, so a switch never consumes one. "-x=" has a
    // value, the empty one, and goes to the setter as it is.
    if (!value && flag->value_name.empty()) value = "true";  // a bare switch
    if (!value) {
      if (i + 1 >= args.size()) return Bad("flag needs an argument: -" + std::string(name));
      value = args[++i];
    }
    if (std::string complaint = flag->set(*value); !complaint.empty()) return Bad(std::move(complaint));
  }
  // `i` is the first argument not consumed; after a final "--" it equals args.size() and `rest` is
  // empty.
  result.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return result;
}

std::string FlagUsage(std::string_view program, std::span<const Flag> flags) {
  // Sorting pointers leaves the caller's table in its own order and copies no setters.
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of ";
  out.append(program).append(":\n");
  for (const Flag* f : sorted) {
    out.append("  -").append(f->name);
    if (!f->value_name.empty()) out.append(" ").append(f->value_name);
    out.append("\n    \t").append(f->help);
    if (!f->default_text.empty()) out.append(" (default ").append(f->default_text).append(")");
    out.append("\n");
  }
  return out;
}

}  // namespace kelo::service
