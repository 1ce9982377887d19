/*
 * Checks the request and response records and the bytes a response leaves on a channel. The record
 * tests need no channel, while the send tests use a fixture whose channel ends at a raw peer: a
 * response is created, filled, sent, then read back there and compared as hex. Tests destroy the
 * records they create, and the fixture closes the channel.
 */
#include <gtest/gtest.h>

#include <string>

#include "core_peer.h"
#include "wire_cases.h"

using core_testing::argCode;
using core_testing::ChannelToRawPeer;
using core_testing::connectToRawPeer;
using core_testing::wireInt32;
using testing_support::concat;
using testing_support::toHex;
using testing_support::wireCaseHex;

namespace {

TEST(CoreRequestRecord, CreateCopiesBothNamesAndStartsEmpty) {
  std::string interfaceName = "Iface";
  // 255 characters are accepted here and 256 are refused in the next test, so this name sits on
  // the limit.
  std::string methodName(255, 'm');
  IpcRequest* request = rpc_request_create(interfaceName.c_str(), methodName.c_str());
  ASSERT_NE(request, nullptr);
  // Changing the caller's buffer afterwards shows whether the name was copied: a kept pointer
  // would now read "Xface".
  interfaceName[0] = 'X';
  EXPECT_STREQ(request->interfaceName, "Iface");
  EXPECT_EQ(request->methodName, methodName);
  EXPECT_EQ(request->args.count, 0u);
  EXPECT_EQ(request->nextArg, 0u);
  EXPECT_EQ(request->handle, 0);
  rpc_request_destroy(request);
}

TEST(CoreRequestRecord, NameThatDoesNotFitIsRefused) {
  const std::string tooLong(256, 'n');
  EXPECT_EQ(rpc_request_create(tooLong.c_str(), "M"), nullptr);
  EXPECT_EQ(rpc_request_create("I", tooLong.c_str()), nullptr);
  EXPECT_EQ(rpc_request_create(nullptr, "M"), nullptr);
  EXPECT_EQ(rpc_request_create("I", nullptr), nullptr);
}

class CoreSendResponse : public ::testing::Test {
 protected:
  void SetUp() override { connectToRawPeer(link_); }
  void TearDown() override { ipc_close(link_.handle); }
  ChannelToRawPeer link_;
};

TEST_F(CoreSendResponse, StatusThreeWithoutArgumentsIsTheEighteenBytes) {
  IpcResponse* response = rpc_response_create(3);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->args.count, 0u);
  EXPECT_EQ(rpc_send_response(link_.handle, response), IPC_OK);
  // Asks for one byte more than the 18 expected (status and count, 9 bytes each), so that a
  // surplus byte breaks the comparison.
  EXPECT_EQ(toHex(link_.peer.receive(19, 300)), wireCaseHex("response.method_not_found"));
  rpc_response_destroy(response);
}

// The caller's sequence for a handler of the interface table: a handler that does
// not know the method still gets the cells it appended sent, under status 3.
std::int32_t appendsThenDeclines(IpcRequest*, IpcResponse* response) {
  // The response is sent after this function has returned, so the list must hold the value 7
  // itself and not the address of this local.
  const std::int32_t seven = 7;
  rpc_add_value(&response->args, static_cast<std::int32_t>(ArgType::Int32), &seven);
  rpc_add_value(&response->args, static_cast<std::int32_t>(ArgType::String), "kept");
  return 0;
}

TEST_F(CoreSendResponse, HandlerReturningZeroHasItsCellsSentWithStatusThree) {
  IpcRequest* request = rpc_request_create("Iface", "Unknown");
  IpcResponse* response = rpc_response_create(0);
  IpcHandler handler = appendsThenDeclines;
  if (handler(request, response) == 0) response->status = 3;
  EXPECT_EQ(rpc_send_response(link_.handle, response), IPC_OK);
  const auto expected = concat({wireInt32(3), wireInt32(2), argCode(ArgType::Int32), wireInt32(7),
                                argCode(ArgType::String), core_testing::wireString("kept")});
  EXPECT_EQ(toHex(link_.peer.receive(expected.size() + 1, 300)), toHex(expected));
  rpc_request_destroy(request);
  rpc_response_destroy(response);
}

TEST_F(CoreSendResponse, FailedWriteIsReported) {
  IpcResponse* response = rpc_response_create(0);
  // Tried while the channel is still open, so the refusal comes from the null response and not
  // from a closed handle.
  EXPECT_EQ(rpc_send_response(link_.handle, nullptr), IPC_ERR_ARGS);
  ipc_close(link_.handle);
  EXPECT_LT(rpc_send_response(link_.handle, response), 0);
  EXPECT_LT(rpc_send_args(link_.handle, &response->args), 0);
  rpc_response_destroy(response);
}

}  // namespace
