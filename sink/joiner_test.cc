#include "sink/joiner.h"

#include <gtest/gtest.h>

#include <chrono>

#include "protocol/payload.h"

namespace kelo::sink {
namespace {

// An agent payload of exactly `size` bytes (at least 90), its MESSAGE made
// of `fill` bytes.
std::string Payload(size_t size, const std::string& cursor = "c", char fill = 'x') {
  const std::string head = R"({"Fields":{"MESSAGE":")";
  const std::string tail = R"("},"Cursor":")" + cursor + R"(","RealtimeTimestamp":1,"MonotonicTimestamp":2})";
  std::string p = head + std::string(size - head.size() - tail.size(), fill) + tail;
  EXPECT_TRUE(protocol::ParsePayload(p).ok());
  return p;
}

// The loop stops once `at` reaches the size, so an exact multiple gets no empty last piece: 204800
// bytes give three pieces of 65536 and one of 8192, while 131072 bytes give just two.
std::vector<std::string> Pieces(const std::string& payload) {
  std::vector<std::string> pieces;
  for (size_t at = 0; at < payload.size(); at += kPieceBytes) pieces.push_back(payload.substr(at, kPieceBytes));
  return pieces;
}

TEST(JoinerTest, JoinsAndDropsAsTheStreamDemands) {
  const std::string small = Payload(100, "small");
  const std::string big = Payload(200 * 1024, "big");         // four pieces
  const std::string exact2 = Payload(2 * kPieceBytes, "x2");  // two full pieces, no empty third
  const std::string exact1 = Payload(kPieceBytes, "x1");
  // A full piece that ends with '}' inside a string is not an entry's end.
  std::string brace = Payload(kPieceBytes + 100, "brace");
  brace[kPieceBytes - 1] = '}';
  ASSERT_TRUE(protocol::ParsePayload(brace).ok());
  const auto bp = Pieces(big);
  ASSERT_EQ(bp.size(), 4u);

  struct Step {
    std::string message;
    std::string whole;    // "" when the step completes nothing
    std::string dropped;  // the start of the complaint; "" when none
  };
  struct Case {
    const char* name;
    size_t max_entry_bytes;
    std::vector<Step> steps;
    std::string at_finish;  // the start of Finish's complaint
  };
  const Case cases[] = {
      {"whole messages pass", kDefaultMaxEntryBytes, {{small, small, ""}, {exact1, exact1, ""}}, ""},
      {"pieces join",
       kDefaultMaxEntryBytes,
       {{bp[0], "", ""}, {bp[1], "", ""}, {bp[2], "", ""}, {bp[3], big, ""}, {small, small, ""}},
       ""},
      {"an exact multiple ends on a full piece",
       kDefaultMaxEntryBytes,
       {{Pieces(exact2)[0], "", ""}, {Pieces(exact2)[1], exact2, ""}, {small, small, ""}},
       ""},
      {"a brace at a piece's end inside a string",
       kDefaultMaxEntryBytes,
       {{Pieces(brace)[0], "", ""}, {Pieces(brace)[1], brace, ""}},
       ""},
      {"a head whose tail never comes gives way to the next entry",
       kDefaultMaxEntryBytes,
       {{bp[0], "", ""}, {bp[1], "", ""}, {small, small, "dropped an entry whose last piece never came (a new entry began): 131072 bytes in 2 piece(s)"}},
       ""},
      {"a head gives way to another head",
       kDefaultMaxEntryBytes,
       {{bp[0], "", ""}, {bp[0], "", "dropped an entry whose last piece never came"}, {bp[1], "", ""},
        {bp[2], "", ""}, {bp[3], big, ""}},
       ""},
      {"tails without a head",
       kDefaultMaxEntryBytes,
       {{bp[1], "", "dropped a piece without its head: 65536 bytes starting \"xxxx"},
        {bp[3], "", "dropped a piece without its head: "},
        {small, small, ""}},
       ""},
      {"a head still open at the end", kDefaultMaxEntryBytes, {{bp[0], "", ""}},
       "dropped an entry whose last piece had not come at the end: 65536 bytes in 1 piece(s) starting "
       "\"{\\\"Fields\\\":{\\\"MESSAGE\\\":\\\"xxx"},
      {"an entry past the limit is dropped with its remaining pieces",
       2 * kPieceBytes,
       {{bp[0], "", ""}, {bp[1], "", ""},
        {bp[2], "", "dropping an entry larger than 131072 bytes, the most joined"},
        {bp[3], "", "dropped the rest of that entry: 204800 bytes in 4 pieces"},
        {small, small, ""}},
       ""},
      {"a limit below one piece is raised to one piece", 10, {{exact1, exact1, ""}, {small, small, ""}}, ""},
      {"the limit counts the whole entry",
       3 * kPieceBytes,
       {{bp[0], "", ""}, {bp[1], "", ""}, {bp[2], "", ""},
        {bp[3], "", "dropped an entry of 204800 bytes, larger than 196608"}, {small, small, ""}},
       ""},
      {"other text is handed on for the parser to judge",
       kDefaultMaxEntryBytes,
       {{"{\"Cursor\":\"c\"}", "{\"Cursor\":\"c\"}", ""}, {"", "", "dropped a piece without its head: 0 bytes"},
        {"junk", "", "dropped a piece without its head: 4 bytes starting \"junk\""}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Joiner joiner(c.max_entry_bytes);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      Joiner::Outcome out = joiner.Add(std::string(step.message));
      EXPECT_EQ(out.whole.value_or(""), step.whole);
      if (step.dropped.empty()) {
        EXPECT_EQ(out.dropped, "");
      } else {
        EXPECT_EQ(out.dropped.substr(0, step.dropped.size()), step.dropped) << out.dropped;
      }
    }
    const std::string finish = joiner.Finish();
    EXPECT_EQ(finish.substr(0, c.at_finish.size()), c.at_finish) << finish;
    if (c.at_finish.empty()) {
      EXPECT_EQ(finish, "");
    }
    EXPECT_FALSE(joiner.open());
  }
}

}  // namespace
}  // namespace kelo::sink

