// Status texts, the last-error text and the start of the socket library.
#include <climits>
#include <cstring>
#include <set>
#include <string>

#include "ipc_test_util.h"

namespace {

using ipc_testing::LastErrorIs;
using ipc_testing::lastErrorLine;

struct StatusText {
  IpcStatus code;
  const char* text;
};

// Codes are written as plain numbers, 0 down to -23 without a gap, so renumbering a constant
// cannot change the expectation along with the code. Texts are compared exactly, including the two
// spaces in the last one.
constexpr StatusText kStatusTexts[] = {
    {0, "Ok"},
    {-1, "Can't initialize sockets"},
    {-2, "Invalid function arguments"},
    {-3, "Read error"},
    {-4, "Write error"},
    {-5, "Can't get host name"},
    {-6, "Can't create socket"},
    {-7, "Can't connect to socket"},
    {-8, "Can't allocate memory"},
    {-9, "Unknown"},
    {-10, "Time out"},
    {-11, "Invalid data type"},
    {-12, "Invalid data length"},
    {-13, "Corrupted data stream"},
    {-14, "Datatype size mismatch"},
    {-15, "Connection was closed"},
    {-16, "Can't update socket status"},
    {-17, "Can't get client's bound port"},
    {-18, "Connection is closed by peer end"},
    {-19, "Connection is dirty"},
    {-20, "Error server mode"},
    {-21, "Reading recording file failed"},
    {-22, "Bad recording data"},
    {-23, "Recording  processing failed"},
};

TEST(IpcStatus, EveryCodeHasItsText) {
  for (const StatusText& entry : kStatusTexts) {
    EXPECT_STREQ(ipc_status_text(entry.code), entry.text) << "code " << entry.code;
  }
}

TEST(IpcStatus, CodesOutsideTheTableAreUnknown) {
  // -24 lies one past the last entry and 1 just above the first. INT_MIN has no positive
  // counterpart in int, so a lookup must not negate the code before checking its range.
  for (IpcStatus code : {-24, 1, 2, 99, INT_MIN, INT_MAX}) {
    EXPECT_STREQ(ipc_status_text(code), "UNKNOWN") << "code " << code;
  }
}

TEST(IpcStatus, NamedCodesMatchTheTable) {
  EXPECT_EQ(IPC_ERR_ARGS, -2);
  EXPECT_EQ(IPC_ERR_CLOSED, -15);
  EXPECT_EQ(IPC_ERR_RECORDING, -23);
  EXPECT_STREQ(ipc_status_text(IPC_ERR_RECORDING), "Recording  processing failed");
}

TEST(IpcLastError, IsEmptyUntilTheFirstFailure) {
  // Holds only if no earlier call has left an error text behind.
  EXPECT_STREQ(ipc_last_error(), "");
}

TEST(IpcLastError, NamesTextLineAndSourcePath) {
  ipc_set_error("Read error", 42);
  EXPECT_STREQ(ipc_last_error(), "Read error at line 42 in file QorRpc\\src\\ipc");
}

TEST(IpcLastError, LastFailureWinsAndSuccessLeavesIt) {
  EXPECT_EQ(ipc_descriptor(0), IPC_NO_DESCRIPTOR);
  EXPECT_TRUE(LastErrorIs("Invalid function arguments"));
  EXPECT_EQ(ipc_wait(0, 1, 0), IPC_ERR_UNKNOWN);
  EXPECT_TRUE(LastErrorIs("Unknown"));
  // Copied into a string, because comparing a kept pointer later could compare the buffer with
  // itself.
  const std::string second = ipc_last_error();

  std::int32_t port = 0;
  IpcHandle listener = ipc_listen(0, &port);
  ASSERT_GT(listener, 0);
  EXPECT_EQ(ipc_last_error(), second);
  ipc_close(listener);
}

// Each reporting site has a number of its own, so the text tells which check failed.
TEST(IpcLastError, DifferentChecksReportDifferentLines) {
  // A set drops duplicates: eleven reports must leave eleven numbers, and two checks sharing one
  // would leave ten.
  std::set<int> lines;
  int reports = 0;
  // Must run right after each failing call, since the next failure replaces the text it reads.
  auto note = [&] {
    ++reports;
    lines.insert(lastErrorLine());
  };
  ipc_descriptor(0);
  note();
  ipc_host_name(1, nullptr);
  note();
  ipc_set_owner(-1, nullptr);
  note();
  ipc_write_string(7, "x");
  note();
  ipc_read_string(7, nullptr, 0);
  note();
  ipc_read_raw(0, nullptr, 1);
  note();
  ipc_write_raw(0, nullptr, 1);
  note();
  ipc_check_connection(3);
  note();
  ipc_wait(0, 0, 0);
  note();
  ipc_connect(nullptr, 1, 1);
  note();
  ipc_listen(0, nullptr);
  note();
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(reports));
  // A single -1 would pass the size check as one more distinct number, so it is ruled out
  // separately.
  EXPECT_EQ(lines.count(-1), 0u);
}

TEST(IpcStartup, StartsOnceAndStaysStarted) {
  EXPECT_FALSE(ipc_sockets_started());
  EXPECT_EQ(ipc_startup(), IPC_OK);
  EXPECT_TRUE(ipc_sockets_started());
  // A start that would fail is not even tried once the library runs.
  ipc_test_fail_startups(1);
  // The injected failure is still pending, so IPC_OK here shows that no new start was attempted.
  EXPECT_EQ(ipc_startup(), IPC_OK);
  EXPECT_TRUE(ipc_sockets_started());
}

TEST(IpcStartup, FailedStartIsReportedAndTriedAgain) {
  // One failure is injected: the first start uses it up and the second succeeds.
  ipc_test_fail_startups(1);
  EXPECT_EQ(ipc_startup(), IPC_ERR_INIT);
  EXPECT_TRUE(LastErrorIs("Can't initialize sockets"));
  EXPECT_FALSE(ipc_sockets_started());
  EXPECT_EQ(ipc_startup(), IPC_OK);
  EXPECT_TRUE(ipc_sockets_started());
}

TEST(IpcStartup, ConnectAndListenReturnAFailedStartAtOnce) {
  // Two failures, one for the listen and one for the connect, as each tries the start itself.
  ipc_test_fail_startups(2);
  std::int32_t port = 0;
  EXPECT_EQ(ipc_listen(0, &port), IPC_ERR_INIT);
  EXPECT_EQ(port, 0);
  // A real listener, so a connect that went on despite the failed start would show up in the
  // accept below.
  ipc_testing::RawListener listener;
  EXPECT_EQ(ipc_connect("127.0.0.1", listener.port(), 1), IPC_ERR_INIT);
  EXPECT_TRUE(LastErrorIs("Can't initialize sockets"));
  EXPECT_FALSE(listener.accept(200).fd() >= 0);
  EXPECT_EQ(ipc_channel_capacity(), 0);
}

}  // namespace
