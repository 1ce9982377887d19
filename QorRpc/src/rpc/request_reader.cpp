#include "request_reader.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "core/rpc.h"
#include "ipc/ipc.h"
#include "large_storage.h"
#include "qor/rpc/MessageArgFactory.h"
#include "qor/rpc/RpcException.h"

namespace Qor::Rpc {

namespace {

constexpr std::size_t kFirstStringRoom = 64 * 1024;
constexpr std::size_t kCopiedTextBytes = 4096;
// What a std::string holds without memory of its own.
const std::size_t kInlineText = std::string().capacity();
// Texts taken by one step of the decoder while they come whole.
constexpr std::size_t kTextsPerStep = 64;

// Heap bytes of a text of `capacity` beyond the room every std::string has
// inside itself.
std::size_t textBytes(std::size_t capacity) {
  return capacity > kInlineText ? capacity + 1 : 0;
}
std::size_t textBytes(const std::string& text) {
  return textBytes(text.capacity());
}

constexpr std::int32_t kStringCode = static_cast<std::int32_t>(ArgType::String);
constexpr std::int32_t kFirstArrayCode = static_cast<std::int32_t>(ArgType::ByteArray);
constexpr std::int32_t kStringArrayCode = static_cast<std::int32_t>(ArgType::StringArray);

// Wire type of the numeric kinds 0..5 (an array code less 7).
constexpr std::uint8_t kWireTypes[] = {
#define QORRPC_WIRE_OF(name, code, T, width, wire, suffix) wire,
    QORRPC_NUMERIC_KIND_MAP(QORRPC_WIRE_OF)
#undef QORRPC_WIRE_OF
};

constexpr auto kNameRoom = static_cast<std::int32_t>(RPC_NAME_ROOM);
constexpr auto kHeadBytes = static_cast<std::size_t>(IPC_VALUE_HEAD_BYTES);

// The body of an Int32 value, turned to host order by the decoder.
std::int32_t int32Body(const unsigned char* body) {
  std::int32_t value = 0;
  std::memcpy(&value, body, sizeof value);
  return value;
}

// The code travels as a signed byte: 255 is -1.
std::int32_t argCodeOf(const unsigned char* body) {
  return static_cast<signed char>(body[0]);
}

// A received text ends at its first zero byte, as a C string would.
std::string textUpToZero(std::string&& received) {
  received.resize(std::strlen(received.c_str()));
  return std::move(received);
}

// The argument as the single value of T it was made as: its exact class is
// checked first, which costs far less than the general cast.
template <typename T>
MessageArg<T>& scalarArg(MessageArgBase& arg) {
  if (typeid(arg) == typeid(MessageArg<T>)) return static_cast<MessageArg<T>&>(arg);
  return dynamic_cast<MessageArg<T>&>(arg);
}

template <typename T>
void setScalar(MessageArgBase& arg, const unsigned char* body) {
  T value{};
  std::memcpy(&value, body, sizeof value);
  scalarArg<T>(arg).setValue(value);
}

// Replaces a name by one that is most often the same: compared first.
inline void assignName(std::string& name, std::string_view received) {
  if (name.size() == received.size() &&
      std::memcmp(name.data(), received.data(), received.size()) == 0) {
    return;
  }
  name.assign(received);
}

std::string_view textOf(const char* body) {
  return {body, std::strlen(body)};
}

}  // namespace

class RequestReader::ElementSink {
 public:
  virtual ~ElementSink() = default;
  // The array's room for the decoder, grown when the first `arrived` bytes fill it.
  virtual std::span<char> room(std::int64_t arrived) = 0;
  virtual void finishInto(MessageArgBase& arg) = 0;
  // The bytes of the room lent so far.
  virtual std::size_t heldBytes() const = 0;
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
    const std::size_t whole = static_cast<std::size_t>(arrived) / sizeof(T);
    if (whole == values.size()) growWithArrival(values, whole, count);
    return {reinterpret_cast<char*>(values.data()), values.size() * sizeof(T)};
  }

