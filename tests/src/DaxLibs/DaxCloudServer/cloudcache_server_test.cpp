// The cache server as its clients see it over real HTTP on loopback: its
// descriptions, the track and function actions with their UPnP errors
// (through tools/upnp_client and raw curl envelopes), its events at a
// python GENA subscriber, and its lifecycle.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DaxCloudCacheServer.h"
#include "cloudcache_origin_process.h"
#include "cloudcache_test_support.h"
#include "dlna_test_device.h"

namespace {

using cloudcache_test::LogCapture;
using cloudcache_test::TempFolder;
using dax_dlna_testing::ProcessResult;
using dax_dlna_testing::RunProcess;
using dax_dlna_testing::ScriptProcess;

// The namespace of the answers up to the version digit: the tests append "2" for Reset and "1" for
// the provider actions. It has no "schemas-" part, unlike the namespace in the requests that Post
// sends, so the two must not be merged into one constant.
const char kCacheNs[] = "urn:example-com:service:CloudCacheService:";

// Gives each test a freshly created server on its own port, with its own temporary folder for
// storage. Derived fixtures change the quota or the DLNA settings by overriding the two virtual
// getters. That works because SetUp, not the constructor, calls them, so the derived versions are
// already in place.
class CloudCacheServerTest : public ::testing::Test {
 protected:
  // Runs once per suite, and the derived fixtures are suites of their own that inherit it. The
  // same modules are therefore loaded several times in one process, and each repeated Load has to
  // answer DAX_OK again.
  static void SetUpTestSuite() {
    const DaxPluginModule* module = nullptr;
    ASSERT_EQ(DaxPluginHost::Load(DAX_TRACK_STORAGE_MODULE, &module), DAX_OK);
    ASSERT_EQ(DaxPluginHost::Load(DAX_NET_MODULE, &module), DAX_OK);
  }
  void SetUp() override {
    ASSERT_EQ(DaxCreateOptions(&options_), DAX_OK);
    // Port 0 lets the system pick a free port, so no test may assume a number. The real port is
    // known after Create and is read back through the server's URLs below.
    options_->SetOption("cloudcache.base_url", "http://127.0.0.1:0");
    options_->SetOption("engine.resource_folder", CLOUDCACHE_RESOURCE_FOLDER);
    options_->SetOption("cloudcache.device_name", "Test cache");
    // An empty string means that the option is not set at all, which is different from setting it
    // to an empty value.
    if (*DlnaSettings()) options_->SetOption("cloudcache.dlna_settings", DlnaSettings());
    // The options have to be complete before this call. If it fails, gtest skips the test body but
    // still runs TearDown, so Delete is then called on a server whose Create did not succeed.
    ASSERT_EQ(server_.Create(options_, folder_.path().c_str(), QuotaMiB()), DAX_OK);
    DaxString url;
    ASSERT_EQ(server_.GetServerURL(&url), DAX_OK);
    server_url_ = url.c_str();
    base_ = server_.GetHttpBaseURL();
  }
  void TearDown() override {
    // The server goes first, while the options and the folder it was created with still exist. A
    // test may already have deleted it itself, as the teardown test does, so this can be a second
    // Delete, which is accepted.
    server_.Delete();
    options_->Release();
  }
  virtual uint32_t QuotaMiB() const { return 64; }
  virtual const char* DlnaSettings() const { return ""; }
  /// The CacheUrl an UpsertTrack answers, or "".
  std::string Upsert(const std::string& uid, const std::string& remote) {
    // The single quotes keep characters such as & ; # and < in the uid or the URL away from the
    // shell. A value that itself contains a single quote would end the quoting, so callers can't
    // pass one.
    std::string upsert = Call("UpsertTrack 'CacheUID=" + uid + "' AdapterID=me 'RemoteURL=" + remote + "' CacheInfo=online,60");
    std::string url = upsert.compare(0, 9, "CacheUrl ") == 0 ? upsert.substr(9) : "";
    while (!url.empty() && url.back() == '\n') url.pop_back();
    return url;
  }
  /// "<status> <body bytes>" of a GET of url, the body into file.
  std::string Get(const std::string& url, const std::string& file, const std::string& extra = "") {
    // The URL is quoted because its query contains &, while extra is left bare so that "-r
    // 0-65535" reaches curl as two words. A refused request without a body reads as "404 0", a
    // full one for example as "200 50000".
    return RunProcess("curl -s -o " + file + " -w '%{http_code} %{size_download}' " + extra + " '" + url + "'").out;
  }
  /// The folders of tracks in the track storage.
  std::set<std::string> TrackFolders() {
    std::set<std::string> names;
    // With -A, names that begin with a dot are listed as well but "." and ".." are not, so a track
    // folder with an unusual name still counts.
    std::string listing = RunProcess("ls -A " + folder_.path() + "/tracks").out;
    std::istringstream in(listing);
    std::string name;
    while (std::getline(in, name))
      if (!name.empty()) names.insert(name);
    return names;
  }
  // Runs the client tool as its own process against the device description, so that an action
  // passes through description, SOAP and HTTP as for a real client. The text is pasted into a
  // shell command: the caller quotes whatever the shell would interpret. The answer has one "Name
  // value" line per result, or a single "UPnPError" line with code and text.
  std::string Call(const std::string& action_and_args, int* status = nullptr) {
    ProcessResult r = RunProcess(std::string(DAX_E2E_PYTHON) + " " + DAX_UPNP_CLIENT + " call " + base_ +
                                 "/DeviceDesc.xml " + action_and_args);
    if (status) *status = r.status;
    return r.out;
  }
  /// A raw envelope posted with curl: the whole answer, headers included.
  std::string Post(const std::string& action, const std::string& args) {
    // The args go into the envelope as they are, so a caller has to pass finished XML with its
    // special characters already escaped.
    std::string body = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                       "<s:Body><u:" + action + " xmlns:u=\"urn:schemas-example-com:service:CloudCacheService:2\">" +
                       args + "</u:" + action + "></s:Body></s:Envelope>";
    // Sending the body from a file keeps its quotes and angle brackets out of the shell command
    // line. It is the same file on every call, so two calls can't overlap within one test.
    std::string file = folder_.path() + "/request.xml";
    dax_dlna_testing::WriteFile(file, body);
    // An empty Expect header stops curl from announcing a body with "100-continue". Otherwise an
    // interim answer could come before the real status line, and checks on the first characters of
    // the output would fail. The -i option puts the headers into the output.
    return RunProcess("curl -s -i -H 'Expect:' -H 'SOAPACTION: \"urn:schemas-example-com:service:CloudCacheService:2#" +
                      action + "\"' --data-binary @" + file + " " + base_ + "/ctl/CloudCache")
        .out;
  }

