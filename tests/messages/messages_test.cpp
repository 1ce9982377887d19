// Requests and responses: their exact bytes, reading them back, incoming
// argument codes without creator, name limits, getArg without conversion and
// clear().
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipc.h"
#include "qor/rpc/Message.h"
#include "qor/rpc/MessageArgFactory.h"
#include "wire_pair.h"

using namespace Qor::Rpc;
using messages_test::ChannelPair;
using messages_test::RawPeer;
using testing_support::Bytes;
using testing_support::toHex;

namespace {

// A string value in hex, as the wire carries it.
std::string stringValue(const std::string& text) {
  // The count covers the closing NUL, so "M" becomes "00 00000002 4d 00": type byte, count 2, one
  // character and the NUL. The %08zx format pads to the eight hex digits of a 32-bit count, and
  // spaces are there for the reader of the test.
  char count[16];
  std::snprintf(count, sizeof count, "%08zx", text.size() + 1);
  return "00 " + std::string(count) + " " + toHex(testing_support::bytesOf(text)) + " 00";
}

// Joins the message code to a plain socket, so that a test can state the bytes on one side and
// look at the message object on the other.
class MessageWire : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reading an argument needs a creator for its code, so the standard types are registered
    // before a test reads anything.
    MessageArgFactory::registerStandardArgTypes();
    // An ASSERT inside open() returns from open() alone; this wrapper carries the failure on, so
    // that no test body runs on a connection that was not made.
    ASSERT_NO_FATAL_FAILURE(raw.open());
  }
  RawPeer raw;
};

// No flush stands between writeTo and the check, so writeTo itself has to send what it wrote.
TEST_F(MessageWire, ExactBytesOfWriteTo) {
  Response withIndex;
  withIndex.setStatus(ResponseStatus::MethodArgumentError);
  withIndex.addArg<std::int32_t>(7);
  withIndex.writeTo(raw.handle);
  // Each group is a type byte, a 32-bit big-endian element count and the elements. Here they are
  // status 4, argument count 1, the argument's code 02 sent as one byte, and its value 7.
  raw.expectBytes(
      "03 00000001 00000004  03 00000001 00000001  01 00000001 02  03 00000001 00000007");

  Response notFound;
  notFound.setStatus(ResponseStatus::MethodNotFound);
  notFound.writeTo(raw.handle);
  // Without arguments the count is still sent, as a zero after the status 3.
  raw.expectBytes("03 00000001 00000003  03 00000001 00000000");

  // A request has no status: its two names come first, then the argument count.
  Request bare("SyncManager", "YieldToken");
  bare.writeTo(raw.handle);
  raw.expectBytes(stringValue("SyncManager") + stringValue("YieldToken") + "03 00000001 00000000");

  Request hasInterface("ServiceProvider", "HasInterface");
  hasInterface.addArg("SyncManager");
  hasInterface.writeTo(raw.handle);
  // Written out in full, so this check does not lean on stringValue. The count 0x10 is the 15
  // characters of "ServiceProvider" plus the NUL; the argument "SyncManager" has code 06 and count
  // 0x0c, 11 characters plus the NUL.
  raw.expectBytes(
      "00 00 00 00 10 53 65 72 76 69 63 65 50 72 6f 76 69 64 65 72 00"
      "00 00 00 00 0d 48 61 73 49 6e 74 65 72 66 61 63 65 00"
      "03 00 00 00 01 00 00 00 01"
      "01 00 00 00 01 06"
      "00 00 00 00 0c 53 79 6e 63 4d 61 6e 61 67 65 72 00");
}

TEST_F(MessageWire, IncomingCountBelowOneAddsNothing) {
  // The count is signed: ffffffff is -1 and 80000000 the smallest 32-bit value. No argument bytes
  // follow, so a reader that took them as unsigned would go on to look for arguments.
  for (const char* count : {"00000000", "ffffffff", "80000000"}) {
    SCOPED_TRACE(count);
    Response response;
    // An argument from before the read must be gone afterwards, even though the message read
    // brings none.
    response.addArg("old");
    raw.send(std::string("03 00000001 00000000  03 00000001 ") + count);
    response.readFrom(raw.handle);
    EXPECT_EQ(response.getArgCount(), 0u);
    EXPECT_EQ(response.getStatus(), 0);
  }
}

