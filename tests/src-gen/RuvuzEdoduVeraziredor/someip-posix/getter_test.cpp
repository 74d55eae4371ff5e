// The field getters against a recording client manager: the request bytes
// and session ids, the request failures, the classification of responses,
// routing by method id, and what the caller's future and continuation see.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ara/com/exceptions.h"
#include "ara/com/internal/someip_binding/methods/proxy_request_handler.h"
#include "ara/com/internal/unexpected_protocol_state_exception.h"
#include "ara/log/logging.h"
#include "drn/services/gnss/gnss_proxy_someip_binding.h"
#include "drn/services/odometry/odometry_proxy_someip_binding.h"
#include "drn/services/positioning/positioning_proxy_someip_binding.h"
#include "drn/services/powertrain/powertrain_proxy_someip_binding.h"
#include "someip_posix_common/someip/serialization/serializer.h"
#include "log_capturing_test.h"
#include "thread_pool_drain.h"
#include "tlv_builder.h"

namespace {

using namespace telvo_test;
using ara::com::internal::someip_binding::AraComSomeIpProxyInterface;
using ara::com::internal::someip_binding::ProxyBindingIdentity;
using ara::com::internal::someip_binding::SomeIpMessageHeader;
using someip_posix_common::someip::serialization::Deserializer;
namespace gnss = drn::services::gnss;
namespace odometry = drn::services::odometry;
namespace positioning = drn::services::positioning;
namespace powertrain = drn::services::powertrain;
using GnssBinding = gnss::internal::someip_binding::GNSSProxySomeIpBinding;

// Records each request buffer; answers the send as the test says.
class GetterClientManager : public ara::com::internal::someip_binding::AraComSomeIpBindingClientManagerInterface {
 public:
  enum class Send { kTrue, kFalse, kThrow };

  // Each binding takes its client id from here. Response writes the same 0x0102 into its headers,
  // and the two must agree, since a response for another client id is dropped.
  std::uint16_t RequestClientId() override { return client_id; }
  void RegisterProxyBinding(const ProxyBindingIdentity&, std::shared_ptr<AraComSomeIpProxyInterface>) override {}
  void DeRegisterProxyBinding(const ProxyBindingIdentity&) override {}
  void SubscribeEvent(std::uint16_t, std::uint16_t, std::uint16_t) override {}
  void UnsubscribeEvent(std::uint16_t, std::uint16_t, std::uint16_t) override {}
  // The request is recorded before the outcome is chosen, so sent also counts sends that were
  // refused or threw. The callback runs after the lock is released and before the method returns.
  // It may therefore call back into the binding or use SessionOf without blocking on the mutex,
  // and to the getter the response arrives in the middle of its send.
  bool SendMethodRequest(std::uint16_t, ara_common::memory::MemoryBufferPtr buffer) override {
    Bytes bytes = buffer ? buffer->bytes() : Bytes();
    {
      std::lock_guard<std::mutex> lock(mutex);
      sent.push_back(bytes);
    }
    if (on_send) on_send(bytes);
    if (send == Send::kThrow) throw ara::com::BackendNotAvailableException();
    return send == Send::kTrue;
  }

  // Bytes 10 and 11 of the SOME/IP header hold the session id, high byte first: 0x01 0x03 would
  // give 259. Takes the mutex itself, so it must not be called while that is held.
  std::uint16_t SessionOf(std::size_t index) {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<std::uint16_t>(sent.at(index)[10] << 8 | sent.at(index)[11]);
  }

