/*
 * Holds the rules to their exact status codes and texts, so rewording a refusal or moving a limit
 * fails here. The larger tests are tables: a loop builds a protobuf message from each row, calls
 * the rule and compares the result, with SCOPED_TRACE naming the row that failed. Statuses are
 * compared through Verdict, which pairs code and text. Several limits are spelled out as numbers
 * in the expected texts, and these must change together with the protocol constants.
 */
#include "broker/rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelo::broker {
namespace {

// The refusals both brokers answer with, word for word: the texts are what
// publishers and subscribers log.
struct Verdict {
  grpc::StatusCode code;
  std::string text;
};

Verdict Of(const grpc::Status& st) { return {st.error_code(), st.error_message()}; }

// EXPECT rather than ASSERT, so a wrong code still shows the text and the loops go on to their
// remaining rows.
void ExpectVerdict(const grpc::Status& st, const Verdict& want) {
  EXPECT_EQ(st.error_code(), want.code);
  EXPECT_EQ(st.error_message(), want.text);
}

TEST(RulesTest, PublishStreamRequests) {
  struct Case {
    const char* name;
    uint64_t first;
    int messages;
    std::optional<uint64_t> next;
    size_t publisher_bytes;
    Verdict want;
  };
  const grpc::StatusCode bad = grpc::StatusCode::INVALID_ARGUMENT;
  const grpc::StatusCode ok = grpc::StatusCode::OK;
  // An empty `next` stands for a stream's opening request. In the wrapped row, first 1 against a
  // due 0 would also fail as a gap; the expected text proves that the overflow check comes first.
  // The two rows at UINT64_MAX differ only in message count, one fitting and two not.
  const std::vector<Case> cases = {
      {"any first number but 0 opens a stream", 41, 2, std::nullopt, 0, {ok, ""}},
      {"the number due follows", 43, 1, 43, 0, {ok, ""}},
      {"0 is no message number", 0, 1, std::nullopt, 0,
       {bad, "publish stream: message number 0 where 0 was due"}},
      {"a gap", 45, 1, 43, 0, {bad, "publish stream: message number 45 where 43 was due"}},
      {"the last number there is", UINT64_MAX, 1, std::nullopt, 0, {ok, ""}},
      {"past the last number", UINT64_MAX, 2, std::nullopt, 0,
       {bad, "publish stream: message numbers would pass 18446744073709551615"}},
      {"after the last number (next wrapped)", 1, 1, uint64_t{0}, 0,
       {bad, "publish stream: message numbers would pass 18446744073709551615"}},
      {"the longest publisher name", 1, 1, std::nullopt, protocol::kMaxPublisherBytes, {ok, ""}},
      {"a publisher name too long", 1, 1, std::nullopt, protocol::kMaxPublisherBytes + 1,
       {bad, "publish stream: publisher name of 257 bytes, at most 256"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::PublishRequest request;
    request.set_first_sequence(c.first);
    request.set_publisher(std::string(c.publisher_bytes, 'p'));
    for (int i = 0; i < c.messages; ++i) request.add_messages()->mutable_message()->set_topic("t");
    ExpectVerdict(CheckStreamRequest(request, c.next), c.want);
  }
}

TEST(RulesTest, StreamedMessages) {
  protocol::StreamedMessage m;
  m.mutable_message()->set_topic("t");
  m.set_id(std::string(protocol::kMaxIdBytes, 'i'));
  EXPECT_TRUE(CheckStreamedMessage(m).ok());
  m.set_id(std::string(protocol::kMaxIdBytes + 1, 'i'));
  ExpectVerdict(CheckStreamedMessage(m), {grpc::StatusCode::INVALID_ARGUMENT, "id of 513 bytes, at most 512"});

  // The id is checked before the size, so the overlong one must go or it would be refused again
  // instead of the message.
  m.clear_id();
  // The payload alone fills the limit; the topic and the field overhead push the encoded message
  // past it.
  m.mutable_message()->set_payload(std::string(protocol::kMaxMessageBytes, 'x'));
  const Verdict too_large = Of(CheckStreamedMessage(m));
  EXPECT_EQ(too_large.code, grpc::StatusCode::INVALID_ARGUMENT);
  // Taken from protobuf, so the test need not work out the encoding overhead by hand.
  const size_t size = m.message().ByteSizeLong();
  EXPECT_EQ(too_large.text, "message too large: " + std::to_string(size) + " bytes, at most 1048576");
}

TEST(RulesTest, FirstReceiveRequests) {
  struct Case {
    const char* name;
    std::string topic;
    std::string durable;
    Verdict want;
  };
  const grpc::StatusCode bad = grpc::StatusCode::INVALID_ARGUMENT;
  const std::vector<Case> cases = {
      {"a plain subscription", "journal", "", {grpc::StatusCode::OK, ""}},
      {"a durable one", "journal", "central-1_a", {grpc::StatusCode::OK, ""}},
      {"a topic with a control byte", "a\nb", "", {bad, "topic holds a control byte"}},
      {"a durable name with a space", "journal", "a b",
       {bad, "durable name: use 1 to 64 letters, digits, '-' or '_'"}},
      {"a durable name too long", "journal", std::string(65, 'd'),
       {bad, "durable name: use 1 to 64 letters, digits, '-' or '_'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::ReceiveRequest first;
    first.set_topic(c.topic);
    first.set_durable(c.durable);
    // With a null access the well-formed rows are expected to pass, the durable one included, so
    // this table tests form and not permission.
    ExpectVerdict(CheckFirstReceive(first, /*access=*/nullptr, ClientIdentity{}), c.want);
  }
}

TEST(RulesTest, PublishLineTails) {
  struct Case {
    const char* name;
    std::string payload;
    bool log_payloads;
    std::string want;
  };
  const std::string long_message(kMessageShown + 5, 'm');
  // In the first row the JSON escapes are decoded to plain quotes and then escaped again by
  // platform::Quote, which is why the expected text looks like the input. The long message is 5
  // bytes over kMessageShown, so 80 of its 85 bytes remain, followed by the mark.
  const std::vector<Case> cases = {
      {"an entry's MESSAGE, quoted", R"({"MESSAGE":"disk \"sda\" full","PRIORITY":"3"})", false,
       R"(: MESSAGE "disk \"sda\" full")"},
      {"cut at kMessageShown bytes", R"({"MESSAGE":")" + long_message + R"("})", false,
       ": MESSAGE \"" + std::string(kMessageShown, 'm') + "\u2026\""},
      {"a piece that ends inside it", R"({"MESSAGE":"half)", false, ": MESSAGE \"half\u2026\""},
      {"no MESSAGE, nothing", R"({"PRIORITY":"3"})", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::Message m;
    m.set_topic("t");
    m.set_payload(c.payload);
    EXPECT_EQ(PublishLineTail(m, c.log_payloads), c.want);
  }
  // This payload holds no MESSAGE member, so without log_payloads the tail would be empty; with it
  // the whole text form appears.
  protocol::Message m;
  m.set_topic("t");
  m.set_payload("x");
  EXPECT_EQ(PublishLineTail(m, /*log_payloads=*/true), ": " + protocol::TextForm(m));
}

TEST(RulesTest, TopicsQuotedForLogLines) {
  EXPECT_EQ(Quoted("journal-\u00e9"), "\"journal-\u00e9\"");
  // The literal is split because \x takes as many hex digits as follow, and the b would be read as
  // one of them.
  EXPECT_EQ(Quoted("a\x1b" "b"), "\"a\\x1bb\"");
}

}  // namespace
}  // namespace kelo::broker
