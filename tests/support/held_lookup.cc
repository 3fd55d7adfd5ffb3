#include "support/held_lookup.h"

#include <dlfcn.h>
#include <netdb.h>

#include <condition_variable>
#include <mutex>
#include <string_view>

namespace Velarn::Testing {

namespace {

struct Hold {
  std::mutex mutex;
  std::condition_variable wake;
  // Bumped at each release: a lookup waits until the generation it came in has been let go.
  unsigned generation = 0;
  int waiting = 0;
};

Hold& TheHold() {
  static Hold hold;
  return hold;
}

bool Held(const char* node) {
  if (node == nullptr) return false;
  const std::string_view name(node);
  const std::string_view domain(kHeldDomain);
  return name == domain || (name.ends_with(domain) && name[name.size() - domain.size() - 1] == '.');
}

}  // namespace

LookupHold::~LookupHold() {
  {
    std::lock_guard lock(TheHold().mutex);
    ++TheHold().generation;
  }
  TheHold().wake.notify_all();
}

int LookupHold::Waiting() {
  std::lock_guard lock(TheHold().mutex);
  return TheHold().waiting;
}

}  // namespace Velarn::Testing

// Takes the place of the C library's getaddrinfo in the program it is linked into.
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** result) {
  if (Velarn::Testing::Held(node)) {
    auto& hold = Velarn::Testing::TheHold();
    std::unique_lock lock(hold.mutex);
    const auto came_in = hold.generation;
    ++hold.waiting;
    hold.wake.wait(lock, [&] { return hold.generation != came_in; });
    --hold.waiting;
    return EAI_NONAME;
  }
  using Lookup = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const auto real = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return real(node, service, hints, result);
}
