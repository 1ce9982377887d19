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
  switch (static_cast<ArgType>(cell.type)) {
    case ArgType::Byte:
      std::memcpy(&cell.value.byteValue, source, 1);
      break;
    case ArgType::Int16:
      std::memcpy(&cell.value.int16Value, source, 2);
      break;
    case ArgType::Int32:
      std::memcpy(&cell.value.int32Value, source, 4);
      break;
    case ArgType::Int64:
      std::memcpy(&cell.value.int64Value, source, 8);
      break;
    case ArgType::Float:
      std::memcpy(&cell.value.floatValue, source, 4);
      break;
    case ArgType::Double:
      std::memcpy(&cell.value.doubleValue, source, 8);
      break;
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

IpcStatus writeNumericValue(IpcHandle handle, const IpcArgCell& cell) {
  switch (static_cast<ArgType>(cell.type)) {
    case ArgType::Byte:
      return ipc_write_bytes(handle, &cell.value.byteValue, 1);
    case ArgType::Int16:
      return ipc_write_int16s(handle, &cell.value.int16Value, 1);
    case ArgType::Int32:
      return ipc_write_int32s(handle, &cell.value.int32Value, 1);
    case ArgType::Int64:
      return ipc_write_int64s(handle, &cell.value.int64Value, 1);
    case ArgType::Float:
      return ipc_write_floats(handle, &cell.value.floatValue, 1);
    case ArgType::Double:
      return ipc_write_doubles(handle, &cell.value.doubleValue, 1);
    default:
      return IPC_FAIL(IPC_ERR_ARGS);
  }
}

IpcStatus writeArrayElements(IpcHandle handle, const IpcArgCell& cell) {
  const auto n = static_cast<std::int32_t>(cell.count);
  const void* data = cell.value.data;
  switch (static_cast<ArgType>(cell.type)) {
    case ArgType::ByteArray:
      return ipc_write_bytes(handle, static_cast<const char*>(data), n);
    case ArgType::Int16Array:
      return ipc_write_int16s(handle, static_cast<const std::int16_t*>(data), n);
    case ArgType::Int32Array:
      return ipc_write_int32s(handle, static_cast<const std::int32_t*>(data), n);
    case ArgType::Int64Array:
      return ipc_write_int64s(handle, static_cast<const std::int64_t*>(data), n);
    case ArgType::FloatArray:
      return ipc_write_floats(handle, static_cast<const float*>(data), n);
    case ArgType::DoubleArray:
      return ipc_write_doubles(handle, static_cast<const double*>(data), n);
    case ArgType::StringArray: {
      return ipc_write_strings(handle, data, n, [](const void* texts, std::int32_t i) {
        return static_cast<const char* const*>(texts)[i];
      });
    }
    default:
      return IPC_FAIL(IPC_ERR_ARGS);
  }
}

IpcStatus writeCell(IpcHandle handle, const IpcArgCell& cell) {
  const auto n = static_cast<std::int32_t>(cell.count);
  IpcStatus status =
      rpc_write_arg_head(handle, cell.type, isSingleValue(cell.type) ? RPC_SINGLE_VALUE : n);
  if (status != IPC_OK) return status;
  if (isNumericValue(cell.type)) return writeNumericValue(handle, cell);
  if (cell.type == static_cast<std::int32_t>(ArgType::String)) {
    return ipc_write_string(handle, static_cast<const char*>(cell.value.data));
  }
  if (n == 0) return IPC_OK;
  return writeArrayElements(handle, cell);
}

}  // namespace

IpcStatus rpc_write_arg_head(IpcHandle handle, std::int32_t type, std::int32_t count) {
  const char code = static_cast<char>(type & 0xff);
  const IpcStatus status = ipc_write_bytes(handle, &code, 1);
  if (status != IPC_OK || count == RPC_SINGLE_VALUE) return status;
  return ipc_write_int32s(handle, &count, 1);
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

IpcStatus rpc_send_args(IpcHandle handle, const IpcArgList* list) {
  // Checked as a whole first: a list refused half-way would leave the stream
  // out of step with the count already sent.
  IpcStatus status = rpc_check_args(list);
  if (status != IPC_OK) return status;
  IpcBatchScope batch(handle);
  const auto count = static_cast<std::int32_t>(list->count);
  status = ipc_write_int32s(handle, &count, 1);
  for (std::uint32_t i = 0; status == IPC_OK && i < list->count; ++i) {
    status = writeCell(handle, list->cells[i]);
  }
  return batch.finish(status);
}
