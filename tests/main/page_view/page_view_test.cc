// The setup page in the real web view: display states, refreshes, submission,
// and the policy and narrow access around it.
#include <thread>

#include "page_view_fixture.h"

namespace tessel {
namespace {

// The texts are compared as exact strings, so any change of wording in the page must be made here
// too.
const char* const kIdleIntro =
    "Associez cet ordinateur à votre structure. Ensuite, tout se passe dans votre espace "
    "Novatrail.";
const char* const kIdleFooter =
    "Votre accès est protégé dans le coffre sécurisé de cet ordinateur.";
// The text the page shows when an agent_status call fails.
const char* const kFailedStatus =
    "Impossible de lire l’état de l’Agent. Fermez puis relancez Novatrail Agent.";

// Idle state: the setup form is displayed and the ready block is hidden.
void expect_idle(const nlohmann::json& s) {
  EXPECT_EQ(s["heading"], "Bienvenue dans Novatrail");
  EXPECT_EQ(s["intro"], kIdleIntro);
  EXPECT_EQ(s["footer"], kIdleFooter);
  EXPECT_EQ(s["form"], true);
  EXPECT_EQ(s["ready"], false);
}

// Running state, after agent_status answers active true: the version comes from the answer, the
// ready block is shown and the form is hidden.
void expect_running(const nlohmann::json& s) {
  EXPECT_EQ(s["version"], "Agent 0.2.5");
  EXPECT_EQ(s["heading"], "Novatrail est prêt");
  EXPECT_EQ(s["intro"],
            "Votre Agent fonctionne en arrière-plan. Vous pouvez fermer cette fenêtre.");
  EXPECT_EQ(s["footer"], "Fermer cette fenêtre ne coupe pas les transferts.");
  EXPECT_EQ(s["form"], false);
  EXPECT_EQ(s["ready"], true);
}

// The button is back to its idle text and enabled.
void expect_button_idle(const nlohmann::json& s) {
  EXPECT_EQ(s["button"], "Associer cet ordinateur");
  EXPECT_EQ(s["busy"], false);
}

TEST_F(PageViewTest, TheHiddenWindowShowsTheDocumentAndRefreshesOnLoad) {
  // Holding the status reply lets the test read the page before any answer arrives.
  hold_status_ = true;
  open_window();
  // The window stays hidden after the load, yet the page loads and its scripts run.
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window_)));
  EXPECT_STREQ(gtk_widget_get_name(GTK_WIDGET(window_)), "main");
  EXPECT_STREQ(gtk_window_get_title(window_), "Novatrail Agent");
  int width = 0, height = 0;
  gtk_window_get_default_size(window_, &width, &height);
  EXPECT_EQ(width, 540);
  EXPECT_EQ(height, 620);
  EXPECT_TRUE(gtk_window_get_resizable(window_));
  EXPECT_TRUE(gtk_window_get_decorated(window_));
  EXPECT_TRUE(gtk_window_get_deletable(window_));
  EXPECT_NE(gtk_window_get_icon(window_), nullptr);
  EXPECT_STREQ(webkit_web_view_get_uri(view()), "tessel://localhost/index.html");

  // The first refresh runs while the window is still hidden; until it is
  // answered the document shows its initial state.
  ASSERT_TRUE(wait_until([this] { return held_status_.size() == 1; }, "the refresh on load"));
  // While the reply is held, the version reads only Agent and the status line is hidden.
  nlohmann::json before = page_state();
  EXPECT_EQ(before["version"], "Agent");
  expect_idle(before);
  EXPECT_EQ(before["statusShown"], false);
  expect_button_idle(before);

  // Reads fixed facts of the document: language, encoding, title, branding, hint, and the
  // attributes that govern autofill and accessibility on the two fields and the status line.
  nlohmann::json document = run_js(R"JS(
    const attr = (id, name) => document.getElementById(id).getAttribute(name);
    return {
      lang: document.documentElement.lang, charset: document.characterSet, title: document.title,
      brand: document.querySelector(".brand").textContent,
      accent: document.querySelector(".brand span").textContent,
      hint: document.querySelector(".hint").textContent,
      structure: [attr("structure", "type"), attr("structure", "autocomplete"),
                  attr("structure", "placeholder"), attr("structure", "spellcheck"),
                  document.getElementById("structure").required],
      key: [attr("key", "type"), attr("key", "autocomplete"), attr("key", "aria-describedby"),
            document.getElementById("key").required],
      status: [attr("status", "role"), attr("status", "aria-live")],
    };)JS");
  EXPECT_EQ(document["lang"], "fr");
  EXPECT_EQ(document["charset"], "UTF-8");
  EXPECT_EQ(document["title"], "Novatrail Agent");
  EXPECT_EQ(document["brand"], "NOVATRAIL");
  EXPECT_EQ(document["accent"], "TRAIL");
  EXPECT_EQ(document["hint"], "Retrouvez vos vols et vos transferts sur agent.example.test/app.");
  // getAttribute gives null when there is no type attribute, so the structure field uses the
  // default text type.
  EXPECT_EQ(document["structure"],
            nlohmann::json::parse(R"([null, "organization", "Votre structure", "false", true])"));
  EXPECT_EQ(document["key"], nlohmann::json::parse(R"(["password", "off", "codeHint", true])"));
  EXPECT_EQ(document["status"], nlohmann::json::parse(R"(["status", "polite"])"));

  // Calling the held reply delivers the answer; the page then fills in the version from it.
  held_status_[0](nlohmann::json{{"active", false}, {"version", "0.2.5"}});
  ASSERT_TRUE(
      wait_until([this] { return page_state()["version"] == "Agent 0.2.5"; }, "the answer"));
  expect_idle(page_state());
  EXPECT_EQ(count_calls("agent_status"), 1u);
  // The refresh sends no arguments, only an empty JSON object.
  EXPECT_EQ(calls_[0].args, nlohmann::json::object());
}

