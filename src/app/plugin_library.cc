/*
 * Works out where the plug-in lies from the /proc/self/exe link, loads it with dlopen and looks up
 * its exports. A failure at any step ends in the same kPluginMissingText error: an unresolved
 * program location becomes an empty path, which OpenPlugin refuses.
 */
#include "app/plugin_library.h"

#include <dlfcn.h>

#include <system_error>

#include "app/app_texts.h"
#include "core/base/errors.h"

namespace Velarn::App {

namespace fs = std::filesystem;

inline constexpr std::string_view kPluginRelativePath = "../lib/velarn/libVelarnStatus.so";

std::filesystem::path StatusPluginPath() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return {};
  // A program at /opt/v/bin/velarn gives /opt/v/lib/velarn/libVelarnStatus.so.
  return (self.parent_path() / kPluginRelativePath).lexically_normal();
}

void* OpenPlugin(const std::filesystem::path& path) {
  // dlopen would look for a name without a slash in its search paths, so only absolute paths go
  // through.
  if (path.empty() || !path.is_absolute()) {
    throw Core::InvalidOperationError(std::string(kPluginMissingText));
  }
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) throw Core::InvalidOperationError(std::string(kPluginMissingText));
  return library;
}

void* PluginSymbol(void* library, const char* name) {
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) throw Core::InvalidOperationError(std::string(kPluginMissingText));
  return symbol;
}

}  // namespace Velarn::App
