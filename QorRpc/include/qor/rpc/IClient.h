// The calling side of the object layer as the rest of the system sees it.
#pragma once

#include <cstdint>
#include <string>

#include "qor/rpc/Export.h"

namespace Qor::Rpc {

class Request;
class Response;

// A client performs remote calls synchronously on the caller's thread; whether
// calls on one client may overlap is the implementation's to say (Client
// serializes them).
class QORRPC_API IClient {
 public:
  IClient() = default;
  IClient(const IClient&) = delete;
  IClient& operator=(const IClient&) = delete;
  virtual ~IClient() = default;

  // Writes `request`, reads the answer into `response` and throws the exception
  // that belongs to any status other than 0 (see Client).
  virtual void makeRemoteCall(const Request& request, Response& response) = 0;
  // The host of the connection; empty while not connected. Owned by the client.
  virtual const std::string& getHost() const = 0;
  // The port of the connection; 0 while not connected.
  virtual std::int32_t getPort() const = 0;
};

}  // namespace Qor::Rpc