  std::uint16_t client_id = 0x0102;
  Send send = Send::kTrue;
  std::function<void(const Bytes&)> on_send;
  std::mutex mutex;
  std::vector<Bytes> sent;
};

// What a future yields: "value:<n records>", or the exception's class and text.
template <typename T>
std::string Outcome(ara::com::Future<T>& future) {
  // A response that never arrives ends as "pending" after ten seconds and fails the comparison,
  // instead of hanging the test in get().
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "pending";
  // The specific classes are caught ahead of runtime_error, so one that derives from it is still
  // reported under its own name. A future_error is a logic_error and needs its own branch. An
  // exception of a class not listed leaves the function and fails the test. Since get() uses up
  // the future, call this once per future.
  try {
    return "value:" + std::to_string(future.get().size());
  } catch (const ara::com::internal::UnexpectedProtocolStateException&) {
    return "UnexpectedProtocolStateException";
  } catch (const ara::com::ServiceNotAvailableException& e) {
    return std::string("ServiceNotAvailableException: ") + e.what();
  } catch (const ara::com::IamAccessDeniedException& e) {
    return std::string("IamAccessDeniedException: ") + e.what();
  } catch (const ara::com::MalformedMessageException& e) {
    return std::string("MalformedMessageException: ") + e.what();
  } catch (const ara::com::UnspecifiedProtocolErrorException& e) {
    return std::string("UnspecifiedProtocolErrorException: ") + e.what();
  } catch (const ara::com::InsufficientMemoryException& e) {
    return std::string("InsufficientMemoryException: ") + e.what();
  } catch (const ara::com::SerializationException& e) {
    return std::string("SerializationException: ") + e.what();
  } catch (const std::future_error& e) {
    return e.code() == std::future_errc::broken_promise ? "broken_promise" : std::string("future_error: ") + e.what();
  } catch (const std::runtime_error& e) {
    return std::string("runtime_error: ") + e.what();
  }
}

class GetterTest : public LogCapturingTest {
 protected:
  // By default a positive response: type 0x80, return code 0x00. The length stays 8, the part of
  // the header behind the length field, even when the test passes a payload along. The log line
  // for a malformed message repeats this value.
  static SomeIpMessageHeader Response(std::uint16_t service, std::uint16_t method, std::uint16_t session,
                                      std::uint8_t type = 0x80, std::uint8_t code = 0x00) {
    SomeIpMessageHeader header;
    header.service_id_ = service;
    header.method_id_ = method;
    header.length_ = 8;
    header.client_id_ = 0x0102;
    header.session_id_ = session;
    header.interface_version_ = 3;
    header.message_type_ = type;
    header.return_code_ = code;
    return header;
  }

  // A new binding starts its session ids at 1 again, which is why the tests can write the id of a
  // response as a literal. The binding uses the fixture's client manager and resources, and a
  // local pointer in a test body is released before those members are destroyed.
  std::shared_ptr<GnssBinding> MakeGnss() {
    return std::make_shared<GnssBinding>(1, client_manager_, gnss_resources_.GetProxyResourceManager());
  }

