/*
 * Drives the real setup page in a WebKit view. Each test builds its context from the test page
 * assets and opens the main window with a handler that records each page command in calls_. The
 * handler answers agent_status at once, answers it with an error, or holds its reply, as the flags
 * say; configure replies are always kept for the test to send. All waiting spins the default GLib
 * main context until a condition holds or 15 seconds pass, because page loads, script results,
 * snapshots and focus changes arrive through that loop. run_js runs a script body and parses the
 * JSON it returns, page_state builds on it, and the focus helpers move focus between two windows
 * so that each return of the focus makes the page refresh.
 */
#include "page_view_fixture.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace tessel {

// GTK must be initialised once before any window is made; without a display every test in the
// suite fails here.
void PageViewTest::SetUpTestSuite() {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display (run under xvfb-run)";
}

// Each test gets a fresh context; open_window later builds the window from it.
void PageViewTest::SetUp() {
  context_ = build_context(test_page_assets());
}

// Destroying the toplevel window also destroys the web view it contains.
void PageViewTest::TearDown() {
  if (other_window_ != nullptr) gtk_widget_destroy(other_window_);
  if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
  // Replies that were never sent are dropped here without being called.
  held_status_.clear();
  configure_replies_.clear();
  // Let the web view finish its own tear-down before the next test.
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
}

// The handler captures this, so the fixture must outlive the window; TearDown destroys the window
// before the fixture goes.
void PageViewTest::open_window() {
  PageCommandHandler handler = [this](const std::string& name, const nlohmann::json& args,
                                      PageReply reply) {
    // Every name is recorded before any decision, so a refused name that reached this handler
    // would show up in calls_.
    calls_.push_back({name, args});
    if (name == "agent_status") {
      // hold_status_ takes precedence over status_fails_: a held reply waits in held_status_ until
      // the test calls it.
      if (hold_status_) {
        held_status_.push_back(std::move(reply));
      } else if (status_fails_) {
        reply(Error{"status unavailable"});
      } else {
        reply(nlohmann::json{{"active", agent_active_}, {"version", "0.2.5"}});
      }
      // Returns true for the two names it answers and false for any other name.
      return true;
    }
    if (name == "configure") {
      // configure is never answered here; a test later calls the kept reply with a value or an
      // Error.
      configure_replies_.push_back(std::move(reply));
      return true;
    }
    return false;
  };
  window_ = create_main_window(nullptr, context_, handler);
  // The unary plus turns the capture-free lambda into a plain function pointer for G_CALLBACK.
  // load-changed fires at each load stage, and only WEBKIT_LOAD_FINISHED sets loaded_.
  g_signal_connect(view(), "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
                   }),
                   &loaded_);
  wait_until([this] { return loaded_; }, "the page to load");
}

// Iterates without blocking; when no source was ready it sleeps 2 ms, so the wait does not spin
// the processor while the page works.
bool PageViewTest::wait_until(const std::function<bool()>& done, const char* what) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      // ADD_FAILURE marks the test failed but still returns, so a caller that must stop wraps the
      // result in ASSERT_TRUE.
      ADD_FAILURE() << "timed out waiting for " << what;
      return false;
    }
    if (!g_main_context_iteration(nullptr, FALSE)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return true;
}

nlohmann::json PageViewTest::run_js(const std::string& body) {
  struct Outcome {
    bool done = false;
    std::string json;
    std::string error;
  } outcome;
  // The body runs inside an async arrow function, so it may use await and return, and its result
  // is stringified. For example, the body "return 1 + 1;" comes back as the text 2 and is parsed
  // to the JSON number 2.
  std::string wrapped = "return JSON.stringify(await (async () => {" + body + "})());";
  // The callback writes into the local outcome and sets done once WebKit finishes the call.
  webkit_web_view_call_async_javascript_function(
      view(), wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        // A null value means the script threw or the call failed; the message is kept for the
        // expectation below.
        if (value == nullptr) {
          out->error = error->message;
          g_error_free(error);
        } else {
          char* text = jsc_value_to_string(value);
          out->json = text;
          g_free(text);
          g_object_unref(value);
        }
        out->done = true;
      },
      &outcome);
  wait_until([&outcome] { return outcome.done; }, "a script in the page");
  EXPECT_EQ(outcome.error, "") << body;
  // A body without a return value stringifies to the text undefined, which is not JSON, so it
  // yields null, as an error does.
  if (!outcome.error.empty() || outcome.json == "undefined") return nullptr;
  return nlohmann::json::parse(outcome.json);
}

