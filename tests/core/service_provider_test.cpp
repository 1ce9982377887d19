/*
 * Tests the ServiceProvider interface, which tells whether a name is in the server's interface
 * table and lists the table's rows. Most tests work on the wire: the fixture keeps one accepted
 * raw client, and exchange() sends a request through it, has the server serve it and returns the
 * answer as hex. The last two call the handler directly to look at nextArg, the status and the
 * response cells. Either way the handler reaches the table through the request's connection
 * handle, so a handle without an owning server gets no answer.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core_peer.h"
#include "wire_cases.h"

using core_testing::acceptRawClient;
using core_testing::argCode;
using core_testing::createLocalServer;
using core_testing::serveOneCoreRequest;
using core_testing::wireInt32;
using core_testing::wireString;
using testing_support::Bytes;
using testing_support::concat;
using testing_support::fromHex;
using testing_support::RawSocket;
using testing_support::toHex;
using testing_support::wireCase;
using testing_support::wireCaseHex;

namespace {

// The 71-byte request for "ServiceProvider"/"HasInterface" with the String "SyncManager".
const char kHasSyncManager[] = "request.has_interface";

// Builds a request to ServiceProvider as it goes over the wire: interface name, method name,
// argument count, then the arguments, each already carrying its type code.
Bytes request(const std::string& method, std::initializer_list<Bytes> args) {
  Bytes out = concat({wireString("ServiceProvider"), wireString(method),
                      wireInt32(static_cast<std::int32_t>(args.size()))});
  for (const Bytes& arg : args) out.insert(out.end(), arg.begin(), arg.end());
  return out;
}
Bytes stringArg(const std::string& text) {
  return concat({argCode(ArgType::String), wireString(text)});
}
Bytes int32Arg(std::int32_t value) {
  return concat({argCode(ArgType::Int32), wireInt32(value)});
}

class CoreServiceProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv(RPC_HANDSHAKE_KEY_SETTING);
    server_ = createLocalServer();
    ASSERT_NE(server_, nullptr);
    // The two ends of one connection: handle_ is the server's side and client_ the raw peer that
    // sends requests and reads answers.
    handle_ = acceptRawClient(server_, client_);
    ASSERT_GT(handle_, 0);
  }
  void TearDown() override { rpc_server_destroy(server_); }

  // Sends a raw request, serves it through the interface table and gives the
  // whole answer.
  std::string exchange(const Bytes& requestBytes, std::size_t answerSize) {
    // Sending and serving can share one thread because the small request waits in the socket
    // buffers until the server reads it.
    EXPECT_TRUE(client_.sendAll(requestBytes));
    EXPECT_EQ(serveOneCoreRequest(server_, handle_), IPC_OK) << ipc_last_error();
    Bytes answer = client_.receive(answerSize);
    // Waits 100 ms for a byte beyond the expected answer and appends it, so that an answer that is
    // too long fails the comparison.
    Bytes more = client_.receive(1, 100);
    answer.insert(answer.end(), more.begin(), more.end());
    return toHex(answer);
  }

  IpcServerState* server_ = nullptr;
  IpcHandle handle_ = 0;
  RawSocket client_;
};

TEST_F(CoreServiceProvider, HasInterfaceForAnAddedNameIsTheThirtyBytes) {
  // The two names take 21 and 18 bytes, the count 9, the type code 6 and "SyncManager" 17,
  // together 71.
  ASSERT_EQ(wireCase(kHasSyncManager).size(), 71u);
  // Shows that the request() helper gives the same bytes as the stored case, which the later tests
  // build on.
  ASSERT_EQ(request("HasInterface", {stringArg("SyncManager")}), wireCase(kHasSyncManager));
  ASSERT_EQ(rpc_server_add_interface(server_, "SyncManager", nullptr), IPC_OK);
  EXPECT_EQ(exchange(wireCase(kHasSyncManager), 30), wireCaseHex("response.has_interface_yes"));
}

struct HasInterfaceCase {
  const char* name;
  Bytes requestBytes;
  Bytes answer;
};

TEST_F(CoreServiceProvider, HasInterfaceAnswers) {
  const Bytes statusOk = wireInt32(0);
  const Bytes oneArg = wireInt32(1);
  // With an Int32 first, the answer is status 4 and index 0, although a fitting String follows at
  // index 1: the handler does not search on. Arguments behind the name are ignored, and a missing
  // name gives an argument error too.
  const HasInterfaceCase cases[] = {
      {"its own name", request("HasInterface", {stringArg("ServiceProvider")}),
       concat({statusOk, oneArg, argCode(ArgType::Byte), fromHex("01 00 00 00 01 01")})},
      {"a name not yet added", request("HasInterface", {stringArg("ServiceRegistry")}),
       concat({statusOk, oneArg, argCode(ArgType::Byte), fromHex("01 00 00 00 01 00")})},
      {"a name differing in case", request("HasInterface", {stringArg("serviceprovider")}),
       concat({statusOk, oneArg, argCode(ArgType::Byte), fromHex("01 00 00 00 01 00")})},
      {"no argument (the 33 bytes)", request("HasInterface", {}),
       wireCase("response.argument_index_0")},
      {"an Int32 first", request("HasInterface", {int32Arg(5), stringArg("ServiceProvider")}),
       concat({wireInt32(4), oneArg, int32Arg(0)})},
      {"the name and more", request("HasInterface", {stringArg("ServiceProvider"), int32Arg(1)}),
       concat({statusOk, oneArg, argCode(ArgType::Byte), fromHex("01 00 00 00 01 01")})},
      {"the method in lower case (the 18 bytes)",
       request("hasinterface", {stringArg("ServiceProvider")}),
       wireCase("response.method_not_found")},
  };
  // The cases share one connection, so a request not read to its end would spoil the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchange(c.requestBytes, c.answer.size()), toHex(c.answer));
  }
}

TEST_F(CoreServiceProvider, GetAllInterfacesListsEveryRowInOrder) {
  // The Int32 9 in the first request is not needed by the method and must not change the answer.
  const Bytes onlyItself = concat({wireInt32(0), wireInt32(1), argCode(ArgType::StringArray),
                                   wireInt32(1), wireString("ServiceProvider")});
  EXPECT_EQ(exchange(request("GetAllInterfaces", {int32Arg(9)}), onlyItself.size()),
            toHex(onlyItself));

  ASSERT_EQ(rpc_server_add_interface(server_, "ServiceRegistry", nullptr), IPC_OK);
  ASSERT_EQ(rpc_server_add_interface(server_, "SyncManager", nullptr), IPC_OK);
  const Bytes three = concat({wireInt32(0), wireInt32(1), argCode(ArgType::StringArray),
                              wireInt32(3), wireString("ServiceProvider"),
                              wireString("ServiceRegistry"), wireString("SyncManager")});
  EXPECT_EQ(exchange(request("GetAllInterfaces", {}), three.size()), toHex(three));
}

// Direct calls: the handler's use of nextArg and of the connection's owner.
TEST_F(CoreServiceProvider, HasInterfaceTakesTheArgumentAtNextArg) {
  // This local hides the request() helper for the rest of the test.
  IpcRequest* request = rpc_request_create("ServiceProvider", "HasInterface");
  IpcResponse* response = rpc_response_create(0);
  request->handle = handle_;
  ASSERT_EQ(
      rpc_add_value(&request->args, static_cast<std::int32_t>(ArgType::String), "ServiceProvider"),
      IPC_OK);
  // Only argument 0 exists, so starting at 1 finds nothing. The handler still returns 1, as the
  // method is known, and reports the missing index 1 under status 4.
  request->nextArg = 1;
  EXPECT_EQ(rpc_service_provider(request, response), 1);
  EXPECT_EQ(response->status, 4);
  ASSERT_EQ(response->args.count, 1u);
  EXPECT_EQ(response->args.cells[0].type, static_cast<std::int32_t>(ArgType::Int32));
  EXPECT_EQ(response->args.cells[0].value.int32Value, 1);
  EXPECT_EQ(response->args.cells[0].owned, 1u);
  // A failed take must not move the position; the successful one below moves it from 0 to 1.
  EXPECT_EQ(request->nextArg, 1u);
  rpc_response_destroy(response);

  // A fresh response is needed, since the first one already holds the error cell and its status.
  response = rpc_response_create(0);
  request->nextArg = 0;
  EXPECT_EQ(rpc_service_provider(request, response), 1);
  EXPECT_EQ(request->nextArg, 1u);
  EXPECT_EQ(response->status, 0);
  EXPECT_EQ(response->args.cells[0].value.byteValue, 1);
  EXPECT_EQ(response->args.cells[0].owned, 1u);
  rpc_response_destroy(response);
  rpc_request_destroy(request);
}

TEST_F(CoreServiceProvider, ConnectionWithoutOwnerIsNotAnswered) {
  IpcRequest* request = rpc_request_create("ServiceProvider", "GetAllInterfaces");
  IpcResponse* response = rpc_response_create(0);
  const IpcHandle own = ipc_connect("127.0.0.1", server_->port, 1);  // a client channel
  ASSERT_GT(own, 0);
  // Two handles that name no connection and one that is open but belongs to no server; the handler
  // returns 0 for all three.
  for (IpcHandle handle : {IpcHandle{0}, IpcHandle{-1}, own}) {
    request->handle = handle;
    EXPECT_EQ(rpc_service_provider(request, response), 0) << handle;
  }
  EXPECT_EQ(response->args.count, 0u);
  EXPECT_EQ(rpc_service_provider(nullptr, response), 0);
  EXPECT_EQ(rpc_service_provider(request, nullptr), 0);
  rpc_request_destroy(request);
  rpc_response_destroy(response);
}

}  // namespace