  GetterClientManager client_manager_;
  gnss::resources::GNSSResourceManager gnss_resources_;
  odometry::resources::OdometryResourceManager odometry_resources_;
  positioning::resources::PositioningResourceManager positioning_resources_;
  powertrain::resources::PowertrainResourceManager powertrain_resources_;
};

TEST_F(GetterTest, RequestBytesOfEachService) {
  auto gnss_binding = MakeGnss();
  auto odometry_binding = std::make_shared<odometry::internal::someip_binding::OdometryProxySomeIpBinding>(
      1, client_manager_, odometry_resources_.GetProxyResourceManager());
  auto positioning_binding = std::make_shared<positioning::internal::someip_binding::PositioningProxySomeIpBinding>(
      1, client_manager_, positioning_resources_.GetProxyResourceManager());
  auto powertrain_binding = std::make_shared<powertrain::internal::someip_binding::PowertrainProxySomeIpBinding>(
      1, client_manager_, powertrain_resources_.GetProxyResourceManager());
  // The name serves both as the trace and as the logger name in the expected lines, so it must
  // match the getter's logger exactly.
  struct Case {
    const char* name;
    std::function<void()> get;
    int calls;
    Bytes expected;  // the last request
  };
  // Expected headers, read in order: service id, method id, length 8, client id 0x0102, session
  // id, protocol version 1, interface version, message type 0 and return code 0. The session id
  // equals the number of calls, because each getter counts by itself: positionsGet starts at 1
  // although positionsQualityGet has already sent three requests on the same binding. The
  // interface version is 3 for the first three services and 2 for powertrain.
  const Case cases[] = {
      {"positionsQualityGet", [&] { gnss_binding->FieldPositionsQualityMethodGet(); }, 3,
       {0x60, 0x1C, 0x40, 0x30, 0x00, 0x00, 0x00, 0x08, 0x01, 0x02, 0x00, 0x03, 0x01, 0x03, 0x00, 0x00}},
      {"positionsGet", [&] { gnss_binding->FieldPositionsMethodGet(); }, 1,
       {0x60, 0x1C, 0x40, 0x10, 0x00, 0x00, 0x00, 0x08, 0x01, 0x02, 0x00, 0x01, 0x01, 0x03, 0x00, 0x00}},
      {"angularRatesGet", [&] { odometry_binding->FieldAngularRatesMethodGet(); }, 2,
       {0x60, 0x17, 0x40, 0x70, 0x00, 0x00, 0x00, 0x08, 0x01, 0x02, 0x00, 0x02, 0x01, 0x03, 0x00, 0x00}},
      {"posMapInfoGet", [&] { positioning_binding->FieldPosMapInfoMethodGet(); }, 1,
       {0x60, 0x1B, 0x40, 0x20, 0x00, 0x00, 0x00, 0x08, 0x01, 0x02, 0x00, 0x01, 0x01, 0x03, 0x00, 0x00}},
      {"statusGet", [&] { powertrain_binding->FieldStatusMethodGet(); }, 1,
       {0x60, 0x50, 0x40, 0x30, 0x00, 0x00, 0x00, 0x08, 0x01, 0x02, 0x00, 0x01, 0x01, 0x02, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLines();
    for (int i = 0; i < c.calls; ++i) c.get();
    // Locked only after the calls, because sending a request takes the same mutex.
    std::lock_guard<std::mutex> lock(client_manager_.mutex);
    EXPECT_EQ(c.expected, client_manager_.sent.back());
    EXPECT_EQ(static_cast<std::size_t>(c.calls),
              Count(ara::log::LogLevel::kDebug, Prefix(c.name) + "HandleMethodRequest:58: "));
    EXPECT_EQ(static_cast<std::size_t>(c.calls),
              Count(ara::log::LogLevel::kDebug,
                    Prefix(c.name) + "CloseRootSerializer:140: Header and root serializer closed. Serialization "
                                     "status: 0x00000000"));
  }
}

TEST_F(GetterTest, SessionIdsRunToTheMaximumAndOnToOneEachGetterOnItsOwn) {
  // Keeps the debug lines of tens of thousands of requests out of the capture. Error lines are
  // still recorded.
  ara::log::SetLogLevel(ara::log::LogLevel::kWarn);
  auto binding = MakeGnss();
  // Refused sends keep no entry, so the counter can go round.
  client_manager_.send = GetterClientManager::Send::kFalse;
  // Request i, counted from 0, carries session id i + 1 up to 65535. The next one goes to 1 and
  // not to 0, so index 65535 holds 1 and index 65536 holds 2.
  for (int i = 0; i < 65537; ++i) binding->FieldPositionsMethodGet();
  EXPECT_EQ(1, client_manager_.SessionOf(0));
  EXPECT_EQ(65535, client_manager_.SessionOf(65534));
  EXPECT_EQ(1, client_manager_.SessionOf(65535));
  EXPECT_EQ(2, client_manager_.SessionOf(65536));
  // This request has index 65537 in the shared list but session id 1, since the other getter's
  // counter has not moved.
  binding->FieldPositionsQualityMethodGet();
  EXPECT_EQ(1, client_manager_.SessionOf(65537));
}

TEST_F(GetterTest, RequestFailures) {
  struct Case {
    const char* name;
    std::function<void(GnssBinding&)> prepare;
    GetterClientManager::Send send;
    std::string outcome;
    std::string serializer_line;  // empty: none
    bool close_line;
    std::size_t send_calls;
  };
  // Service id and method id fill the four bytes that the limited buffer allows, and the 4-byte
  // length field is the first that does not fit. The maximum size is the largest 64-bit value,
  // meaning that no limit was set. The text speaks of an overflow, yet the request fails with the
  // exception for insufficient memory.
  const std::string overflow_text =
      "PushBack:62: operator()Length field overflow during serialization. Current size = 4, size to push = 4, "
      "maximum size = 18446744073709551615";
  // The cases follow the request on its way: no buffer, so no serializer is ever opened or closed;
  // a buffer that is too small, so the serializer reports and closes but nothing is sent; and a
  // complete request that the client manager refuses.
  const Case cases[] = {
      {"allocator without buffer",
       [&](GnssBinding&) { gnss_resources_.GetProxyResourceManager().GetFieldPositionsGetTxBufferAllocator().FailNextAllocation(); },
       GetterClientManager::Send::kTrue, "InsufficientMemoryException: Memory allocation failed for request", "", false, 0},
      {"buffer cannot grow (status 4)",
       [&](GnssBinding&) { gnss_resources_.GetProxyResourceManager().GetFieldPositionsGetTxBufferAllocator().LimitNextBuffer(4); },
       GetterClientManager::Send::kTrue, "InsufficientMemoryException: Memory allocation failed for request",
       Prefix("RootSerializer") + overflow_text, true, 0},
      {"send answers false", [](GnssBinding&) {}, GetterClientManager::Send::kFalse,
       "ServiceNotAvailableException: Transmission error: Method request was not sent.", "", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto binding = MakeGnss();
    client_manager_.sent.clear();
    // Set for each case, because the client manager belongs to the fixture and would keep the mode
    // of the case before.
    client_manager_.send = c.send;
    ClearLines();
    c.prepare(*binding);
    ara::com::Future<std::vector<gnss::DT_positions_struct>> future = binding->FieldPositionsMethodGet();
    // Failures on the way out are settled before the getter returns. The caller gets a finished
    // future that holds the exception, not an exception from the call itself.
    EXPECT_TRUE(future.is_ready());
    EXPECT_EQ(c.outcome, Outcome(future));
    // An entry that stayed behind would block its session id once the counter comes round again.
    EXPECT_EQ(0u, binding->GetPositionsGetter().GetPendingRequestMap().Size());
    EXPECT_EQ(c.serializer_line.empty() ? 0u : 1u,
              Count(ara::log::LogLevel::kError, c.serializer_line.empty() ? "RootSerializer" : c.serializer_line));
    EXPECT_EQ(c.close_line ? 1u : 0u, Count(ara::log::LogLevel::kDebug, "CloseRootSerializer"));
    EXPECT_EQ(c.send_calls, client_manager_.sent.size());
  }
}

TEST_F(GetterTest, ThrowingSendRemovesItsEntrySoTheSessionIdComesBackFree) {
  ara::log::SetLogLevel(ara::log::LogLevel::kWarn);
  auto binding = MakeGnss();
  client_manager_.send = GetterClientManager::Send::kThrow;
  // An exception from the client manager passes through to the caller, unlike a refused send,
  // which ends in the future. No future reaches the caller, so nobody else could clean up the
  // entry.
  EXPECT_THROW(binding->FieldPositionsMethodGet(), ara::com::BackendNotAvailableException);
  EXPECT_EQ(0u, binding->GetPositionsGetter().GetPendingRequestMap().Size());
  client_manager_.send = GetterClientManager::Send::kFalse;
  // The request that threw used session id 1 and these use 2 to 65535, so the next request gets 1
  // again. An entry left over from the throw would then collide: the future would be ready with an
  // error, and the duplicate line would be written.
  for (int i = 0; i < 65534; ++i) binding->FieldPositionsMethodGet();
  client_manager_.send = GetterClientManager::Send::kTrue;
  auto future = binding->FieldPositionsMethodGet();  // session 1 again
  EXPECT_EQ(1, client_manager_.SessionOf(65535));
  EXPECT_FALSE(future.is_ready());
  EXPECT_EQ(0u, Count(ara::log::LogLevel::kError, "OnSessionIdDuplicated"));
}

TEST_F(GetterTest, SessionIdStillPendingIsRefusedAndTheEarlierRequestStillCompletes) {
  ara::log::SetLogLevel(ara::log::LogLevel::kWarn);
  auto binding = MakeGnss();
  auto first = binding->FieldPositionsMethodGet();  // session 1 stays pending
  client_manager_.send = GetterClientManager::Send::kFalse;
  // Uses up ids 2 to 65535 without leaving entries, so the following request meets the pending id
  // 1.
  for (int i = 0; i < 65534; ++i) binding->FieldPositionsMethodGet();
  const std::size_t sent_before = client_manager_.sent.size();
  auto refused = binding->FieldPositionsMethodGet();
  // The collision is noticed when the promise is stored, which is before the send. That is why the
  // number of sent requests does not change below.
  EXPECT_EQ("runtime_error: Session id already in use: Method request was not sent.", Outcome(refused));
  EXPECT_EQ(sent_before, client_manager_.sent.size());
  EXPECT_EQ(1u, Count(ara::log::LogLevel::kError,
                      Prefix("positionsGet") + "OnSessionIdDuplicated:77: Failed to emplace promise object for a "
                                               "method request in pending requests map. Request will be dropped and "
                                               "is not sent."));
  EXPECT_TRUE(binding->GetPositionsGetter().GetPendingRequestMap().Contains(1));
  // The refused request must not have replaced or removed the stored promise: the response with
  // session id 1 still reaches the first caller.
  binding->HandleMethodResponse(Response(0x601C, 0x4010, 1), Deserializer(Array({Sized(Item(2, 1, U32(7)))})));
  EXPECT_EQ("value:1", Outcome(first));
}

TEST_F(GetterTest, SerializerErrorsAndTheirExceptions) {
  using namespace someip_posix_common::someip::serialization;
  // Writes past the maximum size and a patch outside the written bytes.
  {
    RootSerializer serializer(std::make_unique<ara_common::memory::MemoryBuffer>(16));
    // With a maximum of 3 the first two bytes fit, and the next two would make 4. The last push of
    // one byte would fit by size, since 2 + 1 = 3, but the earlier error blocks it. So there is
    // one error line and the size stays 2.
    serializer.SetMaximumSize(3);
    serializer.PushBack(0x601C, 2);
    serializer.PushBack(0x4010, 2);
    serializer.PushBack(0x01, 1);  // skipped: the status is sticky
    EXPECT_EQ(kLengthFieldOverflow, serializer.GetStatus());
    EXPECT_EQ(1u, Count(ara::log::LogLevel::kError,
                        Prefix("RootSerializer") + "PushBack:62: Length field overflow during serialization. Current "
                                                   "size = 2, size to push = 2, maximum size = 3"));
    EXPECT_EQ(2u, serializer.GetCurrentSize());
  }
  {
    RootSerializer serializer(std::make_unique<ara_common::memory::MemoryBuffer>(16));
    serializer.PushBack(0x601C, 2);
    // Arguments are value, position and size. Four bytes from position 1 would end at 5, while
    // only 2 have been written. A patch may overwrite written bytes but may not extend the buffer.
    serializer.Push(8, 1, 4);
    EXPECT_EQ(kMemoryAccessViolation, serializer.GetStatus());
    EXPECT_EQ(1u, Count(ara::log::LogLevel::kError,
                        Prefix("RootSerializer") +
                            "Push:95: Index out of bounds. Current size = 2, position to push = 1, size to push = 4"));
  }
  // Each status fails the request's entry with its exception.
  const std::pair<SerializerStatus, std::string> cases[] = {
      {1, "SerializationException: Serialization failed for method request"},
      {2, "SerializationException: Serialization failed because of length field overflow"},
      {3, "SerializationException: Serialization failed because of memory access violation error"},
      {4, "InsufficientMemoryException: Memory allocation failed for request"},
  };
  ara_common::logging::AraComLogger logger("vcso", "Logger for SOME/IP libraries", "positionsGet");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // A map of its own with one entry under session id 9 tests the handler without a binding.
    // Emplace takes the promise and hands the matching future back through its last argument.
    ara::com::internal::methods::PendingRequestMap<std::uint16_t, std::vector<int>> pending;
    ara::com::Future<std::vector<int>> future;
    ASSERT_TRUE(pending.Emplace(9, ara::com::Promise<std::vector<int>>(), future));
    ara::com::internal::someip_binding::methods::ProxyRequestHandler<std::vector<int>> handler(9, logger);
    handler.OnSerializationError(c.first, pending);
    EXPECT_EQ(c.second, Outcome(future));
    EXPECT_EQ(0u, pending.Size());
    // Extract reports in its first member whether an entry was found. A second extraction finds
    // nothing, so a late response cannot settle the same promise twice.
    EXPECT_FALSE(pending.Extract(9).first);
  }
}

TEST_F(GetterTest, ClassificationOfResponses) {
  struct Case {
    std::uint8_t type;
    std::uint8_t code;
    Bytes payload;
    std::string outcome;
    std::string error_line;  // empty: no error line
  };
  // The two ids and the length are echoed from the response header built by Response, so the last
  // number is its fixed length of 8.
  const std::string malformed =
      "HandleNegativeResponseSync:211: Skeleton failed to deserialize our request - ServiceId: (0x601C): method ID: "
      "(0x4010, session ID: (0x0001, original message body length: (0x00000008";
  // Message type and return code decide together. Application errors need type 0x81 and a code
  // from 0x20 to 0x5E, and the codes 0x1F and 0x5F check both edges. The same code 0x20 with type
  // 0x80 is unexpected, as is type 0x81 with code 0x00. Codes such as 0x02 give the same result
  // with either type. A positive response that cannot be decoded becomes an error for the caller,
  // not an empty value.
  const Case cases[] = {
      {0x80, 0x00, Array({Sized(Item(2, 1, U32(7))), Sized({})}), "value:2", ""},
      {0x80, 0x00, U32(0), "value:0", ""},
      {0x80, 0x00, U16(0), "runtime_error: Deserialization error occurred",
       "HandlePositiveResponseSync:160: Deserialization error occurred"},
      {0x81, 0x20, {}, "runtime_error: No application error configured", ""},
      {0x81, 0x5E, {}, "runtime_error: No application error configured", ""},
      {0x81, 0x1F, {}, "UnexpectedProtocolStateException", ""},
      {0x81, 0x5F, {}, "UnexpectedProtocolStateException", ""},
      {0x81, 0x00, {}, "UnexpectedProtocolStateException", ""},
      {0x80, 0x20, {}, "UnexpectedProtocolStateException", ""},
      {0x02, 0x00, {}, "UnexpectedProtocolStateException", ""},
      {0x80, 0x01, {}, "UnspecifiedProtocolErrorException: Service replied with return code 'E_NOT_OK'", ""},
      {0x80, 0x02, {}, "ServiceNotAvailableException: Requested service is not known.", ""},
      {0x81, 0x02, {}, "ServiceNotAvailableException: Requested service is not known.", ""},
      {0x81, 0x04, {}, "ServiceNotAvailableException: Requested service is not ready.", ""},
      {0x81, 0x05, {}, "IamAccessDeniedException: Service replied with return code 'E_NOT_REACHABLE'", ""},
      {0x81, 0x03, {}, "UnexpectedProtocolStateException", ""},
      {0x81, 0x09, {}, "MalformedMessageException: Service replied with return code 'E_MALFORMED_MESSAGE'", malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.code));
    // A new binding for each case, so the request has session id 1 each time and nothing is
    // pending from the case before.
    auto binding = MakeGnss();
    auto future = binding->FieldPositionsMethodGet();
    ClearLines();
    binding->HandleMethodResponse(Response(0x601C, 0x4010, 1, c.type, c.code), Deserializer(c.payload));
    // The response is handled on a pool thread, and Outcome waits for it. The checks that follow
    // hold only if the error line is written and the entry removed before the promise is settled,
    // so that order must be kept in the handler.
    EXPECT_EQ(c.outcome, Outcome(future));
    // An empty text matches any error line, so those cases demand that there is none. The
    // decoder's own line for a short payload does not count here, as its text differs.
    EXPECT_EQ(c.error_line.empty() ? 0u : 1u, Count(ara::log::LogLevel::kError, c.error_line.empty() ? "" : Prefix("positionsGet") + c.error_line));
    EXPECT_EQ(0u, binding->GetPositionsGetter().GetPendingRequestMap().Size());
  }
}

TEST_F(GetterTest, ResponseWithoutPendingRequestWritesOnlyTheDebugLine) {
  auto binding = MakeGnss();
  auto pending = binding->FieldPositionsMethodGet();  // session 1
  // Type 0x81 with code 0x09 would write an error line if a request were found. That none appears
  // shows that the pending request is looked up before the response is classified.
  for (std::uint8_t type : {std::uint8_t{0x81}, std::uint8_t{0x80}}) {
    ClearLines();
    binding->HandleMethodResponse(Response(0x601C, 0x4010, 0x63, type, type == 0x81 ? 0x09 : 0x00),
                                  Deserializer(U32(0)));
    // Once the response's task has run.
    DrainThreadPool("ProxyMethod");
    EXPECT_EQ(1u, Count(ara::log::LogLevel::kDebug,
                        "No request found for the received response with session ID: (0x0063): Routing failed!"));
    EXPECT_EQ(0u, Count(ara::log::LogLevel::kError, ""));
    EXPECT_FALSE(pending.is_ready());
  }
}

TEST_F(GetterTest, RoutingByMethodId) {
  auto gnss_binding = MakeGnss();
  // The three requests all have session id 1, as each getter counts by itself. The method id alone
  // can tell their responses apart, so a routing mistake would complete the wrong future.
  auto positions = gnss_binding->FieldPositionsMethodGet();
  auto satellites = gnss_binding->FieldPosGnssSatInfosMethodGet();
  auto quality = gnss_binding->FieldPositionsQualityMethodGet();
  ClearLines();
  gnss_binding->HandleMethodResponse(Response(0x601C, 0x4020, 1), Deserializer(Array({Sized({}), Sized({})})));
  EXPECT_EQ("value:2", Outcome(satellites));
  EXPECT_FALSE(positions.is_ready());
  EXPECT_FALSE(quality.is_ready());
  // The getter's own line comes before the response is handled.
  const int entry = IndexOf(Prefix("posGnssSatInfosGet") + "HandleMethodResponse:112: ");
  const int handling = IndexOf(Prefix("posGnssSatInfosGet") + "HandleResponse:118: ");
  // Checked on its own first, because the comparison after it means nothing if the getter's line
  // was not found.
  EXPECT_GE(entry, 0);
  EXPECT_GT(handling, entry);

  auto positioning_binding = std::make_shared<positioning::internal::someip_binding::PositioningProxySomeIpBinding>(
      1, client_manager_, positioning_resources_.GetProxyResourceManager());
  auto map_info = positioning_binding->FieldPosMapInfoMethodGet();
  auto positioning_positions = positioning_binding->FieldPositionsMethodGet();
  // Method ids belong to their service: 0x4020 is the satellite getter in the gnss binding, but
  // the map info getter here.
  positioning_binding->HandleMethodResponse(Response(0x601B, 0x4020, 1), Deserializer(Array({Sized({})})));
  EXPECT_EQ("value:1", Outcome(map_info));
  EXPECT_FALSE(positioning_positions.is_ready());

  auto odometry_binding = std::make_shared<odometry::internal::someip_binding::OdometryProxySomeIpBinding>(
      1, client_manager_, odometry_resources_.GetProxyResourceManager());
  auto speeds = odometry_binding->FieldSpeedsMethodGet();
  ClearLines();
  // 0x4080 = 16512 has no getter in this service. Both entry points report that under the
  // binding's logger and leave the pending request alone.
  odometry_binding->HandleMethodResponse(Response(0x6017, 0x4080, 1), Deserializer(U32(0)));
  odometry_binding->HandleMethodResponseBufferOverflow(Response(0x6017, 0x4080, 1));
  const std::string missing =
      "Method response handling implementation for SOME/IP method ID 16512 is missing. Please re-configure.";
  EXPECT_EQ(1u, Count(ara::log::LogLevel::kError, Prefix("OdometryProxySomeIpBinding") + "HandleMethodResponse:52: " + missing));
  EXPECT_EQ(1u, Count(ara::log::LogLevel::kError,
                      Prefix("OdometryProxySomeIpBinding") + "HandleMethodResponseBufferOverflow:68: " + missing));
  EXPECT_EQ(0u, Count(ara::log::LogLevel::kDebug, "HandleResponse"));
  EXPECT_FALSE(speeds.is_ready());
}

TEST_F(GetterTest, OversizedResponseFailsExactlyItsRequest) {
  auto binding = MakeGnss();
  auto first = binding->FieldPositionsMethodGet();   // session 1
  auto second = binding->FieldPositionsMethodGet();  // session 2
  ClearLines();
  binding->HandleMethodResponseBufferOverflow(Response(0x601C, 0x4010, 2, 0x80, 0x00));
  // Checked without waiting: an overflow is settled inside the call and not on the pool, since
  // there is no payload to decode.
  EXPECT_TRUE(second.is_ready());
  EXPECT_EQ("InsufficientMemoryException: Insufficient memory to receive method response.", Outcome(second));
  EXPECT_FALSE(first.is_ready());
  EXPECT_EQ(1u, Count(ara::log::LogLevel::kDebug,
                      Prefix("positionsGet") + "HandleBufferOverflow:120: (positionsGet): session ID: 2, return code: 0x00"));
  // No request has session id 7. This ends in a debug line and not in an error, and the pending
  // session 1 is untouched.
  binding->HandleMethodResponseBufferOverflow(Response(0x601C, 0x4010, 7, 0x80, 0x00));
  EXPECT_EQ(1u, Count(ara::log::LogLevel::kDebug,
                      Prefix("positionsGet") +
                          "HandleBufferOverflow:133: positionsGet: No request found for the received response with "
                          "session ID: 7. Routing failed !"));
  // A header for another client id cannot be this binding's: dropped.
  SomeIpMessageHeader foreign = Response(0x601C, 0x4010, 1, 0x80, 0x00);
  // 0x0999 is 2457 in the message. The session id 1 is pending, so without the comparison of
  // client ids this header would fail a request it does not belong to.
  foreign.client_id_ = 0x0999;
  binding->HandleMethodResponseBufferOverflow(foreign);
  EXPECT_EQ(1u, Count(ara::log::LogLevel::kError,
                      Prefix("positionsGet") +
                          "HandleBufferOverflow:126: Response for client ID 2457 is not addressed to this binding. "
                          "Dropped."));
  EXPECT_TRUE(binding->GetPositionsGetter().GetPendingRequestMap().Contains(1));
  EXPECT_FALSE(first.is_ready());
  binding->HandleMethodResponse(Response(0x601C, 0x4010, 1), Deserializer(U32(0)));
  EXPECT_EQ("value:0", Outcome(first));
}

TEST_F(GetterTest, ResponseDuringTheSendCompletesTheFuture) {
  auto binding = MakeGnss();
  // Answers while the getter is still inside its send. The promise must be in the map before the
  // request goes out, otherwise this response would find no entry and the future would stay
  // pending.
  client_manager_.on_send = [&binding](const Bytes&) {
    binding->HandleMethodResponse(Response(0x601C, 0x4010, 1), Deserializer(Array({Sized({})})));
  };
  auto future = binding->FieldPositionsMethodGet();
  EXPECT_EQ("value:1", Outcome(future));
}

TEST_F(GetterTest, DestroyedBindingBreaksPendingPromisesAndRunsNoQueuedTask) {
  // The same pool that runs the response tasks. Blocking another one would not hold the response
  // back.
  ara::com::internal::ThreadPool& pool =
      ara::com::Runtime::getInstance().RequestThreadPoolAssignment("ProxyMethod", ara::com::InstanceIdentifier::ParseString(""));
  // Holds every worker, so the response's task stays queued.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<std::size_t> blocked{0};
  struct Blocker : ara::com::internal::Task {
    Blocker(std::shared_future<void> f, std::atomic<std::size_t>& n) : Task(nullptr), until(std::move(f)), count(n) {}
    void Run() override {
      ++count;
      until.wait();
    }
    std::shared_future<void> until;
    std::atomic<std::size_t>& count;
  };
  // One blocker for each worker. None returns before the release, so no worker can take two of
  // them, and the count reaches the number of workers only when all are held.
  for (std::size_t i = 0; i < pool.GetWorkerCount(); ++i) pool.AddTask(new Blocker(released, blocked));
  while (blocked.load() < pool.GetWorkerCount()) std::this_thread::yield();

  auto binding = MakeGnss();
  auto answered = binding->FieldPositionsMethodGet();
  auto unanswered = binding->FieldPositionsQualityMethodGet();
  // Queued behind the blockers, so it cannot start before the release.
  binding->HandleMethodResponse(Response(0x601C, 0x4010, 1), Deserializer(Array({Sized({})})));
  // Must come before the release: the point is a task that is still queued when its binding goes.
  // It also shows that the destructor does not wait for queued tasks, since with all workers held
  // that would never end.
  binding.reset();
  release.set_value();
  // Were the queued task still run after the release, this would be "value:1", or the task would
  // work on a destroyed getter.
  EXPECT_EQ("broken_promise", Outcome(answered));
  EXPECT_EQ("broken_promise", Outcome(unanswered));
}

TEST_F(GetterTest, DestructionWaitsForTheResponseTaskThatRuns) {
  auto binding = MakeGnss();
  auto future = binding->FieldPositionsMethodGet();
  std::promise<void> entered;
  std::promise<void> leave;
  std::shared_future<void> may_leave = leave.get_future().share();
  std::thread::id continuation_thread;
  // Registered before the response arrives, so it runs on the pool worker as part of the response
  // task. On a future that is already settled it would run on this thread and wait for a release
  // that only this thread can give.
  future.then([&](ara::com::Future<std::vector<gnss::DT_positions_struct>> done) {
    continuation_thread = std::this_thread::get_id();
    EXPECT_EQ(0u, done.get().size());
    // Signals that the worker is inside the task. Destruction must not be started earlier, or it
    // could drop the task while it is still queued.
    entered.set_value();
    may_leave.wait();
  });
  binding->HandleMethodResponse(Response(0x601C, 0x4010, 1), Deserializer(U32(0)));
  entered.get_future().wait();
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    binding.reset();
    destroyed.store(true);
  });
  // Gives the other thread time to reach the destructor. The length is not critical: if it is too
  // short, a destructor that fails to wait may go unnoticed, but a correct one does not fail the
  // test.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(destroyed.load());  // the task still runs on the getter's map and logger
  // Must come before the join, because the destroying thread waits for the continuation, which
  // waits for this.
  leave.set_value();
  destroyer.join();
  EXPECT_TRUE(destroyed.load());
  EXPECT_NE(std::this_thread::get_id(), continuation_thread);
}

