// Checks the one coroutine rule that the compiler cannot: GCC 12 miscompiles some co_await expressions in
// optimised builds (the debug build that the tests use is not affected, so only this check catches them).
// A value is named before it is awaited with or tested: no co_await inside an if, while or assertion
// condition, and no braced temporary or conditional operator inside a co_await expression.
//
//   node tests/support/coroutine-rules.mjs ROOT   (checks ROOT/src, tests, bench and fuzz; exit 1 on a finding)
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";

const root = process.argv[2] ?? ".";
const sources = [];
const walk = (dir) => {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) walk(path);
    else if (/\.(cc|h|cpp)$/.test(name)) sources.push(path);
  }
};
for (const top of ["src", "tests", "bench", "fuzz"]) {
  try { walk(join(root, top)); } catch { /* a tree without that folder */ }
}

// Comments, strings and character literals become blanks of the same length, so offsets keep their lines.
const blank = (text) => text.replace(/\/\/[^\n]*|\/\*[\s\S]*?\*\/|"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])'/g,
  (m) => m.replace(/[^\n]/g, " "));

const findings = [];
for (const path of sources) {
  const code = blank(readFileSync(path, "utf8"));
  for (const match of code.matchAll(/\bco_await\b/g)) {
    const at = match.index;
    const line = code.slice(0, at).split("\n").length;
    const end = code.indexOf(";", at);
    const expression = code.slice(at, end < 0 ? undefined : end);
    const before = code.slice(code.lastIndexOf("\n", at) + 1, at);
    const where = `${relative(root, path)}:${line}`;
    if (/\b(while|if|switch)\s*\([^;{}()]*$/.test(before)) findings.push(`${where}: co_await inside a condition`);
    else if (/\b(EXPECT|ASSERT)_(TRUE|FALSE|EQ|NE|LT|LE|GT|GE)\s*\(\s*$/.test(before)) {
      findings.push(`${where}: co_await inside an assertion's condition`);
    }
    if (/[(,]\s*\{|[A-Za-z0-9_>]\{/.test(expression)) findings.push(`${where}: braced temporary in a co_await`);
    if (/\?/.test(expression)) findings.push(`${where}: conditional operator in a co_await`);
  }
}
for (const finding of findings) console.error(finding);
if (findings.length > 0) {
  console.error(`${findings.length} co_await expression(s) to rewrite: name the value first.`);
  process.exit(1);
}
console.log(`${sources.length} files checked`);
