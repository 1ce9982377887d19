/*
 * Holds the answer to a call and reads its arguments by position. The call fills the message
 * through getResponse; the typed getters then read it through held and convert the position with
 * indexOf. Copies share one message, so filling one changes what the others read.
 */
#include "qorrpc/Response.h"

#include <cstdint>
#include <utility>

#include "empty_handle.h"

namespace qorrpc::wrap {

namespace {

// A negative position becomes a huge index, which no response reaches, so the
// object layer's range check refuses it with exactly that index.
std::uint64_t indexOf(int position) {
  // Widening to 64 signed bits first keeps the sign: 2 stays 2, while -1 becomes
  // 18446744073709551615.
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(position));
}

}  // namespace

Response::Response() : response(std::make_shared<Qor::Rpc::Response>()) {}

Response::Response(const Response& other) = default;
Response::Response(Response&& other) noexcept = default;
Response::~Response() = default;
Response& Response::operator=(const Response& other) = default;
Response& Response::operator=(Response&& other) noexcept = default;

Qor::Rpc::Response& Response::getResponse() {
  return heldBy(response, "qorrpc::wrap::Response");
}

const Qor::Rpc::Response& Response::held() const {
  return heldBy(response, "qorrpc::wrap::Response");
}

bool Response::getArgBool(int position) const {
  // A bool is read as a one-byte char, and any value other than zero counts as true.
  return held().getArg<char>(indexOf(position)) != 0;
}

int Response::getArgInt32(int position) const {
  return held().getArg<std::int32_t>(indexOf(position));
}

std::string Response::getArgString(int position) const {
  return held().getArg<std::string>(indexOf(position));
}

std::vector<bool> Response::getArgArrayBool(int position) const {
  // The bytes are converted one by one because std::vector<bool> has no char storage to take over:
  // 0, 1, 2 gives false, true, true.
  const std::vector<char> bytes = held().getArgArray<char>(indexOf(position));
  std::vector<bool> flags;
  flags.reserve(bytes.size());
  for (char byte : bytes) flags.push_back(byte != 0);
  return flags;
}

std::vector<double> Response::getArgArrayDouble(int position) const {
  return held().getArgArray<double>(indexOf(position));
}

std::vector<int> Response::getArgArrayInt32(int position) const {
  return held().getArgArray<std::int32_t>(indexOf(position));
}

std::vector<std::int64_t> Response::getArgArrayInt64(int position) const {
  return held().getArgArray<std::int64_t>(indexOf(position));
}

std::vector<std::string> Response::getArgArrayString(int position) const {
  return held().getArgArray<std::string>(indexOf(position));
}

}  // namespace qorrpc::wrap
