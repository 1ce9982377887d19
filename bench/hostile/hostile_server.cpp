// qorrpc-hostile-server: a server that answers every call with an endless
// array, and the time and peak memory of the client that called it.
//
//   qorrpc-hostile-server [--kind DoubleArray|ByteArray|Bytes] [--pace fast|slow]
//                         [--count N] [--runs N] -- COMMAND...
//
// Each run listens on 127.0.0.1 (a port the system chooses), starts COMMAND
// with every word "PORT" replaced by that port, takes the handshake and the
// request of its one connection and answers: status 0 and one argument of the
// kind, announced with N elements (or, for Bytes, N Byte arguments; 2^31-1 by default),
// whose elements then follow as fast as the client reads them (fast) or 64
// bytes every 10 ms (slow), until the client closes the connection. It prints, per run, the
// client's time from start to end, its peak resident memory and its exit code, then the first line
// the client wrote to standard error. For example, against the call tool:
//
//   qorrpc-hostile-server --runs 3 -- qorrpc-call --timeout 3 127.0.0.1 PORT Echo Echo
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::int32_t kEndless = 0x7fffffff;

struct Options {
  bool byteArguments = false;  // Bytes: an endless run of Byte arguments
  std::uint8_t argCode = 12;   // DoubleArray
  std::uint8_t wireType = 6;   // its elements: doubles
  bool fast = true;
  int runs = 1;
  std::int32_t count = kEndless;
  std::vector<std::string> command;
};

void put32(std::vector<char>& out, std::int32_t value) {
  const auto word = static_cast<std::uint32_t>(value);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(word >> shift));
}

void putInt32Value(std::vector<char>& out, std::int32_t value) {
  out.push_back(3);
  put32(out, 1);
  put32(out, value);
}

void putByteValue(std::vector<char>& out, std::uint8_t value) {
  out.push_back(1);
  put32(out, 1);
  out.push_back(static_cast<char>(value));
}

// Status 0, one argument, its code, its count and its value's head; for Bytes
// status 0 and the count of arguments.
std::vector<char> answerHead(const Options& options) {
  std::vector<char> out;
  putInt32Value(out, 0);
  putInt32Value(out, options.byteArguments ? options.count : 1);
  if (options.byteArguments) return out;
  putByteValue(out, options.argCode);
  putInt32Value(out, options.count);
  out.push_back(static_cast<char>(options.wireType));
  put32(out, options.count);
  return out;
}

bool sendAll(int fd, const char* bytes, std::size_t n) {
  while (n > 0) {
    const ssize_t sent = ::send(fd, bytes, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

// The handshake and the request: whatever comes until the client has been
// quiet for 100 ms.
void takeRequest(int fd) {
  char sink[4096];
  pollfd entry{fd, POLLIN, 0};
  while (::poll(&entry, 1, 100) > 0) {
    if (::recv(fd, sink, sizeof sink, 0) <= 0) return;
  }
}

void answerEndlessly(int fd, const Options& options) {
  takeRequest(fd);
  const std::vector<char> head = answerHead(options);
  if (!sendAll(fd, head.data(), head.size())) return;
  std::vector<char> elements(options.fast ? 1 << 20 : 64, 0);
  if (options.byteArguments) {
    // Whole arguments, each its code (0, Byte) and its value.
    std::vector<char> argument;
    putByteValue(argument, 0);
    putByteValue(argument, 7);
    elements.clear();
    while (elements.size() < (options.fast ? std::size_t{1} << 20 : 60)) {
      elements.insert(elements.end(), argument.begin(), argument.end());
    }
  }
  for (;;) {
    if (!sendAll(fd, elements.data(), elements.size())) return;
    if (!options.fast) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int listenOnLoopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("qorrpc-hostile-server: listen");
    std::exit(2);
  }
  *port = ntohs(address.sin_port);
  return fd;
}

pid_t startClient(const Options& options, int port, int errorPipe) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  std::vector<std::string> words = options.command;
  std::vector<char*> argv;
  for (std::string& word : words) {
    if (word == "PORT") word = std::to_string(port);
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  ::dup2(errorPipe, STDERR_FILENO);
  const int quiet = ::open("/dev/null", O_WRONLY);
  ::dup2(quiet, STDOUT_FILENO);
  ::execvp(argv[0], argv.data());
  std::_Exit(127);
}

void oneRun(const Options& options) {
  int port = 0;
  const int listener = listenOnLoopback(&port);
  int errors[2];
  if (::pipe(errors) != 0) std::exit(2);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = startClient(options, port, errors[1]);
  ::close(errors[1]);
  std::thread server([&] {
    pollfd entry{listener, POLLIN, 0};
    if (::poll(&entry, 1, 10000) <= 0) return;
    const int connection = ::accept(listener, nullptr, nullptr);
    if (connection < 0) return;
    answerEndlessly(connection, options);
    ::close(connection);
  });
  std::string stderrText;
  char piece[512];
  for (ssize_t got; (got = ::read(errors[0], piece, sizeof piece)) > 0;) {
    stderrText.append(piece, static_cast<std::size_t>(got));
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The client has gone, so the server's next send fails and it ends.
  server.join();
  ::close(listener);
  ::close(errors[0]);
  const int exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const std::string firstLine = stderrText.substr(0, stderrText.find('\n'));
  std::printf("%.2f s  peak %.1f MiB  exit %d  %s\n", seconds,
              static_cast<double>(usage.ru_maxrss) / 1024.0, exitCode, firstLine.c_str());
  std::fflush(stdout);
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: qorrpc-hostile-server [--kind DoubleArray|ByteArray|Bytes]\n"
               "                             [--pace fast|slow] [--count N] [--runs N] -- "
               "COMMAND... (PORT: the port)\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options options;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    const std::string word = argv[i];
    if (i + 1 >= argc) usage();
    const std::string value = argv[++i];
    if (word == "--kind" && value == "DoubleArray") {
      options.argCode = 12;
      options.wireType = 6;
    } else if (word == "--kind" && value == "ByteArray") {
      options.argCode = 7;
      options.wireType = 1;
    } else if (word == "--kind" && value == "Bytes") {
      options.byteArguments = true;
    } else if (word == "--pace" && (value == "fast" || value == "slow")) {
      options.fast = value == "fast";
    } else if (word == "--count" && std::atoi(value.c_str()) > 0) {
      options.count = std::atoi(value.c_str());
    } else if (word == "--runs" && std::atoi(value.c_str()) > 0) {
      options.runs = std::atoi(value.c_str());
    } else {
      usage();
    }
  }
  for (++i; i < argc; ++i) options.command.emplace_back(argv[i]);
  if (options.command.empty()) usage();
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  for (int run = 0; run < options.runs; ++run) oneRun(options);
  return 0;
}