TEST_F(PageViewTest, EveryFocusRefreshesAndShowsTheRunningState) {
  open_window();
  // Here the refresh on load is answered at once with active false.
  ASSERT_TRUE(
      wait_until([this] { return page_state()["version"] == "Agent 0.2.5"; }, "the first refresh"));
  expect_idle(page_state());
  ASSERT_TRUE(show_and_focus());
  save_screenshot("not_running");

  // From now on each refresh reports the agent as active.
  agent_active_ = true;
  // The focus must leave first; presenting an already focused window brings no new focus event,
  // and so no refresh.
  ASSERT_TRUE(focus_elsewhere());
  ASSERT_TRUE(show_and_focus());
  ASSERT_TRUE(wait_until([this] { return page_state()["ready"] == true; }, "the running state"));
  nlohmann::json running = page_state();
  expect_running(running);
  // A successful refresh leaves the status line hidden.
  EXPECT_EQ(running["statusShown"], false);
  save_screenshot("running");
}

TEST_F(PageViewTest, AFailedRefreshKeepsItsTextUntilTheNextSubmission) {
  status_fails_ = true;
  open_window();
  // The refresh on load fails, so the failed text appears before any focus.
  ASSERT_TRUE(
      wait_until([this] { return page_state()["status"] == kFailedStatus; }, "the failed text"));
  ASSERT_TRUE(show_and_focus());
  nlohmann::json failed = page_state();
  EXPECT_EQ(failed["status"], kFailedStatus);
  // After a failed refresh the version still reads only Agent, as before any answer.
  EXPECT_EQ(failed["version"], "Agent");
  expect_idle(failed);
  EXPECT_EQ(failed["statusShown"], true);
  save_screenshot("status_failed");

  // A later successful refresh changes the display state but not the text.
  status_fails_ = false;
  // Both flags change before the window is focused again, so the next refresh succeeds with active
  // true.
  agent_active_ = true;
  ASSERT_TRUE(focus_elsewhere());
  ASSERT_TRUE(show_and_focus());
  ASSERT_TRUE(wait_until([this] { return page_state()["ready"] == true; }, "the running state"));
  expect_running(page_state());
  // The failed text stays in the status element even after the successful refresh.
  EXPECT_EQ(page_state()["status"], kFailedStatus);

  // In the running state a failed refresh leaves the state as it was.
  status_fails_ = true;
  ASSERT_TRUE(focus_elsewhere());
  ASSERT_TRUE(show_and_focus());
  // show_and_focus has already waited for this refresh call and a further 300 ms before this
  // check.
  expect_running(page_state());
}

TEST_F(PageViewTest, TheStatusTextIsEmptiedWhenASubmissionStarts) {
  status_fails_ = true;
  open_window();
  ASSERT_TRUE(
      wait_until([this] { return page_state()["status"] == kFailedStatus; }, "the failed text"));
  // Both fields are filled, so the submission starts and empties the status text.
  submit("club", "code");
  // The configure reply is never sent, so the page stays in the middle of the submission while its
  // state is read.
  ASSERT_TRUE(wait_until([this] { return count_calls("configure") == 1; }, "the configure call"));
  nlohmann::json busy = page_state();
  EXPECT_EQ(busy["status"], "");
  EXPECT_EQ(busy["statusShown"], false);
}

