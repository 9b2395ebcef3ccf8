#include "sink/journal_key.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

namespace kelo::sink {

namespace {

// The most bytes of a value's copy kept for reuse.
constexpr size_t kKeptCopyBytes = size_t{1} << 20;

uint64_t ParseU64(std::string_view s) {
  uint64_t v = 0;
  (void)std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

uint64_t Le64(std::string_view s) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[i]);
  return v;
}

}  // namespace

platform::Key128 EntryKey(uint64_t realtime_usec, uint64_t monotonic_usec, std::string_view boot_id,
                          std::vector<std::string_view>& items) {
  std::erase_if(items, [](std::string_view item) { return item.substr(0, 9) == "_BOOT_ID="; });
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  char boot[32];
  for (size_t i = 0; i < sizeof boot; ++i) {
    const char c = i < boot_id.size() ? boot_id[i] : '0';
    boot[i] = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // Short parts gathered in one buffer and digested with few calls (this
  // runs for every entry written and every entry the journal stores); a
  // long value is digested where it lies rather than copied.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);  // fetched once: see protocol.cc
  thread_local const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  thread_local std::string buf;
  constexpr size_t kGathered = 4096;
  buf.clear();
  (void)EVP_DigestInit_ex2(ctx.get(), sha256, nullptr);
  const auto part = [](std::string_view text) {
    uint64_t n = text.size();
    for (int i = 0; i < 8; ++i, n >>= 8) buf.push_back(static_cast<char>(n & 0xFF));
    if (text.size() < kGathered) {
      buf.append(text);
    } else {
      (void)EVP_DigestUpdate(ctx.get(), buf.data(), buf.size());
      buf.clear();
      (void)EVP_DigestUpdate(ctx.get(), text.data(), text.size());
    }
    if (buf.size() >= kGathered) {
      (void)EVP_DigestUpdate(ctx.get(), buf.data(), buf.size());
      buf.clear();
    }
  };
  char stamps[48];
  char* end = std::to_chars(stamps, stamps + 20, realtime_usec).ptr;
  *end++ = ' ';
  end = std::to_chars(end, stamps + sizeof stamps, monotonic_usec).ptr;
  part("journal entry");
  part(std::string_view(stamps, static_cast<size_t>(end - stamps)));
  part(std::string_view(boot, sizeof boot));
  for (std::string_view item : items) part(item);
  (void)EVP_DigestUpdate(ctx.get(), buf.data(), buf.size());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  (void)EVP_DigestFinal_ex(ctx.get(), md, &len);
  platform::Key128 key;
  std::memcpy(&key.hi, md, 8);
  std::memcpy(&key.lo, md + 8, 8);
  return key;
}

platform::Key128 ExportKey(std::string_view text, std::vector<std::string>& scratch) {
  uint64_t realtime = 0, monotonic = 0;
  std::string_view boot;
  std::vector<std::string_view> items;
  // Text values are taken in place; binary-safe ones are copied out as
  // NAME=value into `scratch`.
  size_t binaries = 0;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(at, nl - at);
    at = nl + 1;
    if (line.empty()) break;  // the end of the entry
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      // NAME, a line feed, the length (64 bits, little-endian), the value, a line feed.
      if (at + 8 > text.size()) break;
      const uint64_t size = Le64(text.substr(at, 8));
      at += 8;
      if (binaries == scratch.size()) scratch.emplace_back();
      std::string& item = scratch[binaries++];
      item.assign(line).append("=").append(text.substr(at, size));
      at += size + 1;
      continue;
    }
    const std::string_view name = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    if (name == "__REALTIME_TIMESTAMP") {
      realtime = ParseU64(value);
    } else if (name == "__MONOTONIC_TIMESTAMP") {
      monotonic = ParseU64(value);
    } else if (name == "_BOOT_ID") {
      boot = value;
    } else if (name.substr(0, 2) != "__") {
      items.push_back(line);
    }
  }
  for (size_t i = 0; i < binaries; ++i) items.push_back(scratch[i]);
  const platform::Key128 key = EntryKey(realtime, monotonic, boot, items);
  // A copy of a long value is not kept for the next entry.
  for (std::string& copy : scratch) {
    if (copy.capacity() > kKeptCopyBytes) std::string().swap(copy);
  }
  return key;
}

}  // namespace kelo::sink
