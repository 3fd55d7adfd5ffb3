// JavaScriptCore releases its shared pointers through this program's copy of the standard library's
// out-of-line release code: the dynamic linker lets the program's copy stand in for the library's own. That
// library was built without type information for the sanitizers' object-type check, so a checked copy
// reports every release there as a fault that is not one. This file is linked first and, in sanitizer
// builds, compiled without that one check, so the copy the program hands out is an unchecked one; the
// program's own code stays checked.
#include <memory>

namespace Velarn::App {

// Never called: it makes this file carry the release code.
void KeepSharedReleaseCode(std::shared_ptr<int>& value) { value.reset(); }

}  // namespace Velarn::App
