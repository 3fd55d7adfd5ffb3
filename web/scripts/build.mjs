// Builds the page as a relay serves it to a browser (dist/: the host document, the page's bundle and
// stylesheet, the script module, the icon), with --app OUTDIR the application's own assets (its host
// document, router and page adapter around the same page, the stylesheet, the script module and the icon)
// together with the GResource list that compiles them into the program, and with --tests KIND the test
// bundles (build/test/).
import * as esbuild from "esbuild";
import { copyFileSync, mkdirSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const common = { absWorkingDir: web, bundle: true, format: "esm", target: "es2022", logLevel: "warning",
  jsx: "automatic", jsxImportSource: "preact" };

// The application's icon, also installed for the desktop under the application's id.
const icon = "org.velarn.Velarn.svg";
const copyIcon = (outdir) => copyFileSync(path.join(web, "src/shared", icon), path.join(outdir, icon));

const tests = process.argv.indexOf("--tests");
const app = process.argv.indexOf("--app");
if (app >= 0) {
  const outdir = path.resolve(process.argv[app + 1]);
  rmSync(outdir, { recursive: true, force: true });
  mkdirSync(outdir, { recursive: true });
  await esbuild.build({ ...common, entryPoints: { app: "src/app/main.tsx",
    "workspace-script": "src/script/workspace-script.ts", "workspace": "src/shared/pages/workspace.css" }, outdir,
    minify: true, sourcemap: false, platform: "browser", legalComments: "none" });
  copyFileSync(path.join(web, "src/app/index.html"), path.join(outdir, "index.html"));
  copyIcon(outdir);
  const files = readdirSync(outdir).filter((f) => !f.endsWith(".xml")).sort();
  const list = files.map((f) => `    <file>${f}</file>`).join("\n");
  writeFileSync(path.join(outdir, "assets.gresource.xml"), `<?xml version="1.0" encoding="UTF-8"?>
<gresources>
  <gresource prefix="/org/velarn/Velarn/page">
${list}
  </gresource>
</gresources>
`);
} else if (tests >= 0) {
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
  copyIcon(path.join(web, "dist"));
}
