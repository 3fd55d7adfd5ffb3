// Writes src/generated/shared-constants.ts from the one JSON source that the C++ build also reads,
// through the same CMake script, and src/generated/version.ts from the project's version in CMakeLists.txt,
// so no shared value is typed twice.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import path from "node:path";

const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const root = path.resolve(web, "..");
const generated = path.join(web, "src/generated");
mkdirSync(generated, { recursive: true });

// Written beside the target and renamed into place, so test runs started together never read half a file.
function replace(out, write) {
  const temp = `${out}.${process.pid}.tmp`;
  write(temp);
  if (existsSync(out) && readFileSync(out, "utf8") === readFileSync(temp, "utf8")) rmSync(temp);
  else renameSync(temp, out);
}

replace(path.join(generated, "shared-constants.ts"), (temp) => execFileSync("cmake", [
  `-DINPUT=${path.join(root, "src/core/wire/shared_constants.json")}`,
  `-DTS_OUT=${temp}`,
  "-P", path.join(root, "cmake/GenerateConstants.cmake"),
], { stdio: "inherit" }));

// major.minor.build, as the C++ build writes it (a missing build number is 0).
const project = /project\(\s*Velarn\s+VERSION\s+(\d+)\.(\d+)(?:\.(\d+))?/.exec(
  readFileSync(path.join(root, "CMakeLists.txt"), "utf8"));
if (!project) throw new Error("CMakeLists.txt names no project version");
const version = `${project[1]}.${project[2]}.${project[3] ?? "0"}`;
replace(path.join(generated, "version.ts"), (temp) => writeFileSync(temp,
  `// Generated from the project's version in CMakeLists.txt. Do not edit.\n\nexport const VersionText = "${version}";\n`));
