// Checks the coroutine rules that the compiler cannot: GCC 12 miscompiles some co_await expressions, in
// every build we make. Optimised, `while ((co_await x).has_value())` dies with SIGILL; the debug build is no
// safer, since at -O0 with ASan a braced temporary inside a co_await is freed twice. So a value is named
// before it is awaited with or tested: no co_await anywhere inside the parentheses of an if, while, for or
// switch, or of an assertion; no braced temporary and no conditional operator inside a co_await expression.
//
//   node tests/support/coroutine-rules.mjs ROOT   (checks ROOT/src, tests, bench and fuzz; exit 1 on a finding)
//
// Its own table of cases runs first, so a check that stops refusing a known form fails too.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";

// Comments, strings and character literals become blanks of the same length, so offsets keep their lines.
const blank = (text) => text.replace(/\/\/[^\n]*|\/\*[\s\S]*?\*\/|"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])'/g,
  (m) => m.replace(/[^\n]/g, " "));

const conditions = /^(?:if|while|for|switch)$/;
// An assertion tests its arguments as a condition; the throw assertions run theirs as a statement.
const assertions = /^(?:EXPECT|ASSERT)_(?!(?:NO_|ANY_)?THROW$)[A-Z0-9_]+$/;

// The word right before `at` (blanks skipped), or "".
function wordBefore(code, at) {
  const match = /([A-Za-z_][A-Za-z0-9_]*)\s*$/.exec(code.slice(Math.max(0, at - 80), at));
  return match ? match[1] : "";
}

// What encloses offset `at` up to its block: the statement words before each parenthesis left open there,
// innermost first. Parentheses closed before `at` are skipped; a brace ends the search (a block, or a
// lambda's body, is a place of its own), a semicolon does not (for's clauses are separated by them).
function openParentheses(code, at) {
  const found = [];
  let depth = 0;
  for (let i = at - 1; i >= 0; i--) {
    const c = code[i];
    if (c === "{" || c === "}") break;
    if (c === ")") depth++;
    else if (c === "(") {
      if (depth > 0) depth--;
      else found.push(wordBefore(code, i));
    }
  }
  return found;
}

// The findings of one source text, each as [line, what].
export function check(source) {
  const code = blank(source);
  const findings = [];
  for (const match of code.matchAll(/\bco_await\b/g)) {
    const at = match.index;
    const line = code.slice(0, at).split("\n").length;
    const end = code.indexOf(";", at);
    const expression = code.slice(at, end < 0 ? undefined : end);
    const words = openParentheses(code, at);
    if (words.some((w) => conditions.test(w))) findings.push([line, "co_await inside a condition"]);
    else if (words.some((w) => assertions.test(w))) findings.push([line, "co_await inside an assertion's condition"]);
    if (/[(,]\s*\{|[A-Za-z0-9_>]\{/.test(expression)) findings.push([line, "braced temporary in a co_await"]);
    if (/\?/.test(expression)) findings.push([line, "conditional operator in a co_await"]);
  }
  return findings;
}

// The check's own cases: a line of code and what it must find there (nothing: the form is allowed).
const cases = [
  ["auto value = co_await x;", []],
  ["co_await Send(std::move(message));", []],
  ["co_return co_await reply->Wait(token);", []],
  ["if (ready) co_await x;", []],
  ["for (auto& item : items) co_await Send(item);", []],
  ["while (!done) { co_await Delay(step, token); }", []],
  ["if (ok) {\n  co_await x;\n}", []],
  ["Check(co_await x);", []],
  ["auto reached = std::make_shared<OneShot<bool>>();\nco_await reached->Wait(token);", []],
  ["// while (co_await x)\nco_await y;", []],
  ["EXPECT_THROW(co_await Accept(path), IoError);", []],
  ["while (co_await x) {}", ["co_await inside a condition"]],
  ["if (co_await x) {}", ["co_await inside a condition"]],
  ["switch (co_await x) {}", ["co_await inside a condition"]],
  ["while ((co_await x).has_value()) {}", ["co_await inside a condition"]],
  ["if (!(co_await x)) {}", ["co_await inside a condition"]],
  ["for (; co_await x;) {}", ["co_await inside a condition"]],
  ["for (auto v = co_await x; v; ) {}", ["co_await inside a condition"]],
  ["if (Valid(co_await Read(socket))) {}", ["co_await inside a condition"]],
  ["if (ready &&\n    (co_await x).ok) {}", ["co_await inside a condition"]],
  ["while (auto m = co_await Next(); m) {}", ["co_await inside a condition"]],
  ["EXPECT_TRUE(co_await x);", ["co_await inside an assertion's condition"]],
  ["ASSERT_EQ((co_await x).size(), 2u);", ["co_await inside an assertion's condition"]],
  ["co_await Send(Message{.Kind = kind});", ["braced temporary in a co_await"]],
  ["co_await Send(x, {});", ["braced temporary in a co_await"]],
  ["co_await (ready ? First() : Second());", ["conditional operator in a co_await"]],
];

const failed = [];
for (const [code, expected] of cases) {
  const got = check(code).map(([, what]) => what);
  if (JSON.stringify(got) !== JSON.stringify(expected)) {
    failed.push(`self-test: ${JSON.stringify(code)} gave ${JSON.stringify(got)}, not ${JSON.stringify(expected)}`);
  }
}
if (failed.length > 0) {
  for (const failure of failed) console.error(failure);
  process.exit(1);
}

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

const findings = [];
for (const path of sources) {
  for (const [line, what] of check(readFileSync(path, "utf8"))) {
    findings.push(`${relative(root, path)}:${line}: ${what}`);
  }
}
for (const finding of findings) console.error(finding);
if (findings.length > 0) {
  console.error(`${findings.length} co_await expression(s) to rewrite: name the value first.`);
  process.exit(1);
}
console.log(`${sources.length} files checked, ${cases.length} own cases passed`);
