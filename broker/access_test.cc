/*
 * Checks the access rules on hand-built identities, without a server: what Allows grants, how
 * names and topics are compared, the words of SeenPart, the errors of Parse and the example file
 * read by Load. The first three tests parse the policy text below afresh, so none depends on what
 * another did, but a change to that text touches all three.
 */
#include "broker/access.h"

#include <gtest/gtest.h>

#include <string>

namespace kelo::broker {
namespace {

// Covers a DNS pattern with a literal and a glob topic, an exact subject with one topic, and a
// subject with `*` for two actions. The lists left out matter as well: they must allow nothing.
const char kPolicy[] = R"(
clients:
  - dns: "*.agents.example.org"
    publish: [journal, "audit-*"]
  - subject: "CN=sink-1,O=Example"
    subscribe: [journal]
  - subject: "CN=ops,O=Example"
    subscribe: ["*"]
    unsubscribe: ["*"]
)";

// Asks for actions an entry lists and for ones it leaves out, so a grant that leaked from one
// action into another would show.
TEST(AccessPolicyTest, EachClientMayDoWhatAnEntryNamingItAllows) {
  auto parsed = AccessPolicy::Parse(kPolicy);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  const AccessPolicy& p = parsed.value();
  const ClientIdentity agent{"CN=web-1.agents.example.org", {"web-1.agents.example.org"}};
  const ClientIdentity sink{"CN=sink-1,O=Example", {"sink-1.example.org"}};
  const ClientIdentity ops{"CN=ops,O=Example", {}};
  // Both names are a permitted-looking name with more appended. The DNS name has four labels, as
  // many as the pattern, so the count does not refuse it: its second label "example" fails against
  // "agents".
  const ClientIdentity stranger{"CN=web-1.agents.example.org.evil", {"agents.example.org.evil"}};
  const ClientIdentity nobody{};
  const struct {
    const ClientIdentity* client;
    Action action;
    std::string topic;
    bool allowed;
  } cases[] = {
      {&agent, Action::kPublish, "journal", true},
      {&agent, Action::kPublish, "audit-db", true},
      {&agent, Action::kPublish, "metrics", false},
      {&agent, Action::kSubscribe, "journal", false},  // agents publish only
      {&agent, Action::kUnsubscribe, "journal", false},
      {&sink, Action::kSubscribe, "journal", true},
      {&sink, Action::kSubscribe, "audit-db", false},
      {&sink, Action::kPublish, "journal", false},
      {&sink, Action::kUnsubscribe, "journal", false},  // a sink cannot end everyone's streams
      {&ops, Action::kUnsubscribe, "anything", true},
      {&stranger, Action::kPublish, "journal", false},
      {&nobody, Action::kPublish, "journal", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p.Allows(*c.client, c.action, c.topic), c.allowed)
        << c.client->subject << " " << static_cast<int>(c.action) << " " << c.topic;
  }
}

// A `*` stands for one label, DNS names match without regard to case, and
// no name or topic with a NUL passes for the part before it.
TEST(AccessPolicyTest, NamesAreComparedWholeAndDnsLabelByLabel) {
  // The names with a NUL are given a length, since a plain literal would end at the NUL: 16 bytes
  // of name, the NUL and 9 bytes after it make 26. The one of 17 bytes asks whether a trailing `*`
  // can take in the NUL itself.
  const struct {
    std::string pattern;
    std::string name;
    bool matches;
  } dns[] = {
      {"*.agents.example.org", "web-1.agents.example.org", true},
      {"*.agents.example.org", "a.b.agents.example.org", false},  // two labels
      {"*.agents.example.org", "agents.example.org", false},
      {"*.agents.example.org", ".agents.example.org", false},
      {"*.agents.example.org", "WEB-1.Agents.EXAMPLE.org", true},
      {"Sink.Example.Org", "sink.example.org", true},
      {"web-?.agents.example.org", "web-2.agents.example.org", true},
      {"sink.example.org", std::string("sink.example.org\0.evil.net", 26), false},
      {"sink.example.org*", std::string("sink.example.org\0", 17), false},
      {"*", "host", true},
      {"*", "a.b", false},
  };
  for (const auto& c : dns) {
    EXPECT_EQ(DnsPatternMatches(c.pattern, c.name), c.matches) << c.pattern << " against " << c.name;
  }
  auto parsed = AccessPolicy::Parse(kPolicy);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  // The same question put to a whole policy: a DNS name, a subject and a topic that equal a
  // permitted one up to the NUL. The last expectation uses the plain topic, to show that the
  // refusals come from the NUL and not from a policy that allows nothing.
  const ClientIdentity nul_san{"CN=x", {std::string("web-1.agents.example.org\0.evil.net", 34)}};
  const ClientIdentity nul_subject{std::string("CN=sink-1,O=Example\0", 20), {}};
  const ClientIdentity sink{"CN=sink-1,O=Example", {}};
  EXPECT_FALSE(parsed.value().Allows(nul_san, Action::kPublish, "journal"));
  EXPECT_FALSE(parsed.value().Allows(nul_subject, Action::kSubscribe, "journal"));
  EXPECT_FALSE(parsed.value().Allows(sink, Action::kSubscribe, std::string("journal\0evil", 12)));
  EXPECT_TRUE(parsed.value().Allows(sink, Action::kSubscribe, "journal"));
}

// A refusal line says what the broker saw of the client, and whether no entry
// names it (a subject written in another order, a certificate without the
// DNS name an entry wants) or the entries naming it give other topics.
TEST(AccessPolicyTest, RefusalLineSaysWhatWasSeen) {
  auto parsed = AccessPolicy::Parse(kPolicy);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  const AccessPolicy& p = parsed.value();
  // The first two clients have the same subject parts in a different order, and just the first is
  // named, as subjects are compared byte for byte. The third has two DNS names outside the
  // pattern, which also brings out the plural "DNS names". Without a certificate the text ends
  // early and says nothing of entries.
  const struct {
    ClientIdentity client;
    std::string seen;
  } cases[] = {
      {{"CN=sink-1,O=Example", {"sink-1.example.org"}},
       "; seen: subject \"CN=sink-1,O=Example\", DNS name \"sink-1.example.org\"; the entries naming them allow no "
       "such topic"},
      {{"O=Example,CN=sink-1", {}},
       "; seen: subject \"O=Example,CN=sink-1\", no DNS names; no entry of the access file names them"},
      {{"CN=web-1", {"web-1.example.org", "web-1"}},
       "; seen: subject \"CN=web-1\", DNS names \"web-1.example.org\", \"web-1\"; no entry of the access file names "
       "them"},
      {{}, "; seen: no client certificate"},
  };
  // Names supplies the flag, as in Access::Check, so the wording is tested together with the
  // policy's own answer.
  for (const auto& c : cases) EXPECT_EQ(SeenPart(c.client, p.Names(c.client)), c.seen) << c.client.subject;
}

TEST(AccessPolicyTest, MistakesInTheFileAreRefusedWithWhere) {
  // `error` is the beginning of the expected text. The backslashes are doubled so that the YAML
  // parser, not C++, makes the control bytes. Entries count from 1: the misspelt key stands in the
  // second and gives "entry 2".
  const struct {
    std::string yaml;
    std::string error;
  } cases[] = {
      {"clients: [", "not YAML: "},
      {"client: []", "a mapping with the list \"clients\" is due"},
      {"clients: []\nextra: 1", "unknown key \"extra\""},
      {"clients:\n  - publish: [a]", "entry 1: give exactly one of subject and dns"},
      {"clients:\n  - subject: a\n    dns: b", "entry 1: give exactly one of subject and dns"},
      {"clients:\n  - subject: a\n  - subject: b\n    publsh: [a]", "entry 2: unknown key \"publsh\""},
      {"clients:\n  - subject: a\n    publish: journal", "entry 1: publish must be a list of topic patterns"},
      {"clients:\n  - subject: \"a\\0b\"", "entry 1: subject holds a control byte"},
      {"clients:\n  - dns: a\n    publish: [\"j\\x01\"]", "entry 1: publish: a pattern holds a control byte"},
      {"clients:\n  - dns: a\n    durable: sink", "entry 1: durable must be a list of name patterns"},
  };
  for (const auto& c : cases) {
    auto parsed = AccessPolicy::Parse(c.yaml);
    ASSERT_FALSE(parsed.ok()) << c.yaml;
    // Compares the beginning alone, because what follows "not YAML: " is the YAML library's own
    // wording.
    EXPECT_EQ(parsed.error().text().substr(0, c.error.size()), c.error) << parsed.error().text();
  }
}

// The example the README shows is a working file: agents publish, the sink
// reads, operators may end streams.
TEST(AccessPolicyTest, TheExampleFileWorks) {
  // KELO_SOURCE_DIR has to be defined by the build as a string. The file is read from the source
  // tree, so an edit to the example can fail this test.
  auto loaded = AccessPolicy::Load(std::string(KELO_SOURCE_DIR) + "/examples/access.yaml");
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  const ClientIdentity agent{"CN=web-1", {"web-1.agents.example.org"}};
  // As the broker sees the certificate of -subj "/CN=central-sink/O=Example".
  const ClientIdentity sink{"O=Example,CN=central-sink", {}};
  EXPECT_TRUE(loaded.value().Allows(agent, Action::kPublish, "journal"));
  EXPECT_FALSE(loaded.value().Allows(agent, Action::kSubscribe, "journal"));
  EXPECT_TRUE(loaded.value().Allows(sink, Action::kSubscribe, "journal"));
  EXPECT_FALSE(loaded.value().Allows(sink, Action::kUnsubscribe, "journal"));
}

}  // namespace
}  // namespace kelo::broker
