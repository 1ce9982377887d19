#include "pipelined_run.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include "qor/rpc/Message.h"
#include "qor/rpc/RpcException.h"

namespace Qor::Rpc {

namespace {

void throwOnFailure(IpcStatus status) {
  if (status < 0) throw CommunicationException(status, -1);
}

std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

PipelinedRun::PipelinedRun(IpcHandle handle, std::span<const Call> calls, std::int64_t window,
                           std::int32_t answerLimitMs, std::int64_t answerBytes)
    : handle(handle),
      calls(calls),
      window(std::max<std::int64_t>(window, 1)),
      answerLimitMs(answerLimitMs),
      answerBytes(answerBytes),
      limited(answerLimitMs > 0 || answerBytes > 0),
      requestBytes(calls.size()),
      // A put must not send: a send that waits could meet a server that waits on
      // its answers, which this client would then never read.
      drainedBefore(ipc_output_drains_only(handle, true)) {
  if (answerLimitMs > 0) answerDeadline = nowMs() + answerLimitMs;
}

PipelinedRun::~PipelinedRun() {
  // Requests put and not sent refer to the callers' memory.
  ipc_output_discard(handle);
  ipc_output_drains_only(handle, drainedBefore);
  if (answerLimitMs > 0) ipc_set_time_limit(handle, 0);
  if (answerBytes > 0) ipc_set_read_limit(handle, 0);
}

void PipelinedRun::run() {
  while (answers < calls.size()) {
    while (mayQueue()) queueNext();
    sendWhatGoes();
    // With nothing left to send, the next answer is all there is to wait for.
    if (!ipc_output_pending(handle) || waitForAnswerOrRoom()) readAnswer();
  }
}

// Once the window has filled, no request goes until half of it has been
// answered, so that sends stay few and large.
bool PipelinedRun::mayQueue() const {
  if (queued == calls.size()) return false;
  if (inFlight == 0) return true;
  return refilling ? inFlight < window : inFlight <= window / 2;
}

void PipelinedRun::queueNext() {
  const std::int64_t before = ipc_output_unsent(handle);
  calls[queued].request->putTo(handle);
  requestBytes[queued] = ipc_output_unsent(handle) - before;
  inFlight += requestBytes[queued];
  ++queued;
  refilling = inFlight < window;
}

void PipelinedRun::sendWhatGoes() {
  while (ipc_output_pending(handle)) {
    const IpcStatus sent = ipc_drain(handle);
    throwOnFailure(sent);
    if (sent == 0) return;
  }
}

void PipelinedRun::readAnswer() {
  if (limited) setLimits();
  calls[answers].response->readFrom(handle);
  inFlight -= requestBytes[answers];
  ++answers;
  if (inFlight <= window / 2) refilling = true;
  if (answerLimitMs > 0) answerDeadline = nowMs() + answerLimitMs;
}

void PipelinedRun::setLimits() {
  if (answerLimitMs > 0) {
    const std::int32_t left = millisecondsLeft();
    if (left == 0) throwOnFailure(IPC_ERR_TIMEOUT);
    ipc_set_time_limit(handle, left);
  }
  if (answerBytes > 0) ipc_set_read_limit(handle, answerBytes);
}

bool PipelinedRun::waitForAnswerOrRoom() {
  if (answers < queued && ipc_stream_buffered(handle) > 0) return true;
  IpcReadiness watch{handle, answers < queued, true, false, false};
  const std::int32_t limit = answerLimitMs > 0 ? millisecondsLeft() : -1;
  if (limit == 0) throwOnFailure(IPC_ERR_TIMEOUT);
  const IpcStatus ready = ipc_poll_channels(&watch, 1, limit);
  throwOnFailure(ready);
  if (ready == 0 && answerLimitMs > 0 && millisecondsLeft() == 0) {
    throwOnFailure(IPC_ERR_TIMEOUT);
  }
  return watch.readable;
}

std::int32_t PipelinedRun::millisecondsLeft() const {
  const std::int64_t left = answerDeadline - nowMs();
  if (left <= 0) return 0;
  return left > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(left);
}

}  // namespace Qor::Rpc
