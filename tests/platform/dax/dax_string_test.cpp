/*
 * Checks a string class from its buffer handling up to the URL editing built on it. Most tests
 * feed a table of inputs through one operation and compare the text left in the string, the status
 * and, where there is one, a second output. Operations edit the string in place, so a failed one
 * is also checked for leaving its text alone. The last test sends random text from a fixed seed
 * through the URL operations and requires that an escaped parameter value comes back unchanged.
 */
#include "DaxString.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// Copies the text into a std::string, so that EXPECT_EQ compares contents. On two plain char
// pointers it would compare addresses.
std::string Str(const DaxString& s) { return s.c_str(); }

TEST(DaxStringTest, AssignAppendFormatSwapClear) {
  DaxString s;
  EXPECT_STREQ(s.c_str(), "");
  EXPECT_TRUE(s.empty());
  ASSERT_EQ(s.assign("abc"), DAX_OK);
  ASSERT_EQ(s.append("def"), DAX_OK);
  // The length limits what is taken: 2 of "ghij" adds "gh", which makes eight bytes in all.
  ASSERT_EQ(s.append("ghij", 2), DAX_OK);
  EXPECT_EQ(Str(s), "abcdefgh");
  EXPECT_EQ(s.length(), 8u);
  // Lengths count bytes, not characters: the two bytes form one UTF-8 character and the x behind
  // them is left out.
  ASSERT_EQ(s.assign("\xC3\xA4x", 2, DAX_CHARSET_UTF8), DAX_OK);
  EXPECT_EQ(Str(s), "\xC3\xA4");
  ASSERT_EQ(s.format("%s-%05u", "id", 42u), DAX_OK);
  EXPECT_EQ(Str(s), "id-00042");
  DaxString t;
  t.assign("other");
  s.swap(t);
  EXPECT_EQ(Str(s), "other");
  EXPECT_EQ(Str(t), "id-00042");
  // From here to the assignment of s.c_str() + 5 the source lies inside the string's own buffer.
  // An implementation that frees or overwrites the buffer before it has copied the source would
  // read lost text. The last step takes the second half of "otherother", starting at offset 5.
  ASSERT_EQ(s.assign(s), DAX_OK);
  EXPECT_EQ(Str(s), "other");
  ASSERT_EQ(s.append(s.c_str()), DAX_OK) << "appending its own text";
  EXPECT_EQ(Str(s), "otherother");
  ASSERT_EQ(s.assign(s.c_str() + 5), DAX_OK) << "assigning a part of itself";
  EXPECT_EQ(Str(s), "other");
  s.clear();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.assign(nullptr), DAX_OK);
  // An unknown charset number is refused even for plain ASCII input.
  EXPECT_EQ(s.assign("x", 1, 99), DAXERR_INVALID_ARG);
}

// Tells an empty text from a null one by comparing buffer addresses on purpose: both read as "",
// but only the null assignment goes back to the shared text that a new string points to.
TEST(DaxStringTest, NullTextLeavesNoBufferEmptyTextKeepsIt) {
  const DaxString fresh;  // no buffer: its c_str() is the shared empty text
  DaxString s;
  ASSERT_EQ(s.assign("buffered"), DAX_OK);
  ASSERT_EQ(s.assign(""), DAX_OK);
  EXPECT_TRUE(s.empty());
  EXPECT_NE(s.c_str(), fresh.c_str()) << "an empty text keeps the buffer";
  ASSERT_EQ(s.assign(nullptr), DAX_OK);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.c_str(), fresh.c_str()) << "a null text frees the buffer";
  ASSERT_EQ(s.assign("again"), DAX_OK);
  EXPECT_EQ(Str(s), "again");
}

