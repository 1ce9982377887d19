// The codes both ends of a call agree on: the kinds of argument and the statuses
// of a response. One table each; the RPC core and every layer above (the tools
// included) take them from here, so nothing else spells a code.
#pragma once

#include <cstdint>

// The argument kinds in the order of their codes: the seven single values, then
// the arrays, each an array's element code plus 7.
#define QORRPC_ARG_TYPE_MAP(X) \
  X(Byte, 0)                   \
  X(Int16, 1)                  \
  X(Int32, 2)                  \
  X(Int64, 3)                  \
  X(Float, 4)                  \
  X(Double, 5)                 \
  X(String, 6)                 \
  X(ByteArray, 7)              \
  X(Int16Array, 8)             \
  X(Int32Array, 9)             \
  X(Int64Array, 10)            \
  X(FloatArray, 11)            \
  X(DoubleArray, 12)           \
  X(StringArray, 13)

// The numeric element kinds (codes 0..5, an array's less 7), each with what it
// is in C++ and on the wire: X(name, code, C++ type, width in bytes, the
// transport's wire type code, the suffix of the transport's typed calls).
#define QORRPC_NUMERIC_KIND_MAP(X)        \
  X(Byte, 0, char, 1, 1, bytes)           \
  X(Int16, 1, std::int16_t, 2, 2, int16s) \
  X(Int32, 2, std::int32_t, 4, 3, int32s) \
  X(Int64, 3, std::int64_t, 8, 4, int64s) \
  X(Float, 4, float, 4, 5, floats)        \
  X(Double, 5, double, 8, 6, doubles)

// The statuses a response carries, in the order of their codes.
#define QORRPC_RESPONSE_STATUS_MAP(X) \
  X(Ok, 0)                            \
  X(GeneralError, 1)                  \
  X(InterfaceNotFound, 2)             \
  X(MethodNotFound, 3)                \
  X(MethodArgumentError, 4)           \
  X(InterfaceError, 5)

namespace Qor::Rpc {

// The kind of one argument as it travels (its code is sent as a Byte value).
enum class ArgType : std::int32_t {
#define QORRPC_ARG_TYPE_ENUM(name, code) name = (code),
  QORRPC_ARG_TYPE_MAP(QORRPC_ARG_TYPE_ENUM)
#undef QORRPC_ARG_TYPE_ENUM
};

// Number of kinds; codes run from 0 to one less.
inline constexpr std::int32_t kArgTypeCount = 0
#define QORRPC_ARG_TYPE_COUNT(name, code) +1
    QORRPC_ARG_TYPE_MAP(QORRPC_ARG_TYPE_COUNT)
#undef QORRPC_ARG_TYPE_COUNT
    ;

// "Byte" ... "StringArray", indexed by code: the kinds' names as texts and
// command lines spell them.
inline constexpr const char* kArgTypeNames[kArgTypeCount] = {
#define QORRPC_ARG_TYPE_NAME(name, code) #name,
    QORRPC_ARG_TYPE_MAP(QORRPC_ARG_TYPE_NAME)
#undef QORRPC_ARG_TYPE_NAME
};

// What an array code's element code is short of it.
inline constexpr std::int32_t kArrayCodeOffset = static_cast<std::int32_t>(ArgType::ByteArray);

// Each numeric kind's code, C++ type and width agree with the kind table.
#define QORRPC_CHECK_NUMERIC_KIND(name, code, T, width, wire, suffix)                         \
  static_assert(static_cast<std::int32_t>(ArgType::name) == (code) && sizeof(T) == (width) && \
                (wire) == (code) + 1);
QORRPC_NUMERIC_KIND_MAP(QORRPC_CHECK_NUMERIC_KIND)
#undef QORRPC_CHECK_NUMERIC_KIND

// The status a response carries. Responses may carry other values from a peer,
// so the status itself is kept as a plain signed 32-bit number.
enum ResponseStatus : std::int32_t {
#define QORRPC_RESPONSE_STATUS_ENUM(name, code) name = (code),
  QORRPC_RESPONSE_STATUS_MAP(QORRPC_RESPONSE_STATUS_ENUM)
#undef QORRPC_RESPONSE_STATUS_ENUM
};

}  // namespace Qor::Rpc
