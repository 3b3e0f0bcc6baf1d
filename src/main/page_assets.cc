/*
 * Serves the embedded page files. A lookup scans the entries for an exact path match, decompresses
 * that entry's Brotli stream into a new string on every call and tags it with a content type taken
 * from the extension.
 */
#include "main/page_assets.h"

#include <brotli/decode.h>

namespace tessel {

namespace {

std::optional<std::string> decompress(const unsigned char* data, size_t size) {
  BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (decoder == nullptr) return std::nullopt;
  std::string out;
  size_t available_in = size;
  const uint8_t* next_in = data;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Output grows by 4096 bytes while the decoder asks for more room, and the unused tail is
  // trimmed after each pass; 10000 bytes decode over three passes as 4096, 4096 and 1808.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t used = out.size();
    out.resize(used + 4096);
    size_t available_out = 4096;
    uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data()) + used;
    result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.resize(out.size() - available_out);
  }
  BrotliDecoderDestroyInstance(decoder);
  // A stream must end exactly where its bytes end.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

std::string content_type_for(std::string_view path) {
  // Matching is case-sensitive, so "/INDEX.HTML" gets an empty type.
  if (ends_with(path, ".html")) return "text/html";
  if (ends_with(path, ".js")) return "text/javascript";
  if (ends_with(path, ".css")) return "text/css";
  return "";
}

std::optional<PageFile> AssetTable::lookup(std::string_view path) const {
  for (const Entry& entry : entries_) {
    if (entry.path != path) continue;
    std::optional<std::string> bytes = decompress(entry.stream.data, entry.stream.size);
    // A corrupt stream reads as a missing file; the first matching entry wins.
    if (!bytes) return std::nullopt;
    return PageFile{std::move(*bytes), content_type_for(path)};
  }
  return std::nullopt;
}

}  // namespace tessel
