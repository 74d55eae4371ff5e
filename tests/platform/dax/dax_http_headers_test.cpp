// The engine's HTTP header record and stream array as handlers and clients
// use them: first line and status code, fields in order with case-blind
// lookup, refusal of texts that would start a header of their own, and a
// stream read back in pieces.

#include <gtest/gtest.h>

#include <string>

#include "DaxHTTPHeaders.h"
#include "DaxStreamArray.h"

namespace {

// One record goes through all the steps, so each expectation rests on the calls before it.
TEST(DaxHTTPHeadersTest, KeepsFieldsInOrderAndReadsTheStatus) {
  DaxHTTPHeaders h;
  EXPECT_STREQ(h.GetStatusLine(), "");
  EXPECT_EQ(h.GetStatusCode(), 0);
  // A code is read only from a line that opens with an HTTP version and holds exactly three digits
  // there. The reason phrase may be missing, while a request line, 20 and 2000 all give 0.
  const struct {
    const char* line;
    int code;
  } lines[] = {{"HTTP/1.1 200 OK", 200},       {"HTTP/1.0 500 Internal Server Error", 500},
               {"HTTP/1.1 404", 404},          {"POST /ctl HTTP/1.1", 0},
               {"HTTP/1.1 20 OK", 0},          {"HTTP/1.1 2000 OK", 0}};
  for (const auto& l : lines) {
    ASSERT_EQ(h.SetStatusLine(l.line), DAX_OK) << l.line;
    EXPECT_EQ(h.GetStatusCode(), l.code) << l.line;
  }
  ASSERT_EQ(h.Add("CONTENT-TYPE", "text/xml"), DAX_OK);
  ASSERT_EQ(h.AddFormat("CONTENT-LENGTH", "%d", 11), DAX_OK);
  ASSERT_EQ(h.Add("X-Two", "a"), DAX_OK);
  ASSERT_EQ(h.Add("x-two", "b"), DAX_OK);
  ASSERT_EQ(h.SetDate(), DAX_OK);
  // Type, length, both spellings of X-Two and the date make five: Add appends even when the name
  // is already present.
  ASSERT_EQ(h.Count(), 5u);
  EXPECT_STREQ(h.NameAt(1), "CONTENT-LENGTH");
  EXPECT_STREQ(h.ValueAt(1), "11");
  EXPECT_STREQ(h.Get("content-type"), "text/xml");
  // Of two fields with the same name, lookup gives the one added first.
  EXPECT_STREQ(h.Get("X-TWO"), "a");
  EXPECT_EQ(std::string(h.Get("DATE")).size(), 29u);  // "Fri, 18 Dec 2026 10:00:00 GMT"
  // One call removes both spellings, taking the count from 5 to 3, so a second call finds nothing.
  EXPECT_EQ(h.Remove("x-Two"), DAX_OK);
  EXPECT_EQ(h.Remove("X-Two"), DAXERR_NOT_FOUND);
  EXPECT_EQ(h.Count(), 3u);
  EXPECT_EQ(h.NameAt(3), nullptr);
  h.RemoveAll();
  EXPECT_EQ(h.Count(), 0u);
  EXPECT_STREQ(h.GetStatusLine(), "");
}

TEST(DaxHTTPHeadersTest, RefusesTextsThatWouldStartAFieldOfTheirOwn) {
  DaxHTTPHeaders h;
  const struct {
    const char* name;
    const char* value;
  } bad[] = {{"X", "a\r\nSet-Cookie: x=1"}, {"X\r\nY", "a"}, {"X:Y", "a"}, {"", "a"}, {nullptr, "a"}, {"X", nullptr}};
  for (const auto& b : bad) EXPECT_EQ(h.Add(b.name, b.value), DAXERR_INVALID_ARG) << (b.value ? b.value : "(null)");
  EXPECT_EQ(h.SetStatusLine("HTTP/1.1 200 OK\r\nX: y"), DAXERR_INVALID_ARG);
  // Every refused text went to this one record, so a count of 0 shows that none left a field
  // behind.
  EXPECT_EQ(h.Count(), 0u);
}

TEST(DaxStreamArrayTest, ReadsBackWhatWasWrittenInPieces) {
  DaxStreamArray s;
  ASSERT_EQ(s.Write("hello ", 6), DAX_OK);
  ASSERT_EQ(s.Write("world", 5), DAX_OK);
  char buffer[8];
  uint32_t read = 0;
  ASSERT_EQ(s.Read(buffer, 8, &read), DAX_OK);
  EXPECT_EQ(std::string(buffer, read), "hello wo");
  EXPECT_EQ(s.Available(), 3u);
  // Asking for 8 with 3 bytes left still succeeds and gives 3. Only a read that starts with
  // nothing left reports the end.
  ASSERT_EQ(s.Read(buffer, 8, &read), DAX_OK);
  EXPECT_EQ(std::string(buffer, read), "rld");
  EXPECT_EQ(s.Read(buffer, 8, &read), DAXERR_END_OF_FILE);
  EXPECT_EQ(read, 0u);
  s.Rewind();
  ASSERT_EQ(s.Read(buffer, 5, &read), DAX_OK);
  EXPECT_EQ(std::string(buffer, read), "hello");
}

}  // namespace
