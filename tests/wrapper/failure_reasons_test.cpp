// What a failed connect or listen says: the status and what() stay the
// transport's, and the reason beside them tells what the system said and where.
// Every address is on loopback; the unknown host lies under ".invalid", which
// no name service is asked about.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "qor/rpc/Server.h"
#include "qorrpc/wrap.h"
#include "test_support.h"

namespace {

using testing_support::RawListener;
using testing_support::SilentAddress;

constexpr const char* kSocketText = "Low-level communication error -6: Can't create socket";

struct Failure {
  bool thrown = false;
  Qor::Rpc::IpcStatus code = 0;
  std::string what;
  std::string reason;
};

Failure failureOf(const std::function<void()>& attempt) {
  Failure seen;
  try {
    attempt();
  } catch (const Qor::Rpc::CommunicationException& failure) {
    seen = {true, failure.getCode(), failure.what(), failure.getReason()};
  }
  return seen;
}

int closedPort() {
  RawListener gone;
  return gone.port();
}

TEST(FailureReasons, AConnectThatFailsSaysWhyAndWhere) {
  struct Case {
    std::string name;
    std::string host;
    int port;
    int connectLimitMs;
    std::string reason;
  };
  const int refused = closedPort();
  std::vector<Case> cases = {
      {"refused", "127.0.0.1", refused, 0,
       "127.0.0.1:" + std::to_string(refused) + ": connection refused"},
      // The reason names the address the name came to.
      {"refused by name", "localhost", refused, 0,
       "127.0.0.1:" + std::to_string(refused) + ": connection refused"},
      {"unknown host", "no-such-host.invalid", 5000, 0, "no-such-host.invalid: no such host"},
      {"unknown host, any case", "Host.INVALID.", 5000, 0, "Host.INVALID.: no such host"},
  };
  // A listener whose queue is full answers nothing: the attempt's limit ends it.
  // Windows refuses such a connect at once instead.
  std::unique_ptr<SilentAddress> silent;
#if !defined(_WIN32)
  silent = std::make_unique<SilentAddress>();
  cases.push_back({"timed out", "127.0.0.1", silent->port(), 300,
                   "127.0.0.1:" + std::to_string(silent->port()) + ": timed out"});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Failure failure =
        failureOf([&] { qorrpc::wrap::Client client(c.host, c.port, 1, c.connectLimitMs); });
    ASSERT_TRUE(failure.thrown);
    EXPECT_EQ(failure.code, -6);
    EXPECT_EQ(failure.what, kSocketText);
    EXPECT_EQ(failure.reason, c.reason);
  }
}

TEST(FailureReasons, AListenThatFailsSaysWhyAndWhere) {
  qorrpc::wrap::Server holder;
  const int taken = holder.getPort();
  const Failure inUse = failureOf([&] { qorrpc::wrap::Server second(taken); });
  ASSERT_TRUE(inUse.thrown);
  EXPECT_EQ(inUse.code, -6);
  EXPECT_EQ(inUse.what, kSocketText);
  EXPECT_EQ(inUse.reason, "port " + std::to_string(taken) + ": address already in use");

  // The object layer's server says the same.
  const Failure again = failureOf([&] {
    Qor::Rpc::Server server;
    server.listen(taken);
  });
  EXPECT_EQ(again.reason, inUse.reason);
}

TEST(FailureReasons, APrivilegedPortIsRefusedWithPermission) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows has no privileged ports";
#else
  if (::geteuid() == 0) GTEST_SKIP() << "root may listen on any port";
  const Failure failure = failureOf([] { qorrpc::wrap::Server server(1); });
  if (!failure.thrown) GTEST_SKIP() << "this system lets anyone listen on port 1";
  EXPECT_EQ(failure.what, kSocketText);
  EXPECT_EQ(failure.reason, "port 1: permission denied");
#endif
}

// Only connect and listen failures carry a reason: a later failure of another
// kind on the same thread has none, and a success in between changes nothing.
TEST(FailureReasons, OtherFailuresHaveNone) {
  const int refused = closedPort();
  const Failure first = failureOf([&] { qorrpc::wrap::Client client("127.0.0.1", refused, 1); });
  ASSERT_FALSE(first.reason.empty());

  qorrpc::wrap::Server server;
  qorrpc::wrap::Client client("127.0.0.1", server.getPort(), 1);
  ASSERT_TRUE(server.serveOneRequest(5, -1));
  Qor::Rpc::CommunicationException copied(-6, -1, first.reason);
  EXPECT_EQ(Qor::Rpc::CommunicationException(copied).getReason(), first.reason);
  EXPECT_EQ(Qor::Rpc::CommunicationException(-6, -1).getReason(), "");

  // The server goes: the call's failure is the transport's, without a reason.
  server = qorrpc::wrap::Server();
  const Failure lost = failureOf([&] {
    qorrpc::wrap::Request ask("ServiceProvider", "GetAllInterfaces");
    qorrpc::wrap::Response answer;
    client.makeRemoteCall(ask, answer);
  });
  ASSERT_TRUE(lost.thrown);
  EXPECT_EQ(lost.code, -15);
  EXPECT_EQ(lost.reason, "");
}

}  // namespace
