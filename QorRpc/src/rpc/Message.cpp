#include "qor/rpc/Message.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/rpc.h"
#include "ipc/ipc.h"
#include "qor/rpc/MessageArgFactory.h"
#include "sending.h"

namespace Qor::Rpc {

namespace {

void throwOnFailure(IpcStatus status) {
  if (status < 0) throw CommunicationException(status, -1);
}

void putInt32(IpcHandle handle, std::int32_t value) {
  // The value ends with this call, hence IPC_COPY and not the IPC_MAY_KEEP that argument values
  // are put with.
  throwOnFailure(ipc_put_values(handle, WIRE_INT32, &value, 1, IPC_COPY));
}

std::int32_t readInt32(IpcHandle handle) {
  std::int32_t value = 0;
  throwOnFailure(ipc_read_int32s(handle, &value, 1));
  return value;
}

// The room is zero-filled and the name taken up to the first zero within it,
// so a value that arrives without its terminating zero cannot run past the room.
std::string readName(IpcHandle handle) {
  char room[RPC_NAME_ROOM] = {};
  throwOnFailure(ipc_read_string(handle, room, static_cast<std::int32_t>(sizeof room)));
  return std::string(room, strnlen(room, sizeof room));
}

}  // namespace

// ---- Message -------------------------------------------------------------------

Message::Message() = default;

Message::~Message() {
  Message::clear();
}

void Message::clear() {
  for (MessageArgBase* arg : args) {
    if (arg->isOwned()) delete arg;
  }
  args.clear();
}

void Message::addArgObject(std::unique_ptr<MessageArgBase> arg) {
  // A null is dropped, as the loops over the list use its pointers unchecked.
  if (!arg) return;
  arg->setOwned(true);
  // The list keeps its usual growth; the argument stays the caller's until it is in.
  args.push_back(arg.get());
  arg.release();
}

const MessageArgBase& Message::getArgObject(std::uint64_t index) const {
  if (index >= args.size()) throw ArgumentException(index);
  return *args[index];
}

namespace {

// The next argument's code, which travels as a signed byte: 255 is -1.
std::int32_t readArgCode(IpcHandle handle) {
  char codeByte = 0;
  throwOnFailure(ipc_read_bytes(handle, &codeByte, 1));
  // Plain char is unsigned on some platforms; the cast gives the same code on all of them.
  return static_cast<signed char>(codeByte);
}

std::unique_ptr<MessageArgBase> readNewArg(IpcHandle handle, std::int32_t code) {
  std::unique_ptr<MessageArgBase> arg = MessageArgFactory::getInstance().createArg(code);
  // Without a class for the code, the length of the value is unknown and nothing after it could be
  // read.
  if (!arg) throw RpcException("Invalid message arg data type: " + std::to_string(code));
  arg->readFrom(handle);
  return arg;
}

template <typename T>
bool readReplacingAs(MessageArgBase& arg, IpcHandle handle) {
  // Its code tells which class an argument can be: only that one is tried.
  if (arg.getType() != ArgTypeTraits<T>::arrayCode) return false;
  auto* array = dynamic_cast<MessageArrayArg<T>*>(&arg);
  if (array == nullptr) return false;
  array->readReplacing(handle);
  return true;
}

// Only numeric arrays gain: their room is one block, a string array's is not.
bool readReplacing(MessageArgBase& arg, IpcHandle handle) {
  // A false comes before anything is read, so the next type, or a new object, can still read from
  // the same place.
  return readReplacingAs<char>(arg, handle) || readReplacingAs<std::int16_t>(arg, handle) ||
         readReplacingAs<std::int32_t>(arg, handle) || readReplacingAs<std::int64_t>(arg, handle) ||
         readReplacingAs<float>(arg, handle) || readReplacingAs<double>(arg, handle);
}

// Arguments beyond the few a message usually has count, under a read limit,
// with the memory each one's object and place in the list take beyond its
// bytes received, so that many tiny arguments cannot hold several times their
// bytes.
constexpr std::int32_t kFewArgs = 16;
constexpr std::int64_t kArgMemory = 64;

#if defined(__GNUC__)
__attribute__((noinline, cold))
#endif
void claimArgMemory(IpcHandle handle, std::int32_t args) {
  throwOnFailure(ipc_claim_read_limit(handle, args * kArgMemory));
}

// Argument `at` read into a new object, in place of the list's (owned) old one
// there or at its end. Out of line: most answers are read into the last
// content's objects.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
void placeNewArg(std::vector<MessageArgBase*>& args, IpcHandle handle, std::int32_t code,
                 std::size_t at) {
  std::unique_ptr<MessageArgBase> arg = readNewArg(handle, code);
  arg->setOwned(true);
  if (at == args.size()) {
    args.push_back(arg.get());
  } else {
    if (args[at]->isOwned()) delete args[at];
    args[at] = arg.get();
  }
  arg.release();
}

}  // namespace

void Message::readArgs(IpcHandle handle) {
  const std::int32_t count = readInt32(handle);
  if (count > kFewArgs) claimArgMemory(handle, count - kFewArgs);
  for (std::int32_t i = 0; i < count; ++i) {
    const std::int32_t code = readArgCode(handle);
    addArgObject(readNewArg(handle, code));
  }
}

void Message::rereadArgs(IpcHandle handle) {
  std::size_t at = 0;
  // From `at` on, the list holds the last content's arguments.
  const auto keepFirst = [this](std::size_t n) {
    for (std::size_t i = n; i < args.size(); ++i) {
      if (args[i]->isOwned()) delete args[i];
    }
    args.resize(std::min(n, args.size()));
  };
  try {
    const std::int32_t count = readInt32(handle);
    // Refused at its count, before anything is made for it, when the memory of
    // the arguments beyond the few would pass a read limit.
    if (count > kFewArgs) claimArgMemory(handle, count - kFewArgs);
    for (; static_cast<std::int64_t>(at) < count; ++at) {
      const std::int32_t code = readArgCode(handle);
      MessageArgBase* old = ownedArgAt(at);
      if (old != nullptr && old->getType() == code) {
        if (code < kArrayCodeOffset) {
          // A single value: read into the old object.
          old->readFrom(handle);
          continue;
        }
        if (readReplacing(*old, handle)) continue;
      }
      placeNewArg(args, handle, code, at);
    }
  } catch (...) {
    keepFirst(at);
    throw;
  }
  keepFirst(at);
}

MessageArgBase* Message::ownedArgAt(std::uint64_t index) {
  return index < args.size() && args[index]->isOwned() ? args[index] : nullptr;
}

void Message::releaseArgs(std::vector<std::unique_ptr<MessageArgBase>>& into) {
  into.clear();
  // Sized before any pointer moves, so a failed allocation leaves ownership as it was. Slots of
  // arguments that are not owned stay null, which keeps the positions.
  into.resize(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i]->isOwned()) into[i].reset(args[i]);
  }
  args.clear();
}

