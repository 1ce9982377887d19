// Reporting sites of this file are numbered from 20000 (see IPC_FAIL).
#define IPC_SITE_BASE 20000

#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/rpc.h"

namespace {

bool isSingleValue(std::int32_t type) {
  return type >= static_cast<std::int32_t>(ArgType::Byte) &&
         type <= static_cast<std::int32_t>(ArgType::String);
}

bool isNumericValue(std::int32_t type) {
  return type >= static_cast<std::int32_t>(ArgType::Byte) &&
         type <= static_cast<std::int32_t>(ArgType::Double);
}

bool isArray(std::int32_t type) {
  return type >= static_cast<std::int32_t>(ArgType::ByteArray) &&
         type <= static_cast<std::int32_t>(ArgType::StringArray);
}

void copyNumericValue(IpcArgCell& cell, const void* source) {
  switch (cell.type) {
#define QORRPC_COPY_NUMERIC(name, code, T, width, wire, suffix) \
  case code:                                                    \
    std::memcpy(&cell.value, source, width);                    \
    break;
    QORRPC_NUMERIC_KIND_MAP(QORRPC_COPY_NUMERIC)
#undef QORRPC_COPY_NUMERIC
    default:
      break;
  }
}

bool cellCanBeWritten(const IpcArgCell& cell) {
  if (isNumericValue(cell.type)) return true;
  if (cell.type == static_cast<std::int32_t>(ArgType::String)) return cell.value.data != nullptr;
  if (!isArray(cell.type)) return false;
  if (cell.count > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return false;
  }
  if (cell.count == 0) return true;
  if (cell.value.data == nullptr) return false;
  if (cell.type == static_cast<std::int32_t>(ArgType::StringArray)) {
    const char* const* texts = static_cast<const char* const*>(cell.value.data);
    for (std::uint32_t i = 0; i < cell.count; ++i) {
      if (texts[i] == nullptr) return false;
    }
  }
  return true;
}

// The wire type of a numeric element code (0..5): the wire counts its types
// from 1, after String's 0.
WireType wireTypeOfElement(std::int32_t code) {
  return static_cast<WireType>(code + 1);
}

// The small values of a list gathered in one room and put into the output with
// one call: an answer of a status and a few single values then costs one put
// rather than two per value. The bytes are those the typed puts would give.
class StagedPut {
 public:
  explicit StagedPut(IpcHandle handle) : handle(handle) {}

  bool fits(std::size_t bytes) const { return sizeof room - used >= bytes; }
  // Room for `bytes` more: what is gathered goes into the output first when they
  // would not fit.
  IpcStatus roomFor(std::size_t bytes) { return fits(bytes) ? IPC_OK : put(); }
  // One element of `width` bytes (1, 2, 4 or 8) after its head, big-endian.
  void addOne(WireType type, const void* value, std::size_t width) {
    switch (width) {
      case 1:
        return add<std::uint8_t>(type, value);
      case 2:
        return add<std::uint16_t>(type, value);
      case 4:
        return add<std::uint32_t>(type, value);
      default:
        return add<std::uint64_t>(type, value);
    }
  }
  void addCode(std::int32_t type) {
    const char code = static_cast<char>(type & 0xff);
    addOne(WIRE_BYTE, &code, 1);
  }
  // A text of `length` bytes and its zero.
  void addText(const char* text, std::size_t length) {
    auto* at = reinterpret_cast<unsigned char*>(room + used);
    ipc_head_encode(IpcWireHead{WIRE_STRING, static_cast<std::int32_t>(length + 1)}, at);
    std::memcpy(at + IPC_VALUE_HEAD_BYTES, text, length + 1);
    used += IPC_VALUE_HEAD_BYTES + length + 1;
  }
  // What is gathered goes into the output; the room is empty again.
  IpcStatus put() {
    if (used == 0) return IPC_OK;
    const IpcStatus status = ipc_put_raw(handle, room, static_cast<std::int32_t>(used));
    used = 0;
    return status;
  }

