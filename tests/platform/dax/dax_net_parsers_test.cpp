// The readers of outside input behind the engine's HTTP, SOAP and GENA
// stand-in: XML documents, SOAP action requests, base64, Range headers and
// the SUBSCRIBE headers, each as a table of cases.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DaxCharArray.h"
#include "DaxGenaHeaders.h"
#include "DaxHttpRange.h"
#include "DaxSoapReader.h"
#include "DaxString.h"
#include "DaxXmlDocument.h"
#include "IDaxPool.h"

namespace {

const char kSoapEnvelopeStart[] =
    "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>";
const char kSoapEnvelopeEnd[] = "</s:Body></s:Envelope>";
const char kSoapService[] = "urn:schemas-example-com:service:Test:1";

std::string SoapEnvelope(const std::string& inner) { return kSoapEnvelopeStart + inner + kSoapEnvelopeEnd; }

// Builds nested entities: lol is three characters, and each of lol1 to lol9 refers ten times to
// the one before. The single reference in the body would expand to 10^9 copies, about 3 GB, from a
// document of under a kilobyte or so of text, so the parser has to refuse it before expanding.
std::string BillionLaughs() {
  std::string doc = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  for (int i = 1; i < 10; ++i) {
    doc += "<!ENTITY lol" + std::to_string(i) + " \"";
    // The first level refers to plain lol, which has no number; the later ones refer to i - 1.
    for (int j = 0; j < 10; ++j) doc += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
    doc += "\">";
  }
  return doc + "]><lolz>&lol9;</lolz>";
}

TEST(DaxXmlDocumentTest, ReadsElementsTextAndNamespaces) {
  const std::string text =
      "<?xml version=\"1.0\"?><list xmlns:a=\"urn:x\"><item><a:ID>x&amp;y&#x3C;&#60;&quot;</a:ID>"
      "<Size>12</Size></item><item/></list>";
  DaxXmlDocument doc;
  ASSERT_EQ(doc.Parse(text.data(), static_cast<uint32_t>(text.size())), DAX_OK);
  const DaxXmlElement* list = doc.Root();
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->LocalName(), "list");
  const DaxXmlElement* item = list->FirstChild();
  ASSERT_NE(item, nullptr);
  // FindChild goes by the local name, without the prefix, while Name() keeps the prefix as
  // written.
  const DaxXmlElement* id = item->FindChild("ID");
  ASSERT_NE(id, nullptr);
  EXPECT_STREQ(id->Name(), "a:ID");
  EXPECT_STREQ(id->NamespaceUri(), "urn:x");
  // The named entities and both numeric forms are decoded: hex 3C and decimal 60 are the same
  // character, hence two < signs in a row.
  EXPECT_STREQ(id->Text(), "x&y<<\"");
  EXPECT_STREQ(item->FindChild("Size")->Text(), "12");
  ASSERT_NE(item->NextSibling(), nullptr);
  EXPECT_EQ(item->NextSibling()->FirstChild(), nullptr);
}

