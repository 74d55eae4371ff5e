/*
 * Checks the JSON reader and writer and the value tree between them. The table tests mostly send a
 * text through RoundTrip, which parses it and writes it back, so that one string comparison covers
 * both directions. Other tests read or build trees by hand and check types, reads of the wrong
 * kind, and sharing. A container read from a tree is the tree's own child, while storing one makes
 * a copy, so the order of filling and storing matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "include/cef_parser.h"
#include "include/cef_values.h"

namespace {

std::string Write(CefRefPtr<CefValue> value) {
  return CefWriteJSON(value, JSON_WRITER_DEFAULT).ToString();
}

std::string RoundTrip(const std::string& json, cef_json_parser_options_t options) {
  CefRefPtr<CefValue> value = CefParseJSON(json, options);
  // The angle brackets keep a refused text apart from a parsed JSON null, which writes as plain
  // null.
  return value ? Write(value) : "<null>";
}

}  // namespace

TEST(CefJsonTest, ParseAndWriteBack) {
  struct Case {
    const char* json;
    const char* written;
  } cases[] = {
      {R"({"cmd":"closed","params":{"engineId":"/x","reason":"crashed"}})",
       R"({"cmd":"closed","params":{"engineId":"/x","reason":"crashed"}})"},
      {R"({"b":1,"a":2,"C":3,"aa":{"z":0,"y":0}})", R"({"C":3,"a":2,"aa":{"y":0,"z":0},"b":1})"},
      {R"( { "spaced" : [ 1 , 2 ] } )", R"({"spaced":[1,2]})"},
      {R"([1,-7,1.5,1.0,1e2,-0.25,2147483647,2147483648,-2147483649])",
       R"([1,-7,1.5,1.0,100.0,-0.25,2147483647,2147483648.0,-2147483649.0])"},
      {R"([true,false,null,[],{},[[1,[2]],{"k":[null]}]])",
       R"([true,false,null,[],{},[[1,[2]],{"k":[null]}]])"},
      {R"(["\u00e9\u20ac\ud83d\ude97","tab\there","quote\"back\\slash","nl\n","\u0001"])",
       "[\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x9a\x97\",\"tab\\there\",\"quote\\\"back\\\\slash\",\"nl\\n\",\"\\u0001\"]"},
      {R"({"dup":1,"dup":2})", R"({"dup":2})"},
      {"42", "42"},
      {R"("top")", R"("top")"},
      {"null", "null"},
      // The text reaches the parser as a CefString: malformed UTF-8 was
      // already replaced by U+FFFD when the caller converted it.
      {"\"a\xff\"", "\"a\xef\xbf\xbd\""},
  };
  // The written form is normalized: no spaces, keys in byte order (C before a), and the later of
  // two duplicate keys wins. Whole doubles keep a decimal point, so 1e2 becomes 100.0. Integers
  // outside the 32-bit range turn into doubles, so 2147483648 becomes 2147483648.0. Non-ASCII
  // characters come out as plain UTF-8, control characters as escapes.
  for (const Case& c : cases) {
    EXPECT_EQ(RoundTrip(c.json, JSON_PARSER_RFC), c.written) << c.json;
  }
}

TEST(CefJsonTest, ParsedTypes) {
  CefRefPtr<CefValue> value =
      CefParseJSON(R"({"i":3,"d":3.0,"big":3000000000,"s":"t","b":true,"n":null,"l":[1],"o":{}})",
                   JSON_PARSER_RFC);
  ASSERT_TRUE(value);
  ASSERT_EQ(value->GetType(), VTYPE_DICTIONARY);
  CefRefPtr<CefDictionaryValue> dict = value->GetDictionary();
  struct Case {
    const char* key;
    CefValueType type;
  } cases[] = {{"i", VTYPE_INT},    {"d", VTYPE_DOUBLE}, {"big", VTYPE_DOUBLE},
               {"s", VTYPE_STRING}, {"b", VTYPE_BOOL},   {"n", VTYPE_NULL},
               {"l", VTYPE_LIST},   {"o", VTYPE_DICTIONARY}, {"missing", VTYPE_INVALID}};
  // The type follows the text and the range: 3.0 stays a double although it is whole, and
  // 3000000000 is one because it does not fit an int. An absent key gives VTYPE_INVALID, which
  // differs from the VTYPE_NULL of a stored null.
  for (const Case& c : cases) EXPECT_EQ(dict->GetType(c.key), c.type) << c.key;
  EXPECT_EQ(dict->GetInt("i"), 3);
  EXPECT_DOUBLE_EQ(dict->GetDouble("d"), 3.0);
  EXPECT_DOUBLE_EQ(dict->GetDouble("i"), 3.0);  // an int reads as a double
  EXPECT_DOUBLE_EQ(dict->GetDouble("big"), 3000000000.0);
  EXPECT_TRUE(dict->GetBool("b"));
  // Reading another kind gives the empty value, as the pipe readers rely on.
  EXPECT_EQ(dict->GetString("i").ToString(), "");
  EXPECT_EQ(dict->GetString("missing").ToString(), "");
  EXPECT_EQ(dict->GetInt("s"), 0);
  EXPECT_EQ(dict->GetList("l")->GetInt(0), 1);
  // A list asked for as a dictionary gives a null pointer, so a caller has to check before
  // chaining another call.
  EXPECT_FALSE(dict->GetDictionary("l"));
}

TEST(CefJsonTest, TrailingCommasOnlyWithTheOption) {
  struct Case {
    const char* json;
    const char* with_option;  // "<null>" when refused
  } cases[] = {
      {"[1,2,]", "[1,2]"},
      {R"({"a":1,})", R"({"a":1})"},
      {"[{\"cmd\":\"launch\",\"params\":{\"url\":\"u\",},},]",
       R"([{"cmd":"launch","params":{"url":"u"}}])"},
      {"[1 ,\n ]", "[1]"},
      {R"(["a,]",])", R"(["a,]"])"},        // a comma inside a string stays
      {R"(["\",]",])", R"(["\",]"])"},     // also after an escaped quote
      {"[,]", "<null>"},                    // a comma must follow a value
      {"[1,,]", "<null>"},
      {R"({"a":,})", "<null>"},
      {"1,", "<null>"},
  };
  for (const Case& c : cases) {
    // In ["a,]",] the first comma and bracket are text inside the string, and just the second
    // comma is dropped.
    EXPECT_EQ(RoundTrip(c.json, JSON_PARSER_ALLOW_TRAILING_COMMAS), c.with_option) << c.json;
    // Each row has a comma that strict JSON forbids, so without the option all of them are
    // refused.
    EXPECT_EQ(RoundTrip(c.json, JSON_PARSER_RFC), "<null>") << c.json;
  }
}

TEST(CefJsonTest, InvalidTextGivesNull) {
  const std::string cases[] = {
      "",
      "   ",
      "{",
      "{\"a\":1",
      "{'a':1}",
      "[1] x",
      "[1][2]",
      "1 2",
      "nul",
      "[01]",
      "{\"a\" 1}",
      "{\"cmd\":\"closed\"}-END-",
      std::string(100000, '[') + std::string(100000, ']'),
  };
  for (const std::string& json : cases) {
    // The message is cut to 40 characters because the last case is 200000 long. Its 100000 nested
    // lists have to come back as null instead of exhausting the stack.
    EXPECT_FALSE(CefParseJSON(json, JSON_PARSER_RFC)) << json.substr(0, 40);
    EXPECT_FALSE(CefParseJSON(json, JSON_PARSER_ALLOW_TRAILING_COMMAS)) << json.substr(0, 40);
  }
  // Nesting up to 200 levels is accepted.
  EXPECT_TRUE(CefParseJSON(std::string(200, '[') + std::string(200, ']'), JSON_PARSER_RFC));
}

TEST(CefJsonTest, WriteBuiltTree) {
  // The render-process report of a browser process.
  CefRefPtr<CefDictionaryValue> params = CefDictionaryValue::Create();
  params->SetString("reason", "crashed");
  params->SetString("engineId", "/browser/instances/1");
  CefRefPtr<CefDictionaryValue> report = CefDictionaryValue::Create();
  // Storing copies, so params has to be complete here; the same goes for report when value takes
  // it below.
  report->SetDictionary("params", params);
  report->SetString("cmd", "closed");
  CefRefPtr<CefValue> value = CefValue::Create();
  // A new value is null until a setter gives it a type.
  EXPECT_EQ(value->GetType(), VTYPE_NULL);
  value->SetDictionary(report);
  EXPECT_EQ(Write(value),
            R"({"cmd":"closed","params":{"engineId":"/browser/instances/1","reason":"crashed"}})");

  CefRefPtr<CefValue> nan = CefValue::Create();
  nan->SetDouble(std::numeric_limits<double>::quiet_NaN());
  // JSON has no NaN, so the writer answers with empty text, as it does for a null pointer.
  EXPECT_TRUE(CefWriteJSON(nan, JSON_WRITER_DEFAULT).empty());
  EXPECT_TRUE(CefWriteJSON(nullptr, JSON_WRITER_DEFAULT).empty());

  CefRefPtr<CefValue> small = CefValue::Create();
  small->SetDouble(0.1);
  // 0.1 has no exact binary form; this rules out an output such as 0.10000000000000001.
  EXPECT_EQ(Write(small), "0.1");
}

TEST(CefValuesTest, ChildrenAreSharedOnReadAndCopiedOnStore) {
  CefRefPtr<CefValue> root = CefParseJSON(R"({"data":{"id":"1"}})", JSON_PARSER_RFC);
  ASSERT_TRUE(root);
  CefRefPtr<CefDictionaryValue> data = root->GetDictionary()->GetDictionary("data");
  data->SetInt("n", 5);  // reaches the tree
  EXPECT_EQ(Write(root), R"({"data":{"id":"1","n":5}})");

  CefRefPtr<CefDictionaryValue> outer = CefDictionaryValue::Create();
  outer->SetDictionary("copy", data);
  data->SetInt("n", 6);  // does not reach the stored copy
  EXPECT_EQ(outer->GetDictionary("copy")->GetInt("n"), 5);

  // A container stored into itself is a snapshot, never a cycle.
  outer->SetDictionary("self", outer);
  CefRefPtr<CefValue> wrapped = CefValue::Create();
  wrapped->SetDictionary(outer);
  // The self entry shows outer as it was just before the store: it has copy, but no self of its
  // own.
  EXPECT_EQ(Write(wrapped), R"({"copy":{"id":"1","n":5},"self":{"copy":{"id":"1","n":5}}})");

  CefDictionaryValue::KeyList keys;
  outer->GetKeys(keys);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].ToString(), "copy");
  // The result tells whether the key was there, so the repeated call gives false.
  EXPECT_TRUE(outer->Remove("self"));
  EXPECT_FALSE(outer->Remove("self"));

  CefRefPtr<CefListValue> list = CefListValue::Create();
  list->SetString(2, "third");  // grows with nulls
  // Setting index 2 of an empty list gives size 3, with nulls at 0 and 1. Reading index 9 does not
  // grow it: the type is invalid and the value a null pointer.
  EXPECT_EQ(list->GetSize(), 3u);
  EXPECT_EQ(list->GetType(0), VTYPE_NULL);
  EXPECT_EQ(list->GetType(9), VTYPE_INVALID);
  EXPECT_FALSE(list->GetValue(9));

  CefRefPtr<CefValue> a = CefParseJSON(R"({"x":[1,{"y":null}],"e":{}})", JSON_PARSER_RFC);
  CefRefPtr<CefValue> b = CefParseJSON(R"({"e":{},"x":[1,{"y":null}]})", JSON_PARSER_RFC);
  // The two texts differ in key order alone, so the trees are equal by content, yet they remain
  // two separate objects.
  EXPECT_TRUE(a->IsEqual(b));
  EXPECT_FALSE(a->IsSame(b));
  CefRefPtr<CefDictionaryValue> pruned = a->GetDictionary()->Copy(true);
  CefRefPtr<CefValue> pruned_value = CefValue::Create();
  pruned_value->SetDictionary(pruned);
  // Copy(true) leaves out empty containers, so e is gone. The null under y is a value, not an
  // empty container, and stays.
  EXPECT_EQ(Write(pruned_value), R"({"x":[1,{"y":null}]})");
}
