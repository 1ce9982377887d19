// Soak: one server process and up to 25 client processes making mixed calls for
// a bounded time. Every answer is checked against what was sent; the report
// gives the calls made, answered correctly, wrong and lost, the server's
// resident memory and its open descriptors before the clients came and after
// they left, how evenly the clients were served (the fewest calls any client
// made against the median) and the slowest call. Exits 0 only when every call
// was answered correctly, every client completed calls and the server's
// descriptors are back where they started.
//
//   qorrpc-soak [--seconds N (60)] [--clients N (25)] [--seed N (1)] [--idle N (0)]
//               [--fresh-answers 0|1 (0)]
//
// --idle N: the first N clients connect and make no call, which the soak must
// report as a failure.
// --fresh-answers 1: every array echo reads its answer into a fresh Response and
// throws it away after; by default a client reads them into one Response per
// element type, kept from echo to echo, as a caller echoing arrays in a loop does.
#include <dirent.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ServiceRegistry.h"
#include "SyncManager.h"
#include "core/rpc.h"
#include "ipc/ipc.h"
#include "kernel/Database.h"
#include "qor/rpc/RpcException.h"
#include "qor/rpc/Server.h"
#include "soak_calls.h"
#include "soak_servant.h"
#include "soak_sharing.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int seconds = 60;
  int clients = 25;
  std::uint64_t seed = 1;
  int idle = 0;
  bool freshAnswers = false;
  std::string echoDirectory;  // where each client leaves the record of its array echoes
};

// What the server counted; written through a pipe when it stops.
struct ServerTally {
  std::uint64_t stepsReturned = 0;  // accepts and answered requests
  std::uint64_t peerCloses = 0;     // -18: a client left
  std::uint64_t otherFailures = 0;  // every other failure of a step
  std::int32_t lastFailureCode = 0;
  std::uint64_t portsConsumed = 0;  // participant ports taken by RegisterParticipant
  std::uint64_t portSumConsumed = 0;
  std::uint64_t userMicros = 0;  // the server's CPU over its whole run
  std::uint64_t systemMicros = 0;
  std::uint64_t minorFaults = 0;
};

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) {
  stopRequested = 1;
}

bool writeWhole(int fd, const void* data, std::size_t size) {
  // The records are below PIPE_BUF, so one write is all or nothing.
  return ::write(fd, data, size) == static_cast<ssize_t>(size);
}