  void finishInto(MessageArgBase& arg) override {
    dynamic_cast<MessageArrayArg<T>&>(arg).setValues(std::move(values));
  }

  std::size_t heldBytes() const override { return values.size() * sizeof(T); }

 private:
  std::size_t count;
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
    if (!valueStarted && walksWhole()) {
      used += takeWholeValues(bytes + used, n - used);
      // Else the next value is not whole or is refused: the feed takes or reports it.
      if (used == n || current != State::Reading || !walksWhole()) continue;
    }
    if (!valueStarted && stage == Stage::StringElement) {
      used += takeStrings(bytes + used, n - used);
      continue;
    }
    if (!valueStarted) startValue();
    const IpcDecoded decoded = ipc_decoder_feed(&decoder, bytes + used, n - used);
    used += decoded.used;
    onDecoded(decoded);
  }
  return used;
}

// An array's strings one after another, as many in one step of the decoder as
// lie whole in the bytes. The first that does not come whole goes on as any
// value does.
std::size_t RequestReader::takeStrings(const char* bytes, std::size_t n) {
  startValue();
  std::size_t used = 0;
  while (inStrings()) {
    IpcWholeText found[kTextsPerStep];
    const auto most = static_cast<std::int32_t>(
        std::min<std::size_t>(kTextsPerStep, static_cast<std::size_t>(arrayCount) - stringsHave));
    std::int32_t count = 0;
    used += ipc_decode_whole_texts(&decoder, bytes + used, n - used, found, most, &count);
    for (std::int32_t i = 0; i < count; ++i) addString(found[i].body, std::strlen(found[i].body));
    if (stringsHave == static_cast<std::size_t>(arrayCount)) {
      finishStrings();
    } else if (count < most) {
      break;
    }
  }
  // Nothing of a next value has been taken yet.
  valueStarted = false;
  if (used == n || !inStrings()) return used;
  valueStarted = true;
  const IpcDecoded decoded = ipc_decoder_feed(&decoder, bytes + used, n - used);
  onDecoded(decoded);
  return used + decoded.used;
}

// The values of the request's head and single arguments, and an array's count.
bool RequestReader::walksWhole() const {
  return stage != Stage::NumericElements && stage != Stage::StringElement;
}

// Values that lie whole in the bytes, taken where they lie one after another
// with the decoder's checks but without its state; the interface name is kept
// as a view until the request's object takes it. Stops at the first value that
// is not whole or is refused, and at an array's elements.
std::size_t RequestReader::takeWholeValues(const char* bytes, std::size_t n) {
  std::size_t used = 0;
  std::string_view interfaceView;
  alignas(8) unsigned char single[8];
  while (current == State::Reading) {
    const char* at = bytes + used;
    const std::size_t left = n - used;
    std::size_t taken = 0;
    switch (stage) {
      case Stage::InterfaceName:
        taken = ipc_decode_whole_text_in(kNameRoom, at, left);
        if (taken == 0) break;
        interfaceView = textOf(at + kHeadBytes);
        stage = Stage::MethodName;
        break;
      case Stage::MethodName:
        taken = ipc_decode_whole_text_in(kNameRoom, at, left);
        if (taken == 0) break;
        onMethodName(interfaceView.data() != nullptr ? interfaceView : interfaceName,
                     textOf(at + kHeadBytes));
        interfaceView = {};
        break;
      case Stage::ArgCount:
        taken = ipc_decode_whole_single(WIRE_INT32, at, left, single);
        if (taken > 0) onArgCount(int32Body(single));
        break;
      case Stage::ArrayCount:
        taken = ipc_decode_whole_single(WIRE_INT32, at, left, single);
        if (taken > 0) onArrayCount(int32Body(single));
        break;
      case Stage::ArgCode:
        taken = ipc_decode_whole_single(WIRE_BYTE, at, left, single);
        if (taken > 0) onArgCode(argCodeOf(single));
        break;
      case Stage::ScalarValue:
        taken = takeWholeScalar(at, left);
        break;
      case Stage::NumericElements:
      case Stage::StringElement:
        break;
    }
    if (taken == 0) break;
    used += taken;
  }
  if (interfaceView.data() != nullptr) interfaceName.assign(interfaceView);
  return used;
}

