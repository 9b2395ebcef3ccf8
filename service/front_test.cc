/*
 * Checks the exit status of a Front and the exact bytes on both its streams, by giving it
 * in-memory streams in place of stdout and stderr. Parse or Refuse has to run before Take, which
 * closes the stream and returns its text.
 */
#include "service/front.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "platform/version.h"

namespace kelo::service {
namespace {

// What a stream opened with open_memstream holds once closed.
class Captured {
 public:
  // The stream keeps the addresses of data_ and size_ and updates them when flushed or closed, so
  // the object must not move.
  Captured() : file_(open_memstream(&data_, &size_)) {}
  ~Captured() {
    if (file_ != nullptr) std::fclose(file_);
    // open_memstream leaves the buffer to its caller to free, and only after the stream is closed.
    std::free(data_);
  }
  std::FILE* file() { return file_; }
  // Closing makes data_ and size_ final, and clearing file_ stops the destructor from closing
  // again. Call it once per object.
  std::string Take() {
    std::fclose(file_);
    file_ = nullptr;
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  std::FILE* file_;
};

// Every way the shared front can end a program, and the one way it lets it
// go on: the status and both streams, byte for byte.
TEST(FrontTest, ExitsAndTexts) {
  const std::string version = std::string("prog ") + platform::kPackageVersion + "\n";
  const std::string usage = "Usage of prog:\n  -name string\n";
  // Order decides several rows: "--help -bogus" ends before the unknown option is reached, while
  // "-version -name" exits 2 although the switch is already on, because a complaint outranks the
  // version.
  const struct {
    std::vector<std::string> args;
    std::optional<int> status;  // nullopt: the program goes on
    std::string out;
    std::string err;
  } cases[] = {
      {{}, std::nullopt, "", ""},
      {{"-name", "x"}, std::nullopt, "", ""},
      {{"-h"}, 0, "", usage},
      {{"--help", "-bogus"}, 0, "", usage},
      {{"-version"}, 0, version, ""},
      {{"-version", "extra"}, 0, version, ""},
      {{"-version=false"}, std::nullopt, "", ""},
      {{"-bogus", "-version"}, 2, "", "flag provided but not defined: -bogus\n" + usage},
      {{"-version", "-name"}, 2, "", "flag needs an argument: -name\n" + usage},
      {{"-name", "x", "extra", "-h"}, 2, "", "unexpected argument: extra\n" + usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::string name;
    // Fresh targets for each row, so a switch turned on by one row cannot leak into the next.
    bool version_on = false;
    const std::vector<Flag> flags = {TextFlag("name", "string", "a name", name), VersionFlag(version_on)};
    Captured out, err;
    const Front front("prog", usage, out.file(), err.file());
    EXPECT_EQ(front.Parse(flags, version_on, c.args), c.status);
    EXPECT_EQ(out.Take(), c.out);
    EXPECT_EQ(err.Take(), c.err);
  }
}

TEST(FrontTest, RefusePrintsTheComplaintThenTheUsage) {
  Captured out, err;
  const Front front("prog", "Usage of prog:\n", out.file(), err.file());
  EXPECT_EQ(front.Refuse("-a needs -b"), 2);
  EXPECT_EQ(out.Take(), "");
  EXPECT_EQ(err.Take(), "-a needs -b\nUsage of prog:\n");
}

}  // namespace
}  // namespace kelo::service