// Converts UTF-16 bytes to UTF-8. A zero unit ends the text even when more bytes follow, and input
// that cannot be decoded becomes the replacement character U+FFFD (EF BF BD) instead of an error.
TEST(DaxStringTest, Utf16InEitherByteOrder) {
  struct Case {
    const char* name;
    std::string bytes;
    int charset;
    std::string expected;
  };
  // The inputs contain zero bytes, so each is built with an explicit length. In the surrogate case
  // the bytes 3D D8 00 DE read as D83D DE00 in little-endian order, which gives 0x10000 + (0x3D <<
  // 10) + 0x200 = U+1F600, or F0 9F 98 80 in UTF-8. With an odd count, the leftover byte turns
  // into one replacement character.
  const Case kCases[] = {
      {"LE ascii", std::string("A\0b\0", 4), DAX_CHARSET_UTF16LE, "Ab"},
      {"BE ascii", std::string("\0A\0b", 4), DAX_CHARSET_UTF16BE, "Ab"},
      {"LE umlaut", std::string("\xE4\0", 2), DAX_CHARSET_UTF16LE, "\xC3\xA4"},
      {"BE euro", std::string("\x20\xAC", 2), DAX_CHARSET_UTF16BE, "\xE2\x82\xAC"},
      {"LE surrogate pair", std::string("\x3D\xD8\x00\xDE", 4), DAX_CHARSET_UTF16LE, "\xF0\x9F\x98\x80"},
      {"terminator ends text", std::string("A\0\0\0B\0", 6), DAX_CHARSET_UTF16LE, "A"},
      {"lone surrogate", std::string("\x00\xD8", 2), DAX_CHARSET_UTF16LE, "\xEF\xBF\xBD"},
      {"odd byte count", std::string("A\0B", 3), DAX_CHARSET_UTF16LE, "A\xEF\xBF\xBD"},
  };
  for (const Case& c : kCases) {
    DaxString s;
    ASSERT_EQ(s.assign(c.bytes.data(), c.bytes.size(), c.charset), DAX_OK) << c.name;
    EXPECT_EQ(Str(s), c.expected) << c.name;
  }
}

TEST(DaxStringTest, ComparisonsAndSearch) {
  DaxString s;
  s.assign("iapdevice");
  EXPECT_EQ(s.cmp("iapdevice"), 0);
  EXPECT_LT(s.cmp("iapdevicf"), 0);
  EXPECT_GT(s.cmp("iap"), 0);
  // A null text counts as smaller than a non-empty one and is not an error.
  EXPECT_GT(s.cmp(nullptr), 0);
  EXPECT_EQ(s.cmpn("iapXXX", 3), 0);
  EXPECT_EQ(s.cmpi("IAPDevice"), 0);
  EXPECT_NE(s.cmp("IAPDevice"), 0);
  EXPECT_EQ(s.find("dev"), 3);
  // The second argument is where the search starts: the match at 3 lies before 4 and is not found.
  EXPECT_EQ(s.find("dev", 4), -1);
  EXPECT_EQ(s.find("x"), -1);
  DaxString part;
  ASSERT_EQ(s.substr(&part, 3, 3), DAX_OK);
  EXPECT_EQ(Str(part), "dev");
  // A count past the end is cut to what is left: the text has 9 characters, so 4 remain from
  // offset 5.
  ASSERT_EQ(s.substr(&part, 5, 100), DAX_OK);
  EXPECT_EQ(Str(part), "vice");
  EXPECT_EQ(s.substr(nullptr, 0, 1), DAXERR_INVALID_ARG);
}