 private:
  template <typename Word>
  void add(WireType type, const void* value) {
    ipc_single_encode<Word>(type, value, reinterpret_cast<unsigned char*>(room + used));
    used += IPC_VALUE_HEAD_BYTES + sizeof(Word);
  }

  IpcHandle handle;
  std::size_t used = 0;
  char room[256];
};

constexpr std::size_t kCodeBytes = IPC_VALUE_HEAD_BYTES + 1;
constexpr std::size_t kCountBytes = IPC_VALUE_HEAD_BYTES + 4;

// An array's elements after its head, put straight into the output.
IpcStatus putElements(IpcHandle handle, const IpcArgCell& cell) {
  const auto n = static_cast<std::int32_t>(cell.count);
  if (n == 0) return IPC_OK;
  if (cell.type == static_cast<std::int32_t>(ArgType::StringArray)) {
    auto textAt = [](const void* texts, std::int32_t i) {
      return static_cast<const char* const*>(texts)[i];
    };
    return ipc_put_strings(handle, cell.value.data, n, textAt, IPC_COPY);
  }
  return ipc_put_values(handle, wireTypeOfElement(cell.type - Qor::Rpc::kArrayCodeOffset),
                        cell.value.data, n, IPC_COPY);
}

// A cell of a checked list: its code and a single value into the stage, an
// array's code and count too, then (the stage put first) its elements; a text
// too long for the stage as ipc_put_string puts it.
IpcStatus putCell(StagedPut& stage, IpcHandle handle, const IpcArgCell& cell) {
  if (isNumericValue(cell.type)) {
    const WireType wire = wireTypeOfElement(cell.type);
    const auto width = static_cast<std::size_t>(ipc_wire_width(wire));
    const IpcStatus status = stage.roomFor(kCodeBytes + IPC_VALUE_HEAD_BYTES + width);
    if (status != IPC_OK) return status;
    stage.addCode(cell.type);
    stage.addOne(wire, &cell.value, width);
    return IPC_OK;
  }
  if (cell.type == static_cast<std::int32_t>(ArgType::String)) {
    const char* text = static_cast<const char*>(cell.value.data);
    const std::size_t length = std::strlen(text);
    if (!stage.fits(kCodeBytes + IPC_VALUE_HEAD_BYTES + length + 1)) {
      IpcStatus status = stage.put();
      if (status == IPC_OK) status = rpc_put_arg_head(handle, cell.type, RPC_SINGLE_VALUE);
      return status != IPC_OK ? status : ipc_put_string(handle, text);
    }
    stage.addCode(cell.type);
    stage.addText(text, length);
    return IPC_OK;
  }
  IpcStatus status = stage.roomFor(kCodeBytes + kCountBytes);
  if (status != IPC_OK) return status;
  stage.addCode(cell.type);
  stage.addOne(WIRE_INT32, &cell.count, sizeof cell.count);
  if (cell.count == 0) return IPC_OK;
  status = stage.put();
  return status != IPC_OK ? status : putElements(handle, cell);
}

}  // namespace

IpcStatus rpc_put_arg_head(IpcHandle handle, std::int32_t type, std::int32_t count) {
  const char code = static_cast<char>(type & 0xff);
  const IpcStatus status = ipc_put_values(handle, WIRE_BYTE, &code, 1, IPC_COPY);
  if (status != IPC_OK || count == RPC_SINGLE_VALUE) return status;
  return ipc_put_values(handle, WIRE_INT32, &count, 1, IPC_COPY);
}

IpcStatus rpc_flush_after(IpcHandle handle, IpcStatus put) {
  const IpcStatus flushed = ipc_flush(handle);
  return put != IPC_OK ? put : flushed;
}

const char* rpc_arg_type_name(std::int32_t code) {
  if (code < 0 || code >= RPC_ARG_TYPE_COUNT) return nullptr;
  return Qor::Rpc::kArgTypeNames[code];
}

