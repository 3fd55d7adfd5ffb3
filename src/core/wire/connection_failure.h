// A failure of the network library in this program's words. The WebSocket transport and the web
// client pass every library error through here once, where it enters the core, so that what reaches
// a person says what happened to the relay ("The relay cannot be reached (Connection refused).")
// while the error's kind stays what callers branch on.
#pragma once

#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/base/async.h"
#include "core/base/cancellation.h"
#include "core/base/errors.h"

namespace Velarn::Core {

// Where the failure came: while the connection was being made (name lookup, TCP, TLS, the WebSocket
// or HTTP exchange that opens it), or on a connection that was already open.
enum class ConnectionStage { kOpening, kOpen };

// The sentence for `error`, the library's words after it. `verify_result` is the X.509 result of
// the TLS peer check (0, X509_V_OK, when there was no TLS or it passed).
std::string DescribeConnectionFailure(const boost::system::error_code& error, ConnectionStage stage,
                                      long verify_result = 0);

// `sentence` with `detail` in parentheses before its full stop, or the sentence alone without
// detail.
std::string WithDetail(std::string_view sentence, std::string_view detail);

// Awaits `task`; a time-out that it raises says `fixed_text` instead (what the step waited for when its
// time limit passed; one of the fixed texts, which live as long as the program). Other errors pass
// unchanged.
template <typename T>
Task<T> TimeoutSays(std::string_view fixed_text, Task<T> task) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      co_return co_await std::move(task);
    }
  } catch (const TimeoutError&) {
    throw TimeoutError(std::string(fixed_text));
  }
}

// Raises the cancellation error of a cancelled `token`: the time-out with `timed_out_text` when a
// time limit ended it, the plain cancellation otherwise.
[[noreturn]] void ThrowStopped(const CancellationToken& token, std::string_view timed_out_text);

}  // namespace Velarn::Core
