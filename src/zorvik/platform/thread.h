#pragma once
// The one way to start a named thread ("zorvik-capture", "zorvik-osc").
//
// The thread carries its name (visible in debuggers and `ps -L`); an
// exception escaping `body` is logged as "unhandled error in thread <name>"
// and ends only that thread: the process lives on.
#include <functional>
#include <string>
#include <thread>

namespace zorvik {

std::thread start_named_thread(std::string name, std::function<void()> body);

}  // namespace zorvik