// Parsing skips leading spaces, stops at the first character that is no digit and yields 0 when
// there is no number. Values outside the type's range stop at its limit and do not wrap:
// 4294967296 is 4294967295 as 32 bits, not 0. Negative text gives 0 for the unsigned types.
TEST(DaxStringTest, NumberParsing) {
  struct Case {
    const char* text;
    int32_t i;
    uint32_t u32;
    uint64_t u64;
  };
  // The smallest int32_t is written as -2147483647 - 1 because the literal 2147483648 does not fit
  // an int before the minus sign is applied.
  const Case kCases[] = {
      {"", 0, 0, 0},
      {"abc", 0, 0, 0},
      {"42", 42, 42, 42},
      {"  17xyz", 17, 17, 17},
      {"-5", -5, 0, 0},
      {"+8", 8, 8, 8},
      {"4294967295", 2147483647, 4294967295u, 4294967295u},
      {"4294967296", 2147483647, 4294967295u, 4294967296ull},
      {"-2147483648", -2147483647 - 1, 0, 0},
      {"-99999999999", -2147483647 - 1, 0, 0},
      {"18446744073709551615", 2147483647, 4294967295u, 18446744073709551615ull},
      {"99999999999999999999", 2147483647, 4294967295u, 18446744073709551615ull},
  };
  for (const Case& c : kCases) {
    DaxString s;
    s.assign(c.text);
    EXPECT_EQ(s.atoi(), c.i) << '"' << c.text << '"';
    EXPECT_EQ(s.atou32(), c.u32) << '"' << c.text << '"';
    EXPECT_EQ(s.atou64(), c.u64) << '"' << c.text << '"';
  }
}

TEST(DaxStringTest, Escaping) {
  DaxString s;
  // Holds all five characters that XML escapes. An ampersand produced by an earlier replacement
  // must not be escaped again, or "&lt;" would turn into "&amp;lt;".
  s.assign("<a href=\"x\">Tom & Jerry's</a>");
  ASSERT_EQ(s.xml_escape(), DAX_OK);
  EXPECT_EQ(Str(s), "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&apos;s&lt;/a&gt;");

  struct Case {
    const char* plain;
    const char* escaped;
  };
  // Letters, digits and - _ . ~ stay; other bytes become % and two uppercase hex digits. The work
  // is done per byte, so one two-byte character yields two sequences, and a space becomes %20, not
  // a plus sign.
  const Case kCases[] = {
      {"abc-_.~XYZ019", "abc-_.~XYZ019"},
      {"a b/c?d=e&f", "a%20b%2Fc%3Fd%3De%26f"},
      {"iap://dev", "iap%3A%2F%2Fdev"},
      {"\xC3\xA4", "%C3%A4"},
      {"100%", "100%25"},
  };
  for (const Case& c : kCases) {
    DaxString e;
    e.assign(c.plain);
    ASSERT_EQ(e.url_escape(), DAX_OK);
    EXPECT_EQ(Str(e), c.escaped) << c.plain;
    // Unescaping the result must restore the input, including "100%", whose percent sign is itself
    // escaped as %25.
    ASSERT_EQ(e.url_unescape(), DAX_OK);
    EXPECT_EQ(Str(e), c.plain) << c.plain;
  }
  // Malformed sequences stay as they are.
  for (const char* text : {"%", "%4", "%zz", "a%2"}) {
    // Three of these texts end inside a sequence, so the decoder has to check that two more
    // characters exist before it reads them.
    DaxString e;
    e.assign(text);
    ASSERT_EQ(e.url_unescape(), DAX_OK);
    EXPECT_EQ(Str(e), text);
  }
}

// One URL operation applied to one input.
struct UrlCase {
  const char* name;
  // Assigned to a fresh string for each case, so no case depends on the one before it.
  const char* url;
  // A lambda without captures converts to this plain function pointer. Operations with a single
  // result ignore the second argument.
  VelmoraError (*op)(DaxString& url, DaxString& out);
  VelmoraError result;
  // Compared whatever the status is: an operation that fails must leave the URL as it was.
  const char* url_after;
  // Null skips the comparison, while "" is a real expectation: a lookup that fails must leave the
  // output empty, and a key without a value reads as an empty text with DAX_OK.
  const char* out;  // second output, when the operation has one
};

