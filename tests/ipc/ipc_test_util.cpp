/*
 * Checks the transport's last-error text, opens loopback channels for its tests, and puts the
 * transport's shared state back after each case. The error checks read ipc_last_error(), so a mark
 * set before a call shows afterwards whether that call replaced the text. In a channel, one end
 * goes through the transport and the other is a raw socket, so that a test can see the exact wire
 * bytes. Opening stops at the first step that fails, and the caller checks the handle.
 */
#include "ipc_test_util.h"

#include <regex>

namespace ipc_testing {

namespace {

// Every case of the binary ends as it began: no channel left open, the table,
// the conversion buffer and the start as at first, no failure still planned;
// so the cases pass run whole as they pass one by one.
class CaseCleanup final : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override {
    ipc_test_fail_allocations(0);
    ipc_test_fail_startups(0);
    ipc_test_fail_stream_buffers(0);
    ipc_test_reset_channels();
    ipc_test_reset_scratch();
    ipc_test_reset_startup();
  }
};

// The initializer runs during static initialization, which registers the listener before the cases
// run. GoogleTest's listener list takes ownership of the object.
const bool kCleanupAdded = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new CaseCleanup);
  return true;
}();

}  // namespace

::testing::AssertionResult LastErrorIs(const std::string& statusText) {
  const std::string text = ipc_last_error();
  const std::string prefix = statusText + " at line ";
  const std::string suffix = " in file QorRpc\\src\\ipc";
  // The strict size test leaves at least one character between prefix and suffix, so the length
  // computed below cannot wrap around.
  bool framed = text.size() > prefix.size() + suffix.size() && text.rfind(prefix, 0) == 0 &&
                text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
  if (framed) {
    std::string line = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
    if (std::regex_match(line, std::regex("[1-9][0-9]*"))) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "last error is \"" << text << "\", expected \""
                                       << statusText << " at line <n>" << suffix << "\"";
}

int lastErrorLine() {
  std::smatch match;
  std::string text = ipc_last_error();
  // The match holds iterators into text, which must therefore be a named string that outlives it.
  if (!std::regex_search(text, match, std::regex(" at line ([0-9]+) in file "))) return -1;
  return std::stoi(match[1]);
}

void markLastError() {
  ipc_set_error("(mark)", 0);
}

bool lastErrorIsMark() {
  return std::string(ipc_last_error()) == "(mark) at line 0 in file QorRpc\\src\\ipc";
}

void openClientChannel(ClientChannel& channel) {
  channel.handle = ipc_connect("127.0.0.1", channel.listener.port(), 1);
  if (channel.handle > 0) channel.peer = channel.listener.accept();
}

void ClientChannelTest::SetUp() {
  openClientChannel(channel_);
  ASSERT_GT(channel_.handle, 0);
  ASSERT_GE(channel_.peer.fd(), 0);
}

std::string ClientChannelTest::rawBytes(int n) {
  Bytes bytes(static_cast<std::size_t>(n));
  // The failure comes back as ordinary text, so a comparison with the expected hex fails and shows
  // it.
  if (ipc_read_raw(ipc_descriptor(handle()), bytes.data(), n) != IPC_OK) return "read failed";
  return testing_support::toHex(bytes);
}

void openAcceptedChannel(AcceptedChannel& channel) {
  channel.listener = ipc_listen(0, &channel.port);
  if (channel.listener <= 0) return;
  if (!channel.peer.connectTo(channel.port)) return;
  channel.handle = ipc_accept(channel.listener);
}

}  // namespace ipc_testing
