/*
 * Four threads send chatbox texts and typing messages through one client to a local liblo server.
 * The main thread joins them, sends a final text and then receives, so the handlers run on that
 * thread alone and the plain vector needs no lock.
 */
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <lo/lo.h>

#include "zorvik/vrchat/osc.h"

namespace zorvik::vrchat {
namespace {

// Chatbox texts from several threads while immediate messages share the
// socket: every datagram decodes whole, and the newest text wins.
TEST(OscConcurrency, ChatboxAndImmediateSendsFromManyThreads) {
  lo_server server = lo_server_new_with_proto(nullptr, LO_UDP, nullptr);
  std::atomic<int> typing{0};
  std::vector<std::string> texts;
  // The "T" type matches typing on alone; the typing off sent by exit is not counted, which keeps
  // the total at 4 * 20 = 80.
  lo_server_add_method(
      server, "/chatbox/typing", "T",
      [](const char*, const char*, lo_arg**, int, lo_message, void* c) {
        ++*static_cast<std::atomic<int>*>(c);
        return 0;
      },
      &typing);
  lo_server_add_method(
      server, "/chatbox/input", "sTF",
      [](const char*, const char*, lo_arg** argv, int, lo_message, void* t) {
        static_cast<std::vector<std::string>*>(t)->push_back(&argv[0]->s);
        return 0;
      },
      &texts);
  {
    VrchatOsc osc("127.0.0.1", lo_server_get_port(server), {.min_interval = 0.0, .clock = nullptr});
    osc.enter();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&osc, t] {
        for (int i = 0; i < 20; ++i) {
          osc.set_chatbox("t" + std::to_string(t) + " " + std::to_string(i));
          osc.set_typing(true);
        }
      });
    }
    for (auto& th : threads) th.join();
    osc.set_chatbox("last");
    // Waits for "last" before exit, which drops a text still waiting.
    for (int i = 0; i < 200 && (texts.empty() || texts.back() != "last"); ++i) lo_server_recv_noblock(server, 10);
    osc.exit();
  }
  while (lo_server_recv_noblock(server, 50) > 0) {
  }
  lo_server_free(server);
  EXPECT_EQ(typing.load(), 80);  // loopback UDP within the socket buffer: nothing lost
  ASSERT_FALSE(texts.empty());
  // Searches the whole list because exit clears the chatbox with an empty text after "last".
  EXPECT_NE(std::find(texts.begin(), texts.end(), "last"), texts.end());
}

}  // namespace
}  // namespace zorvik::vrchat
