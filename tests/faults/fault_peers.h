// Hostile and friendly peers of the fault host: protocol bytes written by hand,
// expected step outcomes, and the checks every fault case ends with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_host.h"
#include "test_support.h"
#include "wire_bytes.h"

namespace fault_peers {

using testing_support::Bytes;
using testing_support::RawSocket;

// ---- Wire bytes -----------------------------------------------------------------

using testing_support::requestHead;
using testing_support::responseHead;
using testing_support::wireByte;
using testing_support::wireHeader;
using testing_support::wireInt32;
using testing_support::wireString;

Bytes handshakeBytes();
// The 71-byte "HasInterface" request for "SyncManager".
Bytes hasInterfaceRequest(const std::string& name = "SyncManager");
// The 30-byte answer carrying the Byte `present`.
Bytes hasInterfaceAnswer(std::uint8_t present);

// ---- Expected step outcomes ----------------------------------------------------

using fault_host::StepOutcome;

// A pattern for one outcome. A Communication pattern with `anyConnection` matches
// any handle above 0; `codes` lists the codes it accepts.
struct Expect {
  StepOutcome::Kind kind;
  std::vector<int> codes;
  bool anyConnection = false;
  std::string text;
};
Expect returned();
Expect stepFailed(int code);  // CommunicationException(code, -1): a read or write failed
Expect closedByPeer();        // CommunicationException(-18, that connection)
// The reset cases: the peer's reset is seen as its close (-18) or as a broken
// connection (-19), depending on what the first failed read already took.
Expect closedOrBroken();
Expect rpcFailure(const std::string& text);

bool matches(const Expect& expected, const StepOutcome& outcome);
std::string describe(const Expect& expected);

// Takes the host's next outcomes and checks them against `expected`, in order.
void expectOutcomes(fault_host::FaultHost& host, const std::vector<Expect>& expected,
                    int timeoutMs = 10000);
// No step ends within `ms`.
void expectNoOutcome(fault_host::FaultHost& host, int ms);

// ---- Peers ----------------------------------------------------------------------

// Connects, sends the handshake and waits for the host to report the accept.
RawSocket acceptedPeer(fault_host::FaultHost& host);

// A fresh client makes two calls ("HasInterface" for "Echo", and "Echo" with an
// Int32 and a String) and checks every answer byte for byte, then leaves.
void expectFreshClientAnswered(fault_host::FaultHost& host);

// Allowance for resident memory above a baseline, in KiB: what a case may leave
// behind (allocator caches), larger under the address sanitizer.
long residentAllowanceKiB();

}  // namespace fault_peers
