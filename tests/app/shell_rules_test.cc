// The shell's fixed rules: which opened URLs bring the windows forward, which links may reach the URL
// launcher, and the page's assets served by name.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/app_texts.h"
#include "app/assets/page_assets.h"
#include "app/shell/link_policy.h"
#include "app/url_hook.h"
#include "core/base/errors.h"

namespace Velarn::App {
namespace {

TEST(UrlHook, OnlyTheWholeShowWindowUrlMatches) {
  using Urls = std::vector<std::optional<std::string>>;
  const std::string show(kShowWindowUrl);
  struct Case {
    Urls urls;
    bool handled;
  };
  const Case cases[] = {
      {{show}, true},
      {{"https://example.org/", show, "velarn://other"}, true},
      {{show, show}, true},  // still one call
      {{"VELARN://OPEN"}, false},
      {{show + "/"}, false},
      {{show + "?x=1"}, false},
      {{show + "#top"}, false},
      {{std::nullopt}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    int shown = 0;
    EXPECT_EQ(UrlHook(c.urls, [&] { ++shown; }), c.handled);
    EXPECT_EQ(shown, c.handled ? 1 : 0);
  }
}

TEST(LinkPolicy, OpensHttpsAndLoopbackHttpOnly) {
  struct Case {
    const char* link;
    std::optional<std::string_view> refusal;  // nullopt: opened
  };
  const Case cases[] = {
      {"https://relay.example/device?token=abc", std::nullopt},
      {"http://127.0.0.1:8080/device", std::nullopt},
      {"http://localhost/device", std::nullopt},
      {"http://[::1]:9/x", std::nullopt},
      {"http://relay.example/device", kLinkRefusedText},
      {"file:///etc/passwd", kLinkRefusedText},
      {"javascript:alert(1)", kLinkRefusedText},
      {"velarn://open", kLinkRefusedText},
      {"smb://server/share", kLinkRefusedText},
      {"https://user:secret@relay.example/", kLinkRefusedText},
      {"/device?token=abc", kLinkNotAbsoluteText},
      {"relay.example/device", kLinkNotAbsoluteText},
      {"", kLinkNotAbsoluteText},
      {"https://relay.example/a b", kLinkNotAbsoluteText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    if (!c.refusal) {
      EXPECT_EQ(CheckedDeviceLink(c.link), c.link);
      continue;
    }
    try {
      CheckedDeviceLink(c.link);
      ADD_FAILURE() << "opened";
    } catch (const Core::InvalidArgumentError& e) {
      EXPECT_EQ(e.what(), *c.refusal);
    }
  }
}

TEST(PageAssets, ServedByNameOnly) {
  const auto host = FindPageAsset("/");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->media_type, "text/html");
  // A route of the page is its host page; the router shows what belongs there.
  EXPECT_EQ(FindPageAsset("/nowhere")->bytes, host->bytes);
  const auto script = FindPageAsset("/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->media_type, "text/javascript");
  EXPECT_TRUE(FindPageAsset("/workspace-script.js"));
  EXPECT_EQ(FindPageAsset("/workspace.css")->media_type, "text/css");
  for (const char* refused : {"/missing.js", "/../app.js", "/./app.js", "//app.js", "/app.js%00", "app.js",
                              "/index.html/..", "/assets.gresource.xml", "/.hidden"}) {
    EXPECT_FALSE(FindPageAsset(refused)) << refused;
  }
}

// The host page declares its icon, so the web view never asks for a /favicon.ico; the asset table serves
// the declared one, the same drawing that is installed for the desktop.
TEST(PageAssets, ServesTheIconThatTheHostPageDeclares) {
  const auto host = FindPageAsset("/");
  ASSERT_TRUE(host);
  const std::string page(host->bytes);
  std::smatch declared;
  const std::regex link(R"re(<link rel="icon" href="([^"]+)" type="([^"]+)">)re");
  ASSERT_TRUE(std::regex_search(page, declared, link));
  const auto icon = FindPageAsset(declared[1].str());
  ASSERT_TRUE(icon) << declared[1];
  EXPECT_EQ(icon->media_type, declared[2].str());
  EXPECT_EQ(icon->media_type, "image/svg+xml");
  std::ifstream source(VELARN_APP_ICON, std::ios::binary);
  EXPECT_EQ(icon->bytes, std::string(std::istreambuf_iterator<char>(source), {}));
}

}  // namespace
}  // namespace Velarn::App
