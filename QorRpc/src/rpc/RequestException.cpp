/*
 * Builds the exceptions that carry a failed call's status and a text naming the call. Each derived
 * constructor supplies its own status and a detail, which RequestException puts after the
 * interface and method names. The details of general, argument and interface errors come from the
 * response's arguments; the two not-found errors need only the request.
 */
#include "qor/rpc/RequestException.h"

#include <string>

#include "qor/rpc/Message.h"

namespace Qor::Rpc {

namespace {

// getArg throws ArgumentException for a missing or non-string argument, which
// then replaces the exception under construction.
std::string generalDetail(const Response& response) {
  const std::uint64_t count = response.getArgCount();
  // An answer without arguments is valid: Server::dispatchToServant sends one when a method throws
  // something not derived from std::exception.
  if (count == 0) return {};
  std::string detail = response.getArg<std::string>(0);
  // The server adds the type name, then what(): "std::runtime_error" and "disk full" become
  // "std::runtime_error: disk full".
  if (count >= 2) detail += ": " + response.getArg<std::string>(1);
  return detail;
}

}  // namespace

RequestException::RequestException(const Request& request, std::int32_t status,
                                   const std::string& detail)
    : RpcException("Error calling " + request.getInterface() + "." + request.getMethod() + ": " +
                   detail),
      status(status) {}
RequestException::~RequestException() = default;

GeneralException::GeneralException(const Request& request, const Response& response)
    : RequestException(request, ResponseStatus::GeneralError, generalDetail(response)) {}
GeneralException::~GeneralException() = default;

InterfaceNotFoundException::InterfaceNotFoundException(const Request& request)
    : RequestException(request, ResponseStatus::InterfaceNotFound, "Unknown interface.") {}
InterfaceNotFoundException::~InterfaceNotFoundException() = default;

MethodNotFoundException::MethodNotFoundException(const Request& request)
    : RequestException(request, ResponseStatus::MethodNotFound, "Unknown method.") {}
MethodNotFoundException::~MethodNotFoundException() = default;

// For a request with too many arguments the server sends RPC_MAX_ARGS here, the zero-based index
// of the first that does not fit.
MethodArgumentException::MethodArgumentException(const Request& request, const Response& response)
    : RequestException(
          request, ResponseStatus::MethodArgumentError,
          "Bad or missing argument, index=" + std::to_string(response.getArg<std::int32_t>(0))) {}
MethodArgumentException::~MethodArgumentException() = default;

InterfaceException::InterfaceException(const Request& request, const Response& response)
    : RequestException(request, ResponseStatus::InterfaceError,
                       "Error code: " + std::to_string(response.getArg<std::int32_t>(0))) {}
InterfaceException::~InterfaceException() = default;

}  // namespace Qor::Rpc
