// The platform helpers of test_support.h over Windows Sockets and the Win32 API.
// Windows has no fork: a ChildProcess cannot run a closure of the test in a copy
// of the test process, so a test that needs one ends there as skipped (see
// ChildProcess below), unless the child needs only a port (then it is the test
// program started again, see self_peer.h).
// winsock2.h must come before windows.h, and windows.h before psapi.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <psapi.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <gtest/gtest.h>

#include "self_peer.h"
#include "test_support.h"

namespace testing_support {
namespace {

// The helpers' sockets must work before the transport has started the socket
// library (and whether or not it ever does); start-ups are counted, so this one
// does not hide the transport's own.
void startWinsock() {
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

SOCKET socketOf(int fd) {
  return static_cast<SOCKET>(fd);
}

// Waits until the socket is readable: true when it is, false after timeoutMs.
bool readable(int fd, int timeoutMs) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(socketOf(fd), &set);
  timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  return ::select(0, &set, nullptr, nullptr, timeoutMs < 0 ? nullptr : &limit) > 0;
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

bool underWine() {
  // Wine's ntdll exports its version; Windows' does not.
  HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

long residentKiB() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return -1;
  return static_cast<long>(counters.WorkingSetSize / 1024);
}

RawSocket::RawSocket(RawSocket&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

RawSocket& RawSocket::operator=(RawSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

RawSocket::~RawSocket() {
  close();
}

bool RawSocket::connectTo(int port) {
  close();
  startWinsock();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  // Socket handles are small multiples of four; an int holds them.
  fd_ = static_cast<int>(s);
  BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in addr = loopback(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close();
    return false;
  }
  return true;
}

bool RawSocket::sendAll(const Bytes& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 1 << 20));
    int n = ::send(socketOf(fd_), reinterpret_cast<const char*>(bytes.data() + sent), chunk, 0);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

Bytes RawSocket::receive(std::size_t n, int timeoutMs) {
  Bytes out;
  std::int64_t deadline = nowMs() + timeoutMs;
  while (out.size() < n) {
    std::int64_t left = deadline - nowMs();
    if (left <= 0 || !readable(fd_, static_cast<int>(left))) break;
    char buf[65536];
    int want = static_cast<int>(std::min(n - out.size(), sizeof buf));
    int got = ::recv(socketOf(fd_), buf, want, 0);
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

Bytes RawSocket::receiveUntilClosed(int timeoutMs) {
  Bytes out;
  while (readable(fd_, timeoutMs)) {
    char buf[65536];
    int got = ::recv(socketOf(fd_), buf, sizeof buf, 0);
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

bool RawSocket::peerClosed(int timeoutMs) {
  std::int64_t deadline = nowMs() + timeoutMs;
  for (;;) {
    std::int64_t left = deadline - nowMs();
    if (left <= 0 || !readable(fd_, static_cast<int>(left))) return false;
    char buf[4096];
    if (::recv(socketOf(fd_), buf, sizeof buf, 0) <= 0) return true;
  }
}

void RawSocket::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(socketOf(fd_), SD_SEND);
}

void RawSocket::resetAndClose() {
  if (fd_ < 0) return;
  linger l{1, 0};
  ::setsockopt(socketOf(fd_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
  close();
}

void RawSocket::close() {
  if (fd_ >= 0) ::closesocket(socketOf(fd_));
  fd_ = -1;
}

RawListener::RawListener() {
  startWinsock();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return;
  fd_ = static_cast<int>(s);
  sockaddr_in addr = loopback(0);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(s, 64);
  int len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

RawListener::~RawListener() {
  if (fd_ >= 0) ::closesocket(socketOf(fd_));
}

RawSocket RawListener::accept(int timeoutMs) {
  if (fd_ < 0 || !readable(fd_, timeoutMs)) return RawSocket();
  SOCKET s = ::accept(socketOf(fd_), nullptr, nullptr);
  return s == INVALID_SOCKET ? RawSocket() : RawSocket(static_cast<int>(s));
}

SilentAddress::SilentAddress(int port) {
  startWinsock();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return;
  fd_ = static_cast<int>(s);
  BOOL on = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in addr = loopback(port);
  bound_ = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::listen(s, 0);
  int length = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &length);
  port_ = ntohs(addr.sin_port);
  for (int i = 0; i < 3; ++i) {
    SOCKET filler = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    u_long nonBlocking = 1;
    ::ioctlsocket(filler, FIONBIO, &nonBlocking);
    ::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers_.push_back(static_cast<int>(filler));
  }
  ::Sleep(100);
}

SilentAddress::~SilentAddress() {
  for (int filler : fillers_) ::closesocket(socketOf(filler));
  if (fd_ >= 0) ::closesocket(socketOf(fd_));
}

// The closure a forked child would run shares the test's memory, sockets and
// transport state at the moment of the fork; a new Windows process has none of
// it, and a thread would share the process-wide transport with the test itself.
// So the test ends here as skipped: the line below is GoogleTest's own skip
// marker, which CTest reports as a skipped test, and the process exits at once
// (each test runs in a process of its own).
ChildProcess::ChildProcess(std::function<int()> body) {
  (void)body;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::cout << "[  SKIPPED ] " << (test ? test->test_suite_name() : "") << "."
            << (test ? test->name() : "")
            << ": runs a peer in a forked child process, and Windows has no fork" << std::endl;
  std::fflush(nullptr);
  std::_Exit(0);
}

ChildProcess::ChildProcess(int port, std::function<int(int)> body) {
  static int made = 0;
  const std::string index = std::to_string(++made);
  constexpr const char* kChildRole = "child-process";
  if (selfPeerRole() == kChildRole) {
    if (selfPeerValue("INDEX") != index) return;  // another child of the replayed test
    int code = 99;
    try {
      code = body(std::stoi(selfPeerValue("PORT")));
    } catch (...) {
      code = 99;
    }
    endSelfPeer(code);
  }
  peer_ = std::make_unique<SelfPeer>(
      kChildRole, SelfPeer::Values{{"PORT", std::to_string(port)}, {"INDEX", index}});
}

ChildProcess::~ChildProcess() {
  kill();
}

int ChildProcess::wait(int timeoutMs) {
  return peer_ ? peer_->wait(timeoutMs) : -1;
}

void ChildProcess::kill() {
  peer_.reset();
  pid_ = -1;
}

Pipe::Pipe() {
  if (::_pipe(fds_, 4096, _O_BINARY) != 0) fds_[0] = fds_[1] = -1;
}

Pipe::~Pipe() {
  for (int fd : fds_) {
    if (fd >= 0) ::_close(fd);
  }
}

void Pipe::send(std::int64_t value) {
  int n = ::_write(fds_[1], &value, sizeof value);
  (void)n;
}

std::int64_t Pipe::receive(int timeoutMs) {
  // An anonymous pipe cannot be waited on with a time limit; it is looked at
  // every few milliseconds instead.
  HANDLE readEnd = reinterpret_cast<HANDLE>(::_get_osfhandle(fds_[0]));
  std::int64_t deadline = nowMs() + timeoutMs;
  for (;;) {
    DWORD waiting = 0;
    if (!::PeekNamedPipe(readEnd, nullptr, 0, nullptr, &waiting, nullptr)) return -1;
    if (waiting >= sizeof(std::int64_t)) break;
    if (nowMs() >= deadline) return -1;
    ::Sleep(5);
  }
  std::int64_t value = -1;
  if (::_read(fds_[0], &value, sizeof value) != sizeof value) return -1;
  return value;
}

}  // namespace testing_support

int setenv(const char* name, const char* value, int overwrite) {
  if (overwrite == 0 && std::getenv(name) != nullptr) return 0;
  return ::_putenv_s(name, value) == 0 ? 0 : -1;
}

int unsetenv(const char* name) {
  // An empty value removes the variable from the C runtime's environment.
  return ::_putenv_s(name, "") == 0 ? 0 : -1;
}
