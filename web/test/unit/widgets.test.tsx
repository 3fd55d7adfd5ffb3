import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { Window } from "happy-dom";
import { render, type ComponentChild } from "preact";
import { DeviceDetailsView } from "../../src/shared/device-details-view";
import { IconNames, VelarnIcon } from "../../src/shared/velarn-icon";
import { PlaceholderText } from "../../src/shared/widget-constants";
import { AccountPath, DevicesPath, WorkspaceNavigation } from "../../src/shared/workspace-navigation";

const window = new Window();
Object.assign(globalThis, { document: window.document });

function mount(node: ComponentChild): HTMLElement {
  const root = window.document.createElement("div") as unknown as HTMLElement;
  render(node, root);
  return root;
}

describe("VelarnIcon", () => {
  test("nine distinct names, each drawn; unset draws the first", () => {
    assert.equal(new Set(IconNames).size, 9);
    for (const name of IconNames) assert.ok(mount(<VelarnIcon Name={name} />).querySelector("svg")!.children.length > 0, name);
    assert.equal(mount(<VelarnIcon />).innerHTML, mount(<VelarnIcon Name={IconNames[0]} />).innerHTML);
  });

  test("a name outside the set, in another case or empty, draws an empty icon with its four attributes", () => {
    for (const name of ["", "Search", "nope"]) {
      const svg = mount(<VelarnIcon Name={name} />).querySelector("svg")!;
      assert.equal(svg.children.length, 0);
      assert.deepEqual(svg.getAttributeNames(), ["class", "viewBox", "aria-hidden", "focusable"]);
      assert.deepEqual([svg.getAttribute("aria-hidden"), svg.getAttribute("focusable")], ["true", "false"]);
    }
  });
});

describe("DeviceDetailsView", () => {
  test("without details only the placeholder block, whatever the name", () => {
    const root = mount(<DeviceDetailsView Name="PC" />);
    assert.equal(root.querySelector("dl"), null);
    assert.ok(!root.textContent!.includes("PC"));
  });

  test("empty values show the placeholder; the name row shows the name; addresses carry the marker", () => {
    const root = mount(<DeviceDetailsView Name="Office" Details={{ localAddresses: "", macAddresses: "", user: "",
      publicAddress: null }} />);
    const values = [...root.querySelectorAll("dd")];
    assert.deepEqual(values.map((d) => d.textContent), ["Office", PlaceholderText, PlaceholderText, PlaceholderText,
      PlaceholderText]);
    assert.deepEqual(values.map((d) => d.getAttribute("dir")), [null, null, "ltr", "ltr", "ltr"]);
  });

  test("markup in remote values stays text", () => {
    const hostile = '<img src=x onerror="alert(1)"><script>alert(2)</script>';
    const root = mount(<DeviceDetailsView Name={hostile} Details={{ localAddresses: hostile, macAddresses: hostile,
      user: hostile, publicAddress: hostile }} />);
    assert.equal(root.querySelectorAll("img, script").length, 0);
    assert.deepEqual([...root.querySelectorAll("dd")].map((d) => d.textContent), Array(5).fill(hostile));
  });
});

describe("WorkspaceNavigation", () => {
  test("three links, or four with backups", () => {
    assert.equal(mount(<WorkspaceNavigation />).querySelectorAll("a").length, 3);
    assert.equal(mount(<WorkspaceNavigation CanManageBackups />).querySelectorAll("a").length, 4);
  });

  test("the default marks the first link", () => {
    const links = [...mount(<WorkspaceNavigation />).querySelectorAll("a")];
    assert.deepEqual(links.map((a) => a.getAttribute("aria-current")), ["page", null, null]);
  });

  test("the current path marks only its link; others have an empty style and no current-page attribute", () => {
    const links = [...mount(<WorkspaceNavigation CurrentPath={DevicesPath} CanManageBackups />).querySelectorAll("a")];
    assert.deepEqual(links.map((a) => a.getAttribute("class")), ["", "active", "", ""]);
    assert.deepEqual(links.map((a) => a.hasAttribute("aria-current")), [false, true, false, false]);
  });

  for (const path of [DevicesPath + "/", AccountPath.toUpperCase(), null, "/nowhere"]) {
    test(`${JSON.stringify(path)} marks no link`, () => {
      const links = [...mount(<WorkspaceNavigation CurrentPath={path} />).querySelectorAll("a")];
      assert.ok(links.every((a) => !a.hasAttribute("aria-current")));
    });
  }
});