// Reads one record of `size` bytes within timeoutMs.
bool readRecord(int fd, void* data, std::size_t size, int timeoutMs) {
  auto* bytes = static_cast<char*>(data);
  std::size_t have = 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (have < size) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd watch{fd, POLLIN, 0};
    if (::poll(&watch, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t got = ::read(fd, bytes + have, size - have);
    if (got <= 0) return false;
    have += static_cast<std::size_t>(got);
  }
  return true;
}

// The host program: the setup directory, a participant port always waiting for
// the next RegisterParticipant, and serving steps until asked to stop.
int runServer(int portFd, int resultFd) {
  struct sigaction stop {};
  stop.sa_handler = requestStop;
  ::sigaction(SIGTERM, &stop, nullptr);
  ::setenv("QORLUX_RPC_LOCALACCESSONLY", "1", 1);

  const Database db;
  db.makeDir("/direct-setup");
  qorrpc::wrap::ServiceRegistry registry;
  qorrpc::wrap::SyncManager syncManager;
  soak::EchoServant echo;
  Qor::Rpc::Server server;
  server.listen(0);
  server.registerServant(registry);
  server.registerServant(syncManager);
  server.registerServant(echo);
  const std::int32_t port = server.getPort();
  if (!writeWhole(portFd, &port, sizeof port)) return 2;

  ServerTally tally;
  std::int32_t nextPort = soak::kFirstParticipantPort;
  std::uint64_t handed = 0;
  std::uint64_t handedSum = 0;
  auto offerParticipantPort = [&] {
    if (db.exists("/direct-setup/part-port")) return;
    db.get<int>("/direct-setup/part-port") = nextPort;
    ++handed;
    handedSum += static_cast<std::uint64_t>(nextPort);
    ++nextPort;
  };
  offerParticipantPort();
  while (stopRequested == 0) {
    try {
      server.serveOnce(1, 0);
      ++tally.stepsReturned;
    } catch (const Qor::Rpc::CommunicationException& failure) {
      if (failure.getCode() == IPC_ERR_TIMEOUT && failure.getHandle() == -1) {
        // an idle second
      } else if (failure.getCode() == IPC_ERR_PEER_CLOSED) {
        ++tally.peerCloses;
      } else {
        ++tally.otherFailures;
        tally.lastFailureCode = failure.getCode();
      }
    } catch (const Qor::Rpc::RpcException&) {
      ++tally.otherFailures;
      tally.lastFailureCode = 1;
    }
    offerParticipantPort();
  }
  const bool waiting = db.exists("/direct-setup/part-port");
  tally.portsConsumed = handed - (waiting ? 1 : 0);
  tally.portSumConsumed = handedSum - (waiting ? static_cast<std::uint64_t>(nextPort - 1) : 0);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto micros = [](const timeval& t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000u + static_cast<std::uint64_t>(t.tv_usec);
  };
  tally.userMicros = micros(usage.ru_utime);
  tally.systemMicros = micros(usage.ru_stime);
  tally.minorFaults = static_cast<std::uint64_t>(usage.ru_minflt);
  return writeWhole(resultFd, &tally, sizeof tally) ? 0 : 3;
}

std::string echoFile(const Options& options, int index) {
  return options.echoDirectory + "/client-" + std::to_string(index);
}

// The array echoes a client recorded; the file is removed.
std::vector<soak::ArrayEcho> takeEchoes(const Options& options, int index) {
  const std::string path = echoFile(options, index);
  std::vector<soak::ArrayEcho> echoes;
  std::ifstream record(path, std::ios::binary);
  soak::ArrayEcho echo;
  while (record.read(reinterpret_cast<char*>(&echo), sizeof echo)) echoes.push_back(echo);
  record.close();
  ::unlink(path.c_str());
  return echoes;
}

int runClient(int index, const Options& options, int port, int resultFd) {
  // Every second client calls through the exported wrapper.
  soak::CallMix mix(index, options.seed * 1000003u + static_cast<std::uint64_t>(index), port,
                    index % 2 == 1, !options.freshAnswers);
  const auto end = Clock::now() + std::chrono::seconds(options.seconds);
  if (index < options.idle) {
    const qorrpc::wrap::Client connected("127.0.0.1", port, 5);
    std::this_thread::sleep_until(end);
  } else {
    while (Clock::now() < end) mix.makeOne();
  }
  const std::vector<soak::ArrayEcho>& echoes = mix.arrayEchoes();
  std::ofstream record(echoFile(options, index), std::ios::binary);
  record.write(reinterpret_cast<const char*>(echoes.data()),
               static_cast<std::streamsize>(echoes.size() * sizeof(soak::ArrayEcho)));
  record.close();
  if (!record) return 3;
  return writeWhole(resultFd, &mix.tally(), sizeof(soak::ClientTally)) ? 0 : 3;
}

template <typename Body>
pid_t forkProcess(Body body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 99;
    try {
      code = body();
    } catch (const std::exception& failure) {
      std::fprintf(stderr, "soak: process failed: %s\n", failure.what());
    }
    std::fflush(nullptr);
    ::_exit(code);
  }
  return pid;
}

