// Argument objects of requests and responses: one value (MessageArg<T>) or a
// vector of values (MessageArrayArg<T>) of one of seven element types:
//
//   char (8-bit Byte), std::int16_t, std::int32_t, std::int64_t, float, double,
//   std::string
//
// Each object knows its ArgType code, writes itself to a channel (code first)
// and reads its value back (the caller has already read the code). The byte
// work is done by the reader and writer registered for the element type in
// ArgTypeTraits<T>; until MessageArgFactory has registered a type, no argument
// of it can be made.
//
// Only the seven instantiations exist, all inside the library; a host program
// uses them through the declarations below.
//
// Throws: constructors IllegalArgTypeException (type not registered; the name
// is the element type's, or "<element>*" for an array); readFrom/writeTo
// CommunicationException(status, -1) for any transport failure, and
// IllegalArgTypeException when no reader/writer is registered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "qor/rpc/Export.h"

namespace Qor::Rpc {

// A channel of the transport, and a transport status (0, or negative on failure).
using IpcHandle = std::int32_t;
using IpcStatus = std::int32_t;

template <typename T>
concept MessageArgElement = std::is_same_v<T, char> || std::is_same_v<T, std::int16_t> ||
    std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t> ||
    std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, std::string>;

// Reads `count` values of T from the channel into `room`: an IpcStatus, < 0 on
// failure.
template <typename T>
using ArgReadFunc = IpcStatus (*)(IpcHandle handle, T* room, std::int32_t count);

// Writes `count` values of T from `values` as one typed value: an IpcStatus.
template <typename T>
using ArgWriteFunc = IpcStatus (*)(IpcHandle handle, const T* values, std::int32_t count);

// The process-wide registration record of element type T. Every entry is absent
// (empty / null) until MessageArgFactory registers T, then set once and never
// changed. Written only during registration, read afterwards; not locked.
template <typename T>
struct QORRPC_API ArgTypeTraits {
  static std::optional<std::int32_t> scalarCode;  // code of MessageArg<T>
  static std::optional<std::int32_t> arrayCode;   // code of MessageArrayArg<T>
  static ArgReadFunc<T> reader;
  static ArgWriteFunc<T> writer;
};

// Base of every argument object. `owned` is set by the Message that takes the
// argument (it then deletes the argument); the argument classes never read it.
class QORRPC_API MessageArgBase {
 public:
  virtual ~MessageArgBase();

  // Reads the value (not the type code) from the channel.
  virtual void readFrom(IpcHandle handle) = 0;
  // Writes the type code as a Byte value, then exactly what readFrom reads.
  virtual void writeTo(IpcHandle handle) const = 0;
  // The same bytes put into the channel's output, to go out with the message
  // they belong to. This form sends what was put before, then writes.
  virtual void putTo(IpcHandle handle) const;

  std::int32_t getType() const { return type; }
  bool isOwned() const { return owned; }
  void setOwned(bool isOwnedByMessage) { owned = isOwnedByMessage; }

 protected:
  explicit MessageArgBase(std::int32_t type) : type(type) {}
  MessageArgBase(const MessageArgBase&) = default;
  MessageArgBase& operator=(const MessageArgBase&) = default;

  std::int32_t type;
  bool owned = false;
};

// One value of T; zero or the empty string until assigned or read.
template <typename T>
class QORRPC_API MessageArg final : public MessageArgBase {
  static_assert(MessageArgElement<T>, "MessageArg exists for the seven element types only");

 public:
  // type = ArgTypeTraits<T>::scalarCode; IllegalArgTypeException when absent.
  MessageArg();
  ~MessageArg() override;

  void readFrom(IpcHandle handle) override;
  void writeTo(IpcHandle handle) const override;
  void putTo(IpcHandle handle) const override;

  const T& getValue() const { return value; }
  void setValue(T newValue) { value = std::move(newValue); }

 private:
  T value{};
};

// A vector of T, empty after construction.
//
// readFrom grows the vector with the data that actually arrives rather than
// with the count the peer announces: a numeric array that fits 64 KiB, or the
// room the vector already has, is read with one transport call straight into
// the vector, a larger one in steps that double the vector each time; a string
// array element by element. An incoming count below 1 leaves the vector as it
// was. After a failed read a string array keeps the elements read before the
// failure (the others as they were); a numeric array's contents are then
// unspecified.
template <typename T>
class QORRPC_API MessageArrayArg final : public MessageArgBase {
  static_assert(MessageArgElement<T>, "MessageArrayArg exists for the seven element types only");

 public:
  // type = ArgTypeTraits<T>::arrayCode; IllegalArgTypeException when absent.
  MessageArrayArg();
  ~MessageArrayArg() override;

  void readFrom(IpcHandle handle) override;
  void writeTo(IpcHandle handle) const override;
  void putTo(IpcHandle handle) const override;

  const std::vector<T>& getValues() const { return values; }
  void setValues(std::vector<T> newValues) { values = std::move(newValues); }
  // A copy of `source`; a large one in room had fresh and backed by large pages
  // where the system can, which spares most of the first touch's page faults.
  void copyValues(const std::vector<T>& source);
  // Reads as readFrom does, except that the elements read replace the vector's
  // in any case (a count below 1 empties it) and that a numeric array whose
  // room suffices is read into that room: how a message reading its next
  // content reuses the arguments of the last one.
  void readReplacing(IpcHandle handle);
  // Hands out the vector, leaving the argument empty.
  std::vector<T> takeValues() {
    std::vector<T> taken;
    taken.swap(values);
    return taken;
  }

 private:
  std::vector<T> values;
};

#define QORRPC_DECLARE_ARG_ELEMENT(T)                 \
  extern template struct QORRPC_API ArgTypeTraits<T>; \
  extern template class QORRPC_API MessageArg<T>;     \
  extern template class QORRPC_API MessageArrayArg<T>;
QORRPC_DECLARE_ARG_ELEMENT(char)
QORRPC_DECLARE_ARG_ELEMENT(std::int16_t)
QORRPC_DECLARE_ARG_ELEMENT(std::int32_t)
QORRPC_DECLARE_ARG_ELEMENT(std::int64_t)
QORRPC_DECLARE_ARG_ELEMENT(float)
QORRPC_DECLARE_ARG_ELEMENT(double)
QORRPC_DECLARE_ARG_ELEMENT(std::string)
#undef QORRPC_DECLARE_ARG_ELEMENT

}  // namespace Qor::Rpc
