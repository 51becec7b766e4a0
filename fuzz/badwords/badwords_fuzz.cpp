// The dictionary search against a plain one: the input is a dictionary file, a zero byte, then
// a text. The prefix tree built from the file's words must find exactly the word a search over
// every word finds (leftmost start, then shortest) in the text without its noise. The digest
// decoder runs on the text too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "badwords/badwords.h"
#include "badwords/trie.h"

namespace {

std::u32string Runes(std::string_view s, bool drop_noise) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = badwords::DecodeRune(s, i);
    if (!drop_noise || !badwords::IsNoise(c)) out.push_back(c);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t zero = input.find('\0');
  if (zero == std::string_view::npos) return 0;
  const std::string_view file = input.substr(0, zero), text = input.substr(zero + 1);
  const std::vector<std::string_view> words = badwords::SplitWords(file);
  const auto tree = badwords::Trie::Build(words);

  const std::u32string cleaned = Runes(text, true);
  std::size_t best_pos = std::u32string::npos, best_len = 0;
  for (std::string_view w : words) {
    const std::u32string runes = Runes(w, false);
    const std::size_t pos = cleaned.find(runes);
    if (pos == std::u32string::npos) continue;
    if (pos < best_pos || (pos == best_pos && runes.size() < best_len)) {
      best_pos = pos;
      best_len = runes.size();
    }
  }
  std::string want;
  if (best_pos != std::u32string::npos) {
    for (std::size_t k = best_pos; k < best_pos + best_len; ++k) {
      badwords::AppendUtf8(want, cleaned[k]);
    }
  }
  if (tree->Search(text) != want) std::abort();
  if (badwords::base64Decode(text).size() > text.size()) std::abort();
  return 0;
}