TEST(DaxXmlDocumentTest, RefusesHostileDocuments) {
  std::string deep;
  // Counting up to and including kMaxDepth nests one element more than the limit allows.
  for (uint32_t i = 0; i <= DaxXmlDocument::kMaxDepth; ++i) deep += "<a>";
  for (uint32_t i = 0; i <= DaxXmlDocument::kMaxDepth; ++i) deep += "</a>";
  // The text alone already fills kMaxBytes, so the two tags push the document 7 bytes over.
  std::string big = "<a>" + std::string(DaxXmlDocument::kMaxBytes, 'x') + "</a>";
  // A doctype is refused even when it declares no entity. Only the size limit has an error code of
  // its own; the other rows end in DAXERR_CORRUPT.
  const struct {
    const char* name;
    std::string text;
    VelmoraError expected;
  } cases[] = {
      {"not XML", "hello", DAXERR_CORRUPT},
      {"empty", "", DAXERR_CORRUPT},
      {"unclosed", "<a><b></a>", DAXERR_CORRUPT},
      {"external entity",
       "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/hostname\">]><a>&x;</a>", DAXERR_CORRUPT},
      {"plain doctype", "<!DOCTYPE a><a/>", DAXERR_CORRUPT},
      {"billion laughs", BillionLaughs(), DAXERR_CORRUPT},
      {"undefined entity", "<a>&x;</a>", DAXERR_CORRUPT},
      {"too deep", deep, DAXERR_CORRUPT},
      {"too big", big, DAXERR_END_OF_FILE},
  };
  for (const auto& c : cases) {
    DaxXmlDocument doc;
    EXPECT_EQ(doc.Parse(c.text.data(), static_cast<uint32_t>(c.text.size())), c.expected) << c.name;
    // A failed parse must leave no half-built tree for a caller to walk.
    EXPECT_EQ(doc.Root(), nullptr) << c.name;
  }
}

TEST(DaxSoapReaderTest, ReadsActionAndArguments) {
  std::string body = SoapEnvelope(std::string("<u:Echo xmlns:u=\"") + kSoapService +
                                  "\"><Text>a&amp;b&lt;c</Text><Empty/></u:Echo>");
  IDaxPool* args = nullptr;
  ASSERT_EQ(DaxCreatePool(&args), DAX_OK);
  DaxSoapRequest request;
  // The SOAPACTION value is the service type, a # and the action name, here inside quotes that the
  // reader strips.
  std::string header = std::string("\"") + kSoapService + "#Echo\"";
  // Returns 0 for success and otherwise a UPnP error number, not a VelmoraError.
  EXPECT_EQ(DaxSoapReadRequest(body.data(), static_cast<uint32_t>(body.size()), header.c_str(), &request, args), 0);
  EXPECT_STREQ(request.action.c_str(), "Echo");
  EXPECT_STREQ(request.service_type.c_str(), kSoapService);
  DaxString value;
  ASSERT_EQ(args->GetString("Text", 0, 0, &value), DAX_OK);
  EXPECT_STREQ(value.c_str(), "a&b<c");
  // An empty argument element is stored as an empty string, so it can be told from an argument
  // that was not sent.
  ASSERT_EQ(args->GetString("Empty", 0, 0, &value), DAX_OK);
  EXPECT_STREQ(value.c_str(), "");
  args->Release();
}

