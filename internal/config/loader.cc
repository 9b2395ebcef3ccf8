#include "internal/config/loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/log.h"

namespace kelo::config {
namespace {

using platform::Error;
using platform::Result;
using platform::Sprintf;

constexpr std::string_view kReadPrefix = "fail to read the configuration file";
constexpr std::string_view kDecodePrefix = "fail to unmarshal the configuration file";

// stat follows symbolic links, so a link to a file counts and a dangling one does not.
bool IsFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("open " + path + ": " + platform::ErrnoText(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Error("read " + path + ": " + platform::ErrnoText(e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxConfigFileBytes) {
      ::close(fd);
      return Error(Sprintf("read %s: larger than %zu bytes", path.c_str(), kMaxConfigFileBytes));
    }
  }
  ::close(fd);
  return data;
}

}  // namespace

Result<std::string> FindConfigFile(const std::vector<std::string>& dirs, std::string_view stem) {
  for (const std::string& dir : dirs) {
    const std::string base = dir + "/" + std::string(stem);
    for (std::string_view ext : kConfigExtensions) {
      std::string path = base + "." + std::string(ext);
      // A directory is exhausted, bare stem included, before the next is tried. The extension only
      // helps to find the file: whatever matches is parsed as YAML.
      if (IsFile(path)) return path;
    }
    if (IsFile(base)) return base;
  }
  std::string list = "[";
  for (size_t i = 0; i < dirs.size(); ++i) {
    if (i > 0) list.push_back(' ');
    list.append(dirs[i]);
  }
  list.push_back(']');
  return Error("Config File " + platform::Quote(stem) + " Not Found in " + platform::Quote(list));
}

Result<Configuration> LoadConfiguration(const std::vector<std::string>& dirs, std::string_view stem,
                                        const EnvLookup& env) {
  Result<std::string> path = FindConfigFile(dirs, stem);
  if (!path.ok()) return path.error().Wrap(kReadPrefix);
  Result<std::string> text = ReadWholeFile(path.value());
  if (!text.ok()) return text.error().Wrap(kReadPrefix);
  Result<Setting> tree = ParseSettings(text.value());
  if (!tree.ok()) return tree.error().Wrap(kReadPrefix);
  ApplyEnvironment(tree.value(), env);
  Result<Configuration> c = DecodeConfiguration(tree.value());
  if (!c.ok()) return c.error().Wrap(kDecodePrefix);
  return c;
}

}  // namespace kelo::config
