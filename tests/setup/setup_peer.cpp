/*
 * Runs the two setup servants in the test process and drives them from a second run of the same
 * test program. startCaller() starts that peer and accepts two connections from it, first the
 * report socket and then the RPC one; in the peer the same function makes the listed calls and
 * ends the process. Each serveNext() lets the server handle one request, then reads the report the
 * peer sends once its call has returned. The remaining functions inspect or reset the setup
 * directory in the database of the process that calls them.
 */
#include "setup_peer.h"

#include <cstring>
#include <exception>
#include <utility>

#include "kernel/Database.h"
#include "qor/rpc/Client.h"
#include "qor/rpc/MessageArg.h"

namespace setup_peer {

namespace {

// Passed as seconds to serveOnce() and multiplied by 1000 for the socket waits, which take
// milliseconds.
constexpr int kStepLimitSeconds = 10;

// Tests compare these strings literally, so a change of wording here breaks their expectations.
std::string render(const Qor::Rpc::MessageArgBase& arg) {
  if (const auto* number = dynamic_cast<const Qor::Rpc::MessageArg<std::int32_t>*>(&arg)) {
    return "Int32 " + std::to_string(number->getValue());
  }
  if (const auto* text = dynamic_cast<const Qor::Rpc::MessageArg<std::string>*>(&arg)) {
    return "String " + text->getValue();
  }
  return "type " + std::to_string(arg.getType());
}

// Given to the peer at its start and compared in startCaller(), where it tells the two processes
// apart.
constexpr const char* kCallerRole = "setup-caller";

// A report: its length, then the status and the arguments, each ended by a zero.
void sendReport(testing_support::RawSocket& reports, const Qor::Rpc::Response& response) {
  // Status 4 with the argument Int32 2 becomes "4", zero, "Int32 2", zero: 10 bytes, sent after a
  // 4-byte length.
  std::string report = std::to_string(response.getStatus());
  report.push_back('\0');
  for (std::uint64_t i = 0; i < response.getArgCount(); ++i) {
    report += render(response.getArgObject(i));
    report.push_back('\0');
  }
  // The length goes out in the machine's own byte order, as both ends are the same program on one
  // host.
  const auto size = static_cast<std::uint32_t>(report.size());
  std::string framed(sizeof size, '\0');
  std::memcpy(framed.data(), &size, sizeof size);
  reports.sendAll(testing_support::bytesOf(framed + report));
}

int runCalls(int port, int reportPort, const std::vector<Call>& calls) {
  testing_support::RawSocket reports;
  // Connected before the RPC client, in the order in which startCaller() accepts.
  if (!reports.connectTo(reportPort)) return 98;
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
    // Sent after a failed call too, since serveNext() waits for one report per request.
    sendReport(reports, response);
  }
  return 0;
}

}  // namespace

// Port 0 lets the system choose; startCaller() passes the chosen port to the peer.
SetupServer::SetupServer() {
  server.registerServant(registry);
  server.registerServant(syncManager);
  server.listen(0);
}

SetupServer::~SetupServer() = default;

void SetupServer::startCaller(const std::vector<Call>& calls) {
  // The peer has built a SetupServer of its own on the way here, but it calls the parent's port,
  // taken from the values it was started with.
  if (testing_support::selfPeerRole() == kCallerRole) {
    testing_support::endSelfPeer(runCalls(std::stoi(testing_support::selfPeerValue("PORT")),
                                          std::stoi(testing_support::selfPeerValue("REPORTS")),
                                          calls));
  }
  caller = std::make_unique<testing_support::SelfPeer>(
      kCallerRole,
      testing_support::SelfPeer::Values{{"PORT", std::to_string(server.getPort())},
                                        {"REPORTS", std::to_string(reportListener.port())}});
  reports = reportListener.accept(kStepLimitSeconds * 1000);
  server.serveOnce(kStepLimitSeconds, 0);  // the peer's connection
}

Answer SetupServer::serveNext() {
  server.serveOnce(kStepLimitSeconds, 0);
  Answer answer;
  const testing_support::Bytes head =
      reports.receive(sizeof(std::uint32_t), kStepLimitSeconds * 1000);
  // A short read returns the Answer untouched, with its status of -1.
  if (head.size() != sizeof(std::uint32_t)) return answer;
  std::uint32_t size = 0;
  std::memcpy(&size, head.data(), sizeof size);
  const testing_support::Bytes body = reports.receive(size, kStepLimitSeconds * 1000);
  if (body.size() != size) return answer;
  const std::string report(body.begin(), body.end());
  // begin rests on the zero that ended the previous field. For the 10-byte report above it starts
  // at 1, the argument is cut from 2 up to the zero at 9, and the next step to 10 ends the loop.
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
  // Existence and type are checked first because find() throws for a missing key or another type.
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
