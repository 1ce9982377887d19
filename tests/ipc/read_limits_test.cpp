// A channel's time limit, which no transfer outlives however ready the peer is,
// and its read limit, which no read receives past and announced values are
// judged against before room is had for them.
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ipc_test_util.h"

namespace {

using ipc_testing::LastErrorIs;
using testing_support::fromHex;

const char kInt32Seven[] = "03 00 00 00 01 00 00 00 07";

std::int32_t readInt32(IpcHandle handle, IpcStatus* status) {
  std::int32_t value = -1;
  *status = ipc_read_int32s(handle, &value, 1);
  return value;
}

void waitPast(std::int32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds + 20));
}

using IpcTimeLimit = ipc_testing::ClientChannelTest;

// Bytes that wait in the socket do not let a transfer start once the limit has
// passed: a peer that always has more ready would otherwise be read on for ever.
TEST_F(IpcTimeLimit, APassedLimitEndsReadsAndWritesThoughThePeerIsReady) {
  ASSERT_TRUE(peer().sendAll(fromHex(std::string(kInt32Seven) + kInt32Seven)));
  ASSERT_EQ(ipc_wait(handle(), 2, 0), handle());
  ASSERT_EQ(ipc_set_time_limit(handle(), 1), IPC_OK);
  waitPast(1);
  IpcStatus status = IPC_OK;
  readInt32(handle(), &status);
  EXPECT_EQ(status, IPC_ERR_TIMEOUT);
  EXPECT_TRUE(LastErrorIs("Time out"));
  EXPECT_EQ(ipc_check_time_limit(handle()), IPC_ERR_TIMEOUT);
  const char byte = 1;
  EXPECT_EQ(ipc_write_bytes(handle(), &byte, 1), IPC_ERR_TIMEOUT);

  ASSERT_EQ(ipc_set_time_limit(handle(), 0), IPC_OK);
  EXPECT_EQ(ipc_check_time_limit(handle()), IPC_OK);
  EXPECT_EQ(readInt32(handle(), &status), 7);
  EXPECT_EQ(status, IPC_OK);
}

using IpcReadLimit = ipc_testing::ClientChannelTest;

// Each case: a read limit, a claim taken off it first, and whether a value of
// 9 bytes (then a second one) can be read with the peer sending both at once.
struct ReadLimitCase {
  const char* what;
  std::int64_t limit;
  std::int64_t claimed;
  bool firstFits;
  bool secondFits;
};

void PrintTo(const ReadLimitCase& c, std::ostream* out) {
  *out << c.what;
}

class IpcReadLimitCases : public ipc_testing::ClientChannelTest,
                          public ::testing::WithParamInterface<ReadLimitCase> {};

TEST_P(IpcReadLimitCases, ReadsReceiveNoMoreThanTheLimitLeaves) {
  const ReadLimitCase& c = GetParam();
  ASSERT_TRUE(peer().sendAll(fromHex(std::string(kInt32Seven) + kInt32Seven)));
  ASSERT_EQ(ipc_set_read_limit(handle(), c.limit), IPC_OK);
  EXPECT_EQ(ipc_claim_read_limit(handle(), c.claimed), IPC_OK);
  IpcStatus status = IPC_OK;
  readInt32(handle(), &status);
  EXPECT_EQ(status, c.firstFits ? IPC_OK : IPC_ERR_DATA_LENGTH);
  if (!c.firstFits) {
    EXPECT_TRUE(LastErrorIs("Invalid data length"));
    return;
  }
  readInt32(handle(), &status);
  EXPECT_EQ(status, c.secondFits ? IPC_OK : IPC_ERR_DATA_LENGTH);
}

INSTANTIATE_TEST_SUITE_P(Limits, IpcReadLimitCases,
                         ::testing::Values(ReadLimitCase{"none", 0, 0, true, true},
                                           ReadLimitCase{"both exactly", 18, 0, true, true},
                                           ReadLimitCase{"one exactly", 9, 0, true, false},
                                           ReadLimitCase{"a byte short of one", 8, 0, false, false},
                                           ReadLimitCase{"one after a claim", 19, 10, true, false},
                                           ReadLimitCase{"none after a claim", 17, 10, false,
                                                         false}),
                         [](const ::testing::TestParamInfo<ReadLimitCase>& info) {
                           std::string name = info.param.what;
                           for (char& c : name) {
                             if (c == ' ') c = '_';
                           }
                           return name;
                         });