TEST(DaxStringTest, UrlOperations) {
  const UrlCase kCases[] = {
      {"protocol", "iapdevice://dev0?x=1", [](DaxString& u, DaxString&) { return u.url_protocol(); }, DAX_OK,
       "iapdevice", nullptr},
      {"protocol of a plain path", "/media/usb", [](DaxString& u, DaxString&) { return u.url_protocol(); },
       DAX_OK, "", nullptr},
      {"protocol: scheme only inside the query", "dev?PATH=iap://x",
       [](DaxString& u, DaxString&) { return u.url_protocol(); }, DAX_OK, "", nullptr},
      {"protocol: not a scheme", "a b://x", [](DaxString& u, DaxString&) { return u.url_protocol(); }, DAX_OK, "",
       nullptr},
      {"remove protocol", "mtp://dev/a/b?x=1", [](DaxString& u, DaxString&) { return u.remove_protocol(); },
       DAX_OK, "dev/a/b?x=1", nullptr},
      {"remove protocol: scheme only inside the query",
       "dev?PATH=iap://x", [](DaxString& u, DaxString&) { return u.remove_protocol(); }, DAX_OK,
       "dev?PATH=iap://x", nullptr},
      {"remove parameters", "mtp://dev?x=1&y=2",
       [](DaxString& u, DaxString&) { return u.remove_url_parameters(); }, DAX_OK, "mtp://dev", nullptr},
      {"device name", "iapdevice://usb-1?open=1",
       [](DaxString& u, DaxString&) {
         VelmoraError e = u.remove_url_parameters();
         return e ? e : u.remove_protocol();
       },
       DAX_OK, "usb-1", nullptr},
      {"get parameter", "iap://dev?a=1&b=two%20words",
       [](DaxString& u, DaxString& o) { return u.get_url_parameter("b", &o); }, DAX_OK,
       "iap://dev?a=1&b=two%20words", "two words"},
      {"get parameter: key is not a prefix", "iap://dev?ab=1&a=2",
       [](DaxString& u, DaxString& o) { return u.get_url_parameter("a", &o); }, DAX_OK, "iap://dev?ab=1&a=2",
       "2"},
      {"get parameter: empty value", "iap://dev?a=&b", [](DaxString& u, DaxString& o) { return u.get_url_parameter("b", &o); },
       DAX_OK, "iap://dev?a=&b", ""},
      {"get parameter: absent", "iap://dev?a=1",
       [](DaxString& u, DaxString& o) { return u.get_url_parameter("c", &o); }, DAXERR_NOT_FOUND,
       "iap://dev?a=1", ""},
      {"get parameter: no query", "iap://dev",
       [](DaxString& u, DaxString& o) { return u.get_url_parameter("a", &o); }, DAXERR_NOT_FOUND, "iap://dev",
       ""},
      {"set parameter: add first", "http://cache/cache",
       [](DaxString& u, DaxString&) { return u.set_url_parameter("remoteurl", "http://x/y?z=1"); }, DAX_OK,
       "http://cache/cache?remoteurl=http%3A%2F%2Fx%2Fy%3Fz%3D1", nullptr},
      {"set parameter: add next", "mtp://dev?a=1",
       [](DaxString& u, DaxString&) { return u.set_url_parameter("b", "2"); }, DAX_OK, "mtp://dev?a=1&b=2",
       nullptr},
      {"set parameter: replace in place", "mtp://dev?a=1&b=2&c=3",
       [](DaxString& u, DaxString&) { return u.set_url_parameter("b", "x y"); }, DAX_OK,
       "mtp://dev?a=1&b=x%20y&c=3", nullptr},
      {"set parameter: later duplicates dropped", "mtp://dev?b=1&a=1&b=2",
       [](DaxString& u, DaxString&) { return u.set_url_parameter("b", "9"); }, DAX_OK, "mtp://dev?b=9&a=1",
       nullptr},
      {"set parameter: key without value", "mtp://dev?flag&a=1",
       [](DaxString& u, DaxString&) { return u.set_url_parameter("flag", "1"); }, DAX_OK,
       "mtp://dev?flag=1&a=1", nullptr},
      {"set parameter int", "mtp://dev",
       [](DaxString& u, DaxString&) { return u.set_url_parameter_int("wait_for_open", -1); }, DAX_OK,
       "mtp://dev?wait_for_open=-1", nullptr},
      {"set parameter uint", "mtp://dev?cacheonly=0",
       [](DaxString& u, DaxString&) { return u.set_url_parameter_uint("cacheonly", 4000000000u); }, DAX_OK,
       "mtp://dev?cacheonly=4000000000", nullptr},
      {"set parameter: no key", "mtp://dev",
       [](DaxString& u, DaxString&) { return u.set_url_parameter("", "1"); }, DAXERR_INVALID_ARG, "mtp://dev",
       nullptr},
      {"append parameter keeps duplicates", "x?a=1",
       [](DaxString& u, DaxString&) { return u.append_url_parameter("a", "2"); }, DAX_OK, "x?a=1&a=2", nullptr},
      {"append parameter to empty text", "",
       [](DaxString& u, DaxString&) { return u.append_url_parameter("http-header", "TE: trailers"); }, DAX_OK,
       "?http-header=TE%3A%20trailers", nullptr},
      {"append parameter after a bare '?'", "x?",
       [](DaxString& u, DaxString&) { return u.append_url_parameter("a", "1"); }, DAX_OK, "x?a=1", nullptr},
      {"remove parameter: middle", "x?a=1&b=2&c=3",
       [](DaxString& u, DaxString&) { return u.remove_url_parameter("b"); }, DAX_OK, "x?a=1&c=3", nullptr},
      {"remove parameter: last", "x?a=1&b=2", [](DaxString& u, DaxString&) { return u.remove_url_parameter("b"); },
       DAX_OK, "x?a=1", nullptr},
      {"remove parameter: only", "x?a=1", [](DaxString& u, DaxString&) { return u.remove_url_parameter("a"); },
       DAX_OK, "x", nullptr},
      {"remove parameter: every occurrence", "x?a=1&b=2&a=3",
       [](DaxString& u, DaxString&) { return u.remove_url_parameter("a"); }, DAX_OK, "x?b=2", nullptr},
      {"remove parameter: absent", "x?a=1", [](DaxString& u, DaxString&) { return u.remove_url_parameter("b"); },
       DAXERR_NOT_FOUND, "x?a=1", nullptr},
      {"remove ddp", "ddpiapdevice://10.0.0.2:4711?PATH=iapdevice%3A%2F%2Fdev0",
       [](DaxString& u, DaxString& o) { return u.remove_ddp(&o); }, DAX_OK, "iapdevice://dev0",
       "ddpiapdevice://10.0.0.2:4711"},
      {"remove ddp: local URL", "iap://dev0/music?x=1", [](DaxString& u, DaxString& o) { return u.remove_ddp(&o); },
       DAX_OK, "iap://dev0/music?x=1", ""},
      {"append ddp path", "ddpiapdevice://host:1",
       [](DaxString& u, DaxString&) { return u.append_ddp_path("iapdevice://dev0?a=1&b=2"); }, DAX_OK,
       "ddpiapdevice://host:1?PATH=iapdevice%3A%2F%2Fdev0%3Fa%3D1%26b%3D2", nullptr},
      {"path component 0", "mtp://dev/Music/Album?x=1", [](DaxString& u, DaxString& o) { return u.path(0, &o); },
       DAX_OK, "mtp://dev/Music/Album?x=1", "dev"},
      {"path component 2", "mtp://dev/Music/Album?x=1", [](DaxString& u, DaxString& o) { return u.path(2, &o); },
       DAX_OK, "mtp://dev/Music/Album?x=1", "Album"},
      {"path component past the end", "/a/b", [](DaxString& u, DaxString& o) { return u.path(2, &o); },
       DAXERR_NOT_FOUND, "/a/b", ""},
      {"append path", "http://host:80", [](DaxString& u, DaxString&) { return u.append_path("cache"); }, DAX_OK,
       "http://host:80/cache", nullptr},
      {"append path before the query", "/data/cc/?x=1",
       [](DaxString& u, DaxString&) { return u.append_path("/velmora_cloudcache.db"); }, DAX_OK,
       "/data/cc/velmora_cloudcache.db?x=1", nullptr},
      // The engine's option part after the first "??" is not part of the query.
      {"get parameter before the option part", "http://h/cache?uid=t1&resourceid=master??http-context-id=a.s.cache",
       [](DaxString& u, DaxString& o) { return u.get_url_parameter("resourceid", &o); }, DAX_OK,
       "http://h/cache?uid=t1&resourceid=master??http-context-id=a.s.cache", "master"},
      {"get parameter: only in the option part", "http://h/c?a=1??b=2",
       [](DaxString& u, DaxString& o) { return u.get_url_parameter("b", &o); }, DAXERR_NOT_FOUND,
       "http://h/c?a=1??b=2", ""},
      {"set parameter before the option part", "http://h/c?a=1??b=2",
       [](DaxString& u, DaxString&) { return u.set_url_parameter("c", "3"); }, DAX_OK, "http://h/c?a=1&c=3??b=2",
       nullptr},
      {"set parameter: replace, option part kept", "http://h/c?a=1&a=4&d=5??a=2",
       [](DaxString& u, DaxString&) { return u.set_url_parameter("a", "3"); }, DAX_OK, "http://h/c?a=3&d=5??a=2",
       nullptr},
      {"set parameter: no query, only options", "http://h/c??b=2",
       [](DaxString& u, DaxString&) { return u.set_url_parameter("a", "1"); }, DAX_OK, "http://h/c?a=1??b=2",
       nullptr},
      {"append parameter before the option part", "x?a=1??o=1",
       [](DaxString& u, DaxString&) { return u.append_url_parameter("a", "2"); }, DAX_OK, "x?a=1&a=2??o=1", nullptr},
      {"remove the query's last parameter, options kept", "x?a=1&b=2??b=3",
       [](DaxString& u, DaxString&) { return u.remove_url_parameter("b"); }, DAX_OK, "x?a=1??b=3", nullptr},
      {"remove parameter: only in the option part", "x?a=1??b=3",
       [](DaxString& u, DaxString&) { return u.remove_url_parameter("b"); }, DAXERR_NOT_FOUND, "x?a=1??b=3",
       nullptr},
      {"get option", "http://h/c?a=1??http-context-id=alice.svc.cache&http-header=TE%3A%20trailers",
       [](DaxString& u, DaxString& o) { return u.get_url_option("http-header", &o); }, DAX_OK,
       "http://h/c?a=1??http-context-id=alice.svc.cache&http-header=TE%3A%20trailers", "TE: trailers"},
      {"get option: not in the query", "http://h/c?a=1??b=2",
       [](DaxString& u, DaxString& o) { return u.get_url_option("a", &o); }, DAXERR_NOT_FOUND,
       "http://h/c?a=1??b=2", ""},
      {"get option: no option part", "http://h/c?a=1",
       [](DaxString& u, DaxString& o) { return u.get_url_option("a", &o); }, DAXERR_NOT_FOUND, "http://h/c?a=1", ""},
      {"path stops at the option part", "http://h/cache??a=1", [](DaxString& u, DaxString& o) { return u.path(1, &o); },
       DAX_OK, "http://h/cache??a=1", "cache"},
  };
  for (const UrlCase& c : kCases) {
    DaxString url, out;
    ASSERT_EQ(url.assign(c.url), DAX_OK);
    // Runs the operation itself, so it has to come before the checks of url and out, which look at
    // what it left behind.
    EXPECT_EQ(c.op(url, out), c.result) << c.name;
    EXPECT_EQ(Str(url), c.url_after) << c.name;
    if (c.out) {
      EXPECT_EQ(Str(out), c.out) << c.name;
    }
  }
}

