#include "pubsub/identity.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace
}  // namespace kelo::pubsub
