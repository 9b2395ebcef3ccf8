// ASCII case folding, for names that are ASCII by rule (configuration keys,
// environment variable names, journal field names): bytes outside A-Z and
// a-z (UTF-8 included) are left as they are.
#pragma once

#include <string>

namespace kelo::platform {

inline std::string LowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

inline std::string UpperAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace kelo::platform
