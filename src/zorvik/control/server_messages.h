#pragma once
// What the control server does with one message of a page: the device
// catalogue is answered at once, the developer voice requests and the
// account commands run in the background, and every other command goes to
// the controller in the order the page sent it. A request that fails is
// answered to its page alone.
#include <memory>

#include <nlohmann/json.hpp>

#include "zorvik/loop/loop.h"

namespace zorvik::control {

class ServerHub;
class WebSocketSession;

// Answers one message (a JSON object) of `page`. False when an answer of
// this connection's own could not be written: the connection is done.
loop::Task<bool> handle_message(std::shared_ptr<ServerHub> hub, std::shared_ptr<WebSocketSession> page,
                                nlohmann::json msg);

}  // namespace zorvik::control
