/*
 * Turns UTF-8 words into a flat prefix tree and finds the leftmost, shortest of them in a text.
 * Build decodes, sorts and dedupes the words, then lays out nodes and edges with a work stack
 * instead of recursion. Search decodes the text with the same DecodeRune, drops noise, runs Find
 * over the remaining points and encodes the match back to UTF-8. Find walks the tree through
 * Child, where index 0 means "no edge", which works because the root is nobody's child.
 */
#include "badwords/trie.h"

#include <algorithm>

namespace badwords {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::size_t npos = std::u32string_view::npos;
constexpr char32_t kBmp = 0x10000;
constexpr std::ptrdiff_t kRootTableMin = 64;  // root children from which the table pays

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

std::u32string Runes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(DecodeRune(s, i));
  return out;
}

}  // namespace

// Needs i < s.size(), since s[i] is read unchecked; `left` guards the bytes after it.
char32_t DecodeRune(std::string_view s, std::size_t& i) {
  const auto c0 = static_cast<unsigned char>(s[i]);
  if (c0 < 0x80) {
    ++i;
    return c0;
  }
  const std::size_t left = s.size() - i;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  std::size_t len = 0;
  char32_t c = 0;
  // 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which are
  // overlong.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (left >= 2 && Continuation(at(1))) {
      len = 2;
      c = char32_t(c0 & 0x1F) << 6 | (at(1) & 0x3F);
    }
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    // After 0xE0 a second byte below 0xA0 would give a value under 0x800 (overlong); after 0xED
    // one above 0x9F would give a surrogate, 0xD800 or higher.
    if (left >= 3 && Continuation(at(1)) && Continuation(at(2)) && !(c0 == 0xE0 && at(1) < 0xA0) &&
        !(c0 == 0xED && at(1) > 0x9F)) {
      len = 3;
      c = char32_t(c0 & 0x0F) << 12 | char32_t(at(1) & 0x3F) << 6 | (at(2) & 0x3F);
    }
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (left >= 4 && Continuation(at(1)) && Continuation(at(2)) && Continuation(at(3)) &&
        !(c0 == 0xF0 && at(1) < 0x90) && !(c0 == 0xF4 && at(1) > 0x8F)) {
      len = 4;
      c = char32_t(c0 & 0x07) << 18 | char32_t(at(1) & 0x3F) << 12 | char32_t(at(2) & 0x3F) << 6 |
          (at(3) & 0x3F);
    }
  }
  // Only the lead byte is consumed, so decoding resumes at the very next one: E2 82 41 gives
  // U+FFFD, U+FFFD, 'A'.
  if (len == 0) {
    ++i;
    return kReplacement;
  }
  i += len;
  return c;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

