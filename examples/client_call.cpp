// A client call with qorrpc::wrap: asks a server which interfaces it answers,
// then reports a fatal error to its "SyncManager".
//
//   client_call HOST PORT
#include <cstdlib>
#include <iostream>
#include <string>

#include "qorrpc/wrap.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: client_call HOST PORT\n";
    return 2;
  }
  try {
    qorrpc::wrap::Client client(argv[1], std::atoi(argv[2]), 3);  // up to 3 attempts

    qorrpc::wrap::Request ask("ServiceProvider", "GetAllInterfaces");
    qorrpc::wrap::Response interfaces;
    client.makeRemoteCall(ask, interfaces);
    for (const std::string& name : interfaces.getArgArrayString(0)) {
      std::cout << "interface " << name << "\n";
    }

    qorrpc::wrap::Request report("SyncManager", "FatalError");
    report.addArgString("disk full");
    qorrpc::wrap::Response done;
    client.makeRemoteCall(report, done);
    std::cout << "FatalError answered with status " << done.getResponse().getStatus() << "\n";
  } catch (const Qor::Rpc::RequestException& refused) {
    // The server answered with a status other than 0.
    std::cerr << refused.what() << " (status " << refused.getStatus() << ")\n";
    return 1;
  } catch (const Qor::Rpc::RpcException& failed) {
    // No connection, or the connection failed.
    std::cerr << failed.what() << "\n";
    return 3;
  } catch (const Qor::Rpc::ArgumentException& unexpected) {
    // The response did not carry what we asked for.
    std::cerr << unexpected.what() << " at " << unexpected.getIndex() << "\n";
    return 1;
  }
  return 0;
}
