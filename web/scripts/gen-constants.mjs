// Writes src/generated/shared-constants.ts from the one JSON source that the C++ build also reads,
// through the same CMake script, so no shared value is typed twice.
import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import path from "node:path";

const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const root = path.resolve(web, "..");
execFileSync("cmake", [
  `-DINPUT=${path.join(root, "src/core/shared_constants.json")}`,
  `-DTS_OUT=${path.join(web, "src/generated/shared-constants.ts")}`,
  "-P", path.join(root, "cmake/GenerateConstants.cmake"),
], { stdio: "inherit" });
