/*
 * Checks how CefString converts between UTF-8 and UTF-16, what malformed text becomes, and how
 * copies, moves, comparisons and borrowed buffers behave. The conversion tests run over tables
 * that pair one text in both encodings, and print the row's name on failure. Lengths count UTF-16
 * units, not characters or UTF-8 bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "include/cef_base.h"

TEST(CefStringTest, Utf8Utf16RoundTrip) {
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"empty", "", u""},
      {"ascii", "hello", u"hello"},
      {"latin", "Gr\xc3\xbc\xc3\x9f" "e", u"Gr\u00fc\u00dfe"},
      {"euro", "\xe2\x82\xac 5", u"\u20ac 5"},
      {"cjk", "\xe6\xb1\xbd\xe8\xbd\xa6", u"\u6c7d\u8f66"},
      {"emoji surrogate pair", "a\xf0\x9f\x9a\x97z", u"a\U0001F697z"},
      {"embedded nul", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const Case& c : cases) {
    CefString from8(c.utf8);
    EXPECT_EQ(from8.ToString16(), c.utf16) << c.name;
    // The emoji row has six UTF-8 bytes but length 4: a, two surrogates and z. The embedded nul
    // counts as a unit like the others.
    EXPECT_EQ(from8.length(), c.utf16.size()) << c.name;
    CefString from16(c.utf16);
    EXPECT_EQ(from16.ToString(), c.utf8) << c.name;
    EXPECT_EQ(std::string(from16), c.utf8) << c.name;
  }
}

TEST(CefStringTest, MalformedInputBecomesReplacementWithoutLosingText) {
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"stray continuation", "a\x80z", u"a\ufffdz"},
      {"invalid byte", "a\xffz", u"a\ufffdz"},
      {"truncated at end", "ab\xe2\x82", u"ab\ufffd"},
      {"truncated before ascii", "\xe2\x82z", u"\ufffdz"},
      {"overlong", "\xc0\xaf", u"\ufffd\ufffd"},
      {"encoded surrogate", "\xed\xa0\x80z", u"\ufffd\ufffd\ufffdz"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},
  };
  for (const Case& c : cases) {
    CefString str;
    // A false result still leaves converted text behind. A sequence cut short gives one U+FFFD, as
    // e2 82 does, while bytes that can form no valid sequence give one each, so c0 af gives two.
    EXPECT_FALSE(str.FromString(c.utf8)) << c.name;
    EXPECT_EQ(str.ToString16(), c.utf16) << c.name;
  }

  std::u16string lone = u"a";
  lone.push_back(static_cast<char16_t>(0xD800));
  lone += u"b";
  lone.push_back(static_cast<char16_t>(0xDC00));
  cef_string_utf8_t out = {};
  // The result 0 reports the lone surrogates, yet out holds the replaced text and still has to be
  // cleared.
  EXPECT_EQ(cef_string_utf16_to_utf8(lone.data(), lone.size(), &out), 0);
  EXPECT_EQ(std::string(out.str, out.length), "a\xef\xbf\xbd" "b\xef\xbf\xbd");
  cef_string_utf8_clear(&out);
  EXPECT_EQ(out.str, nullptr);
}

TEST(CefStringTest, ValueSemanticsAndComparison) {
  CefString a("abc");
  CefString copy(a);
  a = "xyz";
  EXPECT_EQ(copy.ToString(), "abc");
  EXPECT_EQ(a.ToString(), "xyz");

  CefString moved(std::move(a));
  EXPECT_EQ(moved.ToString(), "xyz");
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty

  CefString empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.length(), 0u);
  // An empty string still points at a terminating zero, so c_str() can be read without a null
  // check.
  ASSERT_NE(empty.c_str(), nullptr);
  EXPECT_EQ(empty.c_str()[0], u'\0');
  EXPECT_EQ(std::u16string(CefString("hi").c_str()), u"hi");

  EXPECT_TRUE(CefString("abc") == CefString(u"abc"));
  EXPECT_TRUE(CefString("abc") != CefString("abd"));
  EXPECT_TRUE(CefString("ab") < CefString("abc"));
  EXPECT_TRUE(CefString("b") > CefString("abc"));
  EXPECT_EQ(CefString("a").compare(CefString("a")), 0);

  CefString ascii;
  EXPECT_TRUE(ascii.FromASCII("plain"));
  EXPECT_EQ(ascii.ToString(), "plain");

  // A string that refers to a caller's buffer copies nothing.
  const char16 buffer[] = u"shared";
  CefString view;
  view.FromString(buffer, 6, false);
  // With false as the last argument the view keeps the caller's pointer, so buffer has to outlive
  // it.
  EXPECT_EQ(view.c_str(), buffer);
  EXPECT_EQ(CefString(view).ToString(), "shared");
}
