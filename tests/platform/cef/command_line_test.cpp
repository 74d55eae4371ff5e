/*
 * Checks how the command line is split into program, switches and plain arguments, and how the
 * process-wide instance behaves. Parse builds a line from an argv and Arguments flattens its plain
 * arguments for comparison. The last test installs a global line, shows that it can't be changed
 * but can be copied, and then replaces it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "include/cef_app.h"
#include "include/cef_command_line.h"

namespace {

CefRefPtr<CefCommandLine> Parse(const std::vector<const char*>& argv) {
  CefRefPtr<CefCommandLine> line = CefCommandLine::CreateCommandLine();
  // The vector has no closing null pointer as main's argv has, so the count alone bounds the
  // parsing.
  line->InitFromArgv(static_cast<int>(argv.size()), argv.data());
  return line;
}

std::vector<std::string> Arguments(CefRefPtr<CefCommandLine> line) {
  CefCommandLine::ArgumentList list;
  line->GetArguments(list);
  std::vector<std::string> out;
  for (const CefString& item : list) out.push_back(item.ToString());
  return out;
}

}  // namespace

// One or two dashes introduce a switch, while a lone dash is an argument. A bare double dash ends
// the switches and is itself dropped: what follows is an argument and keeps its dashes.
TEST(CefCommandLineTest, SwitchesAndValues) {
  CefRefPtr<CefCommandLine> line =
      Parse({"/usr/bin/browser", "--cache-path=/data/cache", "--disable-cookie", "-single=1",
             "--CURLOPT_CAINFO=/etc/ca.pem", "--empty=", "--url=http://a/?b=c", "--twice=1",
             "--twice=2", "--ignore-certificate-errors", "file.html", "-", "--", "--not-a-switch"});
  struct Case {
    const char* name;
    bool present;
    const char* value;
  } cases[] = {
      {"cache-path", true, "/data/cache"},
      {"disable-cookie", true, ""},
      {"single", true, "1"},
      {"CURLOPT_CAINFO", true, "/etc/ca.pem"},
      {"curlopt_cainfo", false, ""},  // names are case-sensitive
      {"empty", true, ""},
      {"url", true, "http://a/?b=c"},  // the value runs past further '='
      {"twice", true, "2"},            // the last one wins
      {"proxy-server", false, ""},
      {"not-a-switch", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(line->HasSwitch(c.name), c.present) << c.name;
    // An absent switch and one without a value both give an empty string; only HasSwitch tells
    // them apart.
    EXPECT_EQ(line->GetSwitchValue(c.name).ToString(), c.value) << c.name;
  }
  EXPECT_EQ(line->GetProgram().ToString(), "/usr/bin/browser");
  EXPECT_EQ(Arguments(line), (std::vector<std::string>{"file.html", "-", "--not-a-switch"}));
  EXPECT_TRUE(line->HasSwitches());
}

// The program name alone counts neither as a switch nor as an argument.
TEST(CefCommandLineTest, EmptyAndNonAsciiValues) {
  CefRefPtr<CefCommandLine> none = Parse({"prog"});
  EXPECT_FALSE(none->HasSwitches());
  EXPECT_FALSE(none->HasArguments());
  EXPECT_TRUE(none->GetSwitchValue("x").empty());

  // The bytes are UTF-8 and must come out as the same text in UTF-16. The literal is split before
  // the last e because a hex escape would otherwise take that letter as another digit.
  CefRefPtr<CefCommandLine> line = Parse({"prog", "--user-root=/data/Gr\xc3\xbc\xc3\x9f" "e"});
  EXPECT_EQ(line->GetSwitchValue("user-root").ToString16(), u"/data/Gr\u00fc\u00dfe");
}

TEST(CefCommandLineTest, GlobalCommandLineIsReadOnlyAndReplaceable) {
  const char* first[] = {"browser", "--cache-path=/a"};
  CefInitGlobalCommandLine(2, first);
  CefRefPtr<CefCommandLine> global = CefCommandLine::GetGlobalCommandLine();
  ASSERT_TRUE(global);
  EXPECT_TRUE(global->IsReadOnly());
  EXPECT_EQ(global->GetSwitchValue("cache-path").ToString(), "/a");

  global->AppendSwitch("added");  // refused: the global line is read-only
  EXPECT_FALSE(global->HasSwitch("added"));

  // The copy is writable and separate: a switch added to it does not show in the global line.
  CefRefPtr<CefCommandLine> copy = global->Copy();
  copy->AppendSwitchWithValue("added", "1");
  EXPECT_EQ(copy->GetSwitchValue("added").ToString(), "1");
  EXPECT_FALSE(global->HasSwitch("added"));

  const char* second[] = {"browser", "--disable-cookie"};
  // Installs a new object in place of the old one and does not rewrite it, so the reference held
  // in global stays valid.
  CefInitGlobalCommandLine(2, second);
  EXPECT_TRUE(CefCommandLine::GetGlobalCommandLine()->HasSwitch("disable-cookie"));
  // A reference taken before keeps its content.
  EXPECT_EQ(global->GetSwitchValue("cache-path").ToString(), "/a");
}
