/*
 * Checks that the executable, a module loaded with dlopen and a library of the executable read the
 * same process-wide command line. The first test has to run before the second, because
 * CefInitGlobalCommandLine replaces the default that the first one reads. The second test then
 * sets known arguments and compares them with what the module answers through two functions found
 * with dlsym.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "include/cef_app.h"
#include "include/cef_command_line.h"

bool UserSeesSwitch(const char* name);

// Runs first: the global command line is not yet set by this process.
TEST(CefExportTest, GlobalCommandLineDefaultsToTheProcessArguments) {
  CefRefPtr<CefCommandLine> global = CefCommandLine::GetGlobalCommandLine();
  ASSERT_TRUE(global);
  std::string program = global->GetProgram().ToString();
  EXPECT_EQ(program.substr(program.rfind('/') + 1), "cef_export_test");
  EXPECT_TRUE(global->IsReadOnly());
}

TEST(CefExportTest, LoadedModuleUsesTheExecutablesCommandLineAndStrings) {
  const char* argv[] = {"browser", "--proxy-server=http://proxy:3128", "--ignore-certificate-errors"};
  CefInitGlobalCommandLine(3, argv);

  // RTLD_NOW resolves the module's undefined functions here, so one that the process does not
  // export fails this call with a dlerror text.
  void* peer = dlopen(CEF_EXPORT_TEST_PEER, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(peer, nullptr) << dlerror();
  using ReadSwitch = bool (*)(const char*, std::string*);
  using ToUtf16 = std::u16string (*)(const std::string&);
  auto read_switch = reinterpret_cast<ReadSwitch>(dlsym(peer, "PeerReadSwitch"));
  auto to_utf16 = reinterpret_cast<ToUtf16>(dlsym(peer, "PeerToUtf16"));
  ASSERT_NE(read_switch, nullptr);
  ASSERT_NE(to_utf16, nullptr);

  std::string value;
  ASSERT_TRUE(read_switch("proxy-server", &value));
  EXPECT_EQ(value, "http://proxy:3128");
  ASSERT_TRUE(read_switch("ignore-certificate-errors", &value));
  EXPECT_EQ(value, "");
  EXPECT_FALSE(read_switch("proxy-bypass-list", &value));
  // The literal is split because a hex escape takes in every hex digit after it, and the e would
  // join \x9f.
  EXPECT_EQ(to_utf16("Stra\xc3\x9f" "e"), u"Stra\u00dfe");

  // The executable's own library sees the same global command line.
  EXPECT_TRUE(UserSeesSwitch("proxy-server"));

  dlclose(peer);
}
