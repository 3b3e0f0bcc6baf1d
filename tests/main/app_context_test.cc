/*
 * Checks that build_context turns a page asset table into the context that the window and bridge
 * read: identity, window settings, content security policy, deep-link scheme, package data, the
 * two allowed page commands, the same asset table and a 32 by 32 default icon. A second test runs
 * parse_semantic_version against the standard version form and a list of forms it must refuse.
 */
#include "main/app_context.h"

#include <gtest/gtest.h>

#include "bridge/routes.h"

namespace tessel {
// Gives the asset table of the test page build; its index page carries agent.example.test, which
// the lookup further down uses to show that the table given is the one kept.
AssetTable test_page_assets();

namespace {

TEST(AppContextTest, HoldsTheIdentityWindowPolicyAndNarrowAccess) {
  AppContext context = build_context(test_page_assets());
  EXPECT_EQ(context.identity.product_name, "Novatrail Agent");
  EXPECT_EQ(context.identity.version_text, "0.2.5");
  // Ties the context's version text to kAgentVersion, so the two cannot differ.
  EXPECT_EQ(context.identity.version_text, kAgentVersion);
  // The parsed form of 0.2.5 is major 0, minor 2 and patch 5, with empty pre-release and build
  // parts.
  EXPECT_EQ(context.identity.version, (SemanticVersion{0, 2, 5, "", ""}));
  EXPECT_EQ(context.identity.identifier, "com.novatrail.tessel");
  EXPECT_EQ(context.identity.package_name, "novatrail-tessel-agent");

  const WindowSettings& w = context.window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "tessel://localhost/index.html");
  EXPECT_EQ(w.title, "Novatrail Agent");
  EXPECT_EQ(w.width, 540);
  EXPECT_EQ(w.height, 620);
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.centered);
  EXPECT_TRUE(w.resizable && w.closable && w.decorations && w.focus && w.focusable && w.javascript);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top ||
               w.always_on_bottom || w.visible_on_all_workspaces || w.skip_taskbar ||
               w.zoom_hotkeys || w.incognito || w.browser_extensions || w.https_scheme);

  EXPECT_EQ(context.content_security_policy,
            "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'none'");
  EXPECT_EQ(context.deep_link_scheme, "novatrail-tessel");
  EXPECT_EQ(context.package.name, "Novatrail Agent");
  // The package version must equal the identity's parsed version, not only the same text.
  EXPECT_EQ(context.package.version, context.identity.version);
  EXPECT_EQ(context.package.authors, "");
  EXPECT_EQ(context.package.description, "");
  EXPECT_EQ(context.package.package_name, "novatrail-tessel-agent");
  // Only these two names reach the page command handler; the page view tests check that other
  // names are refused.
  EXPECT_EQ(context.allowed_page_commands, (std::vector<std::string>{"agent_status", "configure"}));

  // The table given is the table kept.
  ASSERT_TRUE(context.assets.lookup("/index.html"));
  EXPECT_NE(context.assets.lookup("/index.html")->bytes.find("agent.example.test"),
            std::string::npos);

  ASSERT_TRUE(context.default_icon);
  EXPECT_EQ(gdk_pixbuf_get_width(context.default_icon.get()), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(context.default_icon.get()), 32);
}

TEST(SemanticVersionTest, ParsesTheStandardFormAndRefusesOthers) {
  // The pre-release rc.1 follows the hyphen and the build metadata build.5 follows the plus sign;
  // both are kept as text.
  Result<SemanticVersion> full = parse_semantic_version("10.20.30-rc.1+build.5");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (SemanticVersion{10, 20, 30, "rc.1", "build.5"}));
  Result<SemanticVersion> build_only = parse_semantic_version("1.0.0+001");
  ASSERT_TRUE(build_only);
  // Leading zeros are accepted in build metadata, unlike in the three numeric parts.
  EXPECT_EQ(build_only->build, "001");
  // Refused forms: empty text, two or four parts, a leading zero in a numeric part or in a numeric
  // pre-release identifier, a v prefix, an empty part after the hyphen or plus sign, an empty
  // identifier between dots, a non-digit part, a leading space, and a major of 2^64, which does
  // not fit in 64 unsigned bits.
  for (const char* bad :
       {"", "0.2", "0.2.5.1", "00.2.5", "0.02.5", "v0.2.5", "0.2.5-", "0.2.5+", "0.2.5-01",
        "0.2.5-a..b", "0.2.x", " 0.2.5", "18446744073709551616.0.0"}) {
    // Streaming the input into the failure message names the form that was wrongly accepted.
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

}  // namespace
}  // namespace tessel
