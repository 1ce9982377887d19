#include "request_reader.h"

#include <algorithm>
#include <cstring>

#include "core/rpc.h"
#include "ipc/ipc.h"
#include "large_storage.h"
#include "qor/rpc/MessageArgFactory.h"
#include "qor/rpc/RpcException.h"

namespace Qor::Rpc {

namespace {

// As the blocking reads grow an array: the first step, doubling up to an eighth
// of the announced count, then the whole room and pieces of it.
constexpr std::size_t kFirstStepBytes = 64 * 1024;
constexpr std::size_t kWholeAfterShare = 8;
constexpr std::size_t kPieceBytes = IPC_CONVERSION_PIECE;
constexpr std::int32_t kFirstStringRoom = 64 * 1024;
constexpr std::size_t kCopiedTextBytes = 4096;
constexpr std::size_t kFirstStrings = kFirstStepBytes / sizeof(std::string);
// What a std::string holds without memory of its own.
const std::size_t kInlineText = std::string().capacity();

// Heap bytes of a text beyond the room every std::string has inside itself.
std::size_t textBytes(const std::string& text) {
  return text.capacity() > kInlineText ? text.capacity() + 1 : 0;
}

constexpr std::int32_t kStringCode = static_cast<std::int32_t>(ArgType::String);
constexpr std::int32_t kFirstArrayCode = static_cast<std::int32_t>(ArgType::ByteArray);
constexpr std::int32_t kStringArrayCode = static_cast<std::int32_t>(ArgType::StringArray);

// Element width and wire type of the numeric kinds 0..5 (an array code less 7).
constexpr std::int32_t kWidths[] = {
#define QORRPC_WIDTH_OF(name, code, T, width, wire, suffix) width,
    QORRPC_NUMERIC_KIND_MAP(QORRPC_WIDTH_OF)
#undef QORRPC_WIDTH_OF
};
constexpr std::uint8_t kWireTypes[] = {
#define QORRPC_WIRE_OF(name, code, T, width, wire, suffix) wire,
    QORRPC_NUMERIC_KIND_MAP(QORRPC_WIRE_OF)
#undef QORRPC_WIRE_OF
};

// The body of an Int32 value, in host order.
std::int32_t int32Body(const unsigned char* bigEndian) {
  std::int32_t value = 0;
  std::memcpy(&value, bigEndian, sizeof value);
  ipc_to_host_order(&value, 1, static_cast<std::int32_t>(sizeof value));
  return value;
}

// A received text ends at its first zero byte, as a C string would.
std::string textUpToZero(std::string&& received) {
  received.resize(std::strlen(received.c_str()));
  return std::move(received);
}

template <typename T>
void setScalar(MessageArgBase& arg, const unsigned char* bigEndian) {
  T value{};
  std::memcpy(&value, bigEndian, sizeof value);
  ipc_to_host_order(&value, 1, static_cast<std::int32_t>(sizeof value));
  dynamic_cast<MessageArg<T>&>(arg).setValue(value);
}

}  // namespace

class RequestReader::ElementSink {
 public:
  virtual ~ElementSink() = default;
  // Room for the bytes after the first `arrived`, grown when it is full.
  virtual std::span<char> room(std::int64_t arrived) = 0;
  // The first `total` bytes have come: whole elements turn to host order.
  virtual void arrived(std::int64_t total) = 0;
  virtual void finishInto(MessageArgBase& arg) = 0;
};

template <typename T>
class RequestReader::TypedSink final : public ElementSink {
 public:
  // Room `kept` already has is used when it holds the whole array.
  TypedSink(std::size_t count, std::vector<T> kept) : count(count) {
    if (kept.capacity() < count) return;
    values = std::move(kept);
    values.resize(count);
  }

  std::span<char> room(std::int64_t arrived) override {
    const auto have = static_cast<std::size_t>(arrived);
    if (have == values.size() * sizeof(T)) grow();
    return {bytes() + have, values.size() * sizeof(T) - have};
  }

