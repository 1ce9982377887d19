// Reads one request from a connection's bytes as they come, over as many calls
// as they take, with the checks and failures of Request::readFrom. Memory grows
// with the bytes received, never with a count a peer announces; a large numeric
// array is received straight into its own storage (directRoom). A request whose
// arrays alone would need more than the memory limit fails on the count that
// says so, before its elements are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/ipc.h"
#include "qor/rpc/Message.h"
#include "qor/rpc/Server.h"

namespace Qor::Rpc {

class RequestReader {
 public:
  enum class State { Reading, Complete, Failed };

  RequestReader();
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Takes the next bytes of the stream and gives how many it used: all of them,
  // or fewer when the request is complete or has failed (the rest belongs to
  // what follows, or to nobody).
  std::size_t take(const char* bytes, std::size_t n);

  // While the elements of a large numeric array are read: room for the next
  // bytes in the array's own storage (never past the array), to be told about
  // with tookDirect. Empty otherwise.
  std::span<char> directRoom();
  void tookDirect(std::size_t n);

  // What one request may hold at most (heldBytes): the server's default limit
  // unless set.
  void setMemoryLimit(std::size_t bytes) { memoryLimit = bytes; }
  // The bytes the request being read holds so far: its arrays' elements and
  // texts as they have come.
  std::size_t heldBytes() const {
    if (!startedRequest) return 0;
    std::size_t bytes = arrayBytesRead + textBytesRead;
    if (elements || stage == Stage::StringElement) bytes += partialArrayBytes();
    return bytes;
  }

  State state() const { return current; }
  // A byte of the request has come.
  bool started() const { return startedRequest; }
  // Both names and the argument count have come.
  bool headComplete() const;

  // After Complete: the request, as read from `handle`; the reader then waits
  // for the next request.
  std::unique_ptr<Request> takeRequest(IpcHandle handle);
  // A request handed out before and dealt with. The next request is read into
  // the same object: an argument of the same kind at the same place is read
  // into the old one's object, a numeric array into its room where that fits (no
  // fresh pages). What is not reused goes when the next request is taken.
  void recycle(std::unique_ptr<Request> done);
  // The bytes of storage held for the next request's reuse: the recycled
  // request's arrays and long texts, and the reader's own rooms between requests.
  std::size_t keptBytes() const;
  // Gives that storage back (the next request then starts on fresh storage).
  // Safe at any point: a request being read keeps what it has taken.
  void dropKept();
  // Gives back everything, the request being read with it: for a connection
  // that is given up. The reader is Failed afterwards.
  void abandon();
  // After Failed: what Request::readFrom would have thrown for the same bytes,
  // a CommunicationException (handle -1) or the RpcException for an argument
  // code without creator; or an RpcException for a request over the memory
  // limit.
  [[noreturn]] void throwFailure() const;

 private:
  class ElementSink;
  template <typename T>
  class TypedSink;

  enum class Stage {
    InterfaceName,
    MethodName,
    ArgCount,
    ArgCode,
    ScalarValue,
    ArrayCount,
    NumericElements,
    StringElement,
  };

  template <typename T>
  std::unique_ptr<ElementSink> sinkFor(std::size_t n);
  std::size_t takeStrings(const char* bytes, std::size_t n);
  bool walksWhole() const;
  std::size_t takeWholeValues(const char* bytes, std::size_t n);
  std::size_t takeWholeScalar(const char* at, std::size_t left);
  bool inStrings() const;
  void startValue();
  void expectSmall(WireType type);
  void onDecoded(const IpcDecoded& decoded);
  void onText(const char* body, std::size_t bytes, bool own);
  void onStringArg(std::string_view value);
  void onValue(const unsigned char* body);
  void onMethodName(std::string_view interfaceText, std::string_view methodText);
  void onArgCount(std::int32_t count);
  void onArgCode(std::int32_t code);
  void onScalarValue(const unsigned char* body);
  void onArrayCount(std::int32_t count);
  void nextArgument();
  void addPendingArg();
  void startStrings();
  void addString(const char* bytes, std::size_t n);
  void placeString(std::string&& value);
  void finishStrings();
  void fail(IpcStatus status);

  State current = State::Reading;
  Stage stage = Stage::InterfaceName;
  bool startedRequest = false;

  // The value being read, by the transport's decoder.
  IpcValueDecoder decoder{};
  bool valueStarted = false;
  alignas(8) unsigned char small[8] = {};  // a scalar's or an Int32's body, in host order
  std::string text;                        // a text's body that came in pieces

  std::string interfaceName;
  std::unique_ptr<Request> request;
  // See recycle: the object, and its arguments by index.
  std::unique_ptr<Request> spare;
  std::vector<std::unique_ptr<MessageArgBase>> spareArgs;
  MessageArgBase* spareArgAt(std::int32_t index) const;
  std::int32_t argCount = 0;
  std::int32_t argIndex = 0;
  std::int32_t argCode = 0;
  std::unique_ptr<MessageArgBase> pendingArg;
  std::int32_t arrayCount = 0;
  std::unique_ptr<ElementSink> elements;
  std::vector<std::string> strings;  // the first stringsHave are this request's
  std::size_t stringsHave = 0;
  // Heap bytes of the texts of the request being read, and of the spare one's.
  std::size_t textBytesRead = 0;
  std::size_t spareTextBytes = 0;

  // Bytes of the arrays this request has completed.
  std::size_t arrayBytesRead = 0;
  std::size_t memoryLimit = Server::kDefaultMemoryLimit;  // a reader is never unbounded
  bool fitsLimit(std::size_t elements, std::size_t width);
  std::size_t partialArrayBytes() const;

  IpcStatus failedStatus = 0;
  bool failedOnCode = false;
  std::size_t failedNeed = 0;  // over the limit: what the request would have needed
};

}  // namespace Qor::Rpc
