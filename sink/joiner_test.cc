/*
 * Drives a Joiner through a table of message streams and checks, step by step, which payload comes
 * back whole and which complaint comes with it. Payload builds text of an exact length that
 * ParseEntry accepts, and Pieces cuts it at kPieceBytes as the agent does. Each case has a joiner
 * of its own, feeds it the steps in order and then looks at what Finish says. State carries over
 * from step to step, so many cases close with a small entry to show that the joiner has recovered.
 */
#include "sink/joiner.h"

#include <gtest/gtest.h>

#include "sink/entry.h"

namespace kelo::sink {
namespace {

// An agent payload of exactly `size` bytes (at least 90), its MESSAGE made
// of `fill` bytes.
std::string Payload(size_t size, const std::string& cursor = "c", char fill = 'x') {
  const std::string head = R"({"Fields":{"MESSAGE":")";
  const std::string tail = R"("},"Cursor":")" + cursor + R"(","RealtimeTimestamp":1,"MonotonicTimestamp":2})";
  // The fill takes what the frame leaves: with cursor "small" the head is 22 bytes and the tail
  // 65, so a size of 100 gets 13 fill bytes. A size below the frame would wrap the unsigned
  // subtraction round to a huge count.
  std::string p = head + std::string(size - head.size() - tail.size(), fill) + tail;
  EXPECT_TRUE(ParseEntry(p).ok());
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
  // Byte 65535 is the last of the first piece and still lies in the fill, as the tail takes only
  // the final 65 of the 65636 bytes.
  brace[kPieceBytes - 1] = '}';
  ASSERT_TRUE(ParseEntry(brace).ok());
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
  // The limits are set around the 204800 bytes of `big`: the third piece passes 2 * kPieceBytes
  // and leaves a fourth to discard, while only the short last piece passes 3 * kPieceBytes, so
  // that entry goes with a single complaint.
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
    // Every string starts with "", so the prefix check alone would accept any complaint here.
    if (c.at_finish.empty()) {
      EXPECT_EQ(finish, "");
    }
    // Finish must close the entry even when its tail never came.
    EXPECT_FALSE(joiner.open());
  }
}

}  // namespace
}  // namespace kelo::sink
