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

// The cell's value of a numeric single kind sits in the union at its start
// (copyNumericValue puts it there).
const void* numericValueOf(const IpcArgCell& cell) {
  return &cell.value;
}

IpcStatus putCell(IpcHandle handle, const IpcArgCell& cell) {
  const auto n = static_cast<std::int32_t>(cell.count);
  IpcStatus status =
      rpc_put_arg_head(handle, cell.type, isSingleValue(cell.type) ? RPC_SINGLE_VALUE : n);
  if (status != IPC_OK) return status;
  if (isNumericValue(cell.type)) {
    return ipc_put_values(handle, wireTypeOfElement(cell.type), numericValueOf(cell), 1, IPC_COPY);
  }
  if (cell.type == static_cast<std::int32_t>(ArgType::String)) {
    return ipc_put_string(handle, static_cast<const char*>(cell.value.data));
  }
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

IpcStatus rpc_put_args(IpcHandle handle, const IpcArgList* list) {
  // Checked as a whole first: a list refused half-way would leave the stream
  // out of step with the count already sent.
  IpcStatus status = rpc_check_args(list);
  if (status != IPC_OK) return status;
  const auto count = static_cast<std::int32_t>(list->count);
  status = ipc_put_values(handle, WIRE_INT32, &count, 1, IPC_COPY);
  for (std::uint32_t i = 0; status == IPC_OK && i < list->count; ++i) {
    status = putCell(handle, list->cells[i]);
  }
  return status;
}

IpcStatus rpc_send_args(IpcHandle handle, const IpcArgList* list) {
  return rpc_flush_after(handle, rpc_put_args(handle, list));
}