// The code travels as a signed byte; the argument before the bad one stays.
TEST_F(MessageWire, ArgumentCodeWithoutCreator) {
  struct Case {
    const char* byte;
    const char* text;
  };
  // Read as unsigned, ff would be reported as 255 and 80 as 128; the texts pin the signed reading,
  // -1 and -128.
  for (const Case& c : {Case{"0e", "Invalid message arg data type: 14"},
                        Case{"ff", "Invalid message arg data type: -1"},
                        Case{"80", "Invalid message arg data type: -128"},
                        Case{"7f", "Invalid message arg data type: 127"}}) {
    SCOPED_TRACE(c.byte);
    Response response;
    // Status 0 and a count of two, then a complete first argument (code 00, a Byte of value 5),
    // then the code under test where the second argument's code belongs.
    raw.send(std::string("03 00000001 00000000  03 00000001 00000002  01 00000001 00 "
                         "01 00000001 05  01 00000001 ") +
             c.byte);
    // Handlers are tried in order, so the class that must not arrive is caught ahead of
    // RpcException. An unknown code is a fault in the message's content and is not reported as a
    // communication failure.
    try {
      response.readFrom(raw.handle);
      FAIL() << "no exception";
    } catch (const CommunicationException&) {
      FAIL() << "wrong class";
    } catch (const RpcException& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    // The count is asserted because getArg(0) below would throw on an empty response.
    ASSERT_EQ(response.getArgCount(), 1u);
    EXPECT_EQ(response.getArg<char>(0), 5);
  }
}

// A response read again reads its arrays into the room of the last ones; a read
// that fails still leaves exactly the arguments that arrived before the failure.
TEST_F(MessageWire, AResponseReadAgainKeepsOnlyWhatArrivedBeforeAFailure) {
  Response response;
  // The old array is far longer than the one about to arrive, so leftover elements would show in
  // the comparison at the end.
  response.addArgArray(std::vector<double>(1000, 7.0));
  response.addArgArray(std::vector<double>{3.0});
  response.addArg("old");
  // Three arguments are announced. The first is a double array (code 0c) of two elements, 1.5 and
  // -2.0; the second has the code 14, which has no creator, so reading stops there and the third
  // is never reached.
  raw.send(
      "03 00000001 00000000  03 00000001 00000003"
      "  01 00000001 0c  03 00000001 00000002  06 00000002 3ff8000000000000 c000000000000000"
      "  01 00000001 0e");
  EXPECT_THROW(response.readFrom(raw.handle), RpcException);
  // One argument, not three: the old {3.0} and "old" must not survive at indexes 1 and 2.
  ASSERT_EQ(response.getArgCount(), 1u);
  EXPECT_EQ(response.getArgArray<double>(0), (std::vector<double>{1.5, -2.0}));
}

TEST_F(MessageWire, NamesOf255CharactersPass256Fail) {
  // With the NUL, 255 characters travel as count 0x100 and 256 as 0x101, so the two halves of this
  // test stand on either side of the limit.
  const std::string longest(255, 'i');
  raw.send(stringValue(longest) + stringValue("M") + "03 00000001 00000000");
  Request request;
  request.readFrom(raw.handle);
  EXPECT_EQ(request.getInterface(), longest);
  EXPECT_EQ(request.getMethod(), "M");
  EXPECT_EQ(request.getHandle(), raw.handle);

  // Interface name read, method name too long: the interface name stays, the
  // handle is not set.
  raw.send(stringValue("Iface") + stringValue(std::string(256, 'm')));
  Request second;
  try {
    second.readFrom(raw.handle);
    FAIL() << "no exception";
  } catch (const CommunicationException& e) {
    // The exception carries -1 in place of the connection's handle, while the request's own handle
    // keeps the 0 it started with.
    EXPECT_EQ(e.getCode(), -12);
    EXPECT_EQ(e.getHandle(), -1);
  }
  EXPECT_EQ(second.getInterface(), "Iface");
  EXPECT_EQ(second.getHandle(), 0);
}

TEST_F(MessageWire, ResponseStatusReadFailureLeavesItEmpty) {
  Response response;
  response.setStatus(3);
  response.addArg<std::int32_t>(1);
  // Only two of the status value's four bytes are sent. Closing the peer then ends the stream, so
  // the read fails instead of waiting for the rest.
  raw.send("03 00000001 0000");
  raw.peer.close();
  EXPECT_THROW(response.readFrom(raw.handle), CommunicationException);
  // The old status 3 and the old argument must go although nothing was read to replace them; a
  // caller that catches the exception does not find the previous answer.
  EXPECT_EQ(response.getStatus(), 0);
  EXPECT_EQ(response.getArgCount(), 0u);
}

// Both ends are channels of the library, so these tests check that writing and reading agree,
// whatever the bytes are. Small messages are written and then read on the same thread, which works
// because they fit in the connection's buffers.
class MessageRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    MessageArgFactory::registerStandardArgTypes();
    ASSERT_NO_FATAL_FAILURE(pair.open());
  }
  ChannelPair pair;
};

