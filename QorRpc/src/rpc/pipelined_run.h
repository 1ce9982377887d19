// One run of pipelined calls on a connection: requests sent ahead of their
// answers within a window of bytes, answers read in order as they come.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ipc/ipc.h"
#include "qor/rpc/Client.h"

namespace Qor::Rpc {

class PipelinedRun {
 public:
  using Call = Client::PipelinedCall;

  // `answerLimitMs` > 0: each answer must be read within that long of the one
  // before (of the start, for the first). `answerBytes` > 0: each answer may take
  // that many bytes on the wire (the reading of the one before may have taken
  // up to the read-ahead's room of its start already).
  PipelinedRun(IpcHandle handle, std::span<const Call> calls, std::int64_t window,
               std::int32_t answerLimitMs, std::int64_t answerBytes);
  ~PipelinedRun();
  PipelinedRun(const PipelinedRun&) = delete;
  PipelinedRun& operator=(const PipelinedRun&) = delete;

  // Until every answer has been read. Throws what stopped it: a transport
  // failure as CommunicationException, a malformed answer as its reader throws.
  void run();
  // Calls answered so far, from the first on.
  std::size_t answered() const { return answers; }

 private:
  bool mayQueue() const;
  void queueNext();
  void sendWhatGoes();
  void readAnswer();
  // The next answer's time and byte limits on the connection.
  void setLimits();
  // Waits for the connection to take more or to bring an answer: true when an
  // answer can be read.
  bool waitForAnswerOrRoom();
  std::int32_t millisecondsLeft() const;

  IpcHandle handle;
  std::span<const Call> calls;
  std::int64_t window;
  std::int32_t answerLimitMs;
  std::int64_t answerBytes;
  bool limited;                            // a time limit or a byte limit for each answer
  std::vector<std::int64_t> requestBytes;  // per call queued
  std::int64_t inFlight = 0;               // bytes of requests queued and not answered
  std::size_t queued = 0;
  std::size_t answers = 0;
  bool refilling = true;  // between the window falling to half and filling up
  std::int64_t answerDeadline = 0;
  bool drainedBefore;  // the channel's output setting, given back at the end
};

}  // namespace Qor::Rpc