TEST_F(IpcReadLimit, AnnouncedBytesAreJudgedAgainstWhatIsLeftAndHeld) {
  EXPECT_EQ(ipc_read_limit_left(handle()), -1);
  EXPECT_EQ(ipc_expect_bytes(handle(), std::int64_t{1} << 40), IPC_OK);
  EXPECT_EQ(ipc_claim_read_limit(handle(), std::int64_t{1} << 40), IPC_OK);

  ASSERT_TRUE(peer().sendAll(fromHex(std::string(kInt32Seven) + kInt32Seven)));
  ASSERT_EQ(ipc_set_read_limit(handle(), 100), IPC_OK);
  IpcStatus status = IPC_OK;
  readInt32(handle(), &status);
  ASSERT_EQ(status, IPC_OK);
  // Whether the second value came with the first or waits in the socket, 91
  // bytes may still be read: those held and those the limit lets come.
  EXPECT_EQ(ipc_read_limit_left(handle()), 91);
  EXPECT_EQ(ipc_expect_bytes(handle(), 91), IPC_OK);
  EXPECT_EQ(ipc_expect_bytes(handle(), 92), IPC_ERR_DATA_LENGTH);
  EXPECT_TRUE(LastErrorIs("Invalid data length"));
  EXPECT_EQ(ipc_claim_read_limit(handle(), 92), IPC_ERR_DATA_LENGTH);
  EXPECT_EQ(ipc_read_limit_left(handle()), 91);  // a refused claim takes nothing
  EXPECT_EQ(ipc_claim_read_limit(handle(), 82), IPC_OK);
  EXPECT_EQ(readInt32(handle(), &status), 7);
  EXPECT_EQ(status, IPC_OK);
  // Nothing is left: the next read fails at once instead of waiting.
  readInt32(handle(), &status);
  EXPECT_EQ(status, IPC_ERR_DATA_LENGTH);

  ASSERT_EQ(ipc_set_read_limit(handle(), 0), IPC_OK);
  EXPECT_EQ(ipc_read_limit_left(handle()), -1);
}

// A text announced far longer than the limit leaves is refused at its head,
// before any room is had: no allocation could serve it, and none is tried.
TEST_F(IpcReadLimit, ATextAnnouncedPastTheLimitIsRefusedAtItsHead) {
  ASSERT_TRUE(peer().sendAll(fromHex("00 7f ff ff ff 61 62 63")));
  ASSERT_EQ(ipc_set_read_limit(handle(), 1 << 20), IPC_OK);
  ipc_test_fail_allocations(1, 0);  // an allocation would give -8 instead
  char* text = nullptr;
  EXPECT_EQ(ipc_read_string_alloc(handle(), &text), IPC_ERR_DATA_LENGTH);
  ipc_test_fail_allocations(0, 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_TRUE(LastErrorIs("Invalid data length"));
}

// Time and read limits stand apart: removing one keeps the other.
TEST_F(IpcReadLimit, EachLimitStaysWhenTheOtherIsRemoved) {
  ASSERT_EQ(ipc_set_read_limit(handle(), 8), IPC_OK);
  ASSERT_EQ(ipc_set_time_limit(handle(), 60000), IPC_OK);
  ASSERT_EQ(ipc_set_time_limit(handle(), 0), IPC_OK);
  ASSERT_TRUE(peer().sendAll(fromHex(kInt32Seven)));
  IpcStatus status = IPC_OK;
  readInt32(handle(), &status);
  EXPECT_EQ(status, IPC_ERR_DATA_LENGTH);

  ASSERT_EQ(ipc_set_time_limit(handle(), 1), IPC_OK);
  ASSERT_EQ(ipc_set_read_limit(handle(), 0), IPC_OK);
  waitPast(1);
  EXPECT_EQ(ipc_check_time_limit(handle()), IPC_ERR_TIMEOUT);
}

}  // namespace
