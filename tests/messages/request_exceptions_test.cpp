// Texts of the request exceptions for each status, and the responses whose
// arguments turn the exception under construction into ArgumentException.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "qor/rpc/Message.h"
#include "qor/rpc/MessageArgFactory.h"
#include "qor/rpc/RequestException.h"

using namespace Qor::Rpc;

namespace {

// The request is never sent; it supplies the two names that appear in the exception texts.
class RequestExceptionTest : public ::testing::Test {
 protected:
  void SetUp() override { MessageArgFactory::registerStandardArgTypes(); }
  Request request{"SyncManager", "YieldToken"};
};

// The texts are compared with a std::string on one side, which makes EXPECT_EQ compare characters
// even where what() returns a plain pointer.
const std::string kPrefix = "Error calling SyncManager.YieldToken: ";

TEST_F(RequestExceptionTest, DetailsWithoutResponse) {
  // These two classes take no response: the status and the detail follow from the class alone.
  const InterfaceNotFoundException notFound(request);
  EXPECT_EQ(notFound.what(), kPrefix + "Unknown interface.");
  EXPECT_EQ(notFound.getStatus(), 2);
  const MethodNotFoundException noMethod(request);
  EXPECT_EQ(noMethod.what(), kPrefix + "Unknown method.");
  EXPECT_EQ(noMethod.getStatus(), 3);
  // Throwing an object copies it, so text and status both have to survive a copy.
  const MethodNotFoundException copy = noMethod;
  EXPECT_EQ(copy.what(), kPrefix + "Unknown method.");
  EXPECT_EQ(copy.getStatus(), 3);
}

enum class Kind { General, MethodArgument, Interface };

// Each row sets either the detail or the index, never both, and that choice says which of the two
// handlers the row must end in.
struct ResponseCase {
  const char* name;
  Kind kind;
  std::function<void(Response&)> fill;
  std::optional<std::string> detail;      // the text's detail, or
  std::optional<std::uint64_t> argIndex;  // ArgumentException with this index
};

// A general error takes up to two strings, joined by ": ", and does not look further. The other
// two kinds need an Int32 at index 0: an Int16 or Int64 is not converted, and a missing argument
// counts as a bad one at index 0.
const ResponseCase kResponseCases[] = {
    {"general, no argument", Kind::General, [](Response&) {}, "", {}},
    {"general, one string", Kind::General, [](Response& r) { r.addArg("boom"); }, "boom", {}},
    {"general, type and text",
     Kind::General,
     [](Response& r) {
       r.addArg("std::runtime_error");
       r.addArg("disk full");
     },
     "std::runtime_error: disk full",
     {}},
    {"general, third string ignored",
     Kind::General,
     [](Response& r) {
       r.addArg("a");
       r.addArg("b");
       r.addArg("c");
     },
     "a: b",
     {}},
    {"general, third of another kind ignored",
     Kind::General,
     [](Response& r) {
       r.addArg("a");
       r.addArg("b");
       r.addArg<std::int32_t>(3);
     },
     "a: b",
     {}},
    {"general, Int32 at 0", Kind::General, [](Response& r) { r.addArg<std::int32_t>(1); }, {}, 0},
    {"general, string array at 0",
     Kind::General,
     [](Response& r) { r.addArgArray(std::vector<std::string>{"a"}); },
     {},
     0},
    {"general, Byte at 1",
     Kind::General,
     [](Response& r) {
       // The first argument is good and the second is not, so the reported index must be 1, the
       // place of the bad one.
       r.addArg("a");
       r.addArg('x');
     },
     {},
     1},
    {"argument, index 2",
     Kind::MethodArgument,
     [](Response& r) { r.addArg<std::int32_t>(2); },
     "Bad or missing argument, index=2",
     {}},
    {"argument, no argument", Kind::MethodArgument, [](Response&) {}, {}, 0},
    {"argument, string at 0", Kind::MethodArgument, [](Response& r) { r.addArg("2"); }, {}, 0},
    {"argument, Int16 at 0",
     Kind::MethodArgument,
     [](Response& r) { r.addArg<std::int16_t>(2); },
     {},
     0},
    {"argument, Int32 array at 0",
     Kind::MethodArgument,
     [](Response& r) { r.addArgArray(std::vector<std::int32_t>{2}); },
     {},
     0},
    {"interface, negative code",
     Kind::Interface,
     [](Response& r) { r.addArg<std::int32_t>(-7); },
     "Error code: -7",
     {}},
    {"interface, no argument", Kind::Interface, [](Response&) {}, {}, 0},
    {"interface, Int64 at 0",
     Kind::Interface,
     [](Response& r) { r.addArg<std::int64_t>(5); },
     {},
     0},
};

TEST_F(RequestExceptionTest, DetailsFromResponseOrArgumentException) {
  for (const ResponseCase& c : kResponseCases) {
    SCOPED_TRACE(c.name);
    Response response;
    c.fill(response);
    // A constructor that finishes is followed by a throw of its object, so both outcomes leave
    // through the handlers below. If the constructor itself throws ArgumentException, the status
    // check after it is skipped.
    try {
      switch (c.kind) {
        case Kind::General: {
          const GeneralException e(request, response);
          EXPECT_EQ(e.getStatus(), 1);
          throw e;
        }
        case Kind::MethodArgument: {
          const MethodArgumentException e(request, response);
          EXPECT_EQ(e.getStatus(), 4);
          throw e;
        }
        case Kind::Interface: {
          const InterfaceException e(request, response);
          EXPECT_EQ(e.getStatus(), 5);
          throw e;
        }
      }
    } catch (const RequestException& e) {
      // Without this check, a row that expects an ArgumentException would go on to read an empty
      // optional.
      ASSERT_TRUE(c.detail.has_value()) << "unexpected " << e.what();
      EXPECT_EQ(e.what(), kPrefix + *c.detail);
    } catch (const ArgumentException& e) {
      // The reverse case: an exception that should have been built was refused. The assertion
      // stops the whole test, so rows after it do not run.
      ASSERT_TRUE(c.argIndex.has_value()) << "unexpected ArgumentException";
      EXPECT_EQ(e.getIndex(), *c.argIndex);
    }
  }
}

}  // namespace
