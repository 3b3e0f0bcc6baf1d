// The Windows dialogs through their seam: what is shown and how the answers
// are read. The system dialogs themselves need a desktop.
#include <gtest/gtest.h>

#include "desktop/windows/dialogs_windows.h"

namespace tessel::testing {
namespace {

// Records what the fake message-box seam was called with, for the asserts.
struct Shown {
  std::wstring text;
  std::wstring title;
  UINT type = 0;
};

TEST(WindowsDialogsTest, PairingAsksYesOrNoWithTheOriginInFull) {
  // A 300-letter host makes the text long. The expected message holds the origin whole, so nothing
  // is cut.
  const std::string origin = "https://" + std::string(300, 'a') + ".example:8443";
  Shown shown;
  // answer(result) builds a seam that records its arguments into shown and returns result.
  auto answer = [&](int result) {
    return [&, result](const std::wstring& text, const std::wstring& title, UINT type) {
      shown = {text, title, type};
      return result;
    };
  };
  EXPECT_TRUE(confirm_pairing_with(origin, answer(IDYES)));
  EXPECT_EQ(shown.title, L"Associer Novatrail Desktop");
  EXPECT_EQ(shown.text,
            L"Autoriser " + std::wstring(origin.begin(), origin.end()) +
                L" \u00E0 piloter cet Agent et les m\u00E9dias s\u00E9lectionn\u00E9s ?");
  EXPECT_EQ(shown.type, static_cast<UINT>(MB_YESNO | MB_ICONINFORMATION));
  // Only IDYES confirms; IDNO, IDCANCEL and 0 all refuse.
  for (int other : {IDNO, IDCANCEL, 0}) EXPECT_FALSE(confirm_pairing_with(origin, answer(other)));
}

TEST(WindowsDialogsTest, FolderPickerReturnsOnlyAFileSystemPath) {
  std::wstring title;
  // The fake picker records the title it was shown and returns the given result.
  auto picker = [&](std::optional<std::wstring> result) {
    return [&, result](const std::wstring& shown_title) {
      title = shown_title;
      return result;
    };
  };
  EXPECT_EQ(pick_media_folder_with(picker(L"E:\\DCIM")), std::filesystem::path(L"E:\\DCIM"));
  EXPECT_EQ(title, L"Novatrail \u2014 s\u00E9lectionner les m\u00E9dias");
  EXPECT_FALSE(pick_media_folder_with(picker(std::nullopt)));  // cancelled or virtual
  // An empty path is refused like a cancelled pick.
  EXPECT_FALSE(pick_media_folder_with(picker(L"")));
}

}  // namespace
}  // namespace tessel::testing
