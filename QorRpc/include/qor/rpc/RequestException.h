// Exceptions for a response whose status is not Ok, one class per status. The
// text is "Error calling <interface>.<method>: <detail>", built at construction
// from the request and, where the detail needs it, the response; neither is kept.
//
// Constructors that take a Response read its arguments and throw
// ArgumentException instead when those are not what the status promises:
//   MethodArgumentException, InterfaceException: argument 0 must be an Int32
//     (index 0 otherwise);
//   GeneralException: arguments 0 and 1, where present, must be Strings (the
//     index of the first one that is not).
#pragma once

#include <cstdint>
#include <string>

#include "qor/rpc/Export.h"
#include "qor/rpc/RpcException.h"

namespace Qor::Rpc {

class Request;
class Response;

class QORRPC_API RequestException : public RpcException {
 public:
  RequestException(const Request& request, std::int32_t status, const std::string& detail);
  ~RequestException() override;

  std::int32_t getStatus() const { return status; }

 private:
  std::int32_t status;
};

// Status 1. Detail: empty with no argument, argument 0 with one, otherwise
// argument 0 + ": " + argument 1 (further arguments ignored).
class QORRPC_API GeneralException : public RequestException {
 public:
  GeneralException(const Request& request, const Response& response);
  ~GeneralException() override;
};

// Status 2, detail "Unknown interface."
class QORRPC_API InterfaceNotFoundException : public RequestException {
 public:
  explicit InterfaceNotFoundException(const Request& request);
  ~InterfaceNotFoundException() override;
};

// Status 3, detail "Unknown method."
class QORRPC_API MethodNotFoundException : public RequestException {
 public:
  explicit MethodNotFoundException(const Request& request);
  ~MethodNotFoundException() override;
};

// Status 4, detail "Bad or missing argument, index=<Int32 argument 0>".
class QORRPC_API MethodArgumentException : public RequestException {
 public:
  MethodArgumentException(const Request& request, const Response& response);
  ~MethodArgumentException() override;
};

// Status 5, detail "Error code: <Int32 argument 0>".
class QORRPC_API InterfaceException : public RequestException {
 public:
  InterfaceException(const Request& request, const Response& response);
  ~InterfaceException() override;
};

}  // namespace Qor::Rpc