  void arrived(std::int64_t total) override {
    const auto whole =
        static_cast<std::size_t>(total) - static_cast<std::size_t>(total) % sizeof(T);
    ipc_to_host_order(bytes() + converted,
                      static_cast<std::int32_t>((whole - converted) / sizeof(T)),
                      static_cast<std::int32_t>(sizeof(T)));
    converted = whole;
  }

  void finishInto(MessageArgBase& arg) override {
    dynamic_cast<MessageArrayArg<T>&>(arg).setValues(std::move(values));
  }

 private:
  char* bytes() { return reinterpret_cast<char*>(values.data()); }

  void grow() {
    const std::size_t arrived = values.size();
    std::size_t target = 0;
    if (arrived == 0) {
      target = std::min(count, kFirstStepBytes / sizeof(T));
    } else {
      if (arrived * kWholeAfterShare >= count && values.capacity() < count) {
        growForArrival(values, arrived, count);
      }
      target = values.capacity() >= count ? std::min(count, arrived + kPieceBytes / sizeof(T))
                                          : std::min(count, arrived * 2);
    }
    if (target > values.capacity()) growForArrival(values, arrived, target);
    values.resize(target);
  }

  std::size_t count;
  std::size_t converted = 0;
  std::vector<T> values;
};

RequestReader::RequestReader() = default;
RequestReader::~RequestReader() = default;

bool RequestReader::headComplete() const {
  return current == State::Complete || static_cast<int>(stage) > static_cast<int>(Stage::ArgCount);
}

std::size_t RequestReader::take(const char* bytes, std::size_t n) {
  std::size_t used = 0;
  while (used < n && current == State::Reading) {
    startedRequest = true;
    if (head.have == 0 && stage == Stage::StringElement) {
      const std::size_t whole = takeWholeStrings(bytes + used, n - used);
      used += whole;
      if (whole > 0) continue;
    }
    if (head.have < IPC_VALUE_HEAD_BYTES) {
      used += ipc_head_take(&head, bytes + used, n - used);
      if (head.have == IPC_VALUE_HEAD_BYTES) onHead();
      continue;
    }
    used += takeBody(bytes + used, n - used);
  }
  return used;
}

// The string elements that lie whole in the bytes, each read in one step into its
// own string. Anything unusual is left to the value-by-value path, which checks
// and reports it.
std::size_t RequestReader::takeWholeStrings(const char* bytes, std::size_t n) {
  std::size_t used = 0;
  constexpr auto kHeadBytes = static_cast<std::size_t>(IPC_VALUE_HEAD_BYTES);
  while (current == State::Reading && stage == Stage::StringElement && n - used >= kHeadBytes) {
    const IpcWireHead value = ipc_head_decode(reinterpret_cast<const unsigned char*>(bytes + used));
    if (value.type != WIRE_STRING || value.count <= 0 ||
        static_cast<std::size_t>(value.count) > n - used - kHeadBytes) {
      break;
    }
    const char* body = bytes + used + kHeadBytes;
    if (body[value.count - 1] != '\0') break;
    addString(body, std::strlen(body));
    used += kHeadBytes + static_cast<std::size_t>(value.count);
    if (stringsHave == static_cast<std::size_t>(arrayCount)) finishStrings();
  }
  return used;
}

// The recycled request's string array at the same place lends its elements:
// a text that fits an element's room costs no allocation.
void RequestReader::startStrings() {
  strings.clear();
  stringsHave = 0;
  if (auto* array = dynamic_cast<MessageArrayArg<std::string>*>(spareArgAt(argIndex))) {
    strings = array->takeValues();
  }
  if (strings.empty()) {
    strings.reserve(std::min(static_cast<std::size_t>(arrayCount), kFirstStrings));
  }
}

void RequestReader::addString(const char* bytes, std::size_t n) {
  if (n > kInlineText) textBytesRead += n + 1;
  if (stringsHave < strings.size()) {
    strings[stringsHave].assign(bytes, n);
  } else {
    strings.emplace_back(bytes, n);
  }
  ++stringsHave;
}

void RequestReader::finishStrings() {
  strings.resize(stringsHave);
  dynamic_cast<MessageArrayArg<std::string>&>(*pendingArg).setValues(std::move(strings));
  strings.clear();
  addPendingArg();
}

std::span<char> RequestReader::directRoom() {
  if (current != State::Reading || stage != Stage::NumericElements ||
      head.have < IPC_VALUE_HEAD_BYTES) {
    return {};
  }
  const std::span<char> room = elements->room(bodyHave);
  return room.first(
      std::min<std::size_t>(room.size(), static_cast<std::size_t>(bodyBytes - bodyHave)));
}

void RequestReader::tookDirect(std::size_t n) {
  bodyHave += static_cast<std::int64_t>(n);
  elements->arrived(bodyHave);
  if (bodyHave == bodyBytes) onBody();
}

std::size_t RequestReader::takeBody(const char* bytes, std::size_t n) {
  std::size_t part = std::min<std::size_t>(n, static_cast<std::size_t>(bodyBytes - bodyHave));
  switch (stage) {
    case Stage::NumericElements: {
      const std::span<char> room = elements->room(bodyHave);
      part = std::min(part, room.size());
      std::memcpy(room.data(), bytes, part);
      bodyHave += static_cast<std::int64_t>(part);
      elements->arrived(bodyHave);
      break;
    }
    case Stage::InterfaceName:
    case Stage::MethodName:
    case Stage::StringElement:
      text.append(bytes, part);
      bodyHave += static_cast<std::int64_t>(part);
      break;
    case Stage::ScalarValue:
      if (argCode == kStringCode) {
        text.append(bytes, part);
      } else {
        std::memcpy(small + bodyHave, bytes, part);
      }
      bodyHave += static_cast<std::int64_t>(part);
      break;
    case Stage::ArgCount:
    case Stage::ArgCode:
    case Stage::ArrayCount:
      std::memcpy(small + bodyHave, bytes, part);
      bodyHave += static_cast<std::int64_t>(part);
      break;
  }
  if (bodyHave == bodyBytes) onBody();
  return part;
}

void RequestReader::fail(IpcStatus status) {
  failedStatus = status;
  current = State::Failed;
}

void RequestReader::startValue() {
  head.have = 0;
  bodyHave = 0;
  bodyBytes = 0;
}

// Each value judged by the transport's checks of the blocking read that
// Request::readFrom makes of it: a name into its room, any other text of any
// length, a number of one kind and count.
void RequestReader::onHead() {
  const IpcWireHead value = ipc_head_decode(head.bytes);
  count = value.count;
  const auto expectString = [this, value](bool name) {
    const IpcStatus status =
        name ? ipc_check_string_head(value, static_cast<std::int32_t>(RPC_NAME_ROOM))
             : ipc_check_any_string_head(value);
    if (status != IPC_OK) return fail(status);
    bodyBytes = count;
    text.clear();
    text.reserve(static_cast<std::size_t>(std::min(count, kFirstStringRoom)));
  };
  const auto expectValue = [this, value](std::uint8_t wireType, std::int32_t expectedCount,
                                         std::int32_t width) {
    const IpcStatus status =
        ipc_check_values_head(value, static_cast<WireType>(wireType), expectedCount);
    if (status != IPC_OK) return fail(status);
    bodyBytes = std::int64_t{count} * width;
  };
  switch (stage) {
    case Stage::InterfaceName:
    case Stage::MethodName:
      expectString(true);
      break;
    case Stage::ArgCount:
    case Stage::ArrayCount:
      expectValue(WIRE_INT32, 1, 4);
      break;
    case Stage::ArgCode:
      expectValue(WIRE_BYTE, 1, 1);
      break;
    case Stage::ScalarValue:
      if (argCode == kStringCode) {
        expectString(false);
      } else {
        expectValue(kWireTypes[argCode], 1, kWidths[argCode]);
      }
      break;
    case Stage::NumericElements:
      expectValue(kWireTypes[argCode - kFirstArrayCode], arrayCount,
                  kWidths[argCode - kFirstArrayCode]);
      break;
    case Stage::StringElement:
      expectString(false);
      break;
  }
  if (current == State::Reading && bodyBytes == 0) onBody();
}

void RequestReader::onBody() {
  const bool isText = stage == Stage::InterfaceName || stage == Stage::MethodName ||
                      stage == Stage::StringElement ||
                      (stage == Stage::ScalarValue && argCode == kStringCode);
  if (isText) {
    const IpcStatus ended =
        ipc_check_string_end(text.data(), static_cast<std::int32_t>(text.size()));
    if (ended != IPC_OK) return fail(ended);
  }
  const Stage finished = stage;
  startValue();
  switch (finished) {
    // Names are copied, so that the room of the texts and of the names is there
    // for the next request's.
    case Stage::InterfaceName:
      interfaceName.assign(text.c_str());
      stage = Stage::MethodName;
      break;
    case Stage::MethodName:
      onMethodName();
      break;
    case Stage::ArgCount:
      argCount = int32Body(small);
      argIndex = -1;
      nextArgument();
      break;
    case Stage::ArgCode:
      onArgCode();
      break;
    case Stage::ScalarValue:
      onScalarValue();
      break;
    case Stage::ArrayCount:
      onArrayCount();
      break;
    case Stage::NumericElements:
      elements->finishInto(*pendingArg);
      elements.reset();
      addPendingArg();
      break;
    case Stage::StringElement:
      // Came in pieces, so already in room of its own: moved in.
      textBytesRead += textBytes(text);
      if (stringsHave < strings.size()) {
        strings[stringsHave] = textUpToZero(std::move(text));
      } else {
        strings.push_back(textUpToZero(std::move(text)));
      }
      ++stringsHave;
      if (stringsHave == static_cast<std::size_t>(arrayCount)) finishStrings();
      break;
  }
}

void RequestReader::onMethodName() {
  if (spare) {
    request = std::move(spare);
    request->interfaceName.assign(interfaceName);
    request->methodName.assign(text.c_str());
    request->handle = 0;
  } else {
    request = std::make_unique<Request>(interfaceName, std::string(text.c_str()));
  }
  stage = Stage::ArgCount;
}

void RequestReader::onArgCode() {
  // The code travels as a signed byte: 255 is -1.
  argCode = static_cast<signed char>(small[0]);
  // A single value of the same kind at the same place: its object again.
  if (const MessageArgBase* old = spareArgAt(argIndex);
      old != nullptr && argCode < kFirstArrayCode && old->getType() == argCode) {
    pendingArg = std::move(spareArgs[static_cast<std::size_t>(argIndex)]);
  } else {
    pendingArg = MessageArgFactory::getInstance().createArg(argCode);
  }
  if (!pendingArg) {
    failedOnCode = true;
    current = State::Failed;
    return;
  }
  stage = argCode < kFirstArrayCode ? Stage::ScalarValue : Stage::ArrayCount;
}

void RequestReader::onScalarValue() {
  switch (argCode) {
#define QORRPC_SET_SCALAR(name, code, T, width, wire, suffix) \
  case code:                                                  \
    setScalar<T>(*pendingArg, small);                         \
    break;
    QORRPC_NUMERIC_KIND_MAP(QORRPC_SET_SCALAR)
#undef QORRPC_SET_SCALAR
    default:
      // A short text is copied, so that its room is there for the next
      // value's; a long one is handed over.
      textBytesRead += textBytes(text);
      dynamic_cast<MessageArg<std::string>&>(*pendingArg)
          .setValue(text.size() <= kCopiedTextBytes ? std::string(text.c_str())
                                                    : textUpToZero(std::move(text)));
  }
  addPendingArg();
}

void RequestReader::onArrayCount() {
  arrayCount = int32Body(small);
  if (arrayCount < 1) {
    addPendingArg();
    return;
  }
  if (argCode == kStringArrayCode) {
    startStrings();
    stage = Stage::StringElement;
    return;
  }
  const auto n = static_cast<std::size_t>(arrayCount);
  switch (argCode - kFirstArrayCode) {
#define QORRPC_SINK_FOR(name, code, T, width, wire, suffix) \
  case code:                                                \
    elements = sinkFor<T>(n);                               \
    break;
    QORRPC_NUMERIC_KIND_MAP(QORRPC_SINK_FOR)
#undef QORRPC_SINK_FOR
    default:
      elements = sinkFor<double>(n);
      break;
  }
  stage = Stage::NumericElements;
}

// The storage of the recycled request's argument at the same place, if it is an
// array of the same kind.
template <typename T>
std::unique_ptr<RequestReader::ElementSink> RequestReader::sinkFor(std::size_t n) {
  std::vector<T> kept;
  if (auto* array = dynamic_cast<MessageArrayArg<T>*>(spareArgAt(argIndex))) {
    kept = array->takeValues();
  }
  return std::make_unique<TypedSink<T>>(n, std::move(kept));
}

void RequestReader::recycle(std::unique_ptr<Request> done) {
  if (!done) return;
  done->releaseArgs(spareArgs);
  spare = std::move(done);
}

namespace {

template <typename T>
std::size_t arrayBytes(const MessageArgBase& arg) {
  const auto* array = dynamic_cast<const MessageArrayArg<T>*>(&arg);
  if (array == nullptr) return 0;
  return array->getValues().capacity() * sizeof(T);
}

std::size_t argBytes(const MessageArgBase& arg) {
  switch (arg.getType()) {
#define QORRPC_ARRAY_BYTES(name, code, T, width, wire, suffix) \
  case kFirstArrayCode + (code):                               \
    return arrayBytes<T>(arg);
    QORRPC_NUMERIC_KIND_MAP(QORRPC_ARRAY_BYTES)
#undef QORRPC_ARRAY_BYTES
    case kStringArrayCode:
      return arrayBytes<std::string>(arg);
    default:
      return 0;
  }
}

}  // namespace

// The texts of the recycled request are counted as they were read, so that a
// request of many strings costs no pass over them here.
std::size_t RequestReader::keptBytes() const {
  std::size_t bytes = spareTextBytes;
  for (const auto& arg : spareArgs) {
    if (arg) bytes += argBytes(*arg);
  }
  if (!startedRequest) bytes += textBytes(text) + strings.capacity() * sizeof(std::string);
  return bytes;
}

void RequestReader::dropKept() {
  spareTextBytes = 0;
  spareArgs.clear();
  spareArgs.shrink_to_fit();
  spare.reset();
  if (!startedRequest) {
    std::string().swap(text);
    std::vector<std::string>().swap(strings);
  }
}

MessageArgBase* RequestReader::spareArgAt(std::int32_t index) const {
  const auto at = static_cast<std::size_t>(index);
  return index >= 0 && at < spareArgs.size() ? spareArgs[at].get() : nullptr;
}

void RequestReader::addPendingArg() {
  request->addArgObject(std::move(pendingArg));
  nextArgument();
}

void RequestReader::nextArgument() {
  ++argIndex;
  if (argIndex < argCount) {
    stage = Stage::ArgCode;
  } else {
    current = State::Complete;
  }
}

std::unique_ptr<Request> RequestReader::takeRequest(IpcHandle handle) {
  std::unique_ptr<Request> read = std::move(request);
  read->handle = handle;
  spareTextBytes = textBytesRead;
  textBytesRead = 0;
  spareArgs.clear();
  current = State::Reading;
  stage = Stage::InterfaceName;
  startedRequest = false;
  startValue();
  return read;
}

void RequestReader::throwFailure() const {
  if (failedOnCode) throw RpcException("Invalid message arg data type: " + std::to_string(argCode));
  throw CommunicationException(failedStatus, -1);
}

}  // namespace Qor::Rpc