IpcStatus rpc_add_value(IpcArgList* list, std::int32_t type, const void* value) {
  if (list == nullptr) return IPC_ERR_ARGS;
  if (list->count >= RPC_MAX_ARGS || !isSingleValue(type) || value == nullptr) {
    return IPC_FAIL(IPC_ERR_ARGS);
  }
  IpcArgCell cell{};
  cell.type = type;
  cell.count = 1;
  cell.owned = 1;
  if (type == static_cast<std::int32_t>(ArgType::String)) {
    // A cell without its text could not be written later; refusing here keeps the
    // failure with the caller that can still act on it.
    cell.value.data = strdup(static_cast<const char*>(value));
    if (cell.value.data == nullptr) return IPC_FAIL(IPC_ERR_MEMORY);
  } else {
    copyNumericValue(cell, value);
  }
  list->cells[list->count++] = cell;
  return IPC_OK;
}

IpcStatus rpc_add_cell(IpcArgList* list, std::int32_t type, const void* data, std::uint32_t count,
                       std::uint32_t owned) {
  if (list == nullptr) return IPC_ERR_ARGS;
  if (list->count >= RPC_MAX_ARGS || type < 0 || type >= RPC_ARG_TYPE_COUNT) {
    return IPC_FAIL(IPC_ERR_ARGS);
  }
  if (isNumericValue(type) && data == nullptr) return IPC_FAIL(IPC_ERR_ARGS);
  IpcArgCell cell{};
  cell.type = type;
  cell.count = count;
  cell.owned = owned;
  if (isNumericValue(type)) {
    copyNumericValue(cell, data);
  } else {
    cell.value.data = const_cast<void*>(data);
  }
  list->cells[list->count++] = cell;
  return IPC_OK;
}

void rpc_free_args(IpcArgList* list) {
  if (list == nullptr) return;
  const std::uint32_t used = list->count < RPC_MAX_ARGS ? list->count : RPC_MAX_ARGS;
  for (std::uint32_t i = 0; i < used; ++i) {
    IpcArgCell& cell = list->cells[i];
    const bool holdsData =
        cell.type == static_cast<std::int32_t>(ArgType::String) || isArray(cell.type);
    if (cell.owned == 0 || !holdsData) continue;
    if (cell.type == static_cast<std::int32_t>(ArgType::StringArray) &&
        cell.value.data != nullptr) {
      char** texts = static_cast<char**>(cell.value.data);
      for (std::uint32_t t = 0; t < cell.count; ++t) std::free(texts[t]);
    }
    std::free(cell.value.data);
    cell.value.data = nullptr;
    cell.owned = 0;
  }
}

IpcStatus rpc_check_args(const IpcArgList* list) {
  if (list == nullptr) return IPC_ERR_ARGS;
  if (list->count > RPC_MAX_ARGS) return IPC_FAIL(IPC_ERR_ARGS);
  for (std::uint32_t i = 0; i < list->count; ++i) {
    if (!cellCanBeWritten(list->cells[i])) return IPC_FAIL(IPC_ERR_ARGS);
  }
  return IPC_OK;
}

IpcStatus rpc_put_lead_and_args(IpcHandle handle, const std::int32_t* lead,
                                const IpcArgList* list) {
  // Checked as a whole first: a list refused half-way would leave the stream
  // out of step with the count already sent.
  IpcStatus status = rpc_check_args(list);
  if (status != IPC_OK) return status;
  StagedPut stage(handle);
  if (lead != nullptr) stage.addOne(WIRE_INT32, lead, sizeof *lead);
  stage.addOne(WIRE_INT32, &list->count, sizeof list->count);
  for (std::uint32_t i = 0; status == IPC_OK && i < list->count; ++i) {
    status = putCell(stage, handle, list->cells[i]);
  }
  return status != IPC_OK ? status : stage.put();
}

IpcStatus rpc_put_args(IpcHandle handle, const IpcArgList* list) {
  return rpc_put_lead_and_args(handle, nullptr, list);
}

IpcStatus rpc_send_args(IpcHandle handle, const IpcArgList* list) {
  return rpc_flush_after(handle, rpc_put_args(handle, list));
}