TEST_F(MessageRoundTrip, RequestCarriesNamesArgumentsAndRemembersItsHandle) {
  Request sent("ServiceRegistry", "RegisterParticipant");
  sent.addArg("host");
  sent.addArg<std::int32_t>(4711);
  sent.addArgArray(std::vector<std::int64_t>{1, -2});
  sent.addArgArray(std::vector<std::string>{"x", ""});
  sent.writeTo(pair.writer);

  Request received;
  received.readFrom(pair.reader);
  EXPECT_EQ(received.getInterface(), "ServiceRegistry");
  EXPECT_EQ(received.getMethod(), "RegisterParticipant");
  // The handle is the one the request was read from, not the sender's; the two differ even inside
  // one process.
  EXPECT_EQ(received.getHandle(), pair.reader);
  ASSERT_EQ(received.getArgCount(), 4u);
  EXPECT_EQ(received.getArg<std::string>(0), "host");
  EXPECT_EQ(received.getArg<std::int32_t>(1), 4711);
  EXPECT_EQ(received.getArgArray<std::int64_t>(2), (std::vector<std::int64_t>{1, -2}));
  // The empty string has to survive as an element of its own, not shorten the array.
  EXPECT_EQ(received.getArgArray<std::string>(3), (std::vector<std::string>{"x", ""}));
  for (std::uint64_t i = 0; i < received.getArgCount(); ++i) {
    EXPECT_TRUE(received.getArgObject(i).isOwned());
  }
}

// Requests put one after the other leave in order, the small ones together with
// the flush; a large array among them streams out as it is put.
TEST_F(MessageRoundTrip, RequestsPutAheadLeaveInOrder) {
  // The writer thread uses these requests by reference, so they must live until it is joined.
  std::vector<std::unique_ptr<Request>> sent;
  for (int i = 0; i < 3; ++i) {
    sent.push_back(std::make_unique<Request>("Pipeline", "Call" + std::to_string(i)));
    sent.back()->addArg<std::int32_t>(i);
  }
  sent[1]->addArgArray(std::vector<std::int64_t>(100000, -3));  // 800 KB, kept by pointer
  // A second thread is needed: 100000 elements of 8 bytes may be more than the socket buffers
  // hold, and the writer then blocks until this thread reads.
  std::thread writer([&] {
    for (const auto& request : sent) request->putTo(pair.writer);
    // The third request comes after the large array, so output still pending here shows that putTo
    // left it in the buffer. Without the flush that follows, the reader would wait for "Call2".
    EXPECT_TRUE(ipc_output_pending(pair.writer)) << "the last small request went out unflushed";
    EXPECT_EQ(ipc_flush(pair.writer), IPC_OK);
  });
  for (int i = 0; i < 3; ++i) {
    Request received;
    received.readFrom(pair.reader);
    EXPECT_EQ(received.getMethod(), "Call" + std::to_string(i));
    EXPECT_EQ(received.getArg<std::int32_t>(0), i);
    if (i == 1) {
      EXPECT_EQ(received.getArgArray<std::int64_t>(1), std::vector<std::int64_t>(100000, -3));
    }
  }
  // Joined before the thread object and the requests it uses go out of scope; destroying a thread
  // that is still joinable ends the program.
  writer.join();
}

TEST_F(MessageRoundTrip, ResponseReadReplacesEverythingItHeld) {
  Response sent;
  sent.setStatus(ResponseStatus::InterfaceError);
  sent.addArg<std::int32_t>(-7);
  sent.writeTo(pair.writer);

  Response received;
  // Two old arguments against one that arrives: a read that appended would give three, one that
  // overwrote in place would leave the 1.0.
  received.addArg("stale");
  received.addArg<double>(1.0);
  received.readFrom(pair.reader);
  EXPECT_EQ(received.getStatus(), 5);
  ASSERT_EQ(received.getArgCount(), 1u);
  EXPECT_EQ(received.getArg<std::int32_t>(0), -7);
}

// Holds neighbouring integer widths, an array, a string and a Byte, at the indexes noted beside
// them, which the tests use as plain numbers.
class MessageArgs : public ::testing::Test {
 protected:
  void SetUp() override {
    MessageArgFactory::registerStandardArgTypes();
    message.addArg<std::int16_t>(1);                    // 0
    message.addArg<std::int32_t>(2);                    // 1
    message.addArgArray(std::vector<std::int32_t>{3});  // 2
    message.addArg("four");                             // 3
    message.addArg('5');                                // 4
  }
  Response message;
};