TEST_F(GetterTest, FutureResults) {
  // A second get_future is refused.
  ara::com::Promise<std::vector<int>> promise;
  auto future = promise.get_future();
  // Written as try and catch because the error code is checked, not just the exception class. The
  // promise stays usable, and the future handed out first still receives the value.
  try {
    promise.get_future();
    ADD_FAILURE() << "no exception";
  } catch (const std::future_error& e) {
    EXPECT_EQ(std::future_errc::future_already_retrieved, e.code());
  }
  promise.set_value({1, 2});
  EXPECT_EQ("value:2", Outcome(future));

  // A failed send settles on the caller's thread: the continuation runs there.
  auto binding = MakeGnss();
  client_manager_.send = GetterClientManager::Send::kFalse;
  auto failed = binding->FieldPositionsMethodGet();
  std::thread::id ran_on;
  std::string outcome;
  // The future is already settled, so then() runs the continuation before it returns. That makes
  // it correct to read ran_on and outcome right below without any synchronisation.
  failed.then([&](ara::com::Future<std::vector<gnss::DT_positions_struct>> done) {
    ran_on = std::this_thread::get_id();
    outcome = Outcome(done);
  });
  EXPECT_EQ(std::this_thread::get_id(), ran_on);
  EXPECT_EQ("ServiceNotAvailableException: Transmission error: Method request was not sent.", outcome);
  // then() hands the result on to the continuation, so the original future no longer refers to it.
  EXPECT_FALSE(failed.valid());

  // A continuation registered before the response runs on the pool worker
  // that settles it.
  client_manager_.send = GetterClientManager::Send::kTrue;
  auto later = binding->FieldPositionsMethodGet();
  std::promise<std::thread::id> worker;
  later.then([&worker](ara::com::Future<std::vector<gnss::DT_positions_struct>> done) {
    done.get();
    worker.set_value(std::this_thread::get_id());
  });
  // Session id 2, because the refused request above used 1.
  binding->HandleMethodResponse(Response(0x601C, 0x4010, 2), Deserializer(U32(0)));
  // get() blocks until the continuation has run, so worker, which it captures by reference, is
  // still alive when it is written.
  EXPECT_NE(std::this_thread::get_id(), worker.get_future().get());
}

}  // namespace