// append_ddp_path escapes the whole local URL into one PATH parameter, so the '?' and '=' of the
// inner URL cannot be taken for those of the outer one. remove_ddp reverses this: the string
// becomes the unescaped inner URL and the output receives the outer address without PATH.
TEST(DaxStringTest, DdpRoundTripAndParameterReads) {
  DaxString url;
  url.assign("ddpiapdevice://10.1.1.1:5000");
  ASSERT_EQ(url.append_ddp_path("iapdevice://dev0?open=1"), DAX_OK);
  DaxString ddp;
  ASSERT_EQ(url.remove_ddp(&ddp), DAX_OK);
  EXPECT_EQ(Str(url), "iapdevice://dev0?open=1");
  EXPECT_EQ(Str(ddp), "ddpiapdevice://10.1.1.1:5000");

  int32_t i = 0;
  uint32_t u = 0;
  url.assign("x?n=-12&m=77&t=abc");
  EXPECT_EQ(url.get_url_parameter_int("n", &i), DAX_OK);
  EXPECT_EQ(i, -12);
  EXPECT_EQ(url.get_url_parameter_uint("m", &u), DAX_OK);
  EXPECT_EQ(u, 77u);
  // A key that exists but holds no number is still found: the status is DAX_OK and the value 0.
  // Only the missing key "z" reports DAXERR_NOT_FOUND, so callers can tell the two apart by the
  // status.
  EXPECT_EQ(url.get_url_parameter_uint("t", &u), DAX_OK);
  EXPECT_EQ(u, 0u);
  EXPECT_EQ(url.get_url_parameter_int("z", &i), DAXERR_NOT_FOUND);
}