std::size_t RequestReader::takeWholeScalar(const char* at, std::size_t left) {
  if (argCode == kStringCode) {
    const std::size_t taken = ipc_decode_whole_text(at, left);
    if (taken > 0) onStringArg(textOf(at + kHeadBytes));
    return taken;
  }
  alignas(8) unsigned char single[8];
  const std::size_t taken =
      ipc_decode_whole_single(static_cast<WireType>(kWireTypes[argCode]), at, left, single);
  if (taken > 0) onScalarValue(single);
  return taken;
}

bool RequestReader::inStrings() const {
  return current == State::Reading && stage == Stage::StringElement;
}

// The recycled request's string array at the same place lends its elements:
// a text that fits an element's room costs no allocation. Otherwise the room for
// the whole count is had at once, so that the array never moves as it grows
// (moving would hold it twice); the system backs that room only as the strings
// come, and the count has been held to the memory limit.
void RequestReader::startStrings() {
  strings.clear();
  stringsHave = 0;
  const auto count = static_cast<std::size_t>(arrayCount);
  if (auto* array = dynamic_cast<MessageArrayArg<std::string>*>(spareArgAt(argIndex))) {
    strings = array->takeValues();
    if (strings.capacity() < count) std::vector<std::string>().swap(strings);
  }
  if (strings.capacity() < count) strings.reserve(count);
}

void RequestReader::addString(const char* bytes, std::size_t n) {
  textBytesRead += textBytes(n);
  if (stringsHave < strings.size()) {
    strings[stringsHave].assign(bytes, n);
  } else {
    strings.emplace_back(bytes, n);
  }
  ++stringsHave;
}

void RequestReader::placeString(std::string&& value) {
  if (stringsHave < strings.size()) {
    strings[stringsHave] = std::move(value);
  } else {
    strings.push_back(std::move(value));
  }
  ++stringsHave;
}

void RequestReader::finishStrings() {
  strings.resize(stringsHave);
  arrayBytesRead += stringsHave * sizeof(std::string);
  dynamic_cast<MessageArrayArg<std::string>&>(*pendingArg).setValues(std::move(strings));
  strings.clear();
  addPendingArg();
}

std::span<char> RequestReader::directRoom() {
  if (current != State::Reading || !valueStarted || stage != Stage::NumericElements) return {};
  std::int64_t fits = 0;
  char* at = ipc_decoder_room(&decoder, &fits);
  if (at == nullptr) return {};
  return {at, static_cast<std::size_t>(fits)};
}

void RequestReader::tookDirect(std::size_t n) {
  onDecoded(ipc_decoder_arrived(&decoder, static_cast<std::int64_t>(n)));
}

void RequestReader::fail(IpcStatus status) {
  failedStatus = status;
  current = State::Failed;
}

// Each value is judged by the decoder as the blocking read that
// Request::readFrom makes of it judges it: a name into its room, any other
// text of any length, a number of one kind and count. A text is kept by the
// reader as it comes: taken where it lies when it comes whole.
void RequestReader::startValue() {
  valueStarted = true;
  text.clear();
  switch (stage) {
    case Stage::InterfaceName:
    case Stage::MethodName:
      ipc_decode_start(&decoder, IPC_EXPECT_STRING_IN, WIRE_STRING, kNameRoom);
      return ipc_decoder_hand_back(&decoder);
    case Stage::ArgCount:
    case Stage::ArrayCount:
      return expectSmall(WIRE_INT32);
    case Stage::ArgCode:
      return expectSmall(WIRE_BYTE);
    case Stage::ScalarValue:
      if (argCode == kStringCode) break;
      return expectSmall(static_cast<WireType>(kWireTypes[argCode]));
    case Stage::NumericElements:
      return ipc_decode_start(&decoder, IPC_EXPECT_VALUES,
                              static_cast<WireType>(kWireTypes[argCode - kFirstArrayCode]),
                              arrayCount);
    case Stage::StringElement:
      break;
  }
  ipc_decode_start(&decoder, IPC_EXPECT_ANY_STRING, WIRE_STRING, 0);
  ipc_decoder_hand_back(&decoder);
}

