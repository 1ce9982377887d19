// The response of a remote call as a host program reads it: a handle on one
// object-layer Qor::Rpc::Response.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qor/rpc/Export.h"
#include "qor/rpc/Message.h"
#include "qor/rpc/RpcException.h"

namespace qorrpc::wrap {

// Copies share one response: results filled in through one handle are seen
// through every other. A move leaves the source empty; an empty handle may only
// be assigned to or destroyed (any other use throws std::logic_error). The share
// count is atomic, the response itself is not protected.
//
// Every getter takes the argument's position, counted from 0, and accepts
// exactly one kind of argument, without any conversion:
//
//   getArgBool          a single Byte      true when the byte is not 0
//   getArgInt32         a single Int32
//   getArgString        a single String
//   getArgArrayBool     a ByteArray        one element per byte, true when not 0
//   getArgArrayDouble   a DoubleArray
//   getArgArrayInt32    an Int32Array
//   getArgArrayInt64    an Int64Array
//   getArgArrayString   a StringArray
//
// A position past the end, a negative one, or an argument of another kind
// throws Qor::Rpc::ArgumentException ("Bad or missing argument") whose index is
// the position widened to 64 bits and read as unsigned, so -1 arrives as
// 18446744073709551615. ArgumentException is not an RpcException. The getters
// neither look at the status nor change the response.
class QORRPC_API Response {
 public:
  // A new, empty response: status 0, no arguments.
  Response();
  Response(const Response& other);
  Response(Response&& other) noexcept;
  ~Response();
  Response& operator=(const Response& other);
  Response& operator=(Response&& other) noexcept;

  // The object-layer response, writable; valid while this handle holds it.
  Qor::Rpc::Response& getResponse();

  bool getArgBool(int position) const;
  int getArgInt32(int position) const;
  std::string getArgString(int position) const;
  std::vector<bool> getArgArrayBool(int position) const;
  std::vector<double> getArgArrayDouble(int position) const;
  std::vector<int> getArgArrayInt32(int position) const;
  std::vector<std::int64_t> getArgArrayInt64(int position) const;
  std::vector<std::string> getArgArrayString(int position) const;

 private:
  const Qor::Rpc::Response& held() const;

  std::shared_ptr<Qor::Rpc::Response> response;
};

}  // namespace qorrpc::wrap
