#include "setup_peer.h"

#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <utility>

#include "kernel/Database.h"
#include "qor/rpc/Client.h"
#include "qor/rpc/MessageArg.h"

namespace setup_peer {

namespace {

constexpr int kStepLimitSeconds = 10;

std::string render(const Qor::Rpc::MessageArgBase& arg) {
  if (const auto* number = dynamic_cast<const Qor::Rpc::MessageArg<std::int32_t>*>(&arg)) {
    return "Int32 " + std::to_string(number->getValue());
  }
  if (const auto* text = dynamic_cast<const Qor::Rpc::MessageArg<std::string>*>(&arg)) {
    return "String " + text->getValue();
  }
  return "type " + std::to_string(arg.getType());
}

bool writeAll(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

bool readAll(int fd, void* data, std::size_t size, int timeoutMs) {
  char* bytes = static_cast<char*>(data);
  while (size > 0) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, timeoutMs) <= 0) return false;
    const ssize_t got = ::read(fd, bytes, size);
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// A report: its length, then the status and the arguments, each ended by a zero.
void sendReport(int fd, const Qor::Rpc::Response& response) {
  std::string report = std::to_string(response.getStatus());
  report.push_back('\0');
  for (std::uint64_t i = 0; i < response.getArgCount(); ++i) {
    report += render(response.getArgObject(i));
    report.push_back('\0');
  }
  const auto size = static_cast<std::uint32_t>(report.size());
  writeAll(fd, &size, sizeof size);
  writeAll(fd, report.data(), report.size());
}

int runCalls(int port, int reportFd, const std::vector<Call>& calls) {
  Qor::Rpc::Client client;
  client.connect("127.0.0.1", port, 1);
  for (const Call& call : calls) {
    Qor::Rpc::Request request(call.interfaceName, call.methodName);
    call.addArgs(request);
    Qor::Rpc::Response response;
    try {
      client.makeRemoteCall(request, response);
    } catch (const std::exception&) {
      // Every status but 0 throws; the response still holds what came.
    }
    sendReport(reportFd, response);
  }
  return 0;
}

}  // namespace

SetupServer::SetupServer() {
  server.registerServant(registry);
  server.registerServant(syncManager);
  server.listen(0);
}

SetupServer::~SetupServer() {
  caller.reset();
  for (int& fd : reportFds) {
    if (fd >= 0) ::close(fd);
  }
}

void SetupServer::startCaller(std::vector<Call> calls) {
  if (::pipe(reportFds) != 0) throw std::runtime_error("pipe failed");
  const int port = server.getPort();
  const int writeFd = reportFds[1];
  caller = std::make_unique<testing_support::ChildProcess>(
      [port, writeFd, calls = std::move(calls)] { return runCalls(port, writeFd, calls); });
  ::close(reportFds[1]);
  reportFds[1] = -1;
  server.serveOnce(kStepLimitSeconds, 0);  // the child's connection
}

Answer SetupServer::serveNext() {
  server.serveOnce(kStepLimitSeconds, 0);
  Answer answer;
  std::uint32_t size = 0;
  if (!readAll(reportFds[0], &size, sizeof size, kStepLimitSeconds * 1000)) return answer;
  std::string report(size, '\0');
  if (!readAll(reportFds[0], report.data(), size, kStepLimitSeconds * 1000)) return answer;
  std::size_t begin = report.find('\0');
  answer.status = std::stoi(report.substr(0, begin));
  while (++begin < report.size()) {
    const std::size_t end = report.find('\0', begin);
    answer.args.push_back(report.substr(begin, end - begin));
    begin = end;
  }
  return answer;
}

std::string describe(const std::string& path) {
  const Database db;
  if (!db.exists(path)) return "absent";
  const std::string type = db.type(path);
  if (type == "int") return "int " + std::to_string(db.find<int>(path));
  if (type == "string") return "string " + db.find<std::string>(path);
  return type;
}

std::map<std::string, std::string> setupKeys() {
  std::map<std::string, std::string> keys{{"dir", describe("/direct-setup")}};
  for (const char* key : {"method", "host", "port", "part-port", "message"}) {
    keys[key] = describe(std::string("/direct-setup/") + key);
  }
  return keys;
}

void clearSetup() {
  const Database db;
  db.remove("/direct-setup");
}

void emptySetup() {
  clearSetup();
  const Database db;
  db.makeDir("/direct-setup");
}

}  // namespace setup_peer
