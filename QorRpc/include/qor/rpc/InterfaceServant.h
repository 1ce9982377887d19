// Servants: the objects that answer the methods of one named interface on a
// Server.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "qor/rpc/Export.h"
#include "qor/rpc/Message.h"
#include "qor/rpc/RpcException.h"

namespace Qor::Rpc {

// What a Server sees of a servant. Called only from the thread that runs the
// server's serving step, one request at a time. Not copied.
class QORRPC_API IInterfaceServant {
 public:
  IInterfaceServant() = default;
  IInterfaceServant(const IInterfaceServant&) = delete;
  IInterfaceServant& operator=(const IInterfaceServant&) = delete;
  virtual ~IInterfaceServant() = default;

  // The interface name this servant answers; owned by the servant.
  virtual const std::string& getInterfaceName() const = 0;
  // Answers `request` into `response`, which the server hands over fresh (status
  // 0, no arguments). May throw: the server turns it into a status-1 answer.
  virtual void invoke(const Request& request, Response& response) = 0;
};

// The method table every concrete servant uses. A servant class T derives from
// InterfaceServantBase<T>, passes its interface name to this constructor and
// registers each method it answers in its own constructor:
//
//   class Calculator : public InterfaceServantBase<Calculator> {
//    public:
//     Calculator() : InterfaceServantBase("Calculator") {
//       registerMethod("Add", &Calculator::add);
//     }
//    private:
//     void add(const Request& request, Response& response);
//   };
//
// A method reads its arguments with getArg / getArgArray and writes its results
// with addArg; it leaves the status at 0 on success.
template <typename T>
class InterfaceServantBase : public IInterfaceServant {
 public:
  using MethodFn = void (T::*)(const Request& request, Response& response);

  // One bound method; always called on the servant that owns the table.
  struct MethodEntry {
    T* object;
    MethodFn method;
  };

  explicit InterfaceServantBase(std::string interfaceName) : name(std::move(interfaceName)) {}
  ~InterfaceServantBase() override = default;

  const std::string& getInterfaceName() const override { return name; }

  // Finds the method by its exact name (letter case counts) and runs it.
  //  - no such method: status 3 (MethodNotFound), no argument added;
  //  - the method throws ArgumentException: status 4 (MethodArgumentError) and one
  //    Int32 argument, the low 32 bits of the exception's index;
  //  - anything else the method throws leaves invoke unchanged.
  // The response is neither cleared nor inspected first.
  void invoke(const Request& request, Response& response) override {
    const auto found = methods.find(request.getMethod());
    if (found == methods.end()) {
      response.setStatus(ResponseStatus::MethodNotFound);
      return;
    }
    const MethodEntry& entry = *found->second;
    try {
      (entry.object->*entry.method)(request, response);
    } catch (const ArgumentException& missing) {
      response.setStatus(ResponseStatus::MethodArgumentError);
      response.addArg<std::int32_t>(static_cast<std::int32_t>(missing.getIndex()));
    }
  }

 protected:
  // Binds `methodName` to `fn`, called on this servant; a second registration of
  // the same name replaces the first.
  void registerMethod(const std::string& methodName, MethodFn fn) {
    methods[methodName] = std::make_unique<MethodEntry>(MethodEntry{static_cast<T*>(this), fn});
  }

 private:
  std::string name;
  std::map<std::string, std::unique_ptr<MethodEntry>> methods;
};

}  // namespace Qor::Rpc
