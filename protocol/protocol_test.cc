/*
 * Pins down what other programs and stored ids depend on: the wire bytes and schema of Message,
 * its log text form, and the helpers for ids, repeat keys, windows, names and JSON strings. Most
 * tests walk a table of inputs with literal expected results, so a change of format shows up as a
 * mismatch and not as two functions agreeing with each other. Make builds the messages for both
 * the wire and the text tables. The forms that are read back, message ids and bound publishers,
 * are also written and parsed again.
 */
#include "protocol/protocol.h"
#include "protocol/json_string.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kelo::protocol {
namespace {

// Sets both fields even when they are empty; an empty proto3 field of this kind is the same as an
// unset one, so the tables can use "" for an absent field.
Message Make(std::string topic, std::string payload) {
  Message m;
  m.set_topic(std::move(topic));
  m.set_payload(std::move(payload));
  return m;
}

TEST(MessageWire, EncodesFieldsWithStandardTags) {
  struct Case {
    const char* name;
    Message msg;
    std::string want;
  };
  // A tag is the field number shifted left by 3, plus 2 for length-delimited data: 0x0A for field
  // 1, 0x12 for field 2. The length 200 is the varint C8 01, that is 72 with the continuation bit,
  // then 1 times 128. The literals are split before "ab" because a and b are hex digits and would
  // be read into the \x02 escape.
  const std::vector<Case> cases = {
      {"topic and payload", Make("t", "ab"), std::string("\x0A\x01t\x12\x02" "ab", 7)},
      {"empty topic writes no topic field", Make("", "ab"), std::string("\x12\x02" "ab", 4)},
      {"empty payload writes no payload field", Make("t", ""), std::string("\x0A\x01t", 3)},
      {"empty message is zero bytes", Make("", ""), ""},
      {"long payload takes a two-byte length", Make("", std::string(200, 'x')),
       std::string("\x12\xC8\x01", 3) + std::string(200, 'x')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.msg.SerializeAsString(), c.want) << c.name;
    Message back;
    // Parses the expected bytes, not the ones just serialized, so that an encoder and a decoder
    // with the same mistake cannot hide it.
    ASSERT_TRUE(back.ParseFromString(c.want)) << c.name;
    EXPECT_EQ(back.topic(), c.msg.topic()) << c.name;
    EXPECT_EQ(back.payload(), c.msg.payload()) << c.name;
  }
}

TEST(MessageWire, UnknownFieldsSurviveARoundTrip) {
  // Field 3, varint 5, between the known fields.
  const std::string wire("\x0A\x01t\x18\x05\x12\x01p", 8);
  Message m;
  ASSERT_TRUE(m.ParseFromString(wire));
  EXPECT_EQ(m.topic(), "t");
  EXPECT_EQ(m.payload(), "p");
  const std::string out = m.SerializeAsString();
  EXPECT_EQ(out.size(), wire.size());
  // Only the presence of the two bytes is checked, not their place: protobuf may write unknown
  // fields after the known ones.
  EXPECT_NE(out.find(std::string("\x18\x05", 2)), std::string::npos);
}

// Unsubscribe and Publish answer with Empty, whose encoding has no bytes at all; parsing nothing
// must therefore succeed.
TEST(MessageWire, ZeroBytesDecodeToEmpty) {
  google::protobuf::Empty e;
  EXPECT_TRUE(e.ParseFromString(""));
  EXPECT_EQ(e.ByteSizeLong(), 0u);
}

TEST(ServiceSchema, NamesAndMethodsAreTheWireContract) {
  const auto* file = Message::descriptor()->file();
  EXPECT_EQ(file->name(), "pubsub.proto");
  EXPECT_EQ(file->package(), "kelo_link");
  EXPECT_EQ(Message::descriptor()->full_name(), "kelo_link.Message");
  ASSERT_EQ(file->service_count(), 1);
  const auto* svc = file->service(0);
  EXPECT_EQ(svc->full_name(), "kelo_link.PubSubService");
  // Fatal, since the loop below asks for methods 0 to 2 and an index past the end is not allowed.
  ASSERT_EQ(svc->method_count(), 3);
  struct Want {
    const char* name;
    const char* output;
    bool server_streaming;
  };
  // In the order of declaration in the schema, as method(i) counts them.
  const Want want[] = {{"Subscribe", "kelo_link.Message", true},
                       {"Unsubscribe", "google.protobuf.Empty", false},
                       {"Publish", "google.protobuf.Empty", false}};
  for (int i = 0; i < 3; ++i) {
    const auto* m = svc->method(i);
    EXPECT_EQ(m->name(), want[i].name);
    EXPECT_EQ(m->input_type()->full_name(), "kelo_link.Message");
    EXPECT_EQ(m->output_type()->full_name(), want[i].output);
    EXPECT_EQ(m->server_streaming(), want[i].server_streaming);
    EXPECT_FALSE(m->client_streaming());
  }
  // Looked up by number because the number is what goes on the wire; a renamed field would still
  // be found here and then fail the name check.
  const auto* topic = Message::descriptor()->FindFieldByNumber(1);
  const auto* payload = Message::descriptor()->FindFieldByNumber(2);
  ASSERT_NE(topic, nullptr);
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(topic->name(), "topic");
  EXPECT_EQ(topic->json_name(), "topic");
  // The types differ on purpose: a proto3 string must be UTF-8, while bytes takes any payload.
  EXPECT_EQ(topic->type(), google::protobuf::FieldDescriptor::TYPE_STRING);
  EXPECT_EQ(payload->name(), "payload");
  EXPECT_EQ(payload->json_name(), "payload");
  EXPECT_EQ(payload->type(), google::protobuf::FieldDescriptor::TYPE_BYTES);
}

TEST(TextForm, WritesNonEmptyFieldsQuotedAndEscaped) {
  struct Case {
    const char* name;
    Message msg;
    std::string want;
  };
  // Each printed field ends with a space, the last one too. Octal digits come from the bits of a
  // byte in groups of 2, 3 and 3: 0xC3 is 3, 0, 3 and gives \303, 0xA9 is 2, 5, 1 and gives \251.
  const std::vector<Case> cases = {
      {"both fields", Make("t", "ab"), "topic:\"t\" payload:\"ab\" "},
      {"empty message", Make("", ""), ""},
      {"payload only", Make("", "ab"), "payload:\"ab\" "},
      {"topic only", Make("t", ""), "topic:\"t\" "},
      {"named escapes", Make("", "a\tb\nc\rd\"e\\f"), "payload:\"a\\tb\\nc\\rd\\\"e\\\\f\" "},
      {"printable ASCII is kept, quote excepted", Make("", " ~{}'/?<>&"),
       "payload:\" ~{}'/?<>&\" "},
      {"control bytes in octal", Make("", std::string("\x00\x01\x1F\x7F", 4)),
       "payload:\"\\000\\001\\037\\177\" "},
      {"UTF-8 bytes one by one in octal", Make("", "\xC3\xA9"), "payload:\"\\303\\251\" "},
      {"highest byte", Make("", "\xFF"), "payload:\"\\377\" "},
      {"topic is escaped too", Make("a\"b", "x"), "topic:\"a\\\"b\" payload:\"x\" "},
      {"JSON payload", Make("logs", R"({"MESSAGE":"hi"})"),
       R"(topic:"logs" payload:"{\"MESSAGE\":\"hi\"}" )"},
  };
  for (const auto& c : cases) EXPECT_EQ(TextForm(c.msg), c.want) << c.name;
}

TEST(StreamIds, MessageIdsReadBackAndRefuseOtherForms) {
  std::string_view cursor;
  size_t index = 0;
  // Kept in a named string because ParseMessageId sets cursor to a view into it; a temporary would
  // leave that view dangling.
  const std::string id = MessageId("s=1;i=2;b=3", 12);
  ASSERT_TRUE(ParseMessageId(id, &cursor, &index));
  EXPECT_EQ(cursor, "s=1;i=2;b=3");
  EXPECT_EQ(index, 12u);
  // In turn: no slash twice, no digits, no cursor, not a number, a leading zero (a second spelling
  // of 1), a sign, bytes after the digits, and a number too large for size_t.
  for (const char* bad : {"", "c", "c/", "/1", "c/x", "c/01", "c/-1", "c/1x", "c/99999999999999999999999"}) {
    EXPECT_FALSE(ParseMessageId(bad, &cursor, &index)) << bad;
  }
}

TEST(StreamIds, RepeatKeysTellEveryPartApart) {
  // Digest puts the length of each part before its bytes. So "hostt" with "opic" differs from
  // "host" with "topic", though both join to "hosttopic".
  const platform::Key128 base = RepeatKey("host", "topic", "c/0");
  EXPECT_EQ(base, RepeatKey("host", "topic", "c/0"));
  // Each part counts, and no part's bytes can stand in for another's.
  for (const auto& other : {RepeatKey("host", "topic2", "c/0"), RepeatKey("host2", "topic", "c/0"),
                            RepeatKey("host", "topic", "c/1"), RepeatKey("hostt", "opic", "c/0"),
                            RepeatKey("", "hosttopic", "c/0")}) {
    EXPECT_FALSE(other == base);
  }
  EXPECT_FALSE(RepeatScope("host", "topic") == RepeatScope("host", "topic2"));
  EXPECT_FALSE(RepeatScope("ho", "sttopic") == RepeatScope("host", "topic"));
}

TEST(StreamIds, WindowsAndDurableNames) {
  ReceiveRequest r;
  // An unset window field reads as 0, which takes the default.
  EXPECT_EQ(GrantedWindow(r).messages, kDefaultWindowMessages);
  EXPECT_EQ(GrantedWindow(r).bytes, kDefaultWindowBytes);
  r.set_window_messages(10);
  // Twice the maximum is cut to the maximum, while the 10 messages stay as asked: the two limits
  // are granted independently.
  r.set_window_bytes(kMaxWindowBytes * 2);
  EXPECT_EQ(GrantedWindow(r).messages, 10u);
  EXPECT_EQ(GrantedWindow(r).bytes, kMaxWindowBytes);
  EXPECT_TRUE(ValidDurableName("sink-1_a"));
  // 65 letters is one more than the longest name allowed.
  for (const std::string& bad : {std::string(), std::string(65, 'a'), std::string("a b"), std::string("a.b")}) {
    EXPECT_FALSE(ValidDurableName(bad)) << bad;
  }
}

// A topic with a control byte anywhere, NUL included, is no topic.
TEST(Names, TopicsHoldNoControlByte) {
  // Bytes from 0x80 up are allowed. ValidTopic compares them as unsigned char; as a signed char
  // 0xC3 would be negative and count as a control byte.
  for (const std::string& good : {std::string("journal"), std::string("a b/c*"), std::string("\xC3\xA9t\xC3\xA9")}) {
    EXPECT_TRUE(ValidTopic(good)) << good;
  }
  // The length 12 carries the NUL and what follows it into the string; without it the topic would
  // be plain "journal", which is valid.
  for (const std::string& bad : {std::string("journal\0evil", 12), std::string("a\nb"), std::string("\x7F"),
                                std::string("tab\t")}) {
    EXPECT_FALSE(ValidTopic(bad)) << bad;
  }
}

// The bound publisher tells every (subject, claimed name) pair apart, the
// two that a space would join into one among them, and gives the subject
// back whole.
TEST(Names, BoundPublishersNeverCollide) {
  // Written without escapes, the second pair of neighbours would both read "CN=a" b" c, and the
  // third would collide in the same way through a backslash. The backslashes BoundPublisher adds
  // keep them apart.
  const std::pair<std::string, std::string> pairs[] = {
      {"CN=build", "farm m1"}, {"CN=build farm", "m1"}, {"CN=a\" b", "c"}, {"CN=a", "b\" c"},
      {"CN=a\\", "\" x"},     {"CN=a\\\" ", "x"},       {"CN=x", ""},       {"CN=x ", ""},
  };
  std::set<std::string> seen;
  for (const auto& [subject, claimed] : pairs) {
    const std::string name = BoundPublisher(subject, claimed);
    EXPECT_TRUE(seen.insert(name).second) << name;
    EXPECT_EQ(SubjectOfPublisher(name), subject) << name;
  }
  EXPECT_EQ(BoundPublisher("CN=build", "farm m1"), "\"CN=build\" farm m1");
  // No opening quote, nothing at all, no closing quote, no space after the closing quote, and a
  // last quote that is escaped and so closes nothing.
  for (const std::string unbound : {"host-a", "", "\"open", "\"CN=x\"y", "\"CN=x\\\""}) {
    EXPECT_EQ(SubjectOfPublisher(unbound), std::nullopt) << unbound;
  }
}

TEST(JsonString, DecodesAndTellsWhatTheStrictFormNeverHolds) {
  using End = JsonStringDecode::End;
  const struct {
    std::string text;  // after the opening quote
    size_t max_out;
    std::string value;
    End end;
    size_t pos;
    bool lone, invalid, upper;
  } cases[] = {
      {R"(plain" tail)", SIZE_MAX, "plain", End::kClosed, 6, false, false, false},
      {R"(\"\\\/\b\f\n\r\t")", SIZE_MAX, "\"\\/\b\f\n\r\t", End::kClosed, 17, false, false, false},
      {R"(\u00e9\ud83d\ude00")", SIZE_MAX, "\xc3\xa9\xf0\x9f\x98\x80", End::kClosed, 19, false, false, false},
      {R"(\uD83D\uDE00")", SIZE_MAX, "\xf0\x9f\x98\x80", End::kClosed, 13, false, false, true},
      {R"(\ud83dx")", SIZE_MAX, "\xef\xbf\xbdx", End::kClosed, 8, true, false, false},
      {R"(\ude00\ud83d\u0041")", SIZE_MAX, "\xef\xbf\xbd\xef\xbf\xbd" "A", End::kClosed, 19, true, false, false},
      {"a\xff" "b\"", SIZE_MAX, "a\xef\xbf\xbd" "b", End::kClosed, 4, false, true, false},
      {"\xc3\xa9\xe2\x82\xac\"", SIZE_MAX, "\xc3\xa9\xe2\x82\xac", End::kClosed, 6, false, false, false},
      {"abc", SIZE_MAX, "abc", End::kUnterminated, 3, false, false, false},
      {"ab\\", SIZE_MAX, "ab", End::kUnterminated, 3, false, false, false},
      {"a\nb\"", SIZE_MAX, "a", End::kControlByte, 1, false, false, false},
      {R"(a\qb")", SIZE_MAX, "a", End::kBadEscape, 2, false, false, false},
      {R"(\u12g4")", SIZE_MAX, "", End::kBadUnicode, 4, false, false, false},
      {R"(\u12)", SIZE_MAX, "", End::kShortUnicode, 2, false, false, false},
      // Never half a character: a limit inside one stops before it.
      {"ab\xc3\xa9" "cd\"", 3, "ab", End::kFull, 2, false, false, false},
      {R"(ab\u00e9cd")", 3, "ab", End::kFull, 2, false, false, false},
      {"abcd\"", 4, "abcd", End::kClosed, 5, false, false, false},
  };
  for (const auto& c : cases) {
    std::string out;
    const JsonStringDecode r = DecodeJsonString(c.text, 0, out, c.max_out);
    EXPECT_EQ(out, c.value) << c.text;
    EXPECT_EQ(r.end, c.end) << c.text;
    EXPECT_EQ(r.pos, c.pos) << c.text;
    EXPECT_EQ(r.lone_surrogate, c.lone) << c.text;
    EXPECT_EQ(r.invalid_utf8, c.invalid) << c.text;
    EXPECT_EQ(r.upper_hex, c.upper) << c.text;
  }
}

}  // namespace
}  // namespace kelo::protocol
