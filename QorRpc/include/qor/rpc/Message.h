// Requests and responses of the object layer and how they travel.
//
// A request on the wire: interface name, method name (string values of at most
// 255 characters), the Int32 argument count, then each argument (its code as a
// Byte value, then its value). A response: the Int32 status, the Int32 argument
// count, the arguments.
//
// A message owns every argument whose `owned` flag is set and deletes it when
// cleared or destroyed; every argument added here or read from a channel is
// owned. Messages are not copied and belong to one thread at a time.
//
// Throws: every transport failure as CommunicationException(status, -1); an
// incoming argument code without creator as RpcException "Invalid message arg
// data type: <code>"; addArg/addArgArray IllegalArgTypeException before the
// element type is registered; getArg/getArgArray/getArgObject ArgumentException
// with the index when it is past the end or the argument is not exactly of the
// kind asked for (no conversion: an Int16 is not an Int32, a single value is not
// an array).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qor/rpc/Export.h"
#include "qor/rpc/MessageArg.h"
#include "qor/rpc/RpcException.h"
#include "qor/rpc/WireCodes.h"

namespace Qor::Rpc {

// ResponseStatus, the status a response carries, is the wire's (WireCodes.h).

class QORRPC_API Message {
 public:
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  virtual ~Message();

  // Deletes every owned argument and empties the list.
  virtual void clear();
  // Replaces the content by the next message read from the channel.
  virtual void readFrom(IpcHandle handle) = 0;
  // Writes the whole message: put into the channel's output, then flushed (one
  // send where it fits). When an exception stops the writing, what was put
  // before it still goes out, as it would have one write at a time.
  virtual void writeTo(IpcHandle handle) const = 0;

  // Appends an argument list read from the channel (Int32 count, arguments).
  // A count below 1 adds nothing. When an exception stops the read, the
  // arguments read before it stay in the message.
  void readArgs(IpcHandle handle);
  // Writes the Int32 argument count, then every argument from index 0 up.
  void writeArgs(IpcHandle handle) const;
  // The same bytes put into the channel's output, not sent yet (see writeTo).
  void putArgs(IpcHandle handle) const;

  // Appends a new owned MessageArg<T> holding a copy of the value.
  template <MessageArgElement T>
  void addArg(const T& value) {
    auto arg = std::make_unique<MessageArg<T>>();
    arg->setValue(value);
    addArgObject(std::move(arg));
  }
  // A text, as a String argument.
  void addArg(const char* text) { addArg<std::string>(text); }

  // Appends a new owned MessageArrayArg<T> holding a copy of the values.
  template <MessageArgElement T>
  void addArgArray(const std::vector<T>& values) {
    auto arg = std::make_unique<MessageArrayArg<T>>();
    arg->copyValues(values);
    addArgObject(std::move(arg));
  }
  // Appends a new owned MessageArrayArg<T> that takes the vector over without
  // copying. When the element type is not registered the exception comes before
  // the vector is touched.
  template <MessageArgElement T>
  void addArgArray(std::vector<T>&& values) {
    auto arg = std::make_unique<MessageArrayArg<T>>();
    arg->setValues(std::move(values));
    addArgObject(std::move(arg));
  }

  // Takes the argument object over (sets its owned flag) and appends it.
  void addArgObject(std::unique_ptr<MessageArgBase> arg);

  // The value of the MessageArg<T> at the index (a copy).
  template <MessageArgElement T>
  T getArg(std::uint64_t index) const {
    const auto* arg = dynamic_cast<const MessageArg<T>*>(&getArgObject(index));
    if (arg == nullptr) throw ArgumentException(index);
    return arg->getValue();
  }
  // A copy of the vector of the MessageArrayArg<T> at the index.
  template <MessageArgElement T>
  std::vector<T> getArgArray(std::uint64_t index) const {
    const auto* arg = dynamic_cast<const MessageArrayArg<T>*>(&getArgObject(index));
    if (arg == nullptr) throw ArgumentException(index);
    return arg->getValues();
  }

  // The argument object at the index; ArgumentException past the end.
  const MessageArgBase& getArgObject(std::uint64_t index) const;
  std::uint64_t getArgCount() const { return args.size(); }

 protected:
  Message();

  // Replaces the arguments by an argument list read from the channel, as clear
  // and readArgs would; a single value or a numeric array is read into the one
  // at its index where that is an owned argument of the same kind (its object
  // and room are reused: no fresh memory). When an exception stops the read, the
  // arguments read before it stay.
  void rereadArgs(IpcHandle handle);
  // The argument at the index where the message owns it, else null.
  MessageArgBase* ownedArgAt(std::uint64_t index);
  // Hands the arguments the message owns over to `into` (which is cleared
  // first), each at its index (null where it owns none), and leaves the
  // message without arguments.
  void releaseArgs(std::vector<std::unique_ptr<MessageArgBase>>& into);

 private:
  std::vector<MessageArgBase*> args;  // deleted by the message where owned
};

class RequestReader;

class QORRPC_API Request : public Message {
 public:
  // Empty names, to be filled by readFrom.
  Request();
  Request(std::string interfaceName, std::string methodName);
  ~Request() override;

  // Clears, reads the interface name and the method name (each into 256 bytes
  // of room: longer than 255 characters fails with code -12), then the
  // arguments; the handle is set only after all of it succeeded. A failure
  // keeps what was read before it (a failing method name keeps the interface
  // name just read).
  void readFrom(IpcHandle handle) override;
  // Interface name, method name (each up to its first zero byte), arguments.
  void writeTo(IpcHandle handle) const override;
  // The same bytes put into the channel's output, not sent yet: several
  // requests put one after the other leave with one flush (ipc_flush).
  void putTo(IpcHandle handle) const;

  const std::string& getInterface() const { return interfaceName; }
  const std::string& getMethod() const { return methodName; }
  // The channel the request was read from; 0 for a request built locally.
  IpcHandle getHandle() const { return handle; }

 private:
  friend class RequestReader;  // the server's reader of requests as their bytes come

  std::string interfaceName;
  std::string methodName;
  IpcHandle handle = 0;
};

class QORRPC_API Response : public Message {
 public:
  Response();
  ~Response() override;

  // Also sets the status back to 0.
  void clear() override;
  // Clears, reads the Int32 status (a failure leaves status 0 and no
  // arguments), then the arguments.
  void readFrom(IpcHandle handle) override;
  // The Int32 status, then the arguments.
  void writeTo(IpcHandle handle) const override;
  // The same bytes put into the channel's output, to go out as a server drains
  // it; the arguments' memory must stay as it is until then.
  void putTo(IpcHandle handle) const;

  std::int32_t getStatus() const { return status; }
  void setStatus(std::int32_t newStatus) { status = newStatus; }

 private:
  std::int32_t status = ResponseStatus::Ok;
};

}  // namespace Qor::Rpc
