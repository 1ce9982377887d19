#include "qor/rpc/RpcException.h"

#include <utility>

#include "ipc/ipc.h"

namespace Qor::Rpc {

RpcException::RpcException(std::string message) : message(std::move(message)) {}
RpcException::~RpcException() = default;
// The pointer refers to the exception's own string, so it is valid only as long as that object
// lives.
const char* RpcException::what() const noexcept {
  return message.c_str();
}

CommunicationException::CommunicationException(IpcStatus code, IpcHandle handle)
    : CommunicationException(code, handle, std::string()) {}
CommunicationException::CommunicationException(IpcStatus code, IpcHandle handle, std::string reason)
    : RpcException("Low-level communication error " + std::to_string(code) + ": " +
                   ipc_status_text(code)),
      code(code),
      handle(handle),
      reason(std::move(reason)) {}
CommunicationException::~CommunicationException() = default;

// With 3 answered of a count of 10 the text reads "stopped after 3 of 10 answers"; the count is
// kept in the text alone.
PipelineException::PipelineException(std::size_t answered, std::size_t count, IpcStatus code,
                                     const std::string& failure)
    : RpcException("Pipelined calls stopped after " + std::to_string(answered) + " of " +
                   std::to_string(count) + " answers: " + failure),
      answered(answered),
      code(code) {}
PipelineException::~PipelineException() = default;

ConnectionException::ConnectionException(std::string message) : RpcException(std::move(message)) {}
ConnectionException::~ConnectionException() = default;

IllegalArgTypeException::IllegalArgTypeException(const std::string& typeName)
    : RpcException("Illegal MessageArg or MessageArray type: " + typeName) {}
IllegalArgTypeException::~IllegalArgTypeException() = default;

ArgumentException::ArgumentException(std::uint64_t index) : index(index) {}
ArgumentException::~ArgumentException() = default;
const char* ArgumentException::what() const noexcept {
  return "Bad or missing argument";
}

}  // namespace Qor::Rpc
