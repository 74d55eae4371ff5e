// The answers a resource gives, as the server writes them.
#include <hox/HoxElement.h>
#include <hox/HoxRequest.h>
#include <hox/HoxResponse.h>
#include <hox/HoxException.h>

#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <list>
#include <sstream>
#include <vector>

namespace {

// The extract throws when the top level is not an object, so a test that gets a list or a bare
// value as answer fails here.
Poco::JSON::Object::Ptr parse(const std::string& text) {
  Poco::JSON::Parser parser;
  return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

class Item : public ZIB::HoxElement {
 public:
  Item(const std::string& name, int size) : ZIB::HoxElement(name, nullptr), _size(size) {}
  // Adds size to what the base class writes, and only at level 0 or above and when the field
  // selection allows it. Dropping either check would make size appear in answers that did not ask
  // for it.
  Poco::JSON::Object& toJSON(Poco::JSON::Object& object, const ZIB::HoxQueryOption& option, int level) const override {
    ZIB::HoxElement::toJSON(object, option, level);
    if (level >= 0 && option.includeField("size")) object.set("size", _size);
    return object;
  }

 private:
  int _size;
};

TEST(HoxResponseTest, OkCreatedAndErrorBodies) {
  Item item("one", 3);
  struct Case {
    const char* what;
    // A function for each row lets the table cover different send overloads, with and without an
    // element. The lambdas that use item hold it by reference, so it has to outlive the table.
    std::function<void(ZIB::HoxResponse&)> answer;
    int status;
    const char* expectedStatus;
  };
  // 42 is no HTTP status, so the response falls back to 500 while the body still says "err".
  const Case cases[] = {
      {"ok", [](ZIB::HoxResponse& r) { r.sendOk(); }, 200, "ok"},
      {"element", [&](ZIB::HoxResponse& r) { r.sendOk(item); }, 200, "ok"},
      {"created", [&](ZIB::HoxResponse& r) { r.sendCreated(&item); }, 201, "ok"},
      {"503", [&](ZIB::HoxResponse& r) { r.sendErr(ZIB::E_HOX_ERROR_CODE(503), "Not enough resources", &item); }, 503, "err"},
      {"410", [](ZIB::HoxResponse& r) { r.sendErr(ZIB::HOX_ERROR_GONE, "gone"); }, 410, "err"},
      {"odd code", [](ZIB::HoxResponse& r) { r.sendErr(ZIB::E_HOX_ERROR_CODE(42), "odd"); }, 500, "err"},
  };
  for (const Case& c : cases) {
    // Each row needs a response of its own, since a second answer to the same one would be
    // ignored.
    ZIB::HoxResponse response;
    c.answer(response);
    EXPECT_TRUE(response.isSent()) << c.what;
    EXPECT_EQ(response.getStatus(), c.status) << c.what;
    Poco::JSON::Object::Ptr body = parse(response.getBody());
    EXPECT_EQ(body->getValue<std::string>("status"), c.expectedStatus) << c.what;
  }
  ZIB::HoxResponse created;
  created.sendCreated(item);
  // A created answer names the new element in the Location header and also carries it as data in
  // the body.
  EXPECT_EQ(created.getHeaders().get("Location"), item.getURI());
  EXPECT_EQ(parse(created.getBody())->getObject("data")->getValue<int>("size"), 3);
  ZIB::HoxResponse error;
  error.sendErr(ZIB::E_HOX_ERROR_CODE(503), "Not enough resources", &item);
  Poco::JSON::Object::Ptr body = parse(error.getBody());
  EXPECT_EQ(body->getValue<int>("code"), 503);
  EXPECT_EQ(body->getValue<std::string>("message"), "Not enough resources");
  // Passing the element to sendErr puts its uri into the error body, which tells the client what
  // the error is about.
  EXPECT_EQ(body->getValue<std::string>("uri"), item.getURI());
}

TEST(HoxResponseTest, FirstAnswerCounts) {
  ZIB::HoxResponse response;
  response.sendCreated(Item("x", 1));
  // Dropped without an exception: the status stays 201 instead of becoming 500, so error handling
  // may run after a handler has already answered.
  response.sendErr(ZIB::HOX_ERROR_INTERNAL, "late");
  EXPECT_EQ(response.getStatus(), 201);
}

TEST(HoxResponseTest, ListsKeepTheirOrderAndPageOnRequest) {
  Item a("a", 1), b("b", 2), c("c", 3), d("d", 4);
  // The order c, a, d, b follows neither name nor size, so any sorting on the way would show.
  std::list<Item*> items{&c, &a, &d, &b};
  ZIB::HoxResponse whole;
  whole.sendOk(items, nullptr);
  Poco::JSON::Array::Ptr data = parse(whole.getBody())->getArray("data");
  ASSERT_EQ(data->size(), 4u);
  EXPECT_EQ(data->getObject(0)->getValue<std::string>("name"), "c");
  EXPECT_EQ(data->getObject(3)->getValue<std::string>("name"), "b");

  struct Case {
    const char* offset;
    int limit;
    std::vector<std::string> names;
  };
  // Positions are c 0, a 1, d 2, b 3. Offset 1 with limit 2 gives a and d; offset 3 with limit 10
  // stops at the end with b; offset 4 lies past the end and gives an empty page. A negative limit
  // counts back from the offset and includes it: offset 2 with limit -2 gives positions 1 and 2,
  // still in list order.
  const Case cases[] = {{"1", 2, {"a", "d"}}, {"3", 10, {"b"}}, {"4", 1, {}}, {"0", 0, {}}, {"2", -2, {"a", "d"}}};
  for (const Case& k : cases) {
    ZIB::HoxPagingParam paging(k.offset, k.limit);
    ZIB::HoxResponse page;
    page.sendOk(items, &paging);
    Poco::JSON::Object::Ptr body = parse(page.getBody());
    Poco::JSON::Array::Ptr got = body->getArray("data");
    std::vector<std::string> names;
    for (std::size_t i = 0; i < got->size(); ++i) names.push_back(got->getObject(static_cast<unsigned>(i))->getValue<std::string>("name"));
    EXPECT_EQ(names, k.names) << "offset " << k.offset << " limit " << k.limit;
    // The total is the length of the whole list, also when the page is shorter or empty.
    EXPECT_EQ(body->getObject("paging")->getValue<int>("total"), 4);
  }
}

TEST(HoxResponseTest, FieldSelectionOfTheRequestApplies) {
  ZIB::HoxRequest request("GET", "/s/r/x?$fields=name");
  // The selection reaches the answer only because the request's query option is handed to the
  // response.
  ZIB::HoxResponse response(request.getQueryOption());
  // The temporary item is gone after this statement, so the body read below must have been taken
  // from it during the call.
  response.sendOk(Item("x", 9));
  Poco::JSON::Object::Ptr data = parse(response.getBody())->getObject("data");
  EXPECT_TRUE(data->has("name"));
  // The uri is written although $fields names only name.
  EXPECT_TRUE(data->has("uri"));
  EXPECT_FALSE(data->has("size"));
}

TEST(HoxRequestTest, BodyAsJsonTable) {
  struct Case {
    const char* body;
    bool ok;
  };
  // An empty or blank body counts as an empty table, so handlers get an object and need no null
  // check. A list or a bare string is valid JSON but still refused, because the top level has to
  // be an object.
  const Case cases[] = {{"", true}, {"  \n", true}, {"{}", true}, {R"({"a":1})", true},
                        {"[1]", false}, {"not json", false}, {"{\"a\":", false}, {"\"text\"", false}};
  for (const Case& c : cases) {
    ZIB::HoxRequest request("POST", "/s/r", c.body);
    if (c.ok) {
      EXPECT_FALSE(request.getBodyAsJSON().isNull()) << c.body;
    } else {
      // The body is parsed on this call and not in the constructor, so the exception reaches
      // whoever first asks for the JSON.
      EXPECT_THROW(request.getBodyAsJSON(), ZIB::HoxBadRequestException) << c.body;
    }
  }
  ZIB::HoxRequest decoded("GET", "/s/r%20x/id?name=a");
  // The path comes back decoded, %20 as a blank, and the query is split off without its question
  // mark.
  EXPECT_EQ(decoded.getPath(), "/s/r x/id");
  EXPECT_EQ(decoded.getQuery(), "name=a");
}

}  // namespace

namespace {

TEST(HoxResponseTest, WritesJsonThatPocoReadsBackUnchanged) {
  const char* samples[] = {
      R"({"text":"plain","quote":"a\"b","backslash":"a\\b","slash":"a/b","controls":"\n\r\t\b\f\u0001\u001f"})",
      R"({"unicode":"Br\u00e9 \u20ac \ud83d\ude97","raw":"é€"})",
      R"({"int":-12,"big":9007199254740993,"double":0.5,"exp":1e-7,"true":true,"false":false,"null":null})",
      R"({"nested":{"deeper":{"list":[1,"two",[3],{"four":4},null,true]}},"empty":{},"none":[]})",
  };
  for (const char* sample : samples) {
    Poco::JSON::Object::Ptr object = parse(sample);
    ZIB::HoxResponse response;
    response.sendOk(*object);
    std::ostringstream poco;
    object->stringify(poco);
    std::ostringstream ours;
    // Our body is parsed again and written by Poco, so both sides have the same formatting and
    // only a changed value or type can make them differ.
    parse(response.getBody())->getObject("data")->stringify(ours);
    EXPECT_EQ(ours.str(), poco.str()) << sample;
  }
}

}  // namespace
