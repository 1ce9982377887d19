// The server's resumable reader of requests, fed the same bytes whole, in pieces
// whose sizes the input chooses (some of them received straight into an array's
// storage) and one byte at a time: every way must end alike (the requests read,
// the bytes taken, the state, the failure thrown), and alike with the blocking
// read of the same bytes. Each request read is handed back to the reader, as the
// server does, so the next one reuses its objects and room.
//
// Input: a byte n, then n bytes that size the pieces (low 7 bits: the piece's
// size less one; high bit: into the array's storage where the reader offers
// room), then the stream. The sizes repeat while the stream lasts.
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "message_checks.h"
#include "qor/rpc/Message.h"
#include "qor/rpc/MessageArgFactory.h"
#include "qor/rpc/RpcException.h"
#include "rpc/request_reader.h"

using namespace fuzz_support;
using Qor::Rpc::RequestReader;

namespace {

constexpr IpcHandle kHandle = 7;

struct Outcome {
  std::vector<Bytes> requests;  // each as written again
  std::size_t taken = 0;
  RequestReader::State state = RequestReader::State::Reading;
  bool started = false;
  bool headComplete = false;
  std::string failure;  // what() of what throwFailure throws, after Failed
  IpcStatus failureCode = 0;

  bool operator==(const Outcome&) const = default;
};

// Where the next piece ends and how it goes in; nullptr pieces: the stream whole.
class Pieces {
 public:
  Pieces(const std::uint8_t* sizes, std::size_t count) : sizes(sizes), count(count) {}
  static Pieces oneByte() {
    static const std::uint8_t single = 0;
    return {&single, 1};
  }

  std::size_t next(bool* direct) {
    const std::uint8_t size = sizes[at++ % count];
    *direct = (size & 0x80) != 0;
    return static_cast<std::size_t>(size & 0x7f) + 1;
  }

 private:
  const std::uint8_t* sizes;
  std::size_t count;
  std::size_t at = 0;
};

Outcome feed(const std::uint8_t* data, std::size_t size, Pieces* pieces) {
  RequestReader reader;
  reader.setMemoryLimit(fuzz_support::kMemoryLimit);
  Outcome outcome;
  const auto* bytes = reinterpret_cast<const char*>(data);
  std::size_t at = 0;
  while (at < size && reader.state() != RequestReader::State::Failed) {
    std::size_t piece = size - at;
    bool direct = false;
    if (pieces != nullptr) piece = std::min(piece, pieces->next(&direct));
    const std::span<char> room = direct ? reader.directRoom() : std::span<char>{};
    if (!room.empty()) {
      piece = std::min(piece, room.size());
      std::memcpy(room.data(), bytes + at, piece);
      reader.tookDirect(piece);
      at += piece;
    } else {
      // A piece in room of its own, as a receive leaves it: the reader neither
      // reads past it nor keeps a pointer into it.
      const std::vector<char> received(bytes + at, bytes + at + piece);
      const std::size_t used = reader.take(received.data(), piece);
      if (used > piece) std::abort();
      if (used == 0 && reader.state() == RequestReader::State::Reading) std::abort();
      at += used;
    }
    if (reader.state() == RequestReader::State::Complete) {
      std::unique_ptr<Qor::Rpc::Request> request = reader.takeRequest(kHandle);
      if (request->getHandle() != kHandle) std::abort();
      if (request->getInterface().size() > 255 || request->getMethod().size() > 255) std::abort();
      appendAllToCellList(*request);
      outcome.requests.push_back(encode(*request));
      if (reader.state() != RequestReader::State::Reading || reader.started()) std::abort();
      // As the server does: the next request is read into this one's objects.
      reader.recycle(std::move(request));
    }
  }
  outcome.taken = at;
  outcome.state = reader.state();
  outcome.started = reader.started();
  outcome.headComplete = reader.headComplete();
  if (outcome.state == RequestReader::State::Failed) {
    try {
      reader.throwFailure();
    } catch (const Qor::Rpc::CommunicationException& failure) {
      if (failure.getHandle() != -1) std::abort();
      outcome.failure = failure.what();
      outcome.failureCode = failure.getCode();
    } catch (const Qor::Rpc::RpcException& failure) {
      outcome.failure = failure.what();
    }
  }
  return outcome;
}

// The blocking read of the same stream ends like the resumable one: the same
// requests, then the same failure, or the end of the stream where the resumable
// reader still waits for bytes.
bool overMemoryLimit(const Outcome& outcome) {
  return outcome.failure.rfind("A request needing ", 0) == 0;
}

// A request over the memory limit is refused once what it holds and what its next
// value announces pass the limit; a text that comes in pieces is judged on its
// first piece, a whole one when it is taken, so where the refusal comes may
// differ with the pieces. The requests before it may not.
bool sameOutcome(const Outcome& split, const Outcome& whole) {
  if (overMemoryLimit(split) && overMemoryLimit(whole)) return split.requests == whole.requests;
  return split == whole;
}

void compareWithBlockingRead(const std::uint8_t* data, std::size_t size, const Outcome& whole) {
  // The blocking read knows no memory limit: it would only go on to allocate.
  if (overMemoryLimit(whole)) return;
  ChannelPair pair;
  if (!pair.ok()) std::abort();
  pair.feedAndFinish(data, size);
  for (std::size_t i = 0;; ++i) {
    Qor::Rpc::Request request;
    try {
      request.readFrom(pair.channel());
    } catch (const Qor::Rpc::CommunicationException& failure) {
      if (i != whole.requests.size()) std::abort();
      if (whole.state == RequestReader::State::Failed) {
        if (whole.failure != failure.what() || whole.failureCode != failure.getCode()) std::abort();
      } else if (failure.getCode() != IPC_ERR_CLOSED && failure.getCode() != IPC_ERR_PEER_CLOSED) {
        std::abort();  // not the end of the stream
      }
      return;
    } catch (const Qor::Rpc::RpcException& failure) {
      if (i != whole.requests.size() || whole.failure != failure.what()) std::abort();
      return;
    }
    if (i >= whole.requests.size() || encode(request) != whole.requests[i]) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Qor::Rpc::MessageArgFactory::registerStandardArgTypes();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t sizeCount = data[0];
  if (sizeCount == 0 || 1 + sizeCount > size) return 0;
  const std::uint8_t* stream = data + 1 + sizeCount;
  const std::size_t streamSize = size - 1 - sizeCount;

  const Outcome whole = feed(stream, streamSize, nullptr);
  Pieces chosen(data + 1, sizeCount);
  if (!sameOutcome(feed(stream, streamSize, &chosen), whole)) std::abort();
  Pieces single = Pieces::oneByte();
  if (!sameOutcome(feed(stream, streamSize, &single), whole)) std::abort();
  compareWithBlockingRead(stream, streamSize, whole);
  return 0;
}
