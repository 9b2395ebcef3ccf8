#include "sink/sink.h"

#include <gtest/gtest.h>

namespace kelo::sink {
namespace {

std::string Payload(const std::string& cursor, const std::string& message, const std::string& host = "h") {
  return R"({"Fields":{"MESSAGE":")" + message + R"(","_HOSTNAME":")" + host + R"("},"Cursor":")" + cursor +
         R"(","RealtimeTimestamp":1765800000000000,"MonotonicTimestamp":2})";
}

struct Fed {
  std::string out;
  std::vector<std::string> reports;
  Counters counters;
};

Fed Feed(Form form, const std::vector<std::string>& messages) {
  Fed run;
  Sink sink({.form = form, .utc = true},
            [&run](std::string_view text) {
              run.out.append(text);
              return platform::Error();
            },
            [&run](std::string_view line) { run.reports.emplace_back(line); });
  for (const std::string& m : messages) EXPECT_TRUE(sink.Take(std::string(m)).ok());
  sink.Finish();
  run.counters = sink.counters();
  return run;
}

// Each entry once, whole, in order; what is skipped is reported and counted.
TEST(SinkTest, WritesEachWholeEntryOnce) {
  const std::string big = Payload("big", std::string(100000, 'b'));
  const std::vector<std::string> messages = {
      Payload("1", "one"),
      Payload("1", "one"),               // a retried publish
      "not json",                        // junk
      R"({"Fields":{},"Cursor":"x"})",  // JSON, not an entry
      big.substr(0, kPieceBytes),
      big.substr(kPieceBytes),
      Payload("2", "two", "other"),
      Payload("1", "one", "other"),      // another host's cursor 1 (cursors are per journal)
      big.substr(0, kPieceBytes),        // the long one again, head only: its tail never comes
      Payload("3", "three"),
  };
  const Fed run = Feed(Form::kShort, messages);
  EXPECT_EQ(run.out,
            "Dec 15 12:00:00 h unknown: one\n"
            "Dec 15 12:00:00 h unknown: " + std::string(100000, 'b') + "\n"
            "Dec 15 12:00:00 other unknown: two\n"
            "Dec 15 12:00:00 other unknown: one\n"
            "Dec 15 12:00:00 h unknown: three\n");
  ASSERT_EQ(run.reports.size(), 3u);
  EXPECT_EQ(run.reports[0], "dropped a piece without its head: 8 bytes starting \"not json\"");
  EXPECT_EQ(run.reports[1], "skipped a payload of 26 bytes: not an entry: no \"RealtimeTimestamp\" number");
  EXPECT_EQ(run.reports[2].substr(0, 55), "dropped an entry whose last piece never came (a new ent");
  EXPECT_EQ(run.counters.messages, 10u);
  EXPECT_EQ(run.counters.entries, 5u);
  EXPECT_EQ(run.counters.joined, 1u);
  EXPECT_EQ(run.counters.repeats, 1u);
  EXPECT_EQ(run.counters.not_entries, 1u);
  EXPECT_EQ(run.counters.broken, 2u);
}

TEST(SinkTest, JsonFormIsThePayloadOnALine) {
  const std::string spaced = "{\n\"Fields\": {\"MESSAGE\": \"a\"},\n\"Cursor\": \"c2\", \"RealtimeTimestamp\": 1,"
                             " \"MonotonicTimestamp\": 2}";
  const Fed run = Feed(Form::kJson, {Payload("c1", "x\\ny"), spaced});
  EXPECT_EQ(run.out, Payload("c1", "x\\ny") + "\n" +
                         R"({"Fields":{"MESSAGE":"a"},"Cursor":"c2","RealtimeTimestamp":1,"MonotonicTimestamp":2})"
                         "\n");
}

TEST(SinkTest, AWriterFailureEndsTheRun) {
  Sink sink({}, [](std::string_view) { return platform::Error("write standard output: Broken pipe"); },
            [](std::string_view) {});
  EXPECT_EQ(sink.Take(Payload("1", "one")).text(), "write standard output: Broken pipe");
  // An entry without MESSAGE writes nothing in the short form, so nothing fails.
  EXPECT_TRUE(sink.Take(R"({"Fields":{},"Cursor":"2","RealtimeTimestamp":1,"MonotonicTimestamp":2})").ok());
}

// Entries that come with their publisher and id: two hosts' long entries
// interleaved are both whole; an entry is a repeat only from the same
// publisher (not from another host that names itself alike); and the point
// the subscription may be acknowledged to never passes a piece still held.
TEST(SinkTest, KeyedEntriesJoinByPublisherAndAcknowledgeOnlyWhatIsDone) {
  const std::string a = Payload("ca", std::string(100000, 'a'));
  const std::string b = Payload("cb", std::string(100000, 'b'));
  std::vector<std::string> written;
  Sink sink({.form = Form::kJson, .topic = "logs"},
            [&](std::string_view text) {
              written.emplace_back(text.substr(0, text.size() - 1));
              return platform::Error();
            },
            [](std::string_view) {});
  struct Step {
    std::string payload;
    const char* publisher;
    std::string id;
    uint64_t done_through;  // after this step
  };
  const std::string one = Payload("c1", "one", "shared-name");
  const Step steps[] = {
      {a.substr(0, kPieceBytes), "host-a", "ca/0", 0},
      {one, "host-c", "c1/0", 0},  // written, but behind a's open head
      {b.substr(0, kPieceBytes), "host-b", "cb/0", 0},
      {a.substr(kPieceBytes), "host-a", "ca/1", 2},  // a is whole; b holds 3
      {one, "host-c", "c1/0", 2},                     // a repeat, dropped
      {one, "host-d", "c1/0", 2},                     // another host's cursor c1: written
      {b.substr(kPieceBytes), "host-b", "cb/1", 7},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    ASSERT_TRUE(sink.Take(std::string(steps[i].payload),
                          {.publisher = steps[i].publisher, .id = steps[i].id, .sequence = i + 1})
                    .ok());
    EXPECT_EQ(sink.DoneThrough(), steps[i].done_through) << "step " << i;
  }
  EXPECT_EQ(written, (std::vector<std::string>{one, a, one, b}));
  EXPECT_EQ(sink.counters().repeats, 1u);
  EXPECT_EQ(sink.counters().joined, 2u);

  // A head that cannot be finished within the window is given up: done with.
  ASSERT_TRUE(sink.Take(a.substr(0, kPieceBytes), {.publisher = "host-a", .id = "ca2/0", .sequence = 8}).ok());
  ASSERT_TRUE(sink.Take(Payload("c9", "nine"), {.publisher = "host-c", .id = "c9/0", .sequence = 9}).ok());
  EXPECT_EQ(sink.DoneThrough(), 7u);
  EXPECT_TRUE(sink.GiveUpOldest());
  EXPECT_EQ(sink.DoneThrough(), 9u);
  EXPECT_FALSE(sink.GiveUpOldest());
  EXPECT_EQ(sink.counters().broken, 1u);
}

}  // namespace
}  // namespace kelo::sink
