// Writes src/generated/shared-constants.ts from the one JSON source that the C++ build also reads,
// through the same CMake script, so no shared value is typed twice.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, renameSync, rmSync } from "node:fs";
import { fileURLToPath } from "node:url";
import path from "node:path";

const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const root = path.resolve(web, "..");
const out = path.join(web, "src/generated/shared-constants.ts");
// Written beside the target and renamed into place, so test runs started together never read half a file.
const temp = `${out}.${process.pid}.tmp`;
mkdirSync(path.dirname(out), { recursive: true });
execFileSync("cmake", [
  `-DINPUT=${path.join(root, "src/core/wire/shared_constants.json")}`,
  `-DTS_OUT=${temp}`,
  "-P", path.join(root, "cmake/GenerateConstants.cmake"),
], { stdio: "inherit" });
if (existsSync(out) && readFileSync(out, "utf8") === readFileSync(temp, "utf8")) rmSync(temp);
else renameSync(temp, out);
