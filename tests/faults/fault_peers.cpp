/*
 * Builds protocol messages by hand and compares the host's step outcomes with expected patterns. A
 * peer sends bytes over a raw socket, then the outcomes of the steps this caused are taken from
 * the host in order, and only then is the answer read. Outcomes form one queue per host, so one
 * that is left untaken turns up in the next check.
 */
#include "fault_peers.h"

#include <algorithm>

#include "core/rpc.h"

namespace fault_peers {

using testing_support::concat;

Bytes handshakeBytes() {
  // The extra zero byte keeps the key terminated even when it fills its whole length.
  char key[RPC_HANDSHAKE_KEY_LENGTH + 1] = {};
  rpc_handshake_key(key);
  return wireString(key);
}

// An argument is a type byte and its value: 6 goes before a string, 2 before an Int32 and 0 before
// a Byte.
Bytes hasInterfaceRequest(const std::string& name) {
  return concat({requestHead("ServiceProvider", "HasInterface", 1), wireByte(6), wireString(name)});
}

Bytes hasInterfaceAnswer(std::uint8_t present) {
  return concat({responseHead(0, 1), wireByte(0), wireByte(present)});
}

Expect returned() {
  return {StepOutcome::Returned, {}, false, ""};
}
Expect stepFailed(int code) {
  return {StepOutcome::Communication, {code}, false, ""};
}
Expect closedByPeer() {
  return {StepOutcome::Communication, {-18}, true, ""};
}
Expect closedOrBroken() {
  return {StepOutcome::Communication, {-18, -19}, true, ""};
}
Expect rpcFailure(const std::string& text) {
  return {StepOutcome::Rpc, {}, false, text};
}

bool matches(const Expect& expected, const StepOutcome& outcome) {
  if (expected.kind != outcome.kind) return false;
  switch (expected.kind) {
    case StepOutcome::Communication:
      if (std::find(expected.codes.begin(), expected.codes.end(), outcome.code) ==
          expected.codes.end()) {
        return false;
      }
      // closedByPeer() accepts (-18, 5) but not (-18, -1); stepFailed(-18) is the other way round.
      return expected.anyConnection ? outcome.handle > 0 : outcome.handle == -1;
    case StepOutcome::Rpc:
      return outcome.text == expected.text;
    default:
      return true;
  }
}

std::string describe(const Expect& expected) {
  StepOutcome shown;
  shown.kind = expected.kind;
  shown.code = expected.codes.empty() ? 0 : expected.codes.front();
  // The 1 only stands for some connection: closedOrBroken() reads "CommunicationException(-18, 1)
  // (any connection) (or code -19)".
  shown.handle = expected.anyConnection ? 1 : -1;
  shown.text = expected.text;
  std::string text = fault_host::describe(shown);
  if (expected.anyConnection) text += " (any connection)";
  if (expected.codes.size() > 1) text += " (or code " + std::to_string(expected.codes[1]) + ")";
  return text;
}

void expectOutcomes(fault_host::FaultHost& host, const std::vector<Expect>& expected,
                    int timeoutMs) {
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // The timeout holds for each outcome, not for the list. A missing one comes back as None and
    // fails its own step, and the loop goes on.
    const StepOutcome outcome = host.nextOutcome(timeoutMs);
    EXPECT_TRUE(matches(expected[i], outcome))
        << "step " << i << ": expected " << describe(expected[i]) << ", got "
        << fault_host::describe(outcome);
  }
}

void expectNoOutcome(fault_host::FaultHost& host, int ms) {
  const StepOutcome outcome = host.nextOutcome(ms);
  EXPECT_EQ(outcome.kind, StepOutcome::None) << fault_host::describe(outcome);
}

RawSocket acceptedPeer(fault_host::FaultHost& host) {
  RawSocket socket;
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
  EXPECT_TRUE(socket.connectTo(host.port()));
  EXPECT_TRUE(socket.sendAll(handshakeBytes()));
  expectOutcomes(host, {returned()});
  return socket;
}

void expectFreshClientAnswered(fault_host::FaultHost& host) {
  SCOPED_TRACE("fresh client");
  RawSocket client = acceptedPeer(host);
  ASSERT_TRUE(client.sendAll(hasInterfaceRequest("Echo")));
  expectOutcomes(host, {returned()});
  EXPECT_EQ(testing_support::toHex(client.receive(30)),
            testing_support::toHex(hasInterfaceAnswer(1)));

  const Bytes call = concat({requestHead("Echo", "Echo", 2), wireByte(2), wireInt32(7), wireByte(6),
                             wireString("fresh")});
  const Bytes answer =
      concat({responseHead(0, 2), wireByte(2), wireInt32(7), wireByte(6), wireString("fresh")});
  ASSERT_TRUE(client.sendAll(call));
  expectOutcomes(host, {returned()});
  EXPECT_EQ(testing_support::toHex(client.receive(answer.size())), testing_support::toHex(answer));
  client.close();
  // Leaving ends one more step, which must be taken here or the caller's next check would get it.
  expectOutcomes(host, {closedByPeer()});
}

long residentAllowanceKiB() {
#if defined(__SANITIZE_ADDRESS__)
  return 96 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return 96 * 1024;
#else
  return 16 * 1024;
#endif
#else
  return 16 * 1024;
#endif
}

}  // namespace fault_peers