// One element of `type` into `small`.
void RequestReader::expectSmall(WireType type) {
  ipc_decode_start(&decoder, IPC_EXPECT_VALUES, type, 1);
  ipc_decoder_lend(&decoder, small, sizeof small);
}

void RequestReader::onDecoded(const IpcDecoded& decoded) {
  if (decoded.status != IPC_OK) return fail(decoded.status);
  switch (decoded.step) {
    case IPC_DECODE_MORE:
      // A text's piece without its end; texts that come whole are taken where they lie.
      if (decoder.passedBytes > 0) {
        if (text.empty()) {
          if (!fitsLimit(static_cast<std::size_t>(decoder.value.count), 1)) return;
          text.reserve(std::min(static_cast<std::size_t>(decoder.value.count), kFirstStringRoom));
        }
        text.append(decoder.passed, decoder.passedBytes);
      }
      return;
    case IPC_DECODE_HEAD:
    case IPC_DECODE_ROOM:
      // Only an array's elements are lent room after their head: as they arrive.
      if (stage == Stage::NumericElements) {
        const std::span<char> room = elements->room(decoder.have);
        ipc_decoder_lend(&decoder, room.data(), static_cast<std::int64_t>(room.size()));
      }
      return;
    case IPC_DECODE_DONE:
      break;
  }
  valueStarted = false;
  if (decoder.type != WIRE_STRING) return onValue(small);
  if (text.empty()) return onText(decoder.passed, decoder.passedBytes, false);
  text.append(decoder.passed, decoder.passedBytes);
  onText(text.data(), text.size(), true);
}

// A whole text, its zero checked by the decoder; `own` when it is in `text`
// (came in pieces) and may be moved out.
void RequestReader::onText(const char* body, std::size_t bytes, bool own) {
  const std::size_t length = std::strlen(body);
  switch (stage) {
    // Names are copied, so that the room of the texts and of the names is there
    // for the next request's.
    case Stage::InterfaceName:
      interfaceName.assign(body, length);
      stage = Stage::MethodName;
      return;
    case Stage::MethodName:
      return onMethodName(interfaceName, std::string_view(body, length));
    case Stage::StringElement:
      if (own) {
        // Already in room of its own: moved in.
        textBytesRead += textBytes(text);
        placeString(textUpToZero(std::move(text)));
      } else {
        addString(body, length);
      }
      if (stringsHave == static_cast<std::size_t>(arrayCount)) finishStrings();
      return;
    default:
      break;
  }
  if (!own || bytes <= kCopiedTextBytes) return onStringArg(std::string_view(body, length));
  // A long text in room of its own is handed over.
  std::string value = textUpToZero(std::move(text));
  textBytesRead += textBytes(value);
  scalarArg<std::string>(*pendingArg).setValue(std::move(value));
  addPendingArg();
}

// A short text is copied, so that its room is there for the next value's: made
// with room for exactly its length.
void RequestReader::onStringArg(std::string_view value) {
  textBytesRead += textBytes(value.size());
  scalarArg<std::string>(*pendingArg).setValue(std::string(value));
  addPendingArg();
}

// A number's value, `body` in host order.
void RequestReader::onValue(const unsigned char* body) {
  switch (stage) {
    case Stage::ArgCount:
      return onArgCount(int32Body(body));
    case Stage::ArgCode:
      return onArgCode(argCodeOf(body));
    case Stage::ScalarValue:
      return onScalarValue(body);
    case Stage::ArrayCount:
      return onArrayCount(int32Body(body));
    case Stage::NumericElements:
      arrayBytesRead += elements->heldBytes();
      elements->finishInto(*pendingArg);
      elements.reset();
      return addPendingArg();
    default:
      return;
  }
}

