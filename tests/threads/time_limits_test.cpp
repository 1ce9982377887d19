// Calls and connects that give up in time, and the calls after them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <pthread.h>
#include <csignal>
#endif

#include "qor/rpc/Client.h"
#include "qor/rpc/Message.h"
#include "qor/rpc/RpcException.h"
#include "qorrpc/Client.h"
#include "server_thread.h"
#include "test_support.h"
#include "wire_bytes.h"

namespace {

using testing_support::Bytes;
using testing_support::nowMs;
using testing_support::RawListener;
using testing_support::RawSocket;
using testing_support::SilentAddress;

constexpr std::size_t kHandshakeBytes = 16;

// One Int32 argument, 7.
struct EchoRequest : Qor::Rpc::Request {
  EchoRequest() : Qor::Rpc::Request("Echo", "Echo") { addArg<std::int32_t>(7); }
};

// The bytes EchoRequest() puts on the wire.
std::size_t echoRequestBytes() {
  return testing_support::requestHead("Echo", "Echo", 1).size() + 2 +
         testing_support::wireInt32(7).size();
}

// The code of the CommunicationException that `call` throws, or 0.
template <typename Call>
int communicationCode(Call call) {
  try {
    call();
  } catch (const Qor::Rpc::CommunicationException& failed) {
    return failed.getCode();
  }
  return 0;
}

TEST(CallTimeLimit, ServerThatNeverAnswersThenTheNextCallConnectsAgain) {
  RawListener listener;
  std::atomic<bool> done{false};
  std::thread peer([&] {
    // The first connection gets its request read and never an answer; the
    // second gets the answer: status 0 and no arguments.
    RawSocket silent = listener.accept();
    silent.receive(kHandshakeBytes + echoRequestBytes());
    RawSocket answering = listener.accept();
    answering.receive(kHandshakeBytes + echoRequestBytes());
    answering.sendAll(testing_support::responseHead(0, 0));
    while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });

  Qor::Rpc::Client client;
  client.connect("127.0.0.1", listener.port(), 1);
  client.setCallTimeLimit(300);
  Qor::Rpc::Response response;
  const std::int64_t start = nowMs();
  EXPECT_EQ(communicationCode([&] { client.makeRemoteCall(EchoRequest(), response); }), -10);
  const std::int64_t spent = nowMs() - start;
  EXPECT_GE(spent, 290);
  EXPECT_LT(spent, 5000);
  EXPECT_EQ(client.getHost(), "127.0.0.1");

  EXPECT_EQ(communicationCode([&] { client.makeRemoteCall(EchoRequest(), response); }), 0);
  EXPECT_EQ(response.getStatus(), 0);
  done.store(true);
  peer.join();
}

TEST(CallTimeLimit, PeerThatStopsReadingALargeRequest) {
  RawListener listener;
  std::atomic<bool> done{false};
  std::thread peer([&] {
    RawSocket stalled = listener.accept();
    stalled.receive(kHandshakeBytes);
    while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });

  Qor::Rpc::Client client;
  client.connect("127.0.0.1", listener.port(), 1);
  client.setCallTimeLimit(500);
  Qor::Rpc::Request request("Echo", "Echo");
  // Far more than the socket buffers of both ends take.
  request.addArgArray(std::vector<char>(64 << 20, 'x'));
  Qor::Rpc::Response response;
  const std::int64_t start = nowMs();
  EXPECT_EQ(communicationCode([&] { client.makeRemoteCall(request, response); }), -10);
  EXPECT_LT(nowMs() - start, 5000);
  done.store(true);
  peer.join();
}

TEST(ConnectTimeLimit, EachAttemptToASilentAddressEndsAfterItsLimit) {
  SilentAddress silent;
  // Two attempts of 200 ms, each followed by the pause of one second.
  const std::int64_t start = nowMs();
  EXPECT_EQ(communicationCode([&] { qorrpc::wrap::Client("127.0.0.1", silent.port(), 2, 200); }),
            -6);
  const std::int64_t spent = nowMs() - start;
  EXPECT_GE(spent, 2 * (200 + 1000) - 20);
  EXPECT_LT(spent, 6000);
}

TEST(ConnectTimeLimit, TheConnectAfterALostConnectionKeepsTheLimit) {
  // The server resets the connection and its port falls silent: the call after
  // the failed one connects again and gives up after its limit.
  auto listener = std::make_unique<RawListener>();
  const int port = listener->port();
  Qor::Rpc::Client client;
  client.setConnectTimeLimit(200);
  client.connect("127.0.0.1", port, 1);
  listener->accept().resetAndClose();
  listener.reset();
  SilentAddress silent(port);
  ASSERT_TRUE(silent.bound());
  Qor::Rpc::Response response;
  EXPECT_EQ(communicationCode([&] { client.makeRemoteCall(EchoRequest(), response); }), -15);
  const std::int64_t start = nowMs();
  EXPECT_EQ(communicationCode([&] { client.makeRemoteCall(EchoRequest(), response); }), -6);
  EXPECT_LT(nowMs() - start, 5000);
}

#if !defined(_WIN32)
void ignoreSignal(int) {}

TEST(InterruptedTransfers, SignalsWhileACallWaitsAreNoFailure) {
  threads_testing::ServerThread server;
  struct sigaction action {};
  action.sa_handler = ignoreSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: every blocked receive is cut short
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  Qor::Rpc::Client client;
  client.connect("127.0.0.1", server.port(), 1);
  const pthread_t caller = ::pthread_self();
  std::atomic<bool> calling{true};
  std::thread timer([&] {
    while (calling.load()) {
      ::pthread_kill(caller, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  Qor::Rpc::Request request("Echo", "Slow");
  request.addArg<std::int32_t>(42);
  Qor::Rpc::Response response;
  int code = 0;
  try {
    client.makeRemoteCall(request, response);
  } catch (const Qor::Rpc::CommunicationException& failed) {
    code = failed.getCode();
  }
  calling.store(false);
  timer.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(code, 0);
  ASSERT_EQ(response.getArgCount(), 1u);
  EXPECT_EQ(response.getArg<std::int32_t>(0), 42);
}
#else
TEST(InterruptedTransfers, SignalsWhileACallWaitsAreNoFailure) {
  GTEST_SKIP() << "a POSIX signal that cuts a blocked receive short; Windows has no such signals";
}
#endif

}  // namespace
