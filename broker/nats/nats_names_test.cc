#include "broker/nats/nats_names.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelo::broker {
namespace {

TEST(SubjectToken, PlainTopicsStayAndOthersAreEncodedIntoOneToken) {
  const struct {
    std::string topic;
    std::string token;
  } cases[] = {
      {"logs", "logs"},
      {"Host-7", "Host-7"},
      {"", "_"},
      {"a.b", "_a_2Eb"},
      {"a_b", "_a_5Fb"},
      {"*", "__2A"},
      {">", "__3E"},
      {"two words", "_two_20words"},
      {std::string("n\0l", 3), "_n_00l"},
      {"\xc3\xa9t\xc3\xa9", "__C3_A9t_C3_A9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SubjectToken(c.topic), c.token) << c.topic;
  }
}

// Topics that a careless encoding would merge: each pair differs, and so
// must their tokens. None may hold a character NATS reads as a separator or
// wildcard.
TEST(SubjectToken, DistinctTopicsNeverShareAToken) {
  const std::string topics[] = {"a.b",  "a_2Eb", "_a_2Eb", "a_b", "a__b", "_", "",  "__",
                                "a",    "_a",    "A",      "a-b", "a b",  "a\tb", "ab", "a*",
                                "a>",   "a_2A",  "_61",    "a%2E", std::string(1, '\0'), "\xff"};
  std::map<std::string, std::string> seen;
  for (const auto& t : topics) {
    const std::string token = SubjectToken(t);
    EXPECT_FALSE(token.empty());
    EXPECT_EQ(token.find_first_of(".*> \t\r\n"), std::string::npos) << token;
    auto [it, fresh] = seen.emplace(token, t);
    EXPECT_TRUE(fresh) << "topics \"" << it->second << "\" and \"" << t << "\" share token " << token;
  }
}

// Header values come back as they went, spaces at the ends (which NATS
// trims) and bytes outside printable ASCII included.
TEST(HeaderValue, EveryValueComesBackWhole) {
  for (const std::string& value : {std::string("\"CN=build\" farm m1"), std::string(" lead"), std::string("trail "),
                                  std::string(" "), std::string("a%20b"), std::string("t\tn\n\0\xff", 7)}) {
    const std::string header = HeaderValue(value);
    EXPECT_EQ(FromHeaderValue(header), value) << header;
    ASSERT_FALSE(header.empty());
    EXPECT_NE(header.front(), ' ') << header;
    EXPECT_NE(header.back(), ' ') << header;
  }
  EXPECT_EQ(HeaderValue("\"CN=a b\" m1"), "\"CN=a b\" m1");
}

// A durable consumer's description gives back its owner whatever the
// subject holds; a description of another kind gives none.
TEST(DurableDescription, RecordsTheOwnerWhole) {
  for (const std::string& owner : {std::string("CN=sink-1,O=Example"), std::string(""), std::string(" a, owner b "),
                                  std::string("CN=x\0y", 6)}) {
    EXPECT_EQ(DurableOwnerIn(DurableDescription(owner)), owner) << DurableDescription(owner);
  }
  for (const std::string other : {"", "kelo", "kelo durablex", "made by hand"}) {
    EXPECT_EQ(DurableOwnerIn(other), std::nullopt) << other;
  }
}

TEST(RedactedUrl, HidesThePasswordOrTokenAndNothingElse) {
  const struct {
    std::string url, want;
  } cases[] = {
      {"nats://kelo:S3cretPw!@127.0.0.1:4222", "nats://kelo:***@127.0.0.1:4222"},
      {"tls://kelo:p@ss@host:4222", "tls://kelo:***@host:4222"},  // '@' inside the password
      {"nats://s3cr3t-token@host:4222", "nats://***@host:4222"},
      {"nats://kelo:@host:4222", "nats://kelo:***@host:4222"},
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"nats://host:4222/path@x", "nats://host:4222/path@x"},  // an '@' past the host is no user part
      {"kelo:pw@host:4222", "kelo:***@host:4222"},  // no scheme
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactedUrl(c.url), c.want) << c.url;
}

TEST(ValidNatsName, LettersDigitsDashAndUnderscoreOnly) {
  for (const std::string& ok : std::vector<std::string>{"KELO", "audit-1", "a_b", std::string(64, 'x')}) {
    EXPECT_TRUE(ValidNatsName(ok)) << ok;
  }
  for (const std::string& bad : std::vector<std::string>{"", "a.b", "a*", "a>", "a b", "caf\xc3\xa9", std::string(65, 'x')}) {
    EXPECT_FALSE(ValidNatsName(bad)) << bad;
  }
}

TEST(ParseAckReply, BothFormsOfJetStreamsAcknowledgementSubject) {
  const struct {
    std::string reply;
    std::optional<AckReply> want;
  } cases[] = {
      {"$JS.ACK.KELO.sub_1.1.42.7.1700000000000000000.3", AckReply{1, 42, 7}},
      {"$JS.ACK.KELO.sub_1.2.42.8.1700000000000000000.0", AckReply{2, 42, 8}},  // sent again
      {"$JS.ACK.hub.ACCHASH.KELO.sub_1.1.42.7.1700000000000000000.3.rnd", AckReply{1, 42, 7}},
      {"$JS.ACK.hub.ACCHASH.KELO.sub_1.1.42.7.1700000000000000000.3", AckReply{1, 42, 7}},
      {"$JS.ACK.KELO.sub_1.1.42.7.1700000000000000000", std::nullopt},  // a token short
      {"$JS.ACK.KELO.sub_1.x.42.7.1.3", std::nullopt},
      {"$JS.ACK.KELO.sub_1.1.99999999999999999999.7.1.3", std::nullopt},  // past 2^64 - 1
      {"_INBOX.abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<AckReply> got = ParseAckReply(c.reply);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.reply;
    if (!got) continue;
    EXPECT_EQ(got->delivered, c.want->delivered) << c.reply;
    EXPECT_EQ(got->stream_sequence, c.want->stream_sequence) << c.reply;
    EXPECT_EQ(got->consumer_sequence, c.want->consumer_sequence) << c.reply;
  }
}

}  // namespace
}  // namespace kelo::broker