TEST(DaxStringTest, AbsolutePaths) {
  struct Case {
    const char* text;
    bool absolute;
  };
  const Case kCases[] = {{"/data", true}, {"mtp://dev", true}, {"music/a", false}, {"", false},
                         {"a?u=http://x", false}};
  for (const Case& c : kCases) {
    DaxString s;
    s.assign(c.text);
    EXPECT_EQ(s.is_absolute(), c.absolute) << c.text;
  }
}

// URLs come from outside (other processes, metapools, devices): any text,
// however malformed, goes through every operation without a crash or an
// overrun (the sanitizer build watches), and the escaping round trip holds.
TEST(DaxStringTest, ArbitraryUrlsAreHandled) {
  // Made of the characters that steer the parsers, the letters of the PATH key that remove_ddp
  // looks for and some hex digits, so short random texts often form separators, keys and whole or
  // broken percent sequences.
  static const char kAlphabet[] = "?&=%:/.PATHab0F~ ";
  // The seed is fixed and the generator's sequence is defined by the C++ standard, so a failing
  // round comes up again on the next run.
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    size_t length = rng() % 24;
    // sizeof includes the terminating zero, hence the minus one: a zero byte inside the text would
    // cut it short at assign(), which takes a C string. Lengths run from 0 to 23, so the empty
    // text is covered too.
    for (size_t i = 0; i < length; ++i) text += kAlphabet[rng() % (sizeof kAlphabet - 1)];
    DaxString url, out;
    ASSERT_EQ(url.assign(text.c_str()), DAX_OK);
    // Spreads 3000 rounds over nine operations, 333 or 334 for each. Their statuses are ignored on
    // purpose, because an error is a valid answer to malformed text; what matters here is that the
    // call returns.
    switch (round % 9) {
      case 0: url.url_protocol(); break;
      case 1: url.remove_protocol(); break;
      case 2: url.get_url_parameter("PATH", &out); break;
      case 3: url.set_url_parameter("a", text.c_str()); break;
      case 4: url.remove_url_parameter("a"); break;
      case 5: url.remove_ddp(&out); break;
      case 6: url.path(rng() % 3, &out); break;
      case 7: url.append_path(text.c_str()); break;
      case 8: url.url_unescape(); break;
    }
    DaxString value;
    ASSERT_EQ(value.assign(text.c_str()), DAX_OK);
    DaxString key_url;
    // The round trip starts from a fixed, well-formed URL, so it tests the escaping of the random
    // value and not the parsing of a random address.
    key_url.assign("x://y");
    ASSERT_EQ(key_url.set_url_parameter("k", value.c_str()), DAX_OK);
    // out may still hold text from the switch above, so the read has to replace it, also when the
    // value is empty.
    ASSERT_EQ(key_url.get_url_parameter("k", &out), DAX_OK);
    EXPECT_EQ(Str(out), text) << "parameter value did not survive the round trip";
  }
}

}  // namespace