TEST_F(MessageArgs, GetArgNeverConverts) {
  // A template argument cannot be stored in a table, so each row carries a function with the
  // wanted type built in.
  struct Case {
    const char* name;
    std::uint64_t index;
    std::function<void(const Message&, std::uint64_t)> get;
  };
  // The last index is 2^64-1. A bounds test that added one to it would wrap to 0 and let it
  // through.
  const Case cases[] = {
      {"Int32 asked of an Int16", 0, [](auto& m, auto i) { m.template getArg<std::int32_t>(i); }},
      {"Int16 asked of an Int32", 1, [](auto& m, auto i) { m.template getArg<std::int16_t>(i); }},
      {"Int64 asked of an Int32", 1, [](auto& m, auto i) { m.template getArg<std::int64_t>(i); }},
      {"single asked of an array", 2, [](auto& m, auto i) { m.template getArg<std::int32_t>(i); }},
      {"array asked of a single", 1,
       [](auto& m, auto i) { m.template getArgArray<std::int32_t>(i); }},
      {"Int64 array asked of an Int32 array", 2,
       [](auto& m, auto i) { m.template getArgArray<std::int64_t>(i); }},
      {"string array asked of a string", 3,
       [](auto& m, auto i) { m.template getArgArray<std::string>(i); }},
      {"Byte asked of a string", 3, [](auto& m, auto i) { m.template getArg<char>(i); }},
      {"string asked of a Byte", 4, [](auto& m, auto i) { m.template getArg<std::string>(i); }},
      {"past the end", 5, [](auto& m, auto i) { m.template getArg<std::int32_t>(i); }},
      {"far past the end", ~std::uint64_t{0},
       [](auto& m, auto i) { m.template getArgArray<std::int32_t>(i); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.get(message, c.index);
      ADD_FAILURE() << "no exception";
    } catch (const ArgumentException& e) {
      // The exception names the index that was asked for, also when it lies beyond the end.
      EXPECT_EQ(e.getIndex(), c.index);
    }
  }
  // The failed calls must leave the message as it was, each argument still readable by its exact
  // type.
  EXPECT_EQ(message.getArgCount(), 5u);
  EXPECT_EQ(message.getArg<std::int16_t>(0), 1);
  EXPECT_EQ(message.getArg<std::int32_t>(1), 2);
  EXPECT_EQ(message.getArgArray<std::int32_t>(2), std::vector<std::int32_t>{3});
  EXPECT_EQ(message.getArg<std::string>(3), "four");
  EXPECT_EQ(message.getArg<char>(4), '5');
}

TEST(MessageArgsEmpty, GetArgOnAnEmptyMessage) {
  MessageArgFactory::registerStandardArgTypes();
  const Request empty("I", "M");
  try {
    empty.getArg<std::int32_t>(0);
    FAIL() << "no exception";
  } catch (const ArgumentException& e) {
    EXPECT_EQ(e.getIndex(), 0u);
  }
}

TEST(MessageArgsAdd, ArrayCopiedOrTakenOver) {
  MessageArgFactory::registerStandardArgTypes();
  Request request("I", "M");
  // A const vector cannot be moved from, so this call has to copy it, and the original is still
  // there to compare with.
  const std::vector<double> kept{1.0, 2.0};
  request.addArgArray(kept);
  std::vector<std::int64_t> taken(1000, 7);
  // Taken before the move, since the address of the elements is what shows that the storage itself
  // changed hands.
  const std::int64_t* storage = taken.data();
  request.addArgArray(std::move(taken));
  ASSERT_EQ(request.getArgCount(), 2u);
  EXPECT_EQ(request.getArgArray<double>(0), kept);
  // A cast to a reference throws std::bad_cast on the wrong type, so the test fails here instead
  // of using a bad object.
  const auto& arg = dynamic_cast<const MessageArrayArg<std::int64_t>&>(request.getArgObject(1));
  EXPECT_EQ(arg.getValues().data(), storage) << "the vector was copied, not taken over";
  EXPECT_EQ(arg.getType(), 10);
}

TEST(MessageClear, RequestKeepsNamesAndHandleResponseResetsStatus) {
  MessageArgFactory::registerStandardArgTypes();
  ChannelPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.open());
  Request sent("I", "M");
  sent.addArg<std::int32_t>(1);
  sent.writeTo(pair.writer);
  // The handle is set by reading, so a request has to travel once before clear() can be shown to
  // keep it.
  Request request;
  request.readFrom(pair.reader);
  request.clear();
  EXPECT_EQ(request.getArgCount(), 0u);
  EXPECT_EQ(request.getInterface(), "I");
  EXPECT_EQ(request.getMethod(), "M");
  EXPECT_EQ(request.getHandle(), pair.reader);

  Response response;
  response.setStatus(ResponseStatus::GeneralError);
  response.addArg("type");
  response.addArg("text");
  response.clear();
  EXPECT_EQ(response.getStatus(), 0);
  EXPECT_EQ(response.getArgCount(), 0u);
}

}  // namespace
