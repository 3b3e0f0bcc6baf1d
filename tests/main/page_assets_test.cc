/*
 * Checks the tables that serve the setup page. The program's embedded table and the test table
 * must each map exactly three paths to the bytes of the matching file in their page folder, with a
 * content type. Every other spelling of a path must find nothing, streams must be stored
 * compressed and corrupt streams must give no file. The last test checks that answer_page_request
 * adds the Content-Security-Policy header to the HTML answer only. Each variant pairs a table
 * factory with the folder its output is compared against.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "main/page_assets.h"
#include "main/page_host.h"

namespace tessel {
AssetTable test_page_assets();

namespace {

// Reads the whole file in binary mode, so line endings stay as stored and the comparison with the
// decompressed asset is byte for byte. A missing file fails the test and gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A table factory, plus the folder holding the source files that the table must reproduce exactly.
struct Variant {
  const char* name;
  AssetTable (*table)();
  const char* page_dir;
};

const Variant kVariants[] = {
    {"program", embedded_page_assets, TESSEL_PAGE_DIR},
    {"test", test_page_assets, TESSEL_TEST_PAGE_DIR},
};

TEST(PageAssetsTest, EachPathAnswersItsFileExactlyWithItsContentType) {
  const struct {
    const char* path;
    const char* content_type;
  } files[] = {
      {"/index.html", "text/html"},
      {"/setup.js", "text/javascript"},
      {"/style.css", "text/css"},
  };
  for (const Variant& variant : kVariants) {
    AssetTable table = variant.table();
    // Exactly three entries, so no file is served beyond the three that are checked below.
    EXPECT_EQ(table.entries().size(), 3u);
    for (const auto& f : files) {
      // Tags every failure in this iteration with the variant and the path.
      SCOPED_TRACE(std::string(variant.name) + " " + f.path);
      std::optional<PageFile> file = table.lookup(f.path);
      ASSERT_TRUE(file);
      EXPECT_EQ(file->bytes, read_file(std::string(variant.page_dir) + f.path));
      EXPECT_EQ(file->content_type, f.content_type);
    }
  }
}

TEST(PageAssetsTest, EveryOtherPathGetsNoFile) {
  AssetTable table = embedded_page_assets();
  // Lookup is an exact string match. It does not normalise slashes, dot segments, case, a trailing
  // slash or a query string, and the leading slash is required.
  for (const char* path :
       {"", "/", "index.html", "setup.js", "/index.htm", "/INDEX.html", "/index.html/",
        "//index.html", "/./index.html", "/a/../index.html", "/index.html?x", "/favicon.ico"}) {
    EXPECT_FALSE(table.lookup(path)) << path;
  }
  // A length of 11 takes in a NUL byte after the path, so a correct prefix followed by more bytes
  // must not match.
  EXPECT_FALSE(table.lookup(std::string_view("/style.css\0", 11)));
  // A default-constructed table has no entries, so every lookup misses.
  EXPECT_FALSE(AssetTable().lookup("/index.html"));
}

TEST(PageAssetsTest, StreamsAreBrotliWithWhatTheBuildSettingsPutInThePage) {
  AssetTable table = test_page_assets();
  // Stored compressed, not as plain text.
  for (const AssetTable::Entry& entry : table.entries()) {
    // Each stored stream is shorter than the text it expands to.
    EXPECT_LT(entry.stream.size, table.lookup(entry.path)->bytes.size()) << entry.path;
  }
  // The built page and script carry the host from the test build settings, agent.example.test.
  EXPECT_NE(table.lookup("/index.html")->bytes.find("<strong>agent.example.test/app</strong>"),
            std::string::npos);
  EXPECT_NE(table.lookup("/setup.js")->bytes.find("\"https://agent.example.test\""),
            std::string::npos);
  // No '@' character may remain in the built HTML or script.
  for (const char* path : {"/index.html", "/setup.js"}) {
    EXPECT_EQ(table.lookup(path)->bytes.find('@'), std::string::npos) << path;
  }
}

TEST(PageAssetsTest, ACorruptStreamGivesNoFile) {
  static const unsigned char garbage[] = {0xff, 0xff, 0xff, 0x00, 0x12};
  AssetTable good = test_page_assets();
  // The first entry's stream supplies valid bytes from which the three broken entries are made.
  const AssetTable::Entry& index = good.entries()[0];
  // A valid stream with trailing bytes, a truncated stream, and garbage.
  std::string padded(reinterpret_cast<const char*>(index.stream.data), index.stream.size);
  // One extra byte after a complete stream must still make the lookup fail, so decoding has to use
  // up the input exactly.
  padded += "x";
  // Each entry is a path, a pointer to stream bytes and a length.
  AssetTable table(
      {{"/padded.html", {reinterpret_cast<const unsigned char*>(padded.data()), padded.size()}},
       {"/cut.html", {index.stream.data, index.stream.size / 2}},
       {"/garbage.html", {garbage, sizeof garbage}}});
  for (const char* path : {"/padded.html", "/cut.html", "/garbage.html"}) {
    EXPECT_FALSE(table.lookup(path)) << path;
  }
}

TEST(PageAnswerTest, OnlyTheHtmlAnswerCarriesThePolicy) {
  const std::string policy = "default-src 'self'";
  AssetTable table = test_page_assets();
  // The HTML answer gets exactly one header, holding the policy that was passed in.
  std::optional<PageAnswer> html = answer_page_request(table, policy, "/index.html");
  ASSERT_TRUE(html);
  EXPECT_EQ(
      html->headers,
      (std::vector<std::pair<std::string, std::string>>{{"Content-Security-Policy", policy}}));
  for (const char* path : {"/setup.js", "/style.css"}) {
    std::optional<PageAnswer> other = answer_page_request(table, policy, path);
    ASSERT_TRUE(other) << path;
    EXPECT_TRUE(other->headers.empty()) << path;
  }
  // An unknown path gives no answer at all.
  EXPECT_FALSE(answer_page_request(table, policy, "/nothing.html"));
}

}  // namespace
}  // namespace tessel
