#include "proxy_bypass_rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trace_capture.h"

namespace peer {
namespace media {
namespace {

TEST(ProxyUrl, TakesTextsApart) {
  const struct {
    std::string text;
    std::string scheme, host;
    int port;
    bool bracketed, parsed;
  } cases[] = {
      {"rtsp://media.lan/a", "rtsp", "media.lan", 0, false, true},
      {"HTTP://Media.LAN:8080/X", "http", "media.lan", 8080, false, true},
      {"[fe80::1]:8554/stream", "", "fe80::1", 8554, true, true},
      {"[fe80::1]", "", "fe80::1", 0, true, true},
      {"http://[fe80::1/x", "http", "fe80::1", 0, true, false},
      {"media.lan:554?x=1", "", "media.lan", 554, false, true},
      {"media.lan?x=1", "", "media.lan", 0, false, true},
      {"file:///sd/a.mp4", "file", "", 0, false, true},
      {"media.lan:554/x", "", "media.lan", 554, false, true},
      {"media.lan: 77x", "", "media.lan", 77, false, true},
      {"h:-5", "", "h", -5, false, true},
      {"h:2147483647", "", "h", 2147483647, false, true},
      {"*", "", "*", 0, false, true},
      // User information is dropped before the host is taken.
      {"http://user:secret@Cam.Lan:8080/live", "http", "cam.lan", 8080, false, true},
      {"http://user@[fe80::2]:99/", "http", "fe80::2", 99, true, true},
      {"http://a@b@host/", "http", "host", 0, false, true},
      {"http://host?q=a@b", "http", "host", 0, false, true},
      // Texts that still cannot be taken apart.
      {"", "", "", 0, false, false},
      {"http://", "http", "", 0, false, false},
      {"data:text/html,<p>", "", "data", 0, false, false},
      {"http://host?a=b:c", "http", "host?a=b", 0, false, false},
      {"h:2147483648", "", "h", 0, false, false},
      {"h:99999999999999999999", "", "h", 0, false, false},
      {"[::1]:x", "", "::1", 0, true, false},
      {"http://user:pa@", "http", "", 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    URL url(c.text);
    EXPECT_EQ(url.parsed, c.parsed);
    EXPECT_EQ(url.bracketed, c.bracketed);
    if (!c.parsed) continue;
    EXPECT_EQ(url.scheme, c.scheme);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
  }
}

TEST(ProxyBypassRule, EntriesAgainstTargets) {
  const struct {
    std::string list;
    std::string target;
    bool bypass;
  } cases[] = {
      {"*.lan;192.168.*", "rtsp://media.lan/a", true},
      {"*.lan;192.168.*", "rtsp://192.168.1.20:8554/x", true},
      {"*.lan;192.168.*", "rtsp://10.192.168.1/x", true},  // a substring test
      {"*.lan;192.168.*", "rtsp://media.com/a", false},
      {"media.lan", "http://media.lan.backup/", true},
      {"a*b", "http://cat.com/", true},
      {"a*b", "http://xyz.com/", false},
      {"*", "file:///sd/a.mp4", true},
      {"*", "http://any.where/", true},
      {"**x", "http://a*x.com/", true},
      {"**x", "http://ax.com/", false},
      {"intranet:8080", "rtsp://intranet:8080/live", true},
      {"intranet:8080", "rtsp://intranet/live", false},
      {"MEDIA.LAN", "rtsp://Media.Lan/x", true},
      {"media.lan; cam.lan", "http://cam.lan/", false},
      {"media.lan; cam.lan", "http://media.lan/", true},
      {"ftp://media.lan", "rtsp://media.lan/a", true},
      {"", "http://media.lan/", false},
      {";", "http://media.lan/", false},
      {";;", "http://media.lan/", false},
      {";;media.lan;;", "http://media.lan/", true},
      {"media.lan", "file:///sd/a.mp4", false},
      {"[fe80::1]:8554", "rtsp://[fe80::1]:8554/s", true},
      // A target that cannot be taken apart is never bypassed.
      {"*", "http://host?a=b:c", false},
      {"host", "data:text/html,hello", false},
      // An entry that cannot be taken apart is skipped, the others still count.
      {"user:pw@;cam.lan", "http://cam.lan/", true},
      {"bad:port;cam.lan", "http://bad/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list + " | " + c.target);
    EXPECT_EQ(BypassRule(c.list).Match(URL(c.target)), c.bypass);
  }
}

TEST(ProxyBypassRule, TokenizeSkipsEmptyPiecesAndKeepsBlanks) {
  std::vector<URL> entries;
  BypassRule::tokenize(";a; b;;c:1;", ";", entries);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].host, "a");
  EXPECT_EQ(entries[1].host, " b");
  EXPECT_EQ(entries[2].port, 1);
  entries.clear();
  BypassRule::tokenize("a,b;c", ",;", entries);
  EXPECT_EQ(entries.size(), 3u);
  EXPECT_TRUE(BypassRule("").entries().empty());
}

TEST(ProxyBypassRule, UnreadableEntryIsLoggedOnceAndSkipped) {
  peer_test::TraceCapture capture;
  BypassRule rule("media.lan;host:nope;cam.lan");
  EXPECT_EQ(rule.entries().size(), 2u);
  EXPECT_EQ(capture.Matching("skipped").size(), 1u);
  // The entry's text is not logged: it may carry user information.
  EXPECT_TRUE(capture.Matching("nope").empty());
}

TEST(ProxySelection, DecidesPerUrlAndKeepsItsRule) {
  ProxySelection selection("http://proxy:3128", "*.lan;10.0.*");
  const char* through = selection.proxy_server("http://media.com/a.mp4");
  ASSERT_NE(through, nullptr);
  EXPECT_STREQ(through, "http://proxy:3128");
  EXPECT_EQ(through, selection.proxy_server_text().c_str());
  EXPECT_EQ(selection.proxy_server("http://cam.lan/live"), nullptr);
  EXPECT_EQ(selection.proxy_server("http://10.0.0.1/x"), nullptr);
  // What cannot be taken apart goes through the proxy, never silently direct.
  EXPECT_EQ(selection.proxy_server("http://user:pw@cam.lan:8080/"), nullptr);
  EXPECT_STREQ(selection.proxy_server("http://cam.lan?x=a:b"), "http://proxy:3128");
  EXPECT_STREQ(selection.proxy_server(""), "http://proxy:3128");

  ProxySelection none("", "");
  EXPECT_STREQ(none.proxy_server("http://media.com/"), "");
}

}  // namespace
}  // namespace media
}  // namespace peer
