#include "sink/sink.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>

namespace kelo::sink {
namespace {

// The message goes in without escaping, so a caller must pass text that is already valid inside a
// JSON string, such as a backslash followed by n.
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
  // Junk and repeats must give no error either, or one bad message would end the subscriber's run.
  for (const std::string& m : messages) EXPECT_TRUE(sink.Take(std::string(m)).ok());
  sink.Finish();
  run.counters = sink.counters();
  return run;
}

// Each entry once, whole, in order; what is skipped is reported and counted.
TEST(SinkTest, WritesEachWholeEntryOnce) {
  // With its frame the payload is a little over 100000 bytes, more than one piece and less than
  // two, so cutting it once gives exactly a head and a tail.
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
  // The ten messages add up: five entries, one extra piece for the joined entry, one repeat, one
  // payload that was no entry and two broken. The second head of the long entry counts as broken,
  // not as a repeat, because it never gets as far as the deduper.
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
  // The first payload holds an escaped line feed, which is no line break, and passes unchanged;
  // the second holds real ones and is written anew in compact form.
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

// A store that keeps in memory what it was given, and stores it when told.
class FakeStore : public Store {
 public:
  bool Holds(std::string_view text) override { return known.count(std::string(text)) != 0; }
  platform::Error Write(std::string_view text, uint64_t first) override {
    known.emplace(text);
    held.push_back(first);
    return platform::Error();
  }
  uint64_t HeldFrom() const override { return held.empty() ? 0 : held.front(); }
  uint64_t AwaitStored(uint64_t stored, std::stop_token) const override { return stored; }
  uint64_t Stored() const override { return 0; }
  bool AwaitAllStored(std::stop_token) const override { return held.empty(); }

  std::set<std::string> known;
  std::deque<uint64_t> held;  // the `first` of each entry written and not yet stored
};

// With a store, an entry is done only once stored: acknowledgement stops
// below the first delivery of the oldest entry held, a long entry's pieces
// among them; what the store holds already is a repeat, not written.
TEST(SinkTest, WithAStoreOnlyWhatIsStoredIsDone) {
  FakeStore store;
  std::vector<std::string> reports;
  Sink sink({.form = Form::kExport, .topic = "logs", .store = &store},
            [](std::string_view) { return platform::Error("the writer is not used with a store"); },
            [&](std::string_view line) { reports.emplace_back(line); });
  const std::string boot = "0123456789abcdef0123456789abcdef";
  const auto payload = [&](const std::string& cursor, const std::string& message) {
    return R"({"Fields":{"MESSAGE":")" + message + R"(","_BOOT_ID":")" + boot + R"("},"Cursor":")" + cursor +
           R"(","RealtimeTimestamp":1765800000000000,"MonotonicTimestamp":2})";
  };
  const std::string big = payload("big", std::string(100000, 'b'));
  ASSERT_TRUE(sink.Take(payload("c1", "one"), {.publisher = "a", .id = "c1/0", .sequence = 1}).ok());
  ASSERT_TRUE(sink.Take(big.substr(0, kPieceBytes), {.publisher = "b", .id = "big/0", .sequence = 2}).ok());
  ASSERT_TRUE(sink.Take(payload("c2", "two"), {.publisher = "a", .id = "c2/0", .sequence = 3}).ok());
  ASSERT_TRUE(sink.Take(big.substr(kPieceBytes), {.publisher = "b", .id = "big/1", .sequence = 4}).ok());
  // Written: one (from 1), two (at most 2: the long head held it back), the long one (at most 2).
  ASSERT_EQ(store.held.size(), 3u);
  EXPECT_EQ(store.held[0], 1u);
  EXPECT_LE(store.held[1], 2u);
  EXPECT_LE(store.held[2], 2u);
  EXPECT_EQ(sink.WrittenThrough(), 4u);
  EXPECT_EQ(sink.DoneThrough(), 0u);
  store.held.pop_front();  // "one" stored
  EXPECT_EQ(sink.DoneThrough(), store.held.front() - 1);
  store.held.clear();
  EXPECT_EQ(sink.DoneThrough(), 4u);
  // What the store holds comes again (a broker delivering again): dropped, done at once.
  ASSERT_TRUE(sink.Take(payload("c1", "one"), {.publisher = "c", .id = "c1/0", .sequence = 5}).ok());
  EXPECT_TRUE(store.held.empty());
  EXPECT_EQ(sink.DoneThrough(), 5u);
  EXPECT_EQ(sink.counters().repeats, 1u);
  EXPECT_EQ(sink.counters().entries, 3u);
  EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace kelo::sink
