// What every measurement of the side-by-side suite needs: peers in child
// processes, plain loopback sockets for the raw baselines, a clock, resident
// memory, and the counter of heap allocations.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

double nowSeconds();

// Seconds that `times` runs of `body` take.
template <typename Body>
double secondsFor(int times, Body&& body) {
  const double start = nowSeconds();
  for (int i = 0; i < times; ++i) body();
  return nowSeconds() - start;
}

// A forked child running `body`; its return value is the exit code. The
// destructor kills (SIGKILL) and reaps a child that is still running.
class Child {
 public:
  explicit Child(const std::function<int()>& body);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& other) noexcept;
  // The exit code, or -1 when the child did not exit normally.
  int wait();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A pipe carrying fixed-size records between the processes of one measurement.
class Pipe {
 public:
  Pipe();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void send(const void* bytes, std::size_t n);
  // Blocks until n bytes have come; false when the writer has gone first.
  bool receive(void* bytes, std::size_t n);
  template <typename T>
  void put(const T& value) {
    send(&value, sizeof value);
  }
  template <typename T>
  T get() {
    T value{};
    receive(&value, sizeof value);
    return value;
  }
  void closeRead();
  void closeWrite();

 private:
  int fds[2] = {-1, -1};
};

// ---- Plain loopback sockets for the raw baselines ---------------------------------

// A listening socket on 127.0.0.1 at a port the system chooses.
int rawListen(int* port);
// A connection to 127.0.0.1:port with TCP_NODELAY; -1 when it cannot be made.
int rawConnect(int port);
// The next connection on a listening socket, with TCP_NODELAY.
int rawAccept(int listener);
bool rawSendAll(int fd, const void* bytes, std::size_t n);
// Large transfers in sends of at most `piece` bytes.
bool rawSendPieces(int fd, const void* bytes, std::size_t n, std::size_t piece);
bool rawReceiveAll(int fd, void* bytes, std::size_t n);
void rawClose(int fd);

// ---- Memory -------------------------------------------------------------------------

// Peak resident memory of this process in bytes (VmHWM), and its reset to the
// present resident size.
std::int64_t peakResidentBytes();
// Present resident memory of this process in bytes (VmRSS).
std::int64_t residentBytes();
void resetPeakResident();

// Heap allocations (malloc, calloc, realloc of a new block, operator new) made by
// this process so far; counted by the interposer of alloc_counter.cpp.
std::uint64_t allocationCount();

// ---- The wire images of the small call -------------------------------------------

// "ServiceProvider"."HasInterface" with the String "SyncManager": 71 bytes.
const std::vector<unsigned char>& smallRequestBytes();
// Its answer, status 0 and the Byte 1: 30 bytes.
const std::vector<unsigned char>& smallResponseBytes();
// One small call to a raw baseline server over `fd`: the request out, the
// answer read whole. False on a failure.
bool rawSmallCall(int fd);
// `calls` small calls to a raw baseline server over `fd`, pipelined: requests
// go out while fewer than `window` bytes of them await their answers, sends
// and receives interleaved as the socket allows. False on a failure.
bool rawPipelinedSmallCalls(int fd, int calls, std::size_t window);

}  // namespace bench
