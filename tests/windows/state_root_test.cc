// The state root and the credential store on Windows (under Wine in CI: the
// test run's own prefix, so its Credential Manager starts empty).
#include <windows.h>

#include <wincred.h>

#include <cstring>

#include <gtest/gtest.h>

#include "desktop/state_root.h"
#include "desktop/windows/state_root_windows.h"

namespace tessel::testing {
namespace {

namespace fs = std::filesystem;

TEST(StateRootTest, IsUnderTheLocalApplicationDataFolder) {
  KnownFolders folders = read_known_folders();
  // Both folders must be readable on the test machine for the root to resolve.
  ASSERT_TRUE(folders.local_app_data);
  ASSERT_TRUE(folders.roaming_app_data);
  Result<fs::path> root = resolve_state_root();
  ASSERT_TRUE(root) << root.error();
  // The root is three fixed folders below the local application data folder.
  EXPECT_EQ(*root, *folders.local_app_data / "Novatrail" / "NovatrailTessel" / "data");
  // Comparing the tail as wide text also checks that the separators are backslashes.
  EXPECT_EQ(root->wstring().substr(folders.local_app_data->wstring().size()),
            L"\\Novatrail\\NovatrailTessel\\data");
}

TEST(StateRootTest, NeedsBothKnownFolders) {
  const fs::path local = L"C:\\Users\\pilot\\AppData\\Local";
  const fs::path roaming = L"C:\\Users\\pilot\\AppData\\Roaming";
  // Either folder missing, or both, gives the same profile error. The roaming folder is required
  // even though the root lies under the local one.
  for (const KnownFolders& folders :
       {KnownFolders{std::nullopt, roaming}, KnownFolders{local, std::nullopt}, KnownFolders{}}) {
    Result<fs::path> root = state_root_from(folders);
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error(), "Profil utilisateur indisponible");
  }
  EXPECT_TRUE(state_root_from(KnownFolders{local, roaming}));
}

TEST(StateRootTest, RefusesOneDriveAnywhereInThePathInAnyCase) {
  const fs::path roaming = L"C:\\Users\\pilot\\AppData\\Roaming";
  // The refused name is matched in any case and anywhere in the local folder, even inside a longer
  // word or folder name.
  for (const wchar_t* local :
       {L"C:\\Users\\pilot\\OneDrive\\AppData\\Local", L"D:\\ONEDRIVE - Company\\Local",
        L"C:\\Users\\onedrivefan\\AppData\\Local", L"C:\\Users\\p\\AppData\\Local\\oNeDrIvE"}) {
    Result<fs::path> root = state_root_from(KnownFolders{fs::path(local), roaming});
    ASSERT_FALSE(root) << fs::path(local).string();
    EXPECT_EQ(root.error(), "Le cache ne peut pas être dans OneDrive");
  }
  // Unicode letters around it do not hide it; a word that only resembles it passes.
  EXPECT_FALSE(state_root_from(KnownFolders{fs::path(L"C:\\\u00C9t\u00E9 OneDrive"), roaming}));
  // A space splitting the two words is enough for the path to be accepted.
  EXPECT_TRUE(state_root_from(KnownFolders{fs::path(L"C:\\Users\\One Drive\\Local"), roaming}));
}

// Storing again under the same user replaces the secret.
TEST(CredentialStoreTest, StoresLoadsAndReplaces) {
  ASSERT_TRUE(store_credential("backend", "first-secret"));
  Result<std::string> loaded = load_credential("backend");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, "first-secret");

  // Non-ASCII letters, a character that needs a surrogate pair in UTF-16, and 600 more bytes check
  // that longer text round-trips.
  const std::string second = "cl\u00E9-\U0001F511-" + std::string(600, 'x');
  ASSERT_TRUE(store_credential("backend", second));
  loaded = load_credential("backend");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, second);
}

TEST(CredentialStoreTest, EntryIsOneGenericEnterpriseCredentialInUtf16) {
  ASSERT_TRUE(store_credential("backend", "s\u00E9cret"));
  PCREDENTIALW credential = nullptr;
  // The entry's target is the user name followed by a fixed suffix, read back directly through the
  // credential API.
  ASSERT_TRUE(CredReadW(L"backend.NovatrailTessel", CRED_TYPE_GENERIC, 0, &credential));
  EXPECT_EQ(credential->Type, static_cast<DWORD>(CRED_TYPE_GENERIC));
  EXPECT_EQ(std::wstring(credential->UserName), L"backend");
  // Enterprise persistence, with no attributes and no alias set.
  EXPECT_EQ(credential->Persist, static_cast<DWORD>(CRED_PERSIST_ENTERPRISE));
  EXPECT_EQ(credential->AttributeCount, 0u);
  EXPECT_TRUE(credential->TargetAlias == nullptr || credential->TargetAlias[0] == L'\0');
  // UTF-16 little-endian, no terminator.
  const BYTE expected[] = {'s', 0, 0xE9, 0, 'c', 0, 'r', 0, 'e', 0, 't', 0};
  // Six characters at two bytes each make 12 bytes, with no terminator.
  ASSERT_EQ(credential->CredentialBlobSize, sizeof expected);
  EXPECT_EQ(std::memcmp(credential->CredentialBlob, expected, sizeof expected), 0);
  // CredReadW allocates the entry, and CredFree releases it.
  CredFree(credential);
}

TEST(CredentialStoreTest, UsersAreSeparateAndAnUnknownUserIsAnError) {
  ASSERT_TRUE(store_credential("backend", "service"));
  ASSERT_TRUE(store_credential("other", "another"));
  EXPECT_EQ(*load_credential("backend"), "service");
  Result<std::string> missing = load_credential("never-stored");
  ASSERT_FALSE(missing);
  // A user that was never stored fails with a non-empty message.
  EXPECT_FALSE(missing.error().empty());
}

TEST(CredentialStoreTest, AnUndecodableSecretIsAnError) {
  // Writes an entry straight through CredWriteW, under the target name that load_credential builds
  // for user broken, holding the two lone_surrogate bytes.
  std::wstring target = L"broken.NovatrailTessel";
  BYTE lone_surrogate[] = {0x00, 0xD8};
  CREDENTIALW credential = {};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = target.data();
  credential.CredentialBlobSize = sizeof lone_surrogate;
  credential.CredentialBlob = lone_surrogate;
  credential.Persist = CRED_PERSIST_ENTERPRISE;
  ASSERT_TRUE(CredWriteW(&credential, 0));
  // A blob that cannot be decoded makes load_credential fail instead of returning text.
  EXPECT_FALSE(load_credential("broken"));
}

}  // namespace
}  // namespace tessel::testing
