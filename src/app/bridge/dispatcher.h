// The thread that the page bridge and the shell's services belong to (the GTK main thread in the
// application, a thread of its own in the loopback bridge program).
#pragma once

#include <functional>

namespace Velarn::App {

class IDispatcher {
 public:
  virtual ~IDispatcher() = default;
  // Runs `work` on the dispatcher's thread, later, never inside this call. Any thread.
  virtual void Post(std::function<void()> work) = 0;
};

}  // namespace Velarn::App
