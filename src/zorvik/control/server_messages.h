#pragma once
// What the control server does with one message of a page: the device
// catalogue is answered at once, the developer voice requests and the
// account commands run in the background, and every other command goes to
// the controller in the order the page sent it. A request that fails is
// answered to its page alone.
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zorvik/loop/loop.h"

namespace zorvik::control {

class ServerHub;
class WebSocketSession;

// A message a page sent that waits for the handler, decoded once by the
// reader, with what the reader learnt of it: a `set` message's keys, and
// whether it only sets values that a later value of the same keys simply
// replaces.
struct WaitingMessage {
  nlohmann::ordered_json msg;  // a JSON object, its members in the page's order
  bool is_set = false;
  // Every key a value key, and every value one its setter takes (in the
  // edition the server runs): applying this set can neither fail on its
  // values nor leave anything a later value of the same keys keeps.
  bool values_only = false;
  std::vector<std::string> keys;  // a set's keys, `type` left out, sorted
};

// Decodes a frame and reads what is needed to merge it; a frame that does
// not decode to an object is none (the handler would skip it). `consumer`:
// the server runs the consumer edition.
std::optional<WaitingMessage> classify_message(std::string_view bytes, bool binary, bool consumer);

// When `later` sets only values and a waiting set of exactly its keys can be
// reached without passing a message that touches any of them (or that is
// no set), `later` takes that set's place: the waiting values would only
// have been taken and overwritten, so the page sees what applying both in
// turn gives. A value a setter refuses is never merged, either way: it
// keeps its own answer and cannot take the place of a value before it.
// True when it did.
bool supersede_waiting(std::deque<WaitingMessage>& inbox, WaitingMessage& later);

// Answers one message (a JSON object) of `page`. False when an answer of
// this connection's own could not be written: the connection is done.
loop::Task<bool> handle_message(std::shared_ptr<ServerHub> hub, std::shared_ptr<WebSocketSession> page,
                                nlohmann::ordered_json msg);

}  // namespace zorvik::control