TEST(DaxSoapReaderTest, AnswersUPnPErrorsForBadRequests) {
  const std::string action = std::string("<u:Echo xmlns:u=\"") + kSoapService + "\"><Text>x</Text></u:Echo>";
  const std::string header = std::string(kSoapService) + "#Echo";
  // The code shows which check failed. 402 is for a body that can't be read as an envelope with
  // one namespaced action and plain text arguments; 401 is for a readable body whose action or
  // service the header doesn't name.
  const struct {
    const char* name;
    std::string body;
    std::string header;
    int expected;
  } cases[] = {
      {"not XML", "not xml", header, 402},
      {"no Envelope", "<Body>" + action + "</Body>", header, 402},
      {"no Body", "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"/>", header, 402},
      {"wrong envelope namespace",
       "<s:Envelope xmlns:s=\"urn:other\"><s:Body>" + action + "</s:Body></s:Envelope>", header, 402},
      {"empty Body", SoapEnvelope(""), header, 402},
      {"action without namespace", SoapEnvelope("<Echo/>"), header, 402},
      {"argument with children",
       SoapEnvelope(std::string("<u:Echo xmlns:u=\"") + kSoapService + "\"><Text><b/></Text></u:Echo>"), header, 402},
      {"header names another action", SoapEnvelope(action), std::string(kSoapService) + "#Other", 401},
      {"header names another service", SoapEnvelope(action), "urn:x:service:Y:1#Echo", 401},
      {"no header", SoapEnvelope(action), "", 401},
      {"header without action", SoapEnvelope(action), std::string(kSoapService) + "#", 401},
      {"doctype", "<!DOCTYPE s:Envelope SYSTEM \"file:///etc/hostname\">" + SoapEnvelope(action), header, 402},
  };
  for (const auto& c : cases) {
    // Each row gets its own pool, so arguments read before a failure can't reach the next row.
    IDaxPool* args = nullptr;
    ASSERT_EQ(DaxCreatePool(&args), DAX_OK);
    DaxSoapRequest request;
    EXPECT_EQ(DaxSoapReadRequest(c.body.data(), static_cast<uint32_t>(c.body.size()), c.header.c_str(), &request,
                                 args),
              c.expected)
        << c.name;
    args->Release();
  }
}

TEST(DaxBase64Test, EncodesAndDecodesAsRfc4648) {
  // Worked for f: 0x66 is 01100110, split into 011001 (25, Z) and 10 padded to 100000 (32, g),
  // then two = signs to complete the group of four. The last row gives its length explicitly
  // because its first byte is NUL.
  const struct {
    std::string bytes;
    const char* text;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\x10", 3), "AP8Q"}};
  for (const auto& c : cases) {
    DaxString text;
    ASSERT_EQ(DaxString::base64_encode(c.bytes.data(), c.bytes.size(), &text), DAX_OK) << c.text;
    EXPECT_STREQ(text.c_str(), c.text);
    DaxCharArray bytes;
    ASSERT_EQ(DaxString::base64_decode(c.text, strlen(c.text), &bytes), DAX_OK) << c.text;
    // The data pointer may be null for an empty result, and a std::string must not be built from
    // null.
    EXPECT_EQ(std::string(bytes.data() ? bytes.data() : "", bytes.length()), c.bytes) << c.text;
  }
  DaxCharArray wrapped;
  // Line breaks are skipped: the 11 characters are two groups of four plus three line-break
  // characters.
  ASSERT_EQ(DaxString::base64_decode("Zm9v\r\nYmFy\n", 11, &wrapped), DAX_OK);
  EXPECT_EQ(std::string(wrapped.data(), wrapped.length()), "foobar");
}

TEST(DaxBase64Test, RefusesBadCharactersAndPadding) {
  // Besides bad lengths and misplaced padding, the list has texts whose unused bits are not zero.
  // In Zh== the h is 33, 100001, and only its top two bits belong to the byte; the leftover 0001
  // makes it a second spelling of f, so it is refused. Zm-v uses the URL alphabet, which is not
  // accepted.
  for (const char* text : {"Zm9", "Zm9v=", "Z===", "=Zm9", "Zm=v", "Zm9v!A==", "Zg==Zg==", "Zh==", "Zm9=", "Zm-v",
                           "Zg=", "Zg==x"}) {
    DaxCharArray bytes;
    EXPECT_EQ(DaxString::base64_decode(text, strlen(text), &bytes), DAXERR_CORRUPT) << text;
    EXPECT_EQ(bytes.length(), 0u) << text;
  }
}

TEST(DaxHttpRangeTest, AnswersEachFormAsRfc7233) {
  using K = DaxHttpRangeAnswer;
  // Both ends are inclusive, so the last byte is at most size - 1. A suffix counts from the end:
  // 500 of 100000 starts at 99500, and 500 of 100 is cut to the whole 0 to 99. A well-formed range
  // that covers no byte is unsatisfiable. A header that can't be used, be it several ranges, a
  // reversed one, another unit or a number beyond 64 bits, is ignored and the whole is sent.
  const struct {
    const char* header;
    uint64_t size;
    K::Kind kind;
    uint64_t first, last;
  } cases[] = {
      {"bytes=0-65535", 100000, K::kPartial, 0, 65535},
      {"bytes=1000-", 100000, K::kPartial, 1000, 99999},
      {"bytes=-500", 100000, K::kPartial, 99500, 99999},
      {"bytes=-500", 100, K::kPartial, 0, 99},
      {"bytes=10-99999999", 100, K::kPartial, 10, 99},
      {"bytes=100-", 100, K::kUnsatisfiable, 0, 0},
      {"bytes=200-300", 100, K::kUnsatisfiable, 0, 0},
      {"bytes=-0", 100, K::kUnsatisfiable, 0, 0},
      {"bytes=0-", 0, K::kUnsatisfiable, 0, 0},
      {"bytes=0-10,20-30", 100, K::kWhole, 0, 0},
      {"bytes=5-1", 100, K::kWhole, 0, 0},
      {"items=0-1", 100, K::kWhole, 0, 0},
      {"bytes=x-1", 100, K::kWhole, 0, 0},
      {"bytes=99999999999999999999-", 100, K::kWhole, 0, 0},
      {"", 100, K::kWhole, 0, 0},
  };
  for (const auto& c : cases) {
    DaxHttpRangeAnswer a = DaxHttpParseRange(c.header, c.size);
    EXPECT_EQ(a.kind, c.kind) << c.header << " of " << c.size;
    // first and last carry meaning only for a partial answer; the zeros in the other rows are not
    // compared.
    if (c.kind == K::kPartial) {
      EXPECT_EQ(a.first, c.first) << c.header;
      EXPECT_EQ(a.last, c.last) << c.header;
    }
  }
}

TEST(DaxGenaHeadersTest, ReadsCallbackTimeoutAndSid) {
  // Only http URLs with a host, inside closed angle brackets, are kept, in order and up to four.
  // The scheme is matched in any case. An unsupported URL is skipped without spoiling the ones
  // after it.
  const struct {
    const char* header;
    std::vector<std::string> urls;
  } callbacks[] = {
      {"<http://127.0.0.1:5000/notify>", {"http://127.0.0.1:5000/notify"}},
      {"<https://a/x><http://b/y>", {"http://b/y"}},
      {"<file:///etc/passwd>", {}},
      {"http://a/x", {}},
      {"<http://a/x", {}},
      {"<http:///x>", {}},
      {"<HTTP://a/X><hTtp://b/y>", {"http://a/X", "http://b/y"}},
      {"", {}},
      {"<http://a/1><http://a/2><http://a/3><http://a/4><http://a/5>",
       {"http://a/1", "http://a/2", "http://a/3", "http://a/4"}},
  };
  for (const auto& c : callbacks) {
    std::vector<std::string> urls;
    // The result is true only if at least one URL was kept.
    EXPECT_EQ(DaxGenaParseCallback(c.header, &urls), !c.urls.empty()) << c.header;
    EXPECT_EQ(urls, c.urls) << c.header;
  }
  // An absent, malformed, infinite or too large value gives 1800 seconds, and 0 is raised to 1, so
  // a subscription always gets a finite, non-zero time.
  const struct {
    const char* header;
    uint32_t seconds;
  } timeouts[] = {{"Second-300", 300}, {"second-5", 5},         {"Second-infinite", 1800}, {"Second-999999999999", 1800},
                  {"Second-0", 1},     {"", 1800},              {"Minute-5", 1800},        {"Second-", 1800}};
  for (const auto& t : timeouts) EXPECT_EQ(DaxGenaParseTimeout(t.header), t.seconds) << t.header;
  EXPECT_TRUE(DaxGenaIsSid("uuid:0123abcd-0000-4000-8000-00000000abcd"));
  EXPECT_FALSE(DaxGenaIsSid("uuid:0123abcd"));
  // As long as a valid SID, 41 characters, but without the uuid: prefix, so a check of the length
  // alone would let it through.
  EXPECT_FALSE(DaxGenaIsSid("0123abcd-0000-4000-8000-00000000abcd12345"));
}

}  // namespace
