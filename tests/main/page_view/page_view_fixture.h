// Drives the real setup page in the real WebKitGTK web view of the window
// "main", with a stand-in page command handler that records every call and
// answers as each test says.
#ifndef TESSEL_TESTS_MAIN_PAGE_VIEW_FIXTURE_H_
#define TESSEL_TESTS_MAIN_PAGE_VIEW_FIXTURE_H_

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "main/app_context.h"
#include "main/page_host.h"

namespace tessel {

AssetTable test_page_assets();

class PageViewTest : public ::testing::Test {
 protected:
  struct Call {
    std::string name;
    nlohmann::json args;
  };

  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Creates the window "main" (hidden) and waits until its page has loaded.
  void open_window();

  // Spins the main loop until `done` holds; fails the test after 15 s.
  bool wait_until(const std::function<bool()>& done, const char* what);

  // Runs `body` as an async function in the page; answers its JSON result.
  nlohmann::json run_js(const std::string& body);

  // The page's texts, fields and display state as the user sees them.
  nlohmann::json page_state();

  // Shows and focuses the window, as the shell does for the tray's status
  // item, and waits for the refresh that the focus brings.
  bool show_and_focus();
  // Moves the focus to another window, so that the next focus is an event.
  bool focus_elsewhere();
  bool present(GtkWindow* window);

  // Fills the two fields and submits the form as the browser would.
  void submit(const std::string& structure, const std::string& key);

  size_t count_calls(const std::string& name) const;

  // Saves the shown window's page as PNG in the build folder, for a person to
  // look at.
  void save_screenshot(const std::string& name);

  WebKitWebView* view() const { return WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window_))); }

  // Stand-in handler state.
  bool agent_active_ = false;
  bool status_fails_ = false;
  bool hold_status_ = false;            // keep agent_status replies in held_status_
  std::vector<PageReply> held_status_;  // unanswered agent_status calls
  std::vector<PageReply> configure_replies_;
  std::vector<Call> calls_;

  AppContext context_;
  GtkWindow* window_ = nullptr;
  GtkWidget* other_window_ = nullptr;
  bool loaded_ = false;
};

}  // namespace tessel

#endif  // TESSEL_TESTS_MAIN_PAGE_VIEW_FIXTURE_H_