long statusKiB(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string key = std::string(field) + ":";
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

int openDescriptors(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.' ? 1 : 0;
  ::closedir(dir);
  return count;
}

// The exit code of the child, or -1 when it did not end within timeoutMs (it is
// then killed).
int waitChild(pid_t pid, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0) return -1;
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const long value = std::strtol(argv[i + 1], nullptr, 10);
    if (name == "--seconds" && value > 0) {
      options.seconds = static_cast<int>(value);
    } else if (name == "--clients" && value > 0 && value <= 25) {
      options.clients = static_cast<int>(value);
    } else if (name == "--seed" && value >= 0) {
      options.seed = static_cast<std::uint64_t>(value);
    } else if (name == "--idle" && value >= 0 && value <= 25) {
      options.idle = static_cast<int>(value);
    } else if (name == "--fresh-answers" && (value == 0 || value == 1)) {
      options.freshAnswers = value == 1;
    } else {
      return false;
    }
  }
  return argc % 2 == 1;
}

double mib(long kib) {
  return static_cast<double>(kib) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: %s [--seconds N] [--clients 1..25] [--seed N] [--idle 0..25] "
                 "[--fresh-answers 0|1]\n",
                 argv[0]);
    return 2;
  }
  char echoDirectory[] = "/tmp/qorrpc-soak-XXXXXX";
  if (::mkdtemp(echoDirectory) == nullptr) return 2;
  options.echoDirectory = echoDirectory;
  int portPipe[2], serverPipe[2], clientPipe[2];
  if (::pipe(portPipe) != 0 || ::pipe(serverPipe) != 0 || ::pipe(clientPipe) != 0) return 2;

  const pid_t server = forkProcess([&] { return runServer(portPipe[1], serverPipe[1]); });
  std::int32_t port = -1;
  if (!readRecord(portPipe[0], &port, sizeof port, 10000) || port <= 0) {
    std::fprintf(stderr, "soak: the server did not start\n");
    waitChild(server, 0);
    ::rmdir(echoDirectory);
    return 2;
  }
  const int startDescriptors = openDescriptors(server);
  const long startResident = statusKiB(server, "VmRSS");

  const auto started = Clock::now();
  std::vector<pid_t> clients;
  for (int i = 0; i < options.clients; ++i) {
    clients.push_back(forkProcess([&, i] { return runClient(i, options, port, clientPipe[1]); }));
  }

  soak::ClientTally total;
  int reported = 0;
  std::uint64_t portsReceived = 0, portSumReceived = 0;
  int connectFailures = 0;
  std::uint64_t mostCalls = 0;
  std::vector<double> callsPerClient;
  std::string withoutCall;  // the clients that completed no call
  // While the clients run, the server's resident memory is sampled every 250 ms:
  // under a steady mix it must level off, not climb.
  const auto collectUntil = started + std::chrono::seconds(options.seconds + 120);
  std::vector<std::pair<double, long>> samples;
  auto waitForRecord = [&] {
    for (;;) {
      if (Clock::now() >= collectUntil) return false;
      pollfd watch{clientPipe[0], POLLIN, 0};
      if (::poll(&watch, 1, 250) > 0) return true;
      samples.emplace_back(std::chrono::duration<double>(Clock::now() - started).count(),
                           statusKiB(server, "VmRSS"));
    }
  };
  for (int i = 0; i < options.clients; ++i) {
    soak::ClientTally one;
    if (!waitForRecord() || !readRecord(clientPipe[0], &one, sizeof one, 10000)) break;
    ++reported;
    for (int k = 0; k < soak::CallKindCount; ++k) {
      total.made[k] += one.made[k];
      total.correct[k] += one.correct[k];
      total.wrong[k] += one.wrong[k];
      total.lost[k] += one.lost[k];
      total.micros[k] += one.micros[k];
      total.slowest[k] = std::max(total.slowest[k], one.slowest[k]);
    }
    if (one.slowest[soak::LargeArray] == total.slowest[soak::LargeArray]) {
      total.slowestArrayBytes = one.slowestArrayBytes;
      total.slowestArrayCode = one.slowestArrayCode;
      total.slowestArrayFaults = one.slowestArrayFaults;
    }
    total.arrayFaults += one.arrayFaults;
    total.bytesSent += one.bytesSent;
    std::uint64_t calls = 0;
    std::uint64_t completed = 0;
    for (std::uint64_t n : one.made) calls += n;
    for (std::uint64_t n : one.correct) completed += n;
    if (completed == 0) withoutCall += " " + std::to_string(one.clientIndex);
    callsPerClient.push_back(static_cast<double>(calls));
    mostCalls = std::max(mostCalls, calls);
    portsReceived += one.participantPorts;
    portSumReceived += one.participantPortSum;
    connectFailures += one.connectFailures;
  }
  int clientFailures = 0;
  for (pid_t client : clients) clientFailures += waitChild(client, 30000) != 0 ? 1 : 0;
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  rusage clientUsage{};
  ::getrusage(RUSAGE_CHILDREN, &clientUsage);  // the clients are the only children waited for yet
  std::vector<soak::ArrayEcho> echoes;
  for (int i = 0; i < options.clients; ++i) {
    const std::vector<soak::ArrayEcho> one = takeEchoes(options, i);
    echoes.insert(echoes.end(), one.begin(), one.end());
  }
  ::rmdir(echoDirectory);

  // The server frees a connection when a step finds it closed; give it time.
  int endDescriptors = openDescriptors(server);
  for (int i = 0; i < 500 && endDescriptors != startDescriptors; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    endDescriptors = openDescriptors(server);
  }
  const long endResident = statusKiB(server, "VmRSS");
  long firstHalfPeak = 0, secondHalfPeak = 0;
  for (const auto& [at, kib] : samples) {
    if (at < options.seconds / 2.0) {
      firstHalfPeak = std::max(firstHalfPeak, kib);
    } else if (at <= options.seconds) {
      secondHalfPeak = std::max(secondHalfPeak, kib);
    }
  }
  const long peakResident = statusKiB(server, "VmHWM");
  ::kill(server, SIGTERM);
  ServerTally serverTally;
  const bool serverReported = readRecord(serverPipe[0], &serverTally, sizeof serverTally, 10000);
  const int serverExit = waitChild(server, 10000);

  std::uint64_t made = 0, correct = 0, wrong = 0, lost = 0;
  std::printf("soak: %d clients (%d through the exported wrapper) for %d s (%.1f s), seed %llu\n",
              options.clients, options.clients / 2, options.seconds, elapsed,
              static_cast<unsigned long long>(options.seed));
  std::printf("  %-24s %10s %10s %7s %7s %9s %11s %9s\n", "call", "made", "correct", "wrong",
              "lost", "mean ms", "slowest ms", "x mean");
  std::uint64_t slowestMicros = 0;
  const auto meanMsOf = [&total](int k) {
    return total.made[k] == 0
               ? 0.0
               : static_cast<double>(total.micros[k]) / 1000.0 / static_cast<double>(total.made[k]);
  };
  // How far the slowest call of a kind stands above its kind's mean: the tail.
  const auto tailOf = [&](int k) {
    return meanMsOf(k) > 0 ? static_cast<double>(total.slowest[k]) / 1000.0 / meanMsOf(k) : 0.0;
  };
  for (int k = 0; k < soak::CallKindCount; ++k) {
    std::printf("  %-24s %10llu %10llu %7llu %7llu %9.2f %11.1f %9.1f\n", soak::callKindName(k),
                static_cast<unsigned long long>(total.made[k]),
                static_cast<unsigned long long>(total.correct[k]),
                static_cast<unsigned long long>(total.wrong[k]),
                static_cast<unsigned long long>(total.lost[k]), meanMsOf(k),
                static_cast<double>(total.slowest[k]) / 1000.0, tailOf(k));
    slowestMicros = std::max(slowestMicros, total.slowest[k]);
    made += total.made[k];
    correct += total.correct[k];
    wrong += total.wrong[k];
    lost += total.lost[k];
  }
  std::printf("  %-24s %10llu %10llu %7llu %7llu\n", "all", static_cast<unsigned long long>(made),
              static_cast<unsigned long long>(correct), static_cast<unsigned long long>(wrong),
              static_cast<unsigned long long>(lost));
  std::printf("  calls per second        %10.0f\n", static_cast<double>(made) / elapsed);
  std::sort(callsPerClient.begin(), callsPerClient.end());
  const double fewestCalls = callsPerClient.empty() ? 0 : callsPerClient.front();
  double medianCalls = 0;
  if (!callsPerClient.empty()) {
    const std::size_t n = callsPerClient.size();
    medianCalls = (callsPerClient[(n - 1) / 2] + callsPerClient[n / 2]) / 2;
  }
  std::printf(
      "  calls per client        fewest %.0f, median %.0f, most %llu; fewest / median %.2f\n",
      fewestCalls, medianCalls, static_cast<unsigned long long>(mostCalls),
      medianCalls > 0 ? fewestCalls / medianCalls : 0.0);
  std::printf("  slowest call            %.1f ms\n", static_cast<double>(slowestMicros) / 1000.0);
  // Figures with goals of their own; they are reported, not judged here, since
  // they depend on the machine's load.
  const char* slowestArrayType = rpc_arg_type_name(total.slowestArrayCode);
  std::printf(
      "  tail of the array echo  slowest %.1f x its mean (goal <= 2): %.1f MiB (at most %.0f) %s\n",
      tailOf(soak::LargeArray), static_cast<double>(total.slowestArrayBytes) / (1024.0 * 1024.0),
      static_cast<double>(soak::kMostArrayBytes) / (1024.0 * 1024.0),
      slowestArrayType != nullptr ? slowestArrayType : "");
  // Sizes differ fourfold: per MiB tells whether the slowest was slow for its size.
  const double arrayMiB = static_cast<double>(total.bytesSent) / (1024.0 * 1024.0);
  const double slowestMiB = static_cast<double>(total.slowestArrayBytes) / (1024.0 * 1024.0);
  std::printf(
      "  array echo per MiB      mean %.1f ms, the slowest's %.1f ms\n",
      arrayMiB > 0 ? static_cast<double>(total.micros[soak::LargeArray]) / 1000.0 / arrayMiB : 0.0,
      slowestMiB > 0 ? static_cast<double>(total.slowest[soak::LargeArray]) / 1000.0 / slowestMiB
                     : 0.0);
  // Fresh pages the clients touched while their echoes ran: their own storage
  // for the answers, and whatever the allocator gave back between calls.
  const std::uint64_t arrayEchoes = total.made[soak::LargeArray];
  std::printf("  array echo page faults  client's mean %.0f a call, the slowest's %llu\n",
              arrayEchoes > 0
                  ? static_cast<double>(total.arrayFaults) / static_cast<double>(arrayEchoes)
                  : 0.0,
              static_cast<unsigned long long>(total.slowestArrayFaults));
  std::printf("  array echo answers      %s\n",
              options.freshAnswers
                  ? "read into a fresh Response each, thrown away after it (--fresh-answers 1)"
                  : "read into one Response per element type, kept from echo to echo");
  // Whether a slow echo waited for the others: time per MiB by how many array
  // echoes ran beside it, on average over its time.
  const soak::Sharing sharing = soak::shareOfServer(echoes);
  const double arrayMean = meanMsOf(soak::LargeArray);
  std::printf(
      "  array echo percentiles  99%%: %.1f ms (%.1f x mean), 99.9%%: %.1f ms (%.1f x mean)\n",
      sharing.p99Ms, arrayMean > 0 ? sharing.p99Ms / arrayMean : 0.0, sharing.p999Ms,
      arrayMean > 0 ? sharing.p999Ms / arrayMean : 0.0);
  std::printf(
      "  array echoes beside     each %.1f on average, the slowest %.1f; ms per MiB by them:\n",
      sharing.meanOthers, sharing.slowestOthers);
  for (const soak::SharingRow& row : sharing.rows) {
    std::printf("    %2d beside            %6llu echoes, mean %5.1f ms, slowest %5.1f ms\n",
                row.others, static_cast<unsigned long long>(row.echoes), row.meanMsPerMiB,
                row.slowestMsPerMiB);
  }
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  std::printf(
      "  clients' CPU            %.1f s user, %.1f s system (building and checking included)\n",
      seconds(clientUsage.ru_utime), seconds(clientUsage.ru_stime));
  std::printf("  slowest small call      %.1f ms (goal <= 25)\n",
              static_cast<double>(total.slowest[soak::SmallEcho]) / 1000.0);
  std::printf("  array payload sent      %10.1f MiB\n",
              static_cast<double>(total.bytesSent) / (1024.0 * 1024.0));
  std::printf("  server resident         start %.1f MiB, peak %.1f MiB, end %.1f MiB\n",
              mib(startResident), mib(peakResident), mib(endResident));
  std::printf(
      "  resident under load     first half at most %.1f MiB, second half at most %.1f MiB\n",
      mib(firstHalfPeak), mib(secondHalfPeak));
  std::printf("  server descriptors      start %d, end %d\n", startDescriptors, endDescriptors);
  std::printf("  server steps            %llu returned, %llu clients left, %llu other failures",
              static_cast<unsigned long long>(serverTally.stepsReturned),
              static_cast<unsigned long long>(serverTally.peerCloses),
              static_cast<unsigned long long>(serverTally.otherFailures));
  if (serverTally.otherFailures > 0) std::printf(" (last code %d)", serverTally.lastFailureCode);
  // Every array is received and answered by the server: its CPU per MiB echoed
  // is what the echoes cost it, small calls included.
  if (serverReported) {
    const double cpuMs =
        static_cast<double>(serverTally.userMicros + serverTally.systemMicros) / 1000.0;
    std::printf(
        "\n  server CPU              %.1f s user, %.1f s system; %.2f ms a MiB echoed; %.0f "
        "page faults",
        static_cast<double>(serverTally.userMicros) / 1e6,
        static_cast<double>(serverTally.systemMicros) / 1e6, arrayMiB > 0 ? cpuMs / arrayMiB : 0.0,
        static_cast<double>(serverTally.minorFaults));
  }
  std::printf("\n  participant ports       %llu handed out, %llu received\n",
              static_cast<unsigned long long>(serverTally.portsConsumed),
              static_cast<unsigned long long>(portsReceived));

  std::vector<std::string> problems;
  if (reported != options.clients) problems.push_back("clients that did not report");
  if (clientFailures != 0) problems.push_back("clients that did not exit cleanly");
  if (connectFailures != 0) problems.push_back("failed connects");
  if (!withoutCall.empty()) problems.push_back("clients that completed no call:" + withoutCall);
  if (made == 0 || correct != made) problems.push_back("calls not answered correctly");
  if (wrong != 0 || lost != 0) problems.push_back("wrong or lost answers");
  if (endDescriptors != startDescriptors)
    problems.push_back("server descriptors not back at start");
  if (!serverReported || serverExit != 0) problems.push_back("server did not stop cleanly");
  if (serverTally.otherFailures != 0) problems.push_back("server step failures");
  // Arrays of up to 4 MiB come and go, so the level may move by a few of them.
  constexpr long kResidentSlackKiB = 16 * 1024;
  if (secondHalfPeak > firstHalfPeak + kResidentSlackKiB || endResident > peakResident) {
    problems.push_back("server resident memory kept growing");
  }
  if (serverReported && (serverTally.portsConsumed != portsReceived ||
                         serverTally.portSumConsumed != portSumReceived)) {
    problems.push_back("participant ports handed out and received differ");
  }
  if (problems.empty()) {
    std::printf("soak: PASS\n");
    return 0;
  }
  for (const std::string& problem : problems) std::printf("soak: FAIL: %s\n", problem.c_str());
  return 1;
}