  // Declared first and therefore destroyed last: the server's destructor runs while its storage
  // folder is still there.
  TempFolder folder_;
  IDaxOptions* options_ = nullptr;
  DaxCloudCacheServer server_;
  std::string server_url_;
  std::string base_;
};

TEST_F(CloudCacheServerTest, PublishesItsDescriptionsAndUrls) {
  EXPECT_EQ(server_url_.compare(0, 23, "cloudcache://127.0.0.1:"), 0) << server_url_;
  EXPECT_NE(server_url_.find("/CloudCacheServer/"), std::string::npos);
  EXPECT_NE(server_url_.find("/DeviceDesc.xml?velmora_udn=uuid:"), std::string::npos);
  std::string desc = folder_.path() + "/desc.xml";
  // With -f curl exits with an error on an HTTP error status, so an error page can't be taken for
  // the description.
  ASSERT_EQ(RunProcess("curl -s -f -o " + desc + " " + base_ + "/DeviceDesc.xml").status, 0);
  EXPECT_EQ(RunProcess("xmllint --noout " + desc).status, 0);
  // Matching by local-name() finds the element whatever XML namespace the description declares.
  // The string() takes the first match in the document, and gives "" when there is none.
  auto xpath = [&](const std::string& element) {
    std::string v = RunProcess("xmllint --xpath \"string(//*[local-name()='" + element + "'])\" " + desc).out;
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  };
  EXPECT_EQ(xpath("deviceType"), "urn:schemas-example-com:device:CloudCacheServer:1");
  EXPECT_EQ(xpath("serviceType"), "urn:schemas-example-com:service:CloudCacheService:2");
  EXPECT_EQ(xpath("serviceId"), "urn:example-com:serviceId:CloudCacheService");
  EXPECT_EQ(xpath("friendlyName"), "Test cache");
  // A "uuid:" prefix of 5 characters plus the 36 of a UUID in text form. The value itself is not
  // fixed by the test.
  EXPECT_EQ(xpath("UDN").size(), 41u);
  std::string scpd = folder_.path() + "/scpd.xml";
  ASSERT_EQ(RunProcess("curl -s -f -o " + scpd + " http://" + server_url_.substr(13, server_url_.find('/', 13) - 13) +
                       xpath("SCPDURL")).status,
            0);
  EXPECT_EQ(dax_dlna_testing::ReadFile(scpd),
            dax_dlna_testing::ReadFile(std::string(CLOUDCACHE_RESOURCE_FOLDER) +
                                       "/velmora_cloudcache_services_description.xml"));
}

TEST_F(CloudCacheServerTest, AnswersTrackActionsAndMapsErrors) {
  int status = -1;
  std::string upsert = Call("UpsertTrack AdapterID=me CacheUID=t1 RemoteURL=http://127.0.0.1:9/t1.mp3 "
                            "CacheInfo=online,60 ServiceID=svc UserID=alice PlayerParams=p Options=o", &status);
  EXPECT_EQ(status, 0);
  // Compares the 9 characters of "CacheUrl " and then the whole base URL, so the cache URL must
  // point to this very server and port.
  EXPECT_EQ(upsert.compare(0, 9 + base_.size(), "CacheUrl " + base_), 0) << upsert;
  std::string track = Call("GetTrack AdapterID=me CacheUID=t1");
  // One search string across three lines also fixes their order and that nothing stands between
  // them.
  EXPECT_NE(track.find("RemoteUrl http://127.0.0.1:9/t1.mp3\nPlayerParams p\nCacheInfo online,60"), std::string::npos)
      << track;
  EXPECT_NE(track.find("\nCacheUrl " + base_ + "/cache?"), std::string::npos) << track;
  EXPECT_NE(track.find("\nOptions o\n"), std::string::npos) << track;
  // A missing track is 701, while a function result that was never stored is 720 even though its
  // track t1 exists. An action name the service doesn't have is 402, and an Output that can't be
  // decoded as base64 is 720.
  const struct {
    const char* call;
    const char* answer;
  } errors[] = {
      {"GetTrack CacheUID=nothing", "UPnPError 701 No such object\n"},
      {"GetFunction CacheUID=t1 FunctionID=f Input=i", "UPnPError 720 Cannot process the request\n"},
      {"NoSuchAction", "UPnPError 402 Invalid arguments\n"},
      {"UpsertFunction CacheUID=t1 FunctionID=f Input=i Output=!!", "UPnPError 720 Cannot process the request\n"},
  };
  for (const auto& e : errors) EXPECT_EQ(Call(e.call, &status), e.answer) << e.call;

  // Posted raw to see the response element itself: it has to be present, empty and in the version
  // 2 namespace. The user is bob, whereas t1 was registered for alice.
  std::string reset = Post("Reset", "<ServiceID>svc</ServiceID><UserID>bob</UserID><Mode>INCOMPLETE</Mode>");
  EXPECT_NE(reset.find("<u:ResetResponse xmlns:u=\"" + std::string(kCacheNs) + "2\"></u:ResetResponse>"),
            std::string::npos)
      << reset;
  // These three answers don't follow the usual pattern of action name plus "Response":
  // UpdateTrackProvider, for instance, is answered by an element called "UpdateTrack". They also
  // carry the version 1 namespace although the request names version 2. Clients see these exact
  // names, so the table keeps them fixed.
  const struct {
    const char* action;
    const char* response;
  } version1[] = {{"RegisterTrackProvider", "RegisterResponse"},
                  {"UnRegisterTrackProvider", "UnRegisterResponse"},
                  {"UpdateTrackProvider", "UpdateTrack"}};
  for (const auto& v : version1) {
    std::string answer = Post(v.action, "<ProviderID>p</ProviderID>");
    EXPECT_NE(answer.find("<u:" + std::string(v.response) + " xmlns:u=\"" + kCacheNs + "1\">"), std::string::npos)
        << answer;
  }
}

// GetFunction replies with the stored bytes as the HTTP body, not with a SOAP envelope around
// them. The first case has characters that would be escaped inside XML, which shows that no
// wrapping takes place.
TEST_F(CloudCacheServerTest, StoresFunctionResultsAndAnswersThemBare) {
  const struct {
    const char* name;
    const char* base64;
    // The decoded form of base64, used for both the body and its length: the first case is 11
    // bytes, the second 0. An empty stored result must be answered with 200 and length 0, not with
    // the 720 that a missing result gets.
    std::string bytes;
  } cases[] = {{"notXML", "bm90IDx4bWw+ICY=", "not <xml> &"}, {"empty", "", ""}};
  // Function results belong to a track.
  ASSERT_EQ(Call("UpsertTrack AdapterID=me CacheUID=t1 RemoteURL=http://127.0.0.1:9/t1.mp3 CacheInfo=online,60")
                .compare(0, 9, "CacheUrl "),
            0);
  for (const auto& c : cases) {
    // An action without output values prints nothing, so "" stands for success; a failure would
    // print its UPnPError line. The case name is also the Input, which keeps the two results apart
    // under one FunctionID.
    EXPECT_EQ(Call(std::string("UpsertFunction CacheUID=t1 FunctionID=f Input=") + c.name + " Output=" + c.base64), "")
        << c.name;
    std::string answer = Post("GetFunction", std::string("<CacheUID>t1</CacheUID><FunctionID>f</FunctionID><Input>") +
                                                 c.name + "</Input>");
    EXPECT_EQ(answer.compare(0, 17, "HTTP/1.1 200 OK\r\n"), 0) << c.name << ": " << answer;
    EXPECT_NE(answer.find("CONTENT-TYPE: text/xml;charset=\"utf-8\"\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("CONTENT-LENGTH: " + std::to_string(c.bytes.size()) + "\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), c.bytes) << c.name;
  }
}

TEST_F(CloudCacheServerTest, StoresAndLoadsMetadataOfTracksAndResources) {
  ASSERT_EQ(Call("UpsertTrack AdapterID=me CacheUID=t1 RemoteURL=http://127.0.0.1:9/t1 CacheInfo=online,60")
                .compare(0, 9, "CacheUrl "),
            0);
  // The resource has to be registered before metadata can be stored on it: the table below expects
  // 701 for a ResourceID the track doesn't have.
  ASSERT_NE(Call("UpsertResources AdapterID=me CacheUID=t1 'Request=<list><item><ResourceID>r1</ResourceID>"
                 "<RemoteURL>http://127.0.0.1:9/r1</RemoteURL></item></list>'")
                .find("Response "),
            std::string::npos);
  EXPECT_EQ(Call("LoadTrackMetadata CacheUID=t1"), "Data \n") << "nothing stored reads as no entry";
  // An unreadable hash is logged and the metadata stored all the same.
  const std::string title = "artist=A%26B&title=Song%20%3C1%3E";
  EXPECT_EQ(Call("StoreTrackMetadata CacheUID=t1 'Data=" + title + "' Hash=not-a-hash"), "");
  EXPECT_EQ(Call("LoadTrackMetadata CacheUID=t1"), "Data " + title + "\n");
  // The client tool takes the argument name up to the first equals sign, so
  // "Data=mime=image%2Fpng" passes "mime=image%2Fpng" as the value. Unlike the hash above, this
  // one is 32 hex digits.
  EXPECT_EQ(Call("StoreResourceMetadata CacheUID=t1 ResourceID=r1 Data=mime=image%2Fpng "
                 "Hash=00112233445566778899aabbccddeeff"),
            "");
  EXPECT_EQ(Call("LoadResourceMetadata CacheUID=t1 ResourceID=r1"), "Data mime=image%2Fpng\n");
  EXPECT_EQ(Call("LoadTrackMetadata CacheUID=t1"), "Data " + title + "\n") << "each holder keeps its own";

  // An unknown track is 720 here, while an unknown resource of a known track is 701. Data is
  // refused with 720 when a name has no equals sign ("a") or when a name occurs twice ("a=1&a=2").
  const struct {
    const char* call;
    const char* answer;
  } errors[] = {
      {"LoadTrackMetadata CacheUID=none", "UPnPError 720 Cannot process the request\n"},
      {"StoreTrackMetadata CacheUID=none Data=a=1", "UPnPError 720 Cannot process the request\n"},
      {"StoreTrackMetadata CacheUID=t1 Data=a", "UPnPError 720 Cannot process the request\n"},
      {"LoadResourceMetadata CacheUID=t1 ResourceID=none", "UPnPError 701 No such object\n"},
      {"StoreResourceMetadata CacheUID=t1 ResourceID=none Data=a=1", "UPnPError 701 No such object\n"},
      {"StoreResourceMetadata CacheUID=t1 ResourceID=r1 'Data=a=1&a=2'", "UPnPError 720 Cannot process the request\n"},
  };
  for (const auto& e : errors) EXPECT_EQ(Call(e.call), e.answer) << e.call;
  EXPECT_EQ(Call("LoadResourceMetadata CacheUID=t1 ResourceID=r1"), "Data mime=image%2Fpng\n")
      << "a refused store changes nothing";
}

TEST_F(CloudCacheServerTest, NotificationsReachSubscribersAsItemLists) {
  ScriptProcess listener({DAX_E2E_PYTHON, DAX_UPNP_CLIENT, "listen", base_ + "/DeviceDesc.xml", "--seconds", "20"});
  // Waiting for the initial event proves that the subscription is in place. Notifications sent
  // before that could miss this listener, and the expectations below would then fail or wait in
  // vain.
  EXPECT_EQ(listener.Next(), "SEQ 0 UpdateID 1");
  dax::basic_string uid;
  // A uid with characters that XML must escape. The listener has to print it unchanged, so it is
  // escaped on the way out and read back correctly.
  uid.assign("t<&1");
  DaxTrackEventRecord event{3, 10000, 10000, 0, {0, 0}};
  // Two notifications before the next message: one message, in order.
  server_.HoldEventingForTest(true);
  static_cast<IDaxCloudCacheStorageNotifier&>(server_).NotifyTrackMetadataWritten(uid);
  static_cast<IDaxCloudCacheStorageNotifier&>(server_).NotifyTrackEvent(uid, event);
  server_.HoldEventingForTest(false);
  // UpdateID goes up by one for the message, not by one for each of the two notifications in it.
  // Without the hold, the first could go out alone and this count would depend on timing.
  EXPECT_EQ(listener.Next(), "SEQ 1 UpdateID 2");
  EXPECT_EQ(listener.Next(), "  Event CacheUID=t<&1 Name=MetadataWritten");
  EXPECT_EQ(listener.Next(), "  Event CacheUID=t<&1 Code=3 Done=10000 Error=0 Name=TrackEvent");
}

/// The list inside a Response result as the client tool prints it, read
/// back as items.
std::string ResponseList(const std::string& printed) {
  // Returns "" when the output has no "Response ", as with a UPnPError line, so a failed action
  // shows up as a mismatch in the caller. The prefix is 9 characters long.
  size_t at = printed.find("Response ");
  if (at == std::string::npos) return "";
  std::string list = printed.substr(at + 9);
  while (!list.empty() && list.back() == '\n') list.pop_back();
  return list;
}

TEST_F(CloudCacheServerTest, AnswersResourceActionsWithTheirLists) {
  ASSERT_EQ(Call("UpsertTrack AdapterID=me CacheUID=t1 RemoteURL=http://127.0.0.1:9/t1 CacheInfo=online,60")
                .compare(0, 9, "CacheUrl "),
            0);
  // Registered without size or cached bytes: neither Size nor Ranges.
  std::string upsert = Call("UpsertResources AdapterID=me CacheUID=t1 'Request=<list><item><ResourceID>r1</ResourceID>"
                            "<RemoteURL>http://127.0.0.1:9/r1</RemoteURL></item></list>'");
  std::string list = ResponseList(upsert);
  // A search with rfind from position 0 can match only at the start, so this is a test for a
  // prefix.
  EXPECT_EQ(list.rfind("<list><item><ResourceID>r1</ResourceID>", 0), 0u) << upsert;
  EXPECT_NE(list.find("<CacheURL>" + base_ + "/cache?"), std::string::npos) << list;
  EXPECT_EQ(list.find("<Size>"), std::string::npos) << list;
  EXPECT_EQ(list.find("<Ranges>"), std::string::npos) << list;

  // Bytes written and read back, base64 as RFC 4648 (python's base64 of "hello <&>").
  EXPECT_EQ(Call("UpdateResourceData CacheUID=t1 ResourceID=r1 ResourceData=aGVsbG8gPCY+"), "");
  // MaxSize is well above the 9 bytes stored, so the whole content comes back and the base64 text
  // is identical to what was sent.
  EXPECT_EQ(Call("GetResourceData CacheUID=t1 ResourceID=r1 MaxSize=100"), "ResourceData aGVsbG8gPCY+\n");

  std::string state = Call("GetResourceTransferState 'Request=<list><item><CacheUID>t1</CacheUID>"
                           "<ResourceID>r1</ResourceID></item></list>'");
  DaxCloudCommon::ItemList items;
  std::string state_list = ResponseList(state);
  // Reads the answer with the project's own list parser, so the check doesn't depend on the order
  // or the escaping of the fields. It is an ASSERT because the item accesses below need a filled
  // list.
  ASSERT_EQ(DaxCloudCommon::ParseUPnPEncodedItemsList(state_list.data(), static_cast<uint32_t>(state_list.size()), &items),
            DAX_OK)
      << state;
  ASSERT_EQ(items.Count(), 1u);
  EXPECT_STREQ(items.At(0)->Get("ResourceID"), "r1");
  // Only the presence of the field is required; which state it has is left open.
  EXPECT_NE(items.At(0)->Get("TransferState"), nullptr);

  // One id named twice is removed once.
  EXPECT_EQ(Call("RemoveResources CacheUID=t1 'Request=<list><item><ResourceID>r1</ResourceID></item>"
                 "<item><ResourceID>r1</ResourceID></item></list>'"),
            "");

  // Lists that can't be used are all 402: an empty one, a RequestData item without a Range, one
  // with a DOCTYPE and an item without a ResourceID. The DOCTYPE case does include a Range, so it
  // can't be refused for the same reason as the one before it.
  const struct {
    const char* call;
    const char* answer;
  } errors[] = {
      {"UpsertResources AdapterID=me CacheUID=t1 Request=", "UPnPError 402 Invalid arguments\n"},
      {"RequestData AdapterID=me CacheUID=t1 'Request=<list><item><ResourceID>r1</ResourceID></item></list>'",
       "UPnPError 402 Invalid arguments\n"},
      {"RequestData AdapterID=me CacheUID=t1 'Request=<!DOCTYPE list [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>"
       "<list><item><ResourceID>&x;</ResourceID><Range>0-1</Range></item></list>'",
       "UPnPError 402 Invalid arguments\n"},
      {"RemoveResources CacheUID=t1 'Request=<list><item/></list>'", "UPnPError 402 Invalid arguments\n"},
  };
  for (const auto& e : errors) EXPECT_EQ(Call(e.call), e.answer) << e.call;
}

TEST_F(CloudCacheServerTest, DirectStreamingUrlsKeepTheirOptionsAndIds) {
  // The first CacheUID is encoded twice. Undoing the XML escapes gives
  // "x?cacheuid=a%26%3C%22&service=svc&user=alice", and undoing the percent-encoding then gives
  // the uid a&<" with its service and user. The order matters: decoding %26 too early would split
  // the uid in two.
  std::string answer = Call(
      "DirectStreamingUrls AdapterID=me CacheUID=t1 'Request=<list>"
      "<item><CacheUID>x?cacheuid=a%26%3C%22&amp;service=svc&amp;user=alice</CacheUID><ResourceID>r&amp;&lt;&quot;</ResourceID>"
      "<RemoteURL>http://127.0.0.1:9/a??http-getinfo-mode=head</RemoteURL></item>"
      "<item><CacheUID>y</CacheUID><RemoteURL>http://127.0.0.1:9/b</RemoteURL></item></list>'");
  std::string list = ResponseList(answer);
  DaxCloudCommon::ItemList items;
  ASSERT_EQ(DaxCloudCommon::ParseUPnPEncodedItemsList(list.data(), static_cast<uint32_t>(list.size()), &items), DAX_OK)
      << answer;
  ASSERT_EQ(items.Count(), 2u);
  EXPECT_STREQ(items.At(0)->Get("ResourceID"), "r&<\"");
  std::string first = items.At(0)->Get("URL");
  // The added 7 is the length of "/cache?".
  EXPECT_EQ(first.compare(0, base_.size() + 7, base_ + "/cache?"), 0) << first;
  EXPECT_NE(first.find("cacheuid=a%26%3C%22"), std::string::npos) << first;
  EXPECT_NE(first.find("type=proxy??http-context-id=alice.svc.cache&http-header=TE%3A%20trailers"
                       "&http-getinfo-mode=head"),
            std::string::npos)
      << first;
  std::string second = items.At(1)->Get("URL");
  // The second item had no ResourceID, so its URL must leave the parameter out rather than carry
  // an empty one.
  EXPECT_EQ(second.find("resourceid"), std::string::npos) << second;
  // A list that cannot be read gives an empty list, no error.
  EXPECT_EQ(ResponseList(Call("DirectStreamingUrls AdapterID=me CacheUID=t1 'Request=<!DOCTYPE list><list/>'")),
            "<list></list>");
}

/// A free TCP port on loopback (bound and given back).
uint16_t FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing the struct leaves the port at 0, which makes bind choose a free one; getsockname then
  // reports which. The socket is closed again so that the origin process can bind that port
  // itself.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

TEST_F(CloudCacheServerTest, StreamsCacheUrlsWithRangesFromTheOrigin) {
  std::string origin_dir = folder_.path() + "/origin";
  // Random content makes a range that starts at the wrong offset differ from the expected bytes,
  // which a repeating pattern might hide.
  ASSERT_EQ(RunProcess("mkdir -p " + origin_dir + " && head -c 300000 /dev/urandom > " + origin_dir + "/t1.bin").status,
            0);
  const std::string file = dax_dlna_testing::ReadFile(origin_dir + "/t1.bin");
  uint16_t port = FreeLoopbackPort();
  ScriptProcess origin({DAX_E2E_PYTHON, "-m", "http.server", "--bind", "127.0.0.1", "--directory", origin_dir,
                        std::to_string(port)});
  std::string remote = "http://127.0.0.1:" + std::to_string(port) + "/t1.bin";
  // The origin starts in its own process, so it is asked up to 50 times with pauses of 100 ms,
  // about 5 seconds, until it serves the file. Going on too early would test a refused connection
  // instead.
  for (int i = 0; i < 50 && RunProcess("curl -s -f -o /dev/null " + remote).status != 0; ++i) usleep(100 * 1000);
  std::string upsert = Call("UpsertTrack AdapterID=me CacheUID=t1 RemoteURL=" + remote + " CacheInfo=online,60");
  ASSERT_EQ(upsert.compare(0, 9, "CacheUrl "), 0) << upsert;
  std::string url = upsert.substr(9);
  while (!url.empty() && url.back() == '\n') url.pop_back();
  // Range ends are inclusive, so 0-65535 is 65536 bytes. Of the 300000 bytes, "1000-" leaves
  // 299000, and "-500" means the last 500, starting at 299500. Without a range the status is 200
  // instead of 206. All cases use one URL, so later ones may find bytes already cached.
  const struct {
    const char* range;
    const char* status;
    size_t first, count;
  } cases[] = {{"-r 0-65535", "206", 0, 65536},
               {"-r 1000-", "206", 1000, file.size() - 1000},
               {"-r -500", "206", file.size() - 500, 500},
               {"", "200", 0, file.size()}};
  for (const auto& c : cases) {
    std::string out = folder_.path() + "/body";
    ProcessResult r = RunProcess("curl -s -D - -o " + out + " " + c.range + " '" + url + "'");
    // Skips the 9 characters of "HTTP/1.1 " and compares the three digits of the status.
    EXPECT_EQ(r.out.compare(9, 3, c.status), 0) << c.range << ": " << r.out;
    // Comparing inside EXPECT_TRUE keeps a failure from printing hundreds of thousands of random
    // bytes, as EXPECT_EQ would.
    EXPECT_TRUE(dax_dlna_testing::ReadFile(out) == file.substr(c.first, c.count)) << c.range;
  }
  ProcessResult past = RunProcess("curl -s -D - -o /dev/null -r 300000- '" + url + "'");
  EXPECT_NE(past.out.find(" 416 "), std::string::npos) << past.out;
  EXPECT_NE(past.out.find("Content-Range: bytes */300000"), std::string::npos) << past.out;
}

TEST_F(CloudCacheServerTest, ASecondReadAndACacheOnlyReadAskTheOriginNothing) {
  std::string origin_dir = folder_.path() + "/origin";
  ASSERT_EQ(RunProcess("mkdir -p " + origin_dir + " && head -c 200000 /dev/urandom > " + origin_dir +
                       "/t1.bin && cp " + origin_dir + "/t1.bin " + origin_dir + "/t2.bin")
                .status,
            0);
  CloudcacheOrigin origin(origin_dir);
  ASSERT_TRUE(origin.ready());
  // Like Upsert, but it also passes CacheOnly, which comes back as part of the cache URL. The uid
  // doubles as the name of the file at the origin.
  auto cache_url = [&](const std::string& uid, const char* cache_only) {
    std::string upsert = Call("UpsertTrack AdapterID=me CacheUID=" + uid + " RemoteURL=" + origin.Url("/" + uid + ".bin") +
                              " CacheInfo=online,60 CacheOnly=" + cache_only);
    std::string url = upsert.compare(0, 9, "CacheUrl ") == 0 ? upsert.substr(9) : "";
    while (!url.empty() && url.back() == '\n') url.pop_back();
    return url;
  };
  std::string url = cache_url("t1", "0");
  ASSERT_FALSE(url.empty());
  std::string body = folder_.path() + "/body";
  ASSERT_EQ(RunProcess("curl -s -f -o " + body + " '" + url + "' && cmp " + body + " " + origin_dir + "/t1.bin").status,
            0);
  // The baseline is taken after one full read. It is checked as at least 1 and not as an exact
  // number, since the server may ask for information before it fetches. What matters below is that
  // it doesn't grow.
  size_t asked = origin.Requests().size();
  EXPECT_GE(asked, 1u);
  for (const char* range : {"", "-r 1000-1999"}) {
    std::string out = folder_.path() + "/again";
    ASSERT_EQ(RunProcess("curl -s -f -o " + out + " " + range + " '" + url + "'").status, 0) << range;
    std::string expected = dax_dlna_testing::ReadFile(origin_dir + "/t1.bin");
    // "-r 1000-1999" includes both ends, so it is 1000 bytes from offset 1000.
    if (*range) expected = expected.substr(1000, 1000);
    EXPECT_TRUE(dax_dlna_testing::ReadFile(out) == expected) << range;
  }
  EXPECT_EQ(origin.Requests().size(), asked) << "the cached bytes come from the cache";

  // Cache-only and nothing cached: an error status, and the origin hears nothing.
  std::string cache_only = cache_url("t2", "1");
  // Makes sure that the flag reached the URL, so that the 404 below is tested on a cache-only read
  // and not on an ordinary one.
  ASSERT_NE(cache_only.find("cacheonly=1"), std::string::npos) << cache_only;
  std::string status = RunProcess("curl -s -o /dev/null -w '%{http_code}' '" + cache_only + "'").out;
  EXPECT_EQ(status, "404");
  EXPECT_EQ(origin.Requests().size(), asked);
}

TEST_F(CloudCacheServerTest, EveryUidTheActionsTakeWorksThroughCacheUrlsAndEvents) {
  std::string origin_dir = folder_.path() + "/origin";
  ASSERT_EQ(RunProcess("mkdir -p " + origin_dir + " && head -c 100000 /dev/urandom > " + origin_dir + "/t.bin").status,
            0);
  CloudcacheOrigin origin(origin_dir);
  ASSERT_TRUE(origin.ready());
  ScriptProcess listener({DAX_E2E_PYTHON, DAX_UPNP_CLIENT, "listen", base_ + "/DeviceDesc.xml", "--seconds", "60"});
  EXPECT_EQ(listener.Next(), "SEQ 0 UpdateID 1");
  // Each a character that means something in a query, a path or XML.
  const char* const uids[] = {"a&b=c", "p%20q", "x+y", "h#1", "q?r", "t<&6", "s;t/u", "..", "v=w"};
  for (const char* uid : uids) {
    SCOPED_TRACE(uid);
    std::string url = Upsert(uid, origin.Url("/t.bin"));
    ASSERT_FALSE(url.empty());
    std::string body = folder_.path() + "/body";
    EXPECT_EQ(Get(url, body), "200 100000");
    EXPECT_EQ(RunProcess("cmp -s " + body + " " + origin_dir + "/t.bin").status, 0);
    // The track storage names the track as the action did: it is complete,
    // and its event says so under the same uid.
    ResourceTransferState state = {};
    DaxString key, master;
    key.assign(uid);
    master.assign("master");
    EXPECT_EQ(server_.Storage().GetResourceTransferState(key, master, &state), DAX_OK);
    EXPECT_EQ(state.TransferState, 3);
    bool heard = false;
    // Other events can come before the one that reports completion, so up to 200 lines are read;
    // an empty line ends the search early.
    for (int lines = 0; lines < 200 && !heard; ++lines) {
      std::string line = listener.Next();
      if (line.empty()) break;
      // The space after "Code=3" keeps a longer code that begins with 3 from matching, and the
      // text before it ties the code to this whole uid rather than to part of another.
      heard = line.find("CacheUID=" + std::string(uid) + " Code=3 ") != std::string::npos;
    }
    EXPECT_TRUE(heard) << "a TrackEvent of code 3 for the uid";
  }
  // A second read of each comes from the cache, found by GetTrack.
  size_t asked = origin.Requests().size();
  for (const char* uid : uids) {
    SCOPED_TRACE(uid);
    std::string got = Call("GetTrack AdapterID=me 'CacheUID=" + std::string(uid) + "'");
    size_t at = got.find("CacheUrl ");
    ASSERT_NE(at, std::string::npos) << got;
    // CacheUrl is one of several lines in this answer, so the value is cut out between the prefix
    // and the next line end. With the prefix at 40 and the line end at 100, that is 51 characters
    // from position 49.
    std::string url = got.substr(at + 9, got.find('\n', at) - at - 9);
    EXPECT_EQ(Get(url, folder_.path() + "/again"), "200 100000");
  }
  EXPECT_EQ(origin.Requests().size(), asked) << "every track came from the cache";
}

TEST_F(CloudCacheServerTest, AMadeUpUidGetsNoTrackAndAPlainProxyStoresNothing) {
  std::string origin_dir = folder_.path() + "/origin";
  ASSERT_EQ(RunProcess("mkdir -p " + origin_dir + " && head -c 50000 /dev/urandom > " + origin_dir + "/t.bin").status,
            0);
  CloudcacheOrigin origin(origin_dir);
  ASSERT_TRUE(origin.ready());
  std::set<std::string> before = TrackFolders();
  // The origin's URL in percent-encoded form, because it is itself a value in a query. Each case
  // below starts with & to continue that query.
  std::string remote = "remoteurl=http%3A%2F%2F127.0.0.1%3A" + std::to_string(origin.port()) + "%2Ft.bin";
  // An id that no UpsertTrack registered is 404 whether the request names a resource, is
  // cache-only or is a range request. With type=proxy the bytes are passed through, with or
  // without an id.
  const struct {
    const char* query;
    const char* answer;
  } cases[] = {
      {"&cacheuid=orphan1&clientid=peer", "404 0"},
      {"&cacheuid=orphan2&clientid=peer&resourceid=art", "404 0"},
      {"&cacheuid=orphan3&clientid=peer&cacheonly=1", "404 0"},
      {"&cacheuid=orphan4&clientid=peer&rangerequest=1", "404 0"},
      {"&cacheuid=orphan5&clientid=peer&type=proxy", "200 50000"},
      {"&clientid=peer&type=proxy", "200 50000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(Get(base_ + "/cache?" + remote + c.query, folder_.path() + "/body"), c.answer);
  }
  EXPECT_EQ(TrackFolders(), before) << "no track was made";
  // The quota is as usable as before: a real track is cached whole.
  std::string url = Upsert("real", origin.Url("/t.bin"));
  EXPECT_EQ(Get(url, folder_.path() + "/body"), "200 50000");
  // Exactly one folder more than at the start, which shows that the folder listing does notice a
  // new track and that the comparison above means something.
  EXPECT_EQ(TrackFolders().size(), before.size() + 1);
}

/// A server whose quota holds a few tracks only.
class CloudCacheServerSmallQuotaTest : public CloudCacheServerTest {
 protected:
  uint32_t QuotaMiB() const override { return 8; }
};

TEST_F(CloudCacheServerSmallQuotaTest, ATrackLargerThanTheQuotaIsRefusedBeforeAnyByteAndEvictsNothing) {
  std::string origin_dir = folder_.path() + "/origin";
  // The quota of 8 MiB is 8388608 bytes. The three small files and t4 come to 5000000 and fit
  // together, so none of them needs an eviction, while big.bin with 20000000 can't fit even into
  // an empty cache.
  ASSERT_EQ(RunProcess("mkdir -p " + origin_dir + " && cd " + origin_dir +
                       " && for t in t1 t2 t3; do head -c 1000000 /dev/urandom > $t.bin; done"
                       " && head -c 20000000 /dev/zero > big.bin && head -c 2000000 /dev/urandom > t4.bin")
                .status,
            0);
  CloudcacheOrigin origin(origin_dir);
  ASSERT_TRUE(origin.ready());
  std::string body = folder_.path() + "/body";
  // The three tracks are cached first so that a wrong eviction by the large ones can be noticed
  // afterwards.
  for (const char* uid : {"t1", "t2", "t3"}) {
    std::string url = Upsert(uid, origin.Url("/" + std::string(uid) + ".bin"));
    ASSERT_EQ(Get(url, body), "200 1000000") << uid;
  }
  // The size comes from a HEAD at the open, or (info mode 2: no HEAD)
  // from the GET's answer before its body is stored; a range asks for the
  // rest of the track all the same.
  const struct {
    const char* uid;
    const char* remote_options;
    const char* curl;
  } cases[] = {
      {"big", "", ""},
      {"big2", "??http-getinfo-mode=2", ""},
      {"big3", "", "-r 0-65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    std::string url = Upsert(c.uid, origin.Url("/big.bin") + c.remote_options);
    ASSERT_FALSE(url.empty());
    EXPECT_EQ(Get(url, body, c.curl), "507 0");
    ResourceTransferState state = {};
    DaxString key, master;
    key.assign(c.uid);
    master.assign("master");
    // The result isn't checked, because a refused track may have no state to report. The struct
    // was zeroed before the call, so the expected 0 also holds when nothing is filled in.
    server_.Storage().GetResourceTransferState(key, master, &state);
    EXPECT_EQ(state.TransferState, 0) << "no part of it is held";
    // "test -s" exits with 1 both when the file is missing and when it is empty, and either is
    // acceptable here.
    EXPECT_EQ(RunProcess("test -s " + folder_.path() + "/tracks/" + c.uid + "/r_master.data").status, 1)
        << "no byte of it is stored";
  }
  size_t asked = origin.Requests().size();
  for (const char* uid : {"t1", "t2", "t3"}) {
    SCOPED_TRACE(uid);
    // Registering a known track again must keep its cached bytes; otherwise the request count
    // checked after the loop would rise.
    std::string url = Upsert(uid, origin.Url("/" + std::string(uid) + ".bin"));
    EXPECT_EQ(Get(url, body), "200 1000000");
    EXPECT_EQ(RunProcess("cmp -s " + body + " " + origin_dir + "/" + uid + ".bin").status, 0);
  }
  EXPECT_EQ(origin.Requests().size(), asked) << "the three tracks are still cached";
  // What fits is still cached.
  std::string url = Upsert("t4", origin.Url("/t4.bin"));
  EXPECT_EQ(Get(url, body), "200 2000000");
}

/// The server with the request threads of the try-out's options file.
class CloudCacheServerFewThreadsTest : public CloudCacheServerTest {
 protected:
  const char* DlnaSettings() const override { return "threads=16&queue=64"; }
};

TEST_F(CloudCacheServerFewThreadsTest, SilentConnectionsHoldNoRequestThread) {
  uint16_t port = static_cast<uint16_t>(atoi(base_.c_str() + base_.rfind(':', base_.find('/', 7)) + 1));
  std::vector<int> silent;
  for (int i = 0; i < 64; ++i) {
    // SOCK_CLOEXEC keeps these sockets out of the curl processes started below, so this process
    // alone decides how long they stay open.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    silent.push_back(fd);
  }
  // Four times the request threads connected and silent: an action is
  // still answered at once, each time.
  for (int round = 0; round < 3; ++round) {
    std::string body = folder_.path() + "/answer";
    // Asks for an unknown track, which should be answered quickly with HTTP 500 and error 701. If
    // the silent connections did occupy the request threads, --max-time would end the wait after
    // 15 seconds, and the status check would fail instead of the test hanging.
    std::string timed = RunProcess("curl -s -o " + body + " -w '%{http_code} %{time_total}' --max-time 15 -H 'Expect:' "
                                   "-H 'SOAPACTION: \"urn:schemas-example-com:service:CloudCacheService:2#GetTrack\"' "
                                   "--data-binary '<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                                   "<s:Body><u:GetTrack xmlns:u=\"urn:schemas-example-com:service:CloudCacheService:2\">"
                                   "<CacheUID>none</CacheUID></u:GetTrack></s:Body></s:Envelope>' " +
                                   base_ + "/ctl/CloudCache")
                            .out;
    EXPECT_EQ(timed.compare(0, 4, "500 "), 0) << timed;
    // The time begins after the 4 characters of "500 ".
    EXPECT_LT(atof(timed.c_str() + 4), 1.0) << "round " << round << ": " << timed;
    EXPECT_NE(dax_dlna_testing::ReadFile(body).find("<errorCode>701</errorCode>"), std::string::npos);
  }
  for (int fd : silent) close(fd);
}

TEST_F(CloudCacheServerTest, TeardownWhileActionsStreamsAndNotificationsRun) {
  std::string root = base_.substr(base_.find('/', 7));
  uint16_t port = static_cast<uint16_t>(atoi(base_.c_str() + base_.rfind(':', base_.find('/', 7)) + 1));
  // Builds the request as raw bytes for Exchange, so that the client threads start no processes.
  // Content-Length is computed from the finished body and has to match it exactly, or the server
  // would wait for more or cut it short.
  auto action = [&](const std::string& name, const std::string& args) {
    std::string body = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
                       "<u:" + name + " xmlns:u=\"urn:schemas-example-com:service:CloudCacheService:2\">" + args +
                       "</u:" + name + "></s:Body></s:Envelope>";
    return "POST " + root + "/ctl/CloudCache HTTP/1.1\r\nHost: x\r\nConnection: close\r\nSOAPACTION: "
           "\"urn:schemas-example-com:service:CloudCacheService:2#" + name + "\"\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // With eight clients taking index i % 4, each request is sent by two threads at once. The GET
  // streams from an origin at which nobody answers.
  const std::string requests[] = {
      action("UpsertTrack", "<CacheUID>t1</CacheUID><RemoteURL>http://127.0.0.1:9/t1</RemoteURL>"
                            "<CacheInfo>online,60</CacheInfo>"),
      action("GetTrack", "<CacheUID>t1</CacheUID>"),
      action("Reset", "<ServiceID>s</ServiceID><UserID>u</UserID><Mode>incomplete</Mode>"),
      "GET " + root + "/cache?cacheuid=t1&remoteurl=http%3A%2F%2F127.0.0.1%3A9%2Ft1 HTTP/1.1\r\nHost: x\r\n"
      "Connection: close\r\nRange: bytes=0-99\r\n\r\n"};
  std::atomic<bool> stop{false};
  // A negative result of Exchange counts as a hang and a positive one as an HTTP status. Zero
  // counts as neither, so clients that get no answer after the server is gone don't fail the test.
  std::atomic<int> hangs{0}, answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i)
    clients.emplace_back([&, i] {
      while (!stop) {
        int status = dax_dlna_testing::Exchange(port, requests[i % 4]);
        if (status < 0) ++hangs;
        if (status > 0) ++answered;
      }
    });
  std::thread notifier([&] {
    dax::basic_string uid;
    uid.assign("t1");
    while (!stop) {
      // This goes on after Delete has returned, so a notification must be tolerated by a deleted
      // server as long as the object itself exists.
      static_cast<IDaxCloudCacheStorageNotifier&>(server_).NotifyTrackMetadataWritten(uid);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  while (answered < 40) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // At least 40 answers have come in by now, so the clients are demonstrably at work when the
  // server is deleted beneath them.
  server_.Delete();
  // Leaves clients and notifier running against the deleted server for a while, which covers calls
  // that arrive after the teardown as well as during it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  // The threads use the server and local variables by reference, so they have to end before the
  // test returns and the fixture is destroyed.
  for (auto& t : clients) t.join();
  notifier.join();
  EXPECT_EQ(hangs, 0);
}

TEST(CloudCacheServerLifecycleTest, CyclesWithSubscribersAndStreamsLeaveNoThreads) {
  const DaxPluginModule* module = nullptr;
  ASSERT_EQ(DaxPluginHost::Load(DAX_TRACK_STORAGE_MODULE, &module), DAX_OK);
  ASSERT_EQ(DaxPluginHost::Load(DAX_NET_MODULE, &module), DAX_OK);
  IDaxOptions* options = nullptr;
  ASSERT_EQ(DaxCreateOptions(&options), DAX_OK);
  options->SetOption("cloudcache.base_url", "http://127.0.0.1:0");
  options->SetOption("engine.resource_folder", CLOUDCACHE_RESOURCE_FOLDER);
  TempFolder folder;
  // Taken after the modules are loaded and the options exist, but before the first server, so that
  // threads belonging to the modules aren't counted as left behind by a server.
  size_t threads = dax_dlna_testing::BaselineThreadCount();
  // A server is made anew each time, as the cache object does: the storage
  // is created once per server. Each cycle subscribes (a callback nobody
  // answers) and streams (an origin nobody answers) from this process.
  for (int i = 0; i < 100; ++i) {
    DaxCloudCacheServer server;
    // The folder is the same in all cycles, so from the second one on Create has to open what the
    // previous server left there.
    ASSERT_EQ(server.Create(options, folder.path().c_str(), 64), DAX_OK);
    std::string base = server.GetHttpBaseURL();
    std::string root = base.substr(base.find('/', 7));
    uint16_t port = static_cast<uint16_t>(atoi(base.c_str() + base.rfind(':', base.find('/', 7)) + 1));
    EXPECT_EQ(dax_dlna_testing::Exchange(port, "SUBSCRIBE " + root + "/evt/CloudCache HTTP/1.1\r\nHost: x\r\n"
                                               "Connection: close\r\nNT: upnp:event\r\n"
                                               "CALLBACK: <http://127.0.0.1:9/>\r\n\r\n"),
              200)
        << i;
    // Any status will do, since the origin can't deliver. What counts is that the request is
    // answered at all and that its stream then ends together with the server.
    EXPECT_GT(dax_dlna_testing::Exchange(port, "GET " + root + "/cache?cacheuid=t1&remoteurl=http%3A%2F%2F127.0.0.1%3A9"
                                               "%2Fx HTTP/1.1\r\nHost: x\r\nConnection: close\r\nRange: bytes=0-9"
                                               "\r\n\r\n"),
              0)
        << i;
    ASSERT_EQ(server.Delete(), DAX_OK);
  }
  // Fewer threads than at the start are fine, since one may have ended meanwhile; more would mean
  // that some cycle left one running.
  EXPECT_LE(dax_dlna_testing::SettledThreadCount(threads), threads);
  options->Release();
}

TEST(CloudCacheServerLifecycleTest, EdgeCasesOfCreateAndDelete) {
  const DaxPluginModule* module = nullptr;
  ASSERT_EQ(DaxPluginHost::Load(DAX_TRACK_STORAGE_MODULE, &module), DAX_OK);
  ASSERT_EQ(DaxPluginHost::Load(DAX_NET_MODULE, &module), DAX_OK);
  IDaxOptions* options = nullptr;
  ASSERT_EQ(DaxCreateOptions(&options), DAX_OK);
  TempFolder folder;
  LogCapture log;
  {
    // No base URL: 11, and no storage is made in the folder.
    DaxCloudCacheServer server;
    EXPECT_EQ(server.Create(options, folder.path().c_str(), 64), DAXERR_INVALID_ARG);
    // A non-zero result of access means that the database file doesn't exist.
    EXPECT_NE(access(folder.file("velmora_cloudcache.db").c_str(), F_OK), 0);
  }
  {
    // A device that cannot be published (no service description): Create
    // still succeeds, without a server URL.
    options->SetOption("cloudcache.base_url", "http://127.0.0.1:0");
    DaxCloudCacheServer server;
    EXPECT_EQ(server.Create(options, folder.path().c_str(), 64), DAX_OK);
    DaxString url;
    // Create reports success here, so its result alone doesn't show that the device was published;
    // a caller learns that from GetServerURL.
    EXPECT_EQ(server.GetServerURL(&url), DAXERR_NOT_AVAILABLE);
    EXPECT_EQ(server.Delete(), DAX_OK);
    // Deleting twice is allowed: the second call succeeds as well and leaves just a log entry,
    // which the next check looks for.
    EXPECT_EQ(server.Delete(), DAX_OK);
    EXPECT_TRUE(log.Contains("->Delete() redundant"));
  }
  options->Release();
}

}  // namespace
