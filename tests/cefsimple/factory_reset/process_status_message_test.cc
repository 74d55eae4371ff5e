// Reading the status messages that browser processes write into
// "/tmp/fifo_io_bs".

#include <string>

#include <gtest/gtest.h>

#include "hox/service/browser/factoryreset_listener.h"

namespace {

using Status = hox::FactoryResetListener::StatusMessage;

// Calls the parser directly, so no pipe or listener object is needed. The messages carry no
// "-END-" mark, unlike those written to the pipe.
TEST(ProcessStatusMessageTest, Messages) {
  struct Case {
    const char* name;
    std::string message;
    Status result;
    std::string process_id;
    std::string status;
  };
  // The result depends on which keys exist, not on the type of the id: a processId of 77 still
  // gives kStatus with an empty id, while a missing processId gives kIncomplete. Likewise a "data"
  // that is text counts as present, so it gives kIncomplete and not kNoData.
  const Case cases[] = {
      {"start", R"({"data":{"processId":"1234","processStatus":"start"}})", Status::kStatus,
       "1234", "start"},
      {"unknown status", R"({"data":{"processId":"1","processStatus":"frozen"}})",
       Status::kStatus, "1", "frozen"},
      {"id of another type", R"({"data":{"processId":77,"processStatus":"active"}})",
       Status::kStatus, "", "active"},
      {"further keys", R"({"data":{"processId":"1","processStatus":"shutdown","x":[1]},"y":2})",
       Status::kStatus, "1", "shutdown"},
      {"not JSON", "processId=1", Status::kNotJson, "", ""},
      {"two values", R"({"data":{}} {"data":{}})", Status::kNotJson, "", ""},
      {"empty", "", Status::kNotJson, "", ""},
      {"a list", R"([{"data":{}}])", Status::kNoDictionary, "", ""},
      {"a text", R"("data")", Status::kNoDictionary, "", ""},
      {"no data", R"({"processId":"1","processStatus":"start"})", Status::kNoData, "", ""},
      {"data no object", R"({"data":"start"})", Status::kIncomplete, "", ""},
      {"no status", R"({"data":{"processId":"1"}})", Status::kIncomplete, "", ""},
      {"no id", R"({"data":{"processStatus":"start"}})", Status::kIncomplete, "", ""},
  };
  for (const Case& c : cases) {
    // Fresh strings for each case, so that text from an earlier row cannot show up in a refused
    // message, which must leave both empty.
    std::string process_id;
    std::string status;
    EXPECT_EQ(hox::FactoryResetListener::ParseProcessStatus(c.message, &process_id, &status),
              c.result)
        << c.name;
    EXPECT_EQ(process_id, c.process_id) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
  }
}

}  // namespace
