// The dictionary as a prefix tree over Unicode code points, and the search the filter makes.
//
//   std::unique_ptr<const Trie> t = Trie::Build(words);   // words: UTF-8 texts
//   t->Search("x a|b c") == "ab"                          // noise removed, then searched
//
// Words and texts are read as UTF-8; a byte that is not valid UTF-8 counts as U+FFFD.
//
// Layout: nodes in one array, each with the range of its edges in two parallel arrays (labels
// sorted ascending, children), so a node's children are found by a binary search over
// contiguous labels; when the root has many children, those in the Basic Multilingual Plane are
// also in a table by code point (up to 256 KiB), since every start position of a search begins
// there. A 20,000-word dictionary takes about 1 MiB.
//
// Immutable once built: any number of threads may search one Trie at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace badwords {

// The noise the search removes first: "|", blank, tab, line feed, carriage return, form feed,
// "&", "%", "$", "@", "*".
constexpr bool IsNoise(char32_t c) {
  switch (c) {
    case U'|':
    case U' ':
    case U'\t':
    case U'\n':
    case U'\r':
    case U'\f':
    case U'&':
    case U'%':
    case U'$':
    case U'@':
    case U'*':
      return true;
    default:
      return false;
  }
}

// The code point at s[i], advancing i past it; a malformed sequence (a stray continuation
// byte, an overlong form, a surrogate, a value above U+10FFFF, a cut-off sequence) gives U+FFFD
// and advances one byte.
char32_t DecodeRune(std::string_view s, std::size_t& i);
void AppendUtf8(std::string& out, char32_t c);

class Trie {
 public:
  // Empty words are skipped; duplicates count once.
  static std::unique_ptr<const Trie> Build(std::span<const std::string_view> words);

  // The word found in `text` after noise removal: the one that begins leftmost and, of those
  // beginning there, the shortest; "" when there is none. Allocates nothing for texts of up to
  // 256 bytes beyond the answer.
  std::string Search(std::string_view text) const;

  // The same over code points already cleaned: [begin, end) of the word, or {npos, npos}.
  std::pair<std::size_t, std::size_t> Find(std::u32string_view text) const;

  std::size_t WordCount() const { return words_; }
  std::size_t NodeCount() const { return nodes_.size(); }
  // Bytes the tree holds on the heap.
  std::size_t Bytes() const;

 private:
  struct Node {
    uint32_t first = 0;       // first edge
    uint32_t count : 31 = 0;  // edges
    uint32_t end : 1 = 0;     // a word ends here
  };
  Trie() = default;
  // The child of `node` along `c`, or 0 (the root is never a child).
  uint32_t Child(uint32_t node, char32_t c) const;

  std::vector<Node> nodes_;  // nodes_[0] is the root
  std::vector<char32_t> labels_;
  std::vector<uint32_t> children_;
  // The root's children by code point, up to the highest of them in the Basic Multilingual Plane
  // (empty for a root of few children): every start position of a search looks here first.
  std::unique_ptr<uint32_t[]> root_bmp_;  // zeroed by one memset, not an element loop
  std::size_t root_bmp_size_ = 0;
  std::size_t words_ = 0;
};

}  // namespace badwords
