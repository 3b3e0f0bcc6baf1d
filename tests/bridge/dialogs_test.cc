// The zenity dialogs, against a stand-in zenity placed first on PATH that
// records its arguments and answers what the test wants.
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "bridge_fixture.h"
#include "desktop/dialogs.h"

namespace tessel::testing {
namespace {

// Sets an environment variable, or unsets it when value is null, for the object's lifetime, and
// restores the earlier value on destruction; name_ keeps only the pointer, so the name must
// outlive the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv runs, because a later setenv may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class DialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script writes each argument followed by a NUL byte, so arguments holding spaces or
    // newlines come back whole. It then prints ANSWER_OUTPUT and exits with ANSWER_EXIT.
    std::filesystem::path script = folder_.path() / "zenity";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "printf '%s\\0' \"$@\" > '" << (folder_.path() / "args").string()
                          << "'\n"
                          << "printf '%s' \"$ANSWER_OUTPUT\"\n"
                          << "exit \"$ANSWER_EXIT\"\n";
    // owner_all includes execute permission, which the PATH lookup needs to run the script.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }

  // Answers the next dialog with `output` on stdout and `exit_code`.
  void answer(const std::string& output, int exit_code) {
    // The dialog's child process inherits these variables, which is how the script learns its
    // answer.
    setenv("ANSWER_OUTPUT", output.c_str(), 1);
    setenv("ANSWER_EXIT", std::to_string(exit_code).c_str(), 1);
  }

  // The arguments of the last run; none when zenity did not run.
  std::optional<std::vector<std::string>> last_arguments() {
    std::ifstream in(folder_.path() / "args", std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::string> arguments;
    std::string argument;
    while (std::getline(in, argument, '\0')) arguments.push_back(argument);
    // Removing the file makes the next call return none unless zenity ran again in between.
    std::filesystem::remove(folder_.path() / "args");
    return arguments;
  }

  TempFolder folder_;
  // folder_ is declared before path_, so it is built first and path_ can use its path. With PATH
  // holding only that folder, zenity resolves to the script.
  ScopedEnv path_{"PATH", folder_.path().c_str()};
  ScopedEnv display_{"DISPLAY", ":99"};
  // WAYLAND_DISPLAY is unset so that only DISPLAY decides whether a display is present.
  ScopedEnv wayland_{"WAYLAND_DISPLAY", nullptr};
};

TEST_F(DialogsTest, ConfirmationShowsTheOriginAsGivenAndOnlyYesAccepts) {
  // The origin mixes markup, shell syntax and option-like text. The expected arguments require it
  // to be passed verbatim inside one --text argument, with --no-markup.
  const std::string origin = "http://<b>x</b>&amp;\\n $(id) `id` \"q\" 'q' -- --text=no";
  const std::vector<std::string> expected = {
      "--question",
      "--no-markup",
      "--icon-name=dialog-information",
      "--title=Associer Novatrail Desktop",
      "--text=Autoriser " + origin + " à piloter cet Agent et les médias sélectionnés ?",
  };
  answer("", 0);
  EXPECT_TRUE(confirm_pairing(origin));
  EXPECT_EQ(last_arguments(), expected);
  for (int refused : {1, 5, 255}) {
    answer("", refused);
    EXPECT_FALSE(confirm_pairing(origin)) << refused;
  }
}

TEST_F(DialogsTest, FolderPickerAnswersTheChosenFolderOrNone) {
  const std::vector<std::string> expected = {"--file-selection", "--directory",
                                             "--title=Novatrail — sélectionner les médias"};
  answer("/media/card one/DCIM\n", 0);
  EXPECT_EQ(pick_media_folder(), std::filesystem::path("/media/card one/DCIM"));
  EXPECT_EQ(last_arguments(), expected);

  // A nonzero exit discards a printed path. Empty output and a relative path also give none.
  answer("/media/card/DCIM\n", 1);  // cancelled
  EXPECT_EQ(pick_media_folder(), std::nullopt);
  answer("", 0);
  EXPECT_EQ(pick_media_folder(), std::nullopt);
  answer("relative/path\n", 0);
  EXPECT_EQ(pick_media_folder(), std::nullopt);
}

TEST_F(DialogsTest, NoDisplayOrNoZenityIsARefusal) {
  answer("/media/card\n", 0);
  {
    ScopedEnv no_display("DISPLAY", nullptr);
    EXPECT_FALSE(confirm_pairing("http://127.0.0.1:5173"));
    EXPECT_EQ(pick_media_folder(), std::nullopt);
    EXPECT_EQ(last_arguments(), std::nullopt);
  }
  {
    // An empty DISPLAY with WAYLAND_DISPLAY set still shows the dialog, so the answer is yes.
    ScopedEnv wayland_only("DISPLAY", "");
    ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
    EXPECT_TRUE(confirm_pairing("http://127.0.0.1:5173"));
  }
  // With no zenity on PATH, both dialogs refuse.
  ScopedEnv empty_path("PATH", "/nonexistent");
  EXPECT_FALSE(confirm_pairing("http://127.0.0.1:5173"));
  EXPECT_EQ(pick_media_folder(), std::nullopt);
}

}  // namespace
}  // namespace tessel::testing
