// A stand-in for the status plug-in with the same exports, for the tests of the status bar and the keychain
// bridge: it records every call and answers as the test sets it up through FakeStatusState(), which the
// test finds in the loaded library by name.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "velarn_status.h"

struct FakeStatus {
  // Status functions.
  int creates = 0;
  int removes = 0;
  int opens = 0;
  std::vector<std::string> updates;  // "online|status|update"
  VLActionCallback action = nullptr;
  // Save panels: the proposed names, and the completion each was given.
  std::vector<std::string> save_names;
  VLFileCallback save_done = nullptr;
  // Keyring: the items, a status that every call returns instead when set, and what went through.
  std::map<std::string, std::string> items;
  std::optional<int> fail_with;
  int frees = 0;
  int reads = 0;
  std::vector<std::optional<std::string>> saved;  // the values given to VLLoginSave, nullopt for NULL
};

using FakeStatusStateFunction = FakeStatus* (*)();