TEST_F(PageViewTest, ASuccessfulSubmissionSendsTheFieldsAndShowsTheRunningState) {
  open_window();
  ASSERT_TRUE(show_and_focus());
  // Spaces and a tab surround the structure, and spaces surround the key.
  submit("  Club Alpha \t", " code d’accès ");
  ASSERT_TRUE(wait_until([this] { return count_calls("configure") == 1; }, "the configure call"));
  // The page trims the structure but sends the key as typed, and adds origin and api, both the
  // test host here.
  EXPECT_EQ(calls_.back().args, (nlohmann::json{{"origin", "https://agent.example.test"},
                                                {"api", "https://agent.example.test"},
                                                {"key", " code d’accès "},
                                                {"structure", "Club Alpha"}}));
  nlohmann::json busy = page_state();
  // While busy, the button shows a progress text and is disabled.
  EXPECT_EQ(busy["button"], "Association en cours…");
  EXPECT_EQ(busy["busy"], true);
  save_screenshot("busy");

  // A second submission while the first runs sends nothing.
  run_js("document.getElementById('setup').requestSubmit(); return true;");
  // An empty script gives the page one more round through the loop, so a second configure call,
  // had one been sent, would be counted before the check.
  run_js("return true;");
  EXPECT_EQ(count_calls("configure"), 1u);

  // The answer comes from another thread, as enrolment's does.
  agent_active_ = true;
  // Counts the refreshes so far; the success must bring exactly one more.
  size_t refreshes = count_calls("agent_status");
  // The reply runs on a separate thread that is joined at once, and a JSON null marks success; the
  // page sees the answer only as wait_until iterates the main loop.
  std::thread([reply = configure_replies_[0]] { reply(nlohmann::json(nullptr)); }).join();
  ASSERT_TRUE(wait_until([&] { return count_calls("agent_status") == refreshes + 1; },
                         "the refresh after success"));
  ASSERT_TRUE(
      wait_until([this] { return page_state()["busy"] == false; }, "the end of the submission"));
  nlohmann::json done = page_state();
  expect_running(done);
  expect_button_idle(done);
  // After a success the key field is emptied, while the structure keeps what was typed, untrimmed.
  EXPECT_EQ(done["key"], "");
  EXPECT_EQ(done["structure"], "  Club Alpha \t");
}

TEST_F(PageViewTest, AFailedSubmissionShowsTheErrorAndKeepsBothFields) {
  open_window();
  ASSERT_TRUE(wait_until([this] { return count_calls("agent_status") == 1; }, "the first refresh"));
  // Blank structure: it passes the required check and is sent empty.
  submit("   ", "secret");
  ASSERT_TRUE(wait_until([this] { return count_calls("configure") == 1; }, "the configure call"));
  // A structure made only of spaces is trimmed to the empty string before it is sent.
  EXPECT_EQ(calls_.back().args["structure"], "");
  const std::string error = "Structure et code d’accès requis";
  // An Error reply ends the submission and its message becomes the status text.
  configure_replies_[0](Error{error});
  ASSERT_TRUE(
      wait_until([this] { return page_state()["busy"] == false; }, "the end of the submission"));
  nlohmann::json failed = page_state();
  EXPECT_EQ(failed["status"], error);
  EXPECT_EQ(failed["statusShown"], true);
  // Both fields keep their typed values after a failure; the structure stays untrimmed.
  EXPECT_EQ(failed["structure"], "   ");
  EXPECT_EQ(failed["key"], "secret");
  expect_idle(failed);
  expect_button_idle(failed);
  // A failed submission brings no refresh; only the one on load was made.
  EXPECT_EQ(count_calls("agent_status"), 1u);
  ASSERT_TRUE(show_and_focus());
  save_screenshot("submission_failed");

  // An error text is shown as it came, markup included.
  submit("club", "secret");
  ASSERT_TRUE(
      wait_until([this] { return count_calls("configure") == 2; }, "the second configure call"));
  // The status is read through textContent, so getting the tags back shows that the page inserted
  // the message as text, not as HTML.
  configure_replies_[1](Error{"<b>Réponse invalide</b>"});
  ASSERT_TRUE(
      wait_until([this] { return page_state()["busy"] == false; }, "the end of the submission"));
  EXPECT_EQ(page_state()["status"], "<b>Réponse invalide</b>");
}

TEST_F(PageViewTest, EmptyFieldsAreNotSubmitted) {
  open_window();
  ASSERT_TRUE(wait_until([this] { return count_calls("agent_status") == 1; }, "the first refresh"));
  // Each field is required, so requestSubmit stops at validation and neither submission makes a
  // configure call.
  submit("club", "");
  submit("", "secret");
  // A round trip through the page lets any stray call arrive before the count is taken.
  run_js("return true;");
  EXPECT_EQ(count_calls("configure"), 0u);
}

