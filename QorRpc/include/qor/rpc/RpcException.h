// Exceptions of the object layer. Every text is built once, in the constructor;
// what() returns it unchanged. All classes are plain copyable values.
//
//   std::exception
//   +-- RpcException
//   |   +-- CommunicationException   a transport or RPC-core status < 0
//   |   +-- ConnectionException      a call on a client that is not connected
//   |   +-- IllegalArgTypeException  an element type used before registration
//   |   +-- PipelineException        a run of pipelined calls stopped part-way
//   |   +-- RequestException ...     an unsuccessful response (RequestException.h)
//   +-- ArgumentException            a missing or mistyped argument
//
// ArgumentException deliberately stands apart: a handler for RpcException does
// not catch it, a handler for std::exception catches every class here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "qor/rpc/Export.h"

namespace Qor::Rpc {

// A transport status and a channel, as in MessageArg.h.
using IpcStatus = std::int32_t;
using IpcHandle = std::int32_t;

class QORRPC_API RpcException : public std::exception {
 public:
  explicit RpcException(std::string message);
  ~RpcException() override;

  const char* what() const noexcept override;

 protected:
  std::string message;
};

// "Low-level communication error <code>: <status text>"; the text for a code
// outside the transport's table is "UNKNOWN". The handle is the connection the
// failure concerns, -1 for none in particular; it takes no part in the text.
//
// A failure to resolve, connect or listen also says what the system said, with
// the address: getReason() gives "127.0.0.1:1: connection refused",
// "no.such.host: no such host", "127.0.0.1:5000: timed out", "port 5000: address
// already in use", "port 80: permission denied", ...; it is empty for every
// other failure, and takes no part in what() either.
class QORRPC_API CommunicationException : public RpcException {
 public:
  CommunicationException(IpcStatus code, IpcHandle handle);
  CommunicationException(IpcStatus code, IpcHandle handle, std::string reason);
  ~CommunicationException() override;

  IpcStatus getCode() const { return code; }
  IpcHandle getHandle() const { return handle; }
  const std::string& getReason() const { return reason; }

 private:
  IpcStatus code;
  IpcHandle handle;
  std::string reason;
};

// Keeps the text given ("Has not connected to the server").
class QORRPC_API ConnectionException : public RpcException {
 public:
  explicit ConnectionException(std::string message);
  ~ConnectionException() override;
};

// "Illegal MessageArg or MessageArray type: <type name>".
class QORRPC_API IllegalArgTypeException : public RpcException {
 public:
  explicit IllegalArgTypeException(const std::string& typeName);
  ~IllegalArgTypeException() override;
};

// A run of calls sent ahead of their answers stopped: "Pipelined calls stopped
// after <answered> of <count> answers: <what() of the failure>". The first
// `answered` calls of the run have their answers in their responses; the others
// have none (a call after them may or may not have reached the server). The code
// is the transport status of the failure (CommunicationException's), 0 when
// something else stopped the run (an answer that could not be read).
class QORRPC_API PipelineException : public RpcException {
 public:
  PipelineException(std::size_t answered, std::size_t count, IpcStatus code,
                    const std::string& failure);
  ~PipelineException() override;

  std::size_t getAnswered() const { return answered; }
  IpcStatus getCode() const { return code; }

 private:
  std::size_t answered;
  IpcStatus code;
};

// what() is always "Bad or missing argument"; the index says which argument.
class QORRPC_API ArgumentException : public std::exception {
 public:
  explicit ArgumentException(std::uint64_t index);
  ~ArgumentException() override;

  const char* what() const noexcept override;
  std::uint64_t getIndex() const { return index; }

 private:
  std::uint64_t index;
};

}  // namespace Qor::Rpc