// Reads what the user sees. This covers the texts, whether the setup, ready and status elements
// are displayed according to the computed style, the button's text and disabled flag, and both
// field values.
nlohmann::json PageViewTest::page_state() {
  return run_js(R"JS(
    const $ = (id) => document.getElementById(id);
    const shown = (id) => getComputedStyle($(id)).display !== "none";
    return {
      version: $("version").textContent,
      heading: $("heading").textContent,
      intro: $("intro").textContent,
      footer: $("footer").textContent,
      status: $("status").textContent,
      form: shown("setup"),
      ready: shown("ready"),
      statusShown: shown("status"),
      button: $("connect").textContent,
      busy: $("connect").disabled,
      structure: $("structure").value,
      key: $("key").value,
    };)JS");
}

// Without a window manager (Xvfb alone) a window gets the keyboard focus only
// once it is mapped, so it is presented again then.
bool PageViewTest::present(GtkWindow* window) {
  gtk_widget_show(GTK_WIDGET(window));
  if (!wait_until([window] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }, "mapping")) {
    return false;
  }
  // Waits until the display server has handled the earlier requests, so the second present reaches
  // a mapped window.
  gdk_display_sync(gdk_display_get_default());
  gtk_window_present(window);
  return wait_until([window] { return gtk_window_is_active(window); }, "the keyboard focus");
}

bool PageViewTest::show_and_focus() {
  // The page asks for agent_status when it gains the focus, so a count above this one shows that
  // the focus reached the page.
  size_t before = count_calls("agent_status");
  if (!present(window_)) return false;
  if (!wait_until([&] { return count_calls("agent_status") > before; }, "the refresh on focus")) {
    return false;
  }
  // A window that gets the focus may see more than one focus event; let them
  // all arrive before the test looks at the page.
  auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  // Uses the same non-blocking iteration as wait_until, for a fixed 300 ms.
  while (std::chrono::steady_clock::now() < settle) {
    if (!g_main_context_iteration(nullptr, FALSE)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return true;
}

bool PageViewTest::focus_elsewhere() {
  // The other window is created on first use and reused afterwards; TearDown destroys it.
  if (other_window_ == nullptr) {
    other_window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(other_window_), 100, 100);
  }
  // WebKit passes focus changes to the page lazily: wait until the page has
  // seen this one, or a quick return of the focus would go unnoticed.
  return present(GTK_WINDOW(other_window_)) &&
         wait_until([this] { return !gtk_window_is_active(window_); }, "the focus to move") &&
         wait_until([this] { return run_js("return document.hasFocus();") == false; },
                    "the page to lose the focus");
}

// The values are JSON-encoded, so quotes, tabs and non-ASCII text become valid JavaScript string
// literals. requestSubmit runs the form's validation and submit handlers, as a user's submission
// does.
void PageViewTest::submit(const std::string& structure, const std::string& key) {
  run_js("document.getElementById('structure').value = " + nlohmann::json(structure).dump() +
         "; document.getElementById('key').value = " + nlohmann::json(key).dump() +
         "; document.getElementById('setup').requestSubmit(); return true;");
}

size_t PageViewTest::count_calls(const std::string& name) const {
  size_t n = 0;
  // Adding the bool counts each match as one.
  for (const Call& call : calls_) n += call.name == name;
  return n;
}

void PageViewTest::save_screenshot(const std::string& name) {
  // A snapshot of the visible region needs a mapped window.
  ASSERT_TRUE(gtk_widget_get_mapped(GTK_WIDGET(window_))) << "the window must be shown";
  // The result of mkdir is ignored; a folder that already exists is fine, and other failures show
  // up when the PNG is written.
  mkdir(TESSEL_SCREENSHOT_DIR, 0755);
  struct Outcome {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } outcome;
  webkit_web_view_get_snapshot(
      view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        // No error pointer is passed, so a failure shows only as a null surface, which the
        // assertion below catches.
        out->surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        out->done = true;
      },
      &outcome);
  wait_until([&outcome] { return outcome.done; }, "a snapshot");
  ASSERT_NE(outcome.surface, nullptr);
  std::string path = std::string(TESSEL_SCREENSHOT_DIR) + "/" + name + ".png";
  EXPECT_EQ(cairo_surface_write_to_png(outcome.surface, path.c_str()), CAIRO_STATUS_SUCCESS);
  // The surface returned by the finish call is released here after writing.
  cairo_surface_destroy(outcome.surface);
}

}  // namespace tessel