TEST_F(PageViewTest, ThePolicyBlocksInlineCodeAndConnections) {
  open_window();
  // Tries an inline script, an inline style element, a style attribute and a fetch to a local
  // port, then collects the directives reported as violated.
  nlohmann::json result = run_js(R"JS(
    const violations = [];
    document.addEventListener("securitypolicyviolation", (e) => violations.push(e.effectiveDirective));
    window.inlineRan = false;
    const script = document.createElement("script");
    script.textContent = "window.inlineRan = true;";
    document.body.appendChild(script);
    const style = document.createElement("style");
    style.textContent = "h1 { color: rgb(1, 2, 3) !important; }";
    document.head.appendChild(style);
    const attributed = document.getElementById("intro");
    attributed.setAttribute("style", "color: rgb(4, 5, 6)");
    let fetched;
    try {
      await fetch("http://127.0.0.1:47831/hello");
      fetched = "answered";
    } catch (e) {
      fetched = "failed";
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
    return {
      inlineRan: window.inlineRan,
      h1: getComputedStyle(document.getElementById("heading")).color,
      intro: getComputedStyle(attributed).color,
      fetched,
      violations: [...new Set(violations)].sort(),
    };)JS");
  // The inline script never ran, so the flag stays false.
  EXPECT_EQ(result["inlineRan"], false);
  // Neither inline style took effect, so the heading and intro colours differ from the injected
  // values.
  EXPECT_NE(result["h1"], "rgb(1, 2, 3)");
  EXPECT_NE(result["intro"], "rgb(4, 5, 6)");
  EXPECT_EQ(result["fetched"], "failed");
  // The set removes duplicates and is sorted, so repeated reports of one directive count once.
  EXPECT_EQ(result["violations"],
            nlohmann::json::parse(R"(["connect-src", "script-src-elem", "style-src-attr",
                                      "style-src-elem"])"));
}

TEST_F(PageViewTest, OnlyTheTwoCommandsAreAnswered) {
  open_window();
  ASSERT_TRUE(wait_until([this] { return count_calls("agent_status") == 1; }, "the first refresh"));
  // invoke goes through window.__TESSEL__; a rejection's value is returned as the error.
  nlohmann::json result = run_js(R"JS(
    const outcome = async (name) => {
      try {
        return { value: await window.__TESSEL__.invoke(name) };
      } catch (e) {
        return { error: e };
      }
    };
    return {
      status: await outcome("agent_status"),
      other: await outcome("plugin:autostart|enable"),
      quit: await outcome("quit"),
    };)JS");
  EXPECT_EQ(result["status"]["value"], (nlohmann::json{{"active", false}, {"version", "0.2.5"}}));
  // Each refused name rejects with command_refused_text for that name and never reaches the
  // handler.
  EXPECT_EQ(result["other"]["error"], command_refused_text("plugin:autostart|enable"));
  EXPECT_EQ(result["quit"]["error"], command_refused_text("quit"));
  // The stand-in never saw the refused names.
  EXPECT_EQ(calls_.size(), 2u);
}

TEST_F(PageViewTest, CallsComeOnlyFromTheWindowMainOnItsOwnPage) {
  open_window();
  ASSERT_TRUE(wait_until([this] { return count_calls("agent_status") == 1; }, "the first refresh"));
  // Renaming the window away from main is enough for a call from the same page to be refused
  // without reaching the handler.
  gtk_widget_set_name(GTK_WIDGET(window_), "other");
  nlohmann::json refused = run_js(R"JS(
    try {
      await window.__TESSEL__.invoke("agent_status");
      return "answered";
    } catch (e) {
      return "refused";
    })JS");
  EXPECT_EQ(refused, "refused");
  EXPECT_EQ(count_calls("agent_status"), 1u);
}

TEST_F(PageViewTest, NavigationAwayAndNewWindowsAreRefused) {
  open_window();
  // Opens a popup and points location at an outside address, then gives either one 300 ms to take
  // effect.
  nlohmann::json opened = run_js(R"JS(
    const popup = window.open("https://example.invalid/", "_blank");
    location.href = "https://example.invalid/";
    await new Promise((resolve) => setTimeout(resolve, 300));
    return popup === null;)JS");
  // window.open returning null shows that the new window was refused.
  EXPECT_EQ(opened, true);
  // A few loop iterations let any navigation land before the URI is read.
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  // The view is still on its own page.
  EXPECT_STREQ(webkit_web_view_get_uri(view()), "tessel://localhost/index.html");
}

}  // namespace
}  // namespace tessel