std::unique_ptr<const Trie> Trie::Build(std::span<const std::string_view> words) {
  std::vector<std::u32string> sorted;
  sorted.reserve(words.size());
  for (std::string_view w : words) {
    if (!w.empty()) sorted.push_back(Runes(w));
  }
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());

  std::unique_ptr<Trie> t(new Trie);
  t->words_ = sorted.size();
  t->nodes_.emplace_back();
  // Each node takes its edges in one run when it is visited, so a node's labels are contiguous
  // and, the words being sorted, ascending.
  struct Task {
    uint32_t node;
    std::size_t lo, hi, depth;  // the words below the node share their first `depth` points
  };
  // For "ab", "abc", "b" the root task covers [0, 3) at depth 0 and makes edges a over [0, 2) and
  // b over [2, 3); the a node then gets a single edge b, still over [0, 2).
  std::vector<Task> stack{{0, 0, sorted.size(), 0}};
  while (!stack.empty()) {
    Task task = stack.back();
    stack.pop_back();
    std::size_t lo = task.lo;
    // After deduplication at most one word in the range can end at this depth. Stepping past it
    // keeps the loop below from indexing a word at its own end.
    if (lo < task.hi && sorted[lo].size() == task.depth) {  // the shortest sorts first
      t->nodes_[task.node].end = 1;
      ++lo;
    }
    const auto first = static_cast<uint32_t>(t->labels_.size());
    for (std::size_t k = lo; k < task.hi;) {
      const char32_t c = sorted[k][task.depth];
      std::size_t k2 = k + 1;
      while (k2 < task.hi && sorted[k2][task.depth] == c) ++k2;
      const auto child = static_cast<uint32_t>(t->nodes_.size());
      // This may reallocate nodes_, so the task's node is reached by index and no reference to it
      // is held across the loop.
      t->nodes_.emplace_back();
      t->labels_.push_back(c);
      t->children_.push_back(child);
      stack.push_back({child, k, k2, task.depth + 1});
      k = k2;
    }
    t->nodes_[task.node].first = first;
    t->nodes_[task.node].count = static_cast<uint32_t>(t->labels_.size()) - first;
  }
  // The root's labels ascend, so the last one below the plane's end sizes the table. A root of
  // few children is searched as any node: a binary search over them costs no more than a lookup.
  const Node& root = t->nodes_[0];
  const char32_t* labels = t->labels_.data() + root.first;
  const char32_t* bmp_end = std::lower_bound(labels, labels + root.count, kBmp);
  if (bmp_end - labels < kRootTableMin) bmp_end = labels;
  // One entry past the highest label: a last label of 0x4E00 gives 0x4E01 entries. Size 0 turns
  // the table off in Child.
  t->root_bmp_size_ = bmp_end == labels ? 0 : std::size_t{bmp_end[-1]} + 1;
  // make_unique zeroes the array, so code points without an edge already read as 0, "no child".
  t->root_bmp_ = std::make_unique<uint32_t[]>(t->root_bmp_size_);
  for (const char32_t* l = labels; l != bmp_end; ++l) {
    t->root_bmp_[*l] = t->children_[static_cast<std::size_t>(l - t->labels_.data())];
  }
  t->nodes_.shrink_to_fit();
  t->labels_.shrink_to_fit();
  t->children_.shrink_to_fit();
  return t;
}

uint32_t Trie::Child(uint32_t node, char32_t c) const {
  // Root labels beyond the table, including those from 0x10000 up, fall through to the binary
  // search.
  if (node == 0 && c < root_bmp_size_) return root_bmp_[c];
  const Node& n = nodes_[node];
  const char32_t* begin = labels_.data() + n.first;
  const char32_t* end = begin + n.count;
  const char32_t* it = std::lower_bound(begin, end, c);
  if (it == end || *it != c) return 0;
  return children_[static_cast<std::size_t>(it - labels_.data())];
}

std::pair<std::size_t, std::size_t> Trie::Find(std::u32string_view text) const {
  for (std::size_t i = 0; i < text.size(); ++i) {
    uint32_t node = 0;
    for (std::size_t j = i; j < text.size(); ++j) {
      node = Child(node, text[j]);
      if (node == 0) break;
      // Stopping at the first end mark makes the shortest word win: with "ab" and "abc", the text
      // "xabc" returns {1, 3}.
      if (nodes_[node].end) return {i, j + 1};
    }
  }
  return {npos, npos};
}

std::string Trie::Search(std::string_view text) const {
  constexpr std::size_t kInline = 256;
  char32_t inline_buf[kInline];
  std::u32string heap;
  char32_t* buf = inline_buf;
  if (text.size() > kInline) {  // never more code points than bytes
    heap.resize(text.size());
    buf = heap.data();
  }
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = DecodeRune(text, i);
    if (!IsNoise(c)) buf[n++] = c;
  }
  const auto [begin, end] = Find(std::u32string_view(buf, n));
  std::string word;
  if (begin == npos) return word;
  // The word is rebuilt from the cleaned points, so it carries no noise, and a malformed byte that
  // matched comes out as U+FFFD.
  for (std::size_t k = begin; k < end; ++k) AppendUtf8(word, buf[k]);
  return word;
}

std::size_t Trie::Bytes() const {
  return nodes_.capacity() * sizeof(Node) + labels_.capacity() * sizeof(char32_t) +
         children_.capacity() * sizeof(uint32_t) + root_bmp_size_ * sizeof(uint32_t);
}

}  // namespace badwords