void Message::putArgs(IpcHandle handle) const {
  // The count travels as a signed 32-bit value; a longer list is refused before anything is put.
  if (args.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw CommunicationException(IPC_ERR_ARGS, -1);
  }
  putInt32(handle, static_cast<std::int32_t>(args.size()));
  for (const MessageArgBase* arg : args) arg->putTo(handle);
}

void Message::writeArgs(IpcHandle handle) const {
  sendAfter(handle, [&] { putArgs(handle); });
}

// ---- Request -------------------------------------------------------------------

Request::Request() = default;

Request::Request(std::string interfaceName, std::string methodName)
    : interfaceName(std::move(interfaceName)), methodName(std::move(methodName)) {}

Request::~Request() = default;

void Request::readFrom(IpcHandle from) {
  clear();
  interfaceName = readName(from);
  methodName = readName(from);
  readArgs(from);
  // Set last, so it changes only when the whole request has been read.
  handle = from;
}

void Request::putTo(IpcHandle to) const {
  throwOnFailure(ipc_put_string(to, interfaceName.c_str()));
  throwOnFailure(ipc_put_string(to, methodName.c_str()));
  putArgs(to);
}

void Request::writeTo(IpcHandle to) const {
  sendAfter(to, [&] { putTo(to); });
}

// ---- Response ------------------------------------------------------------------

Response::Response() = default;
Response::~Response() = default;

void Response::clear() {
  Message::clear();
  status = ResponseStatus::Ok;
}

// The old arguments are not cleared first, so that rereadArgs can reuse them. It tidies up after
// its own failures; a status that cannot be read is handled here.
void Response::readFrom(IpcHandle handle) {
  status = ResponseStatus::Ok;
  try {
    status = readInt32(handle);
  } catch (...) {
    clear();
    throw;
  }
  rereadArgs(handle);
}

void Response::putTo(IpcHandle handle) const {
  putInt32(handle, status);
  putArgs(handle);
}

void Response::writeTo(IpcHandle handle) const {
  sendAfter(handle, [&] { putTo(handle); });
}

}  // namespace Qor::Rpc
