// The argument factory before and after the one-time registration. Every test
// case runs in a process of its own, so "before" really is before.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ipc/ipc.h"
#include "qor/rpc/Message.h"
#include "qor/rpc/MessageArgFactory.h"
#include "rpc/string_values.h"

using namespace Qor::Rpc;

namespace {

// ctest runs each case in a process of its own; the whole binary run at once
// has registered the types by the time the later cases that need a fresh
// process come, and those then say so instead of failing.
#define SKIP_UNLESS_NOTHING_REGISTERED()                       \
  if (MessageArgFactory::getInstance().getCreatorCount() != 0) \
  GTEST_SKIP() << "needs a process where no argument type is registered yet (run it alone)"

// Checks the factory's table of creators and the per-type traits, first empty and then filled by
// registration. Both belong to the whole process and nothing here empties them again, so the cases
// that need the empty state skip themselves once a creator exists. The others start with the
// standard registration and then look at counts, made objects and function pointers. One case adds
// two codes for good, so in a shared process the cases that expect exactly 14 creators have to run
// before it.
TEST(ArgFactoryBeforeRegistration, EmptyTableAndNoArgumentCanBeMade) {
  SKIP_UNLESS_NOTHING_REGISTERED();
  const MessageArgFactory& factory = MessageArgFactory::getInstance();
  EXPECT_EQ(factory.getCreatorCount(), 0u);
  for (std::int32_t code = 0; code < 14; ++code) EXPECT_EQ(factory.createArg(code), nullptr);
  EXPECT_FALSE(ArgTypeTraits<std::int32_t>::scalarCode.has_value());
  EXPECT_EQ(ArgTypeTraits<std::string>::reader, nullptr);

  // The constructor itself throws, so an argument object without a valid type code never comes
  // into being.
  EXPECT_THROW(MessageArg<std::string>(), IllegalArgTypeException);
  EXPECT_THROW(MessageArrayArg<std::int64_t>(), IllegalArgTypeException);

  Request request("I", "M");
  EXPECT_THROW(request.addArg<std::int32_t>(1), IllegalArgTypeException);
  EXPECT_THROW(request.addArg("text"), IllegalArgTypeException);
  const std::vector<double> copied{1.0};
  EXPECT_THROW(request.addArgArray(copied), IllegalArgTypeException);
  // std::move is only a cast: the vector still has its 2 elements afterwards only if the add
  // throws before it takes the contents. The const vector above takes the copying way in.
  std::vector<double> taken{1.0, 2.0};
  EXPECT_THROW(request.addArgArray(std::move(taken)), IllegalArgTypeException);
  EXPECT_EQ(taken.size(), 2u) << "the vector must not be taken over when the add fails";
  EXPECT_EQ(request.getArgCount(), 0u);
}

TEST(ArgFactoryBeforeRegistration, NullReaderOrWriterIsRefused) {
  SKIP_UNLESS_NOTHING_REGISTERED();
  // Each call passes one good function and one null, so the reader and the writer are shown to be
  // checked separately.
  EXPECT_THROW(MessageArgFactory::registerArgType<double>(5, nullptr, ipc_write_doubles),
               IllegalArgTypeException);
  EXPECT_THROW(MessageArgFactory::registerArgType<float>(4, ipc_read_floats, nullptr),
               IllegalArgTypeException);
}

// True if the factory makes an object of exactly the class Arg for this code. The null test comes
// first because the later terms dereference the pointer. The code comparison suits standard codes
// only: an object made for the extra code 20 reports 2 and would give false.
template <typename Arg>
bool madeAs(const MessageArgFactory& factory, std::int32_t code) {
  auto arg = factory.createArg(code);
  return arg != nullptr && dynamic_cast<Arg*>(arg.get()) != nullptr && arg->getType() == code &&
         !arg->isOwned();
}

TEST(ArgFactory, StandardRegistrationFillsFourteenCodes) {
  MessageArgFactory::registerStandardArgTypes();
  const MessageArgFactory& factory = MessageArgFactory::getInstance();
  // Seven element types, each with a single and an array form. The array code is the single code
  // plus 7, so 32-bit integers have 2 and 9.
  EXPECT_EQ(factory.getCreatorCount(), 14u);
  EXPECT_TRUE(madeAs<MessageArg<char>>(factory, 0));
  EXPECT_TRUE(madeAs<MessageArg<std::int16_t>>(factory, 1));
  EXPECT_TRUE(madeAs<MessageArg<std::int32_t>>(factory, 2));
  EXPECT_TRUE(madeAs<MessageArg<std::int64_t>>(factory, 3));
  EXPECT_TRUE(madeAs<MessageArg<float>>(factory, 4));
  EXPECT_TRUE(madeAs<MessageArg<double>>(factory, 5));
  EXPECT_TRUE(madeAs<MessageArg<std::string>>(factory, 6));
  EXPECT_TRUE(madeAs<MessageArrayArg<char>>(factory, 7));
  EXPECT_TRUE(madeAs<MessageArrayArg<std::int16_t>>(factory, 8));
  EXPECT_TRUE(madeAs<MessageArrayArg<std::int32_t>>(factory, 9));
  EXPECT_TRUE(madeAs<MessageArrayArg<std::int64_t>>(factory, 10));
  EXPECT_TRUE(madeAs<MessageArrayArg<float>>(factory, 11));
  EXPECT_TRUE(madeAs<MessageArrayArg<double>>(factory, 12));
  EXPECT_TRUE(madeAs<MessageArrayArg<std::string>>(factory, 13));
  // 14 and -1 lie just outside the table, -128 and 127 are the ends of a signed byte, and 20 is
  // free until another case registers it.
  for (std::int32_t code : {14, -1, -128, 127, 20}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(factory.createArg(code), nullptr);
  }
  EXPECT_EQ(ArgTypeTraits<std::int32_t>::reader, ipc_read_int32s);
  EXPECT_EQ(ArgTypeTraits<std::string>::writer, writeString);
}

TEST(ArgFactory, SecondRegistrationChangesNothing) {
  MessageArgFactory::registerStandardArgTypes();
  auto* before = ArgTypeTraits<char>::reader;
  MessageArgFactory::registerStandardArgTypes();
  EXPECT_EQ(MessageArgFactory::getInstance().getCreatorCount(), 14u);
  EXPECT_EQ(ArgTypeTraits<char>::reader, before);
  EXPECT_EQ(ArgTypeTraits<char>::scalarCode, 0);
  EXPECT_EQ(ArgTypeTraits<char>::arrayCode, 7);
}

// These two stand in only as function addresses that differ from the standard ones; the test
// compares pointers and does no transfer through them.
IpcStatus otherReader(IpcHandle, std::int32_t*, std::int32_t) {
  return -3;
}
IpcStatus otherWriter(IpcHandle, const std::int32_t*, std::int32_t) {
  return -4;
}

// Codes and functions already set stay; the table gains 20 and 27, whose
// objects still carry the element type's codes.
TEST(ArgFactory, RegisteringAKnownTypeUnderAnotherCode) {
  MessageArgFactory::registerStandardArgTypes();
  MessageArgFactory::registerArgType<std::int32_t>(20, otherReader, otherWriter);
  const MessageArgFactory& factory = MessageArgFactory::getInstance();
  EXPECT_EQ(ArgTypeTraits<std::int32_t>::scalarCode, 2);
  EXPECT_EQ(ArgTypeTraits<std::int32_t>::arrayCode, 9);
  EXPECT_EQ(ArgTypeTraits<std::int32_t>::reader, ipc_read_int32s);
  EXPECT_EQ(ArgTypeTraits<std::int32_t>::writer, ipc_write_int32s);
  // 14 standard codes plus 20 and its array partner 20 + 7 = 27.
  EXPECT_EQ(factory.getCreatorCount(), 16u);
  auto single = factory.createArg(20);
  auto array = factory.createArg(27);
  ASSERT_NE(single, nullptr);
  ASSERT_NE(array, nullptr);
  EXPECT_NE(dynamic_cast<MessageArg<std::int32_t>*>(single.get()), nullptr);
  EXPECT_NE(dynamic_cast<MessageArrayArg<std::int32_t>*>(array.get()), nullptr);
  EXPECT_EQ(single->getType(), 2);
  EXPECT_EQ(array->getType(), 9);
}

// The first calls may come on several threads at once; each returns only once
// the table is complete.
TEST(ArgFactory, FirstRegistrationOnManyThreadsRunsOnce) {
  SKIP_UNLESS_NOTHING_REGISTERED();
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  // One int per thread, sized before the threads start, so no two threads write the same memory. A
  // vector<bool> would pack several flags into one byte and make these writes a data race.
  std::vector<int> sawComplete(kThreads, 0);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i, &sawComplete] {
      MessageArgFactory::registerStandardArgTypes();
      const MessageArgFactory& factory = MessageArgFactory::getInstance();
      // Checked right after the thread's own call. Had that call returned while another thread was
      // still filling the table, the count could be below 14 or the last code, 13, absent.
      sawComplete[i] = factory.getCreatorCount() == 14 && factory.createArg(13) != nullptr;
    });
  }
  // Joining first makes the threads' writes visible here and keeps the expectations on the main
  // thread.
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(sawComplete[i]) << "thread " << i;
  EXPECT_EQ(MessageArgFactory::getInstance().getCreatorCount(), 14u);
}

}  // namespace