void RequestReader::onMethodName(std::string_view interfaceText, std::string_view methodText) {
  if (spare) {
    request = std::move(spare);
    assignName(request->interfaceName, interfaceText);
    assignName(request->methodName, methodText);
    request->handle = 0;
  } else {
    request = std::make_unique<Request>(std::string(interfaceText), std::string(methodText));
  }
  stage = Stage::ArgCount;
}

void RequestReader::onArgCount(std::int32_t count) {
  argCount = count;
  argIndex = -1;
  nextArgument();
}

void RequestReader::onArgCode(std::int32_t code) {
  argCode = code;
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

void RequestReader::onScalarValue(const unsigned char* body) {
  switch (argCode) {
#define QORRPC_SET_SCALAR(name, code, T, width, wire, suffix) \
  case code:                                                  \
    setScalar<T>(*pendingArg, body);                          \
    break;
    QORRPC_NUMERIC_KIND_MAP(QORRPC_SET_SCALAR)
#undef QORRPC_SET_SCALAR
    default:
      break;
  }
  addPendingArg();
}

// Elements of `width` bytes each that the request could never hold within the
// limit fail it on their count: nothing of them is read or had.
bool RequestReader::fitsLimit(std::size_t elements, std::size_t width) {
  const std::size_t held = heldBytes();
  if (held <= memoryLimit && elements <= (memoryLimit - held) / width) return true;
  failedNeed = held + elements * width;
  current = State::Failed;
  return false;
}

void RequestReader::onArrayCount(std::int32_t count) {
  arrayCount = count;
  if (arrayCount < 1) {
    addPendingArg();
    return;
  }
  if (argCode == kStringArrayCode) {
    // A string costs its element at least, however short it is on the wire.
    if (!fitsLimit(static_cast<std::size_t>(arrayCount), sizeof(std::string))) return;
    startStrings();
    stage = Stage::StringElement;
    return;
  }
  const auto n = static_cast<std::size_t>(arrayCount);
  switch (argCode - kFirstArrayCode) {
#define QORRPC_SINK_FOR(name, code, T, width, wire, suffix) \
  case code:                                                \
    if (!fitsLimit(n, sizeof(T))) return;                   \
    elements = sinkFor<T>(n);                               \
    break;
    QORRPC_NUMERIC_KIND_MAP(QORRPC_SINK_FOR)
#undef QORRPC_SINK_FOR
    default:
      if (!fitsLimit(n, sizeof(double))) return;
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
// The array being read: its room lent so far, or its strings so far.
std::size_t RequestReader::partialArrayBytes() const {
  std::size_t bytes = elements ? elements->heldBytes() : 0;
  if (inStrings()) bytes += stringsHave * sizeof(std::string);
  return bytes;
}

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
  arrayBytesRead = 0;
  spareArgs.clear();
  current = State::Reading;
  stage = Stage::InterfaceName;
  startedRequest = false;
  valueStarted = false;
  return read;
}

void RequestReader::abandon() {
  current = State::Failed;
  request.reset();
  pendingArg.reset();
  elements.reset();
  std::vector<std::string>().swap(strings);
  std::string().swap(text);
  stringsHave = 0;
  arrayBytesRead = textBytesRead = 0;
  dropKept();
}

void RequestReader::throwFailure() const {
  if (failedOnCode) throw RpcException("Invalid message arg data type: " + std::to_string(argCode));
  if (failedNeed > 0) {
    throw RpcException("A request needing " + std::to_string(failedNeed) +
                       " bytes is over the server's memory limit of " +
                       std::to_string(memoryLimit) + " bytes: its connection is closed");
  }
  throw CommunicationException(failedStatus, -1);
}

}  // namespace Qor::Rpc
