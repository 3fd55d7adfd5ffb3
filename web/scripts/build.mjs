// Builds the assets that the application embeds and a relay serves (dist/: the host document, the page's
// bundle and stylesheet, the script module) and, with --tests, the test bundles (build/test/).
import * as esbuild from "esbuild";
import { copyFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const common = { absWorkingDir: web, bundle: true, format: "esm", target: "es2022", logLevel: "warning",
  jsx: "automatic", jsxImportSource: "preact" };

const tests = process.argv.indexOf("--tests");
if (tests >= 0) {
  const kind = process.argv[tests + 1];
  const dir = (d) => readdirSync(path.join(web, d)).filter((f) => f.endsWith(".test.ts") || f.endsWith(".test.tsx"))
    .map((f) => path.join(d, f));
  await esbuild.build({ ...common, entryPoints: dir(`test/${kind}`), outdir: "build/test", outbase: "test",
    outExtension: { ".js": ".mjs" }, platform: "node", packages: "external", sourcemap: "inline" });
} else {
  await esbuild.build({ ...common, entryPoints: { "workspace-script": "src/script/workspace-script.ts",
    "shared-components": "src/shared/index.ts", "workspace-page": "src/browser/main.tsx",
    "workspace": "src/shared/pages/workspace.css" }, outdir: "dist", minify: true, sourcemap: false,
    platform: "browser", legalComments: "none" });
  copyFileSync(path.join(web, "src/browser/index.html"), path.join(web, "dist/index.html"));
}
