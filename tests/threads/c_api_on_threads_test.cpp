// The C interface on several threads: a C client shared by threads, and a C
// host reading the database while a C server's setup services write it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qorrpc/qorrpc.h"
#include "server_thread.h"

namespace {

constexpr int kCalls = 300;

// Echo calls whose arguments name the thread and the call; the number answered
// with exactly those arguments.
int checkedCCalls(qorrpc_client* client, int thread) {
  int right = 0;
  for (int i = 0; i < kCalls; ++i) {
    // Call numbers stay below 1000000, so no two threads send the same value: thread 2, call 5
    // sends 2000005. An answer handed to the wrong thread therefore fails the comparison below.
    const std::int32_t value = thread * 1000000 + i;
    const std::string text = "thread " + std::to_string(thread) + " call " + std::to_string(i);
    qorrpc_request* request = nullptr;
    qorrpc_response* response = nullptr;
    qorrpc_request_create("Echo", "Echo", &request);
    qorrpc_request_add_int32(request, value);
    qorrpc_request_add_string_n(request, text.data(), text.size());
    qorrpc_response_create(&response);
    std::int32_t got = 0;
    const char* echoed = nullptr;
    std::size_t length = 0;
    // The order matters: `got` and `echoed` are looked at only after the calls that fill them have
    // succeeded. The text is compared while the response still exists. A failed call is just not
    // counted, and the loop goes on to release both objects.
    if (qorrpc_client_call(client, request, response) == QORRPC_OK &&
        qorrpc_response_get_int32(response, 0, &got) == QORRPC_OK &&
        qorrpc_response_get_string_n(response, 1, &echoed, &length) == QORRPC_OK && got == value &&
        std::string(echoed, length) == text) {
      ++right;
    }
    qorrpc_response_destroy(response);
    qorrpc_request_destroy(request);
  }
  return right;
}

TEST(CApiOnThreads, FourThreadsShareOneClient) {
  threads_testing::ServerThread server;
  qorrpc_client* client = nullptr;
  ASSERT_EQ(qorrpc_client_create(&client), QORRPC_OK);
  ASSERT_EQ(qorrpc_client_connect(client, "127.0.0.1", server.port(), 1), QORRPC_OK);
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] { right += checkedCCalls(client, t); });
  }
  // All callers must be done before the client they share is destroyed.
  for (std::thread& thread : threads) thread.join();
  qorrpc_client_destroy(client);
  EXPECT_EQ(right.load(), 4 * kCalls);
}

std::string fatalText(int call) {
  return "fatal " + std::to_string(call);
}

// The host's thread reads the keys while the serving thread's setup services
// write them: each read is one whole text that was sent.
TEST(CApiOnThreads, DatabaseReadWhileSetupServicesWrite) {
  qorrpc_server* server = nullptr;
  std::int32_t port = 0;
  ASSERT_EQ(qorrpc_server_create(0, &server), QORRPC_OK);
  ASSERT_EQ(qorrpc_server_port(server, &port), QORRPC_OK);
  std::atomic<bool> stop{false};
  // The loop ignores the result of a step and looks at the flag between steps, so it ends only
  // after `stop` is set.
  std::thread serving([&] {
    while (!stop.load()) qorrpc_server_serve_once(server, 50, nullptr);
  });
  std::thread calling([&] {
    qorrpc_client* client = nullptr;
    qorrpc_client_create(&client);
    qorrpc_client_connect(client, "127.0.0.1", port, 1);
    // Nothing is checked on this thread; a last call that failed to store its text shows in the
    // comparison with the last text at the end of the test.
    for (int i = 0; i < kCalls; ++i) {
      qorrpc_request* request = nullptr;
      qorrpc_response* response = nullptr;
      qorrpc_request_create("SyncManager", "FatalError", &request);
      qorrpc_request_add_string(request, fatalText(i).c_str());
      qorrpc_response_create(&response);
      qorrpc_client_call(client, request, response);
      qorrpc_response_destroy(response);
      qorrpc_request_destroy(request);
    }
    qorrpc_client_destroy(client);
  });

  std::set<std::string> sent;
  // Every text that may ever be read is known beforehand, so a mixture of two writes is found by
  // its absence from the set.
  for (int i = 0; i < kCalls; ++i) sent.insert(fatalText(i));
  int wrong = 0;
  int seen = 0;
  // The loop ends after 150 reads that found the key, or after 6000 tries in all. Reads before the
  // first write give QORRPC_NOT_FOUND: they use up a try but count neither as seen nor as wrong.
  for (int read = 0; read < 20 * kCalls && seen < kCalls / 2; ++read) {
    const char* text = nullptr;
    std::size_t length = 0;
    const qorrpc_status status =
        qorrpc_database_get_string("/direct-setup/message", &text, &length);
    if (status == QORRPC_NOT_FOUND) continue;
    if (status != QORRPC_OK || sent.count(std::string(text, length)) == 0) ++wrong;
    ++seen;
    std::this_thread::yield();
  }
  // The caller is joined first, while the server still answers it; stopping the server earlier
  // could leave its remaining calls without an answer. The server is destroyed only once its own
  // thread has ended.
  calling.join();
  stop.store(true);
  serving.join();
  qorrpc_server_destroy(server);
  EXPECT_EQ(wrong, 0);
  const char* last = nullptr;
  EXPECT_EQ(qorrpc_database_get_string("/direct-setup/message", &last, nullptr), QORRPC_OK);
  // One client sends the calls one after another, so the text that stays is that of the last,
  // "fatal 299".
  EXPECT_EQ(std::string(last), fatalText(kCalls - 1));
  EXPECT_EQ(qorrpc_database_remove("/direct-setup"), QORRPC_OK);
}

}  // namespace
