#include "core/wire/name_lookup.h"

#include <boost/system/system_error.hpp>

namespace Velarn::Core {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Task<tcp::resolver::results_type> LookUpName(std::string host, std::string port,
                                             CancellationToken token) {
  auto executor = co_await asio::this_coro::executor;
  auto resolver = std::make_shared<tcp::resolver>(executor);
  auto result = std::make_shared<OneShot<tcp::resolver::results_type>>();
  resolver->async_resolve(
      host, port,
      [resolver, result](const boost::system::error_code& ec, tcp::resolver::results_type found) {
        if (ec) {
          result->TrySetException(std::make_exception_ptr(boost::system::system_error(ec)));
        } else {
          result->TrySetValue(std::move(found));
        }
      });
  auto registration = token.Register([executor, weak = std::weak_ptr(resolver)] {
    asio::post(executor, [weak] {
      if (auto alive = weak.lock()) alive->cancel();
    });
  });
  co_return co_await result->Wait(token);
}

}  // namespace Velarn::Core
