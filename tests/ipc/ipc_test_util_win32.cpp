// The Windows forms of the transport tests' socket helpers, over Windows Sockets.
// winsock2.h must come before windows.h, and windows.h before psapi.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <psapi.h>

#include <chrono>
#include <future>

#include "ipc_test_util.h"

namespace ipc_testing {
namespace {

// The shared helpers carry sockets as int. An fd of -1 widens back to INVALID_SOCKET, so calls on
// it fail as on any invalid socket.
SOCKET socketOf(int fd) {
  return static_cast<SOCKET>(fd);
}

SOCKET socketOfChannel(IpcHandle handle) {
  return static_cast<SOCKET>(ipc_descriptor(handle));
}

void startWinsock() {
  // A static local is initialized once, even when several threads arrive together, so each helper
  // that makes a socket can call this first.
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

}  // namespace

UnusedPort::UnusedPort() {
  startWinsock();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // On this return fd_ stays -1 and port_ 0, and the destructor then has nothing to close.
  if (s == INVALID_SOCKET) return;
  fd_ = static_cast<int>(s);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int length = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &length);
  port_ = ntohs(addr.sin_port);
}

UnusedPort::~UnusedPort() {
  if (fd_ >= 0) ::closesocket(socketOf(fd_));
}

NoMoreDescriptors::NoMoreDescriptors() = default;
NoMoreDescriptors::~NoMoreDescriptors() = default;

// One thread can play both ends, because connect() completes against the listener's queue before
// accept() is called. The address is read back after bind() to learn the port the system chose.
int socketPair(int fds[2]) {
  startWinsock();
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  SOCKET ours = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  SOCKET theirs = INVALID_SOCKET;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof addr;
  if (listener != INVALID_SOCKET && ours != INVALID_SOCKET &&
      ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::listen(listener, 1) == 0 &&
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) == 0 &&
      ::connect(ours, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    theirs = ::accept(listener, nullptr, nullptr);
  }
  if (listener != INVALID_SOCKET) ::closesocket(listener);
  // theirs stays INVALID_SOCKET when any step of the chain above failed, so this one test covers
  // them all. The listener is closed on either path, as an accepted connection does not need it.
  if (theirs == INVALID_SOCKET) {
    if (ours != INVALID_SOCKET) ::closesocket(ours);
    return -1;
  }
  fds[0] = static_cast<int>(ours);
  fds[1] = static_cast<int>(theirs);
  return 0;
}

int nonSocketPair(int fds[2]) {
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, nullptr, 0)) return -1;
  // The handle passes through intptr_t because a pointer cannot be narrowed to int by static_cast;
  // closeNonSocket() reverses the two steps.
  fds[0] = static_cast<int>(reinterpret_cast<std::intptr_t>(readEnd));
  fds[1] = static_cast<int>(reinterpret_cast<std::intptr_t>(writeEnd));
  return 0;
}

void closeNonSocket(int fd) {
  ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)));
}

void closeSocket(int fd) {
  ::closesocket(socketOf(fd));
}

bool sendByte(int fd, char byte) {
  return ::send(socketOf(fd), &byte, 1, 0) == 1;
}

bool setNonBlocking(int fd) {
  u_long on = 1;
  return ::ioctlsocket(socketOf(fd), FIONBIO, &on) == 0;
}

int intOption(IpcHandle handle, int level, int option) {
  // Winsock's BOOL options may fill fewer bytes than an int.
  int value = 0;
  int length = sizeof value;
  if (::getsockopt(socketOfChannel(handle), level, option, reinterpret_cast<char*>(&value),
                   &length) != 0) {
    // Failure needs its own return, since value starts at 0 and not at -1: a one-byte answer of 1
    // written over -1 would read as -255.
    return -1;
  }
  return value;
}

long timeoutMsOption(IpcHandle handle, int option) {
  // Winsock keeps these time-outs as milliseconds in a DWORD.
  DWORD limit = 1;
  int length = sizeof limit;
  if (::getsockopt(socketOfChannel(handle), SOL_SOCKET, option, reinterpret_cast<char*>(&limit),
                   &length) != 0) {
    return -1;
  }
  return static_cast<long>(limit);
}

bool lingerOption(IpcHandle handle, int* on, int* seconds) {
  linger lingering{};
  int length = sizeof lingering;
  if (::getsockopt(socketOfChannel(handle), SOL_SOCKET, SO_LINGER,
                   reinterpret_cast<char*>(&lingering), &length) != 0) {
    return false;
  }
  *on = lingering.l_onoff;
  *seconds = lingering.l_linger;
  return true;
}

std::uint32_t boundAddress(IpcHandle handle) {
  sockaddr_in addr{};
  int length = sizeof addr;
  ::getsockname(socketOfChannel(handle), reinterpret_cast<sockaddr*>(&addr), &length);
  return ntohl(addr.sin_addr.s_addr);
}

struct SocketPeer::Running {
  std::future<int> result;
};

SocketPeer::SocketPeer(int fd, std::function<int(RawSocket&)> body)
    : running_(std::make_unique<Running>()) {
  // A handle of its own onto the same socket, as dup() gives on POSIX.
  WSAPROTOCOL_INFOW info{};
  SOCKET copy = INVALID_SOCKET;
  // Duplicating for this same process yields a second descriptor, and the underlying socket stays
  // open until both are closed.
  if (::WSADuplicateSocketW(socketOf(fd), ::GetCurrentProcessId(), &info) == 0) {
    copy = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0, 0);
  }
  const int copyFd = copy == INVALID_SOCKET ? -1 : static_cast<int>(copy);
  // The copy is made before the thread starts, so the body does not depend on fd staying open. The
  // async policy forces a thread at once; a deferred task would run only when its result is asked
  // for, and wait_for() would never report it ready.
  running_->result = std::async(std::launch::async, [copyFd, body] {
    // 98 tells that the socket could not be duplicated and 99 that the body threw, as long as
    // bodies keep their own results apart from these.
    if (copyFd < 0) return 98;
    RawSocket socket(copyFd);
    try {
      return body(socket);
    } catch (...) {
      // An exception let through here would be stored in the future and thrown again by get() in
      // wait().
      return 99;
    }
  });
}

// The future's end waits for the thread; every body's transfers are bounded.
SocketPeer::~SocketPeer() = default;

int SocketPeer::wait(int timeoutMs) {
  // get() uses up the result, so a second wait() after a successful one returns -1. After a
  // time-out the future is still valid and can be waited on again.
  if (!running_->result.valid()) return -1;
  if (running_->result.wait_for(std::chrono::milliseconds(timeoutMs)) !=
      std::future_status::ready) {
    return -1;
  }
  return running_->result.get();
}

long peakVirtualKiB() {
  PROCESS_MEMORY_COUNTERS counters{};
  // The call reads the structure's size from cb, so it must be set first.
  counters.cb = sizeof counters;
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return -1;
  // The counter is in bytes: 10485760 become 10240 KiB.
  return static_cast<long>(counters.PeakPagefileUsage / 1024);
}

}  // namespace ipc_testing
