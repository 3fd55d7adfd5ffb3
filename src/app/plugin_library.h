// Finding and loading the status plug-in. Both the status bar and the keychain bridge load the same
// library; it stays loaded for the life of the process.
#pragma once

#include <filesystem>
#include <string>

namespace Velarn::App {

// The plug-in's place relative to the running program: <program directory>/../lib/velarn/. The path
// comes from the program's own location, never from a search path or the working directory, so nothing
// in the environment can choose which code is loaded.
std::filesystem::path StatusPluginPath();

// Loads the library at `path` (an absolute path) and never unloads it. Raises InvalidOperationError
// when it cannot be loaded.
void* OpenPlugin(const std::filesystem::path& path);

// The address of the export `name`; raises InvalidOperationError when it is missing.
void* PluginSymbol(void* library, const char* name);

template <typename Function>
Function BindPlugin(void* library, const char* name) {
  return reinterpret_cast<Function>(PluginSymbol(library, name));
}

}  // namespace Velarn::App
