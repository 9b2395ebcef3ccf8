#include "pubsub/identity.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/log.h"
#include "testsupport/tls_fixture.h"

namespace kelo::pubsub {
namespace {

size_t Count(const std::vector<std::string>& lines, const std::string& needle) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(needle) != std::string::npos;
  return n;
}

// What the renewal checks hand over and log, step by step: a pair caught
// half-written and a key that went away keep the last good pair and are
// logged once each; a good new pair is handed over once.
TEST(IdentityWatcherTest, HandsOverOnlyGoodPairsAndLogsEachProblemOnce) {
  testsupport::TestCerts certs;
  ASSERT_TRUE(certs.ok());
  ASSERT_TRUE(certs.Issue("a1", {"-c"}, {"agent-1"}));
  ASSERT_TRUE(certs.Issue("a2", {"-c"}, {"agent-2"}));
  testsupport::TempDir dir;
  const std::string cert = dir.Join("client.pem");
  const std::string key = dir.Join("client.key");
  const auto install = [](const std::string& from, const std::string& to) {
    FILE* f = fopen(to.c_str(), "w");
    ASSERT_NE(f, nullptr) << to;
    const std::string data = testsupport::ReadFile(from);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    ASSERT_EQ(chmod(to.c_str(), 0600), 0);
  };
  install(certs.pem("a1"), cert);
  install(certs.key("a1"), key);
  auto roots = testsupport::ReadFile(certs.ca_pem());

  std::vector<std::string> lines;
  platform::SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  {
    // Checked here by hand only.
    auto started = IdentityWatcher::Start(cert, key, roots, std::chrono::hours(1));
    ASSERT_TRUE(started.ok()) << started.error().text();
    IdentityWatcher& w = *started.value();
    EXPECT_EQ(w.subject(), "CN=agent-1");
    ASSERT_NE(w.provider(), nullptr);
    EXPECT_FALSE(w.CheckNow());  // nothing changed

    install(certs.pem("a2"), cert);  // the new certificate, the old key
    EXPECT_FALSE(w.CheckNow());
    EXPECT_FALSE(w.CheckNow());
    EXPECT_EQ(w.subject(), "CN=agent-1");
    EXPECT_EQ(Count(lines, "client certificate not renewed: private key " + key + " does not match"), 1u);

    install(certs.key("a2"), key);
    EXPECT_TRUE(w.CheckNow());
    EXPECT_FALSE(w.CheckNow());
    EXPECT_EQ(w.subject(), "CN=agent-2");
    EXPECT_EQ(Count(lines, "client certificate renewed: presenting \"CN=agent-2\" from " + cert), 1u);

    ASSERT_EQ(remove(key.c_str()), 0);
    EXPECT_FALSE(w.CheckNow());
    EXPECT_FALSE(w.CheckNow());
    EXPECT_EQ(w.subject(), "CN=agent-2");
    EXPECT_EQ(Count(lines, "client certificate not renewed: private key: open " + key +
                               ": No such file or directory; still presenting \"CN=agent-2\""),
              1u);

    // The same pair back: nothing to hand over; a later problem is logged
    // again.
    install(certs.key("a2"), key);
    EXPECT_FALSE(w.CheckNow());
    install(certs.pem("a1"), cert);
    EXPECT_FALSE(w.CheckNow());
    EXPECT_EQ(Count(lines, "does not match"), 2u);

    // A matching pair whose key another user owns (and could rewrite) is
    // not taken up.
    if (geteuid() == 0) {
      install(certs.key("a1"), key);
      ASSERT_EQ(chown(key.c_str(), 65534, 65534), 0);
      EXPECT_FALSE(w.CheckNow());
      EXPECT_EQ(w.subject(), "CN=agent-2");
      EXPECT_EQ(Count(lines, "private key " + key + " is owned by uid 65534, not by the agent's user (uid 0) or root"),
                1u);
      ASSERT_EQ(chown(key.c_str(), 0, 0), 0);
      EXPECT_TRUE(w.CheckNow());
      EXPECT_EQ(w.subject(), "CN=agent-1");
    }
  }
  platform::SetLogSink({});
}

// Whoever can replace what a folder on the way to the key holds, or re-point
// a link there, can swap the agent's pair for one of their choosing (another
// root-owned pair included): every folder along the key's path, and every
// link on it, is checked as the state file's are. The cases that need another
// user's files run as root only.
TEST(LoadClientIdentityTest, RefusesAKeyOthersCanSwap) {
  testsupport::TestCerts certs;
  ASSERT_TRUE(certs.ok());
  ASSERT_TRUE(certs.Issue("a1", {"-c"}, {"agent-1"}));
  const bool root = geteuid() == 0;
  constexpr uid_t kNobody = 65534;
  const std::string owned = " is owned by uid 65534, not by the agent's user (uid 0) or root";
  struct Case {
    std::string name;
    bool needs_root;
    // Places the key in folder `top` and returns the path to give.
    std::function<std::string(const std::string& top, const std::string& key_pem)> place;
    std::string want;  // after "private key PATH: "; "" when the pair loads; %t is top
  };
  const auto write_key = [](const std::string& path, const std::string& pem) {
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) return;
    fwrite(pem.data(), 1, pem.size(), f);
    fclose(f);
    (void)chmod(path.c_str(), 0600);
  };
  const std::vector<Case> cases = {
      {"a key in a safe folder", false,
       [&](auto& top, auto& pem) {
         write_key(top + "/client.key", pem);
         return top + "/client.key";
       },
       ""},
      {"a key in a folder its group can write", false,
       [&](auto& top, auto& pem) {
         mkdir((top + "/keys").c_str(), 0770);
         chmod((top + "/keys").c_str(), 0770);
         write_key(top + "/keys/client.key", pem);
         return top + "/keys/client.key";
       },
       "folder \"%t/keys\" can be written by other users (mode 0770)"},
      {"a key through another user's link", true,
       [&](auto& top, auto& pem) {
         mkdir((top + "/keys").c_str(), 0755);
         write_key(top + "/keys/client.key", pem);
         (void)!symlink((top + "/keys").c_str(), (top + "/etc").c_str());
         (void)!lchown((top + "/etc").c_str(), kNobody, kNobody);
         return top + "/etc/client.key";
       },
       "symbolic link \"%t/etc\"" + owned},
      {"a key linked from a folder another user owns", true,
       [&](auto& top, auto& pem) {
         mkdir((top + "/theirs").c_str(), 0755);
         write_key(top + "/theirs/client.key", pem);
         (void)!chown((top + "/theirs").c_str(), kNobody, kNobody);
         (void)!symlink((top + "/theirs/client.key").c_str(), (top + "/client.key").c_str());
         return top + "/client.key";
       },
       "folder \"%t/theirs\"" + owned},
      {"a key linked from a safe folder", false,
       [&](auto& top, auto& pem) {
         mkdir((top + "/keys").c_str(), 0755);
         write_key(top + "/keys/client.key", pem);
         (void)!symlink("keys/client.key", (top + "/client.key").c_str());
         return top + "/client.key";
       },
       ""},
  };
  const std::string pem = testsupport::ReadFile(certs.key("a1"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    testsupport::TempDir dir;
    const std::string key = c.place(dir.path(), pem);
    auto loaded = LoadClientIdentity(certs.pem("a1"), key);
    if (c.want.empty()) {
      EXPECT_TRUE(loaded.ok()) << loaded.error().text();
      continue;
    }
    std::string want = "private key " + key + ": " + c.want;
    for (size_t at; (at = want.find("%t")) != std::string::npos;) want.replace(at, 2, dir.path());
    ASSERT_FALSE(loaded.ok());
    EXPECT_TRUE(loaded.error().text().starts_with(want)) << loaded.error().text() << "\nwant: " << want;
  }
}

}  // namespace
}  // namespace kelo::pubsub
