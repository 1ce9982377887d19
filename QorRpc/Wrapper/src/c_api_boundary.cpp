#include "c_api_boundary.h"

#include <cstring>
#include <new>

#include "qor/rpc/RequestException.h"
#include "qor/rpc/RpcException.h"

namespace qorrpc::c_api {

namespace {

// The transport's codes the C statuses single out.
constexpr std::int32_t kTimeOut = -10;
constexpr std::int32_t kClosed = -15;
constexpr std::int32_t kClosedByPeer = -18;
constexpr std::int32_t kDirty = -19;

struct LastError {
  std::string text;
  bool outOfMemory = false;  // the text could not be stored
  std::int32_t code = 0;
};

// Built on a thread's first use and never shared, so the record needs no lock and one thread's
// failure cannot replace another's text.
LastError& lastError() {
  thread_local LastError error;
  return error;
}

}  // namespace

qorrpc_status statusOfCode(std::int32_t code) {
  if (code == kTimeOut) return QORRPC_TIMED_OUT;
  if (code == kClosed || code == kClosedByPeer || code == kDirty) return QORRPC_CONNECTION_CLOSED;
  return QORRPC_COMMUNICATION_ERROR;
}

// The code is stored first because that cannot throw. Copying the text can, and an exception
// leaving a noexcept function would end the process, so a failed copy only sets the flag that
// makes qorrpc_last_error() answer with a literal.
qorrpc_status fail(qorrpc_status status, const char* text, std::int32_t code) noexcept {
  LastError& error = lastError();
  error.code = code;
  try {
    error.text.assign(text);
    error.outOfMemory = false;
  } catch (...) {
    error.text.clear();
    error.outOfMemory = true;
  }
  return status;
}

std::string textWithReason(const Qor::Rpc::CommunicationException& failure) {
  if (failure.getReason().empty()) return failure.what();
  return std::string(failure.what()) + " (" + failure.getReason() + ")";
}

qorrpc_status failWithCurrentException() noexcept {
  try {
    throw;
  } catch (const Refusal& refusal) {
    return fail(refusal.getStatus(), refusal.what(), refusal.getCode());
  } catch (const Qor::Rpc::CommunicationException& failure) {
    return fail(statusOfCode(failure.getCode()), textWithReason(failure).c_str(),
                failure.getCode());
  } catch (const Qor::Rpc::ConnectionException& failure) {
    return fail(QORRPC_NOT_CONNECTED, failure.what());
  } catch (const Qor::Rpc::RequestException& failure) {
    return fail(QORRPC_REMOTE_ERROR, failure.what(), failure.getStatus());
  } catch (const std::bad_alloc&) {
    return fail(QORRPC_OUT_OF_MEMORY, "out of memory");
  } catch (const std::exception& failure) {
    return fail(QORRPC_FAILED, failure.what());
  } catch (...) {
    return fail(QORRPC_FAILED, "unknown failure");
  }
}

void requireName(const char* name) {
  requireNonNull(name);
  // The terminator is not counted: 255 bytes pass, 256 are refused.
  if (std::strlen(name) > 255) {
    throw Refusal(QORRPC_INVALID_ARGUMENT, "interface and method names are at most 255 bytes");
  }
}

}  // namespace qorrpc::c_api

using qorrpc::c_api::lastError;

extern "C" {

const char* qorrpc_status_text(qorrpc_status status) {
  switch (status) {
    case QORRPC_OK:
      return "ok";
    case QORRPC_REMOTE_ERROR:
      return "the server answered with an error";
    case QORRPC_COMMUNICATION_ERROR:
      return "communication error";
    case QORRPC_TIMED_OUT:
      return "timed out";
    case QORRPC_CONNECTION_CLOSED:
      return "connection closed";
    case QORRPC_NOT_CONNECTED:
      return "not connected";
    case QORRPC_INVALID_ARGUMENT:
      return "invalid argument";
    case QORRPC_WRONG_KIND:
      return "argument of another kind";
    case QORRPC_NO_SUCH_ARGUMENT:
      return "no such argument";
    case QORRPC_OUT_OF_MEMORY:
      return "out of memory";
    case QORRPC_FAILED:
      return "failed";
    case QORRPC_HOST_NOT_FOUND:
      return "host not found";
    case QORRPC_CONNECT_FAILED:
      return "no connection could be made";
    case QORRPC_NOT_FOUND:
      return "not found";
    default:
      return "unknown status";
  }
}

const char* qorrpc_version(int32_t* major, int32_t* minor, int32_t* patch) {
  // The library's own numbers, fixed when it was built.
  if (major != nullptr) *major = QORRPC_VERSION_MAJOR;
  if (minor != nullptr) *minor = QORRPC_VERSION_MINOR;
  if (patch != nullptr) *patch = QORRPC_VERSION_PATCH;
  return QORRPC_VERSION_STRING;
}

const char* qorrpc_last_error(void) {
  // The pointer leads into this thread's record, so the next failure on the thread may change or
  // move the text; a caller that keeps it must copy it.
  const auto& error = lastError();
  return error.outOfMemory ? "out of memory" : error.text.c_str();
}

int32_t qorrpc_last_error_code(void) {
  return lastError().code;
}

}  // extern "C"