namespace kelo::sink {
namespace {

// Pieces of several publishers' long entries, interleaved as a topic of
// many hosts has them, with repeats and gaps: each publisher's entries come
// out whole, and what cannot be whole is reported.
TEST(KeyedJoinerTest, JoinsEachPublishersPiecesApart) {
  const std::string a = Payload(150 * 1024, "ca", 'a');  // three pieces
  const std::string b = Payload(70 * 1024, "cb", 'b');   // two pieces
  const auto pa = Pieces(a);
  const auto pb = Pieces(b);
  KeyedJoiner joiner(kDefaultMaxEntryBytes, kDefaultMaxEntryBytes);
  struct Step {
    const char* publisher;
    std::string cursor;
    size_t index;
    std::string piece;
    std::string whole;
    bool repeat = false;
    std::string dropped = "";
  };
  const Step steps[] = {
      {"host-a", "ca", 0, pa[0], ""},
      {"host-b", "cb", 0, pb[0], ""},
      {"host-a", "ca", 1, pa[1], ""},
      {"host-a", "ca", 1, pa[1], "", true},  // delivered again
      {"host-b", "cb", 1, pb[1], b},
      {"host-a", "ca", 0, pa[0], "", true},
      {"host-a", "ca", 2, pa[2], a},
      // A piece whose entry is not open, and one out of order.
      {"host-a", "cx", 1, pa[1], "", false, "dropped a piece from \"host-a\" without the pieces before it: 1"},
      {"host-b", "cb2", 0, pb[0], ""},
      {"host-b", "cb2", 2, pb[1], "", false, "dropped an entry from \"host-b\" whose pieces went missing"},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    KeyedJoiner::Outcome out = joiner.Add(std::string(s.piece), s.publisher, s.cursor, s.index, i + 1);
    EXPECT_EQ(out.whole.value_or(""), s.whole) << "step " << i;
    EXPECT_EQ(out.repeat, s.repeat) << "step " << i;
    EXPECT_EQ(out.dropped.substr(0, s.dropped.size()), s.dropped) << "step " << i << ": " << out.dropped;
    if (s.dropped.empty()) EXPECT_EQ(out.dropped, "") << "step " << i;
  }
  EXPECT_EQ(joiner.open_entries(), 0u);
  EXPECT_EQ(joiner.held_bytes(), 0u);
}

// What an open entry holds is not done with: OldestHeld names its first
// piece until the entry ends or is given up; the bounds give up entries
// rather than growing.
TEST(KeyedJoinerTest, OpenEntriesHoldTheirPiecesWithinTheBounds) {
  const auto pa = Pieces(Payload(200 * 1024, "ca", 'a'));  // four pieces
  const auto pb = Pieces(Payload(200 * 1024, "cb", 'b'));
  KeyedJoiner joiner(3 * kPieceBytes, 5 * kPieceBytes);
  EXPECT_EQ(joiner.OldestHeld(), 0u);
  EXPECT_FALSE(joiner.Add(std::string(pa[0]), "a", "ca", 0, 10).whole);
  EXPECT_FALSE(joiner.Add(std::string(pb[0]), "b", "cb", 0, 11).whole);
  EXPECT_EQ(joiner.OldestHeld(), 10u);
  EXPECT_FALSE(joiner.Add(std::string(pa[1]), "a", "ca", 1, 12).whole);
  EXPECT_FALSE(joiner.Add(std::string(pb[1]), "b", "cb", 1, 13).whole);
  // Five pieces would be held: over the bound, the oldest entry goes.
  KeyedJoiner::Outcome out = joiner.Add(std::string(pa[2]), "a", "ca", 2, 14);
  EXPECT_FALSE(out.whole);
  EXPECT_TRUE(out.dropped.empty()) << out.dropped;
  out = joiner.Add(std::string(pb[2]), "b", "cb", 2, 15);
  EXPECT_NE(out.dropped.find("dropped an entry from \"a\" whose pieces waited too long"), std::string::npos)
      << out.dropped;
  EXPECT_EQ(joiner.OldestHeld(), 11u);
  // a's last piece goes quietly but for one line; b grows past its own limit.
  out = joiner.Add(std::string(pa[3]), "a", "ca", 3, 16);
  EXPECT_NE(out.dropped.find("dropped the rest of that entry from \"a\""), std::string::npos) << out.dropped;
  out = joiner.Add(std::string(pb[3]), "b", "cb", 3, 17);
  EXPECT_NE(out.dropped.find("larger than 196608"), std::string::npos) << out.dropped;
  EXPECT_EQ(joiner.OldestHeld(), 0u);
  EXPECT_EQ(joiner.held_bytes(), 0u);
  // Given up by the caller: done with at once.
  EXPECT_FALSE(joiner.Add(std::string(pa[0]), "a", "ca2", 0, 18).whole);
  EXPECT_NE(joiner.GiveUpOldest("the window is full").find("whose the window is full"), std::string::npos);
  EXPECT_EQ(joiner.OldestHeld(), 0u);
  EXPECT_EQ(joiner.GiveUpOldest("again"), "");
}

// Joining stays linear in the bytes whatever the pieces hold: full pieces
// that each end like an entry's last piece, and are valid JSON up to there
// (each closes an object of its own inside the entry), cost no re-reading of
// what came before.
TEST(JoinerTest, PiecesThatLookLikeEndingsCostNoReparse) {
  const std::string tail = R"(","MonotonicTimestamp":2})";
  const auto piece = [&](const std::string& start, char fill) {
    return start + std::string(kPieceBytes - start.size() - tail.size(), fill) + tail;
  };
  const std::string first = piece(std::string(kHeadMarker) + R"("A":{"v":")", 'x');
  const std::string middle = piece(R"(,"A":{"v":")", 'y');
  ASSERT_EQ(first.size(), kPieceBytes);
  ASSERT_EQ(middle.size(), kPieceBytes);
  Joiner joiner(size_t{512} << 20);
  KeyedJoiner keyed(size_t{512} << 20, size_t{512} << 20);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(joiner.Add(std::string(first)).whole);
  EXPECT_FALSE(keyed.Add(std::string(first), "p", "c", 0, 1).whole);
  for (size_t i = 1; i < 2048; ++i) {  // 128 MiB
    ASSERT_FALSE(joiner.Add(std::string(middle)).whole);
    ASSERT_FALSE(keyed.Add(std::string(middle), "p", "c", i, i + 1).whole);
  }
  // A re-parse per piece would read 128 GiB; reading each byte once, well
  // under a second.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace kelo::sink
