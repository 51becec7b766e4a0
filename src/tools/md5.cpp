// The request signature: the sorted join of the signed form, its MD5 with the shared key, and
// the check of a request's "sign".
#include "tools/md5.h"

#include <cstdlib>
#include <memory>
#include <optional>

#include "core/ascii.h"
#include "core/digest.h"

namespace tools {

namespace {

constexpr std::string_view kSignKey = "sign";  // the one key left out of the signed text
constexpr std::size_t kMd5HexSize = 32;

std::pair<bool, std::string_view> Check(std::string joined, std::string_view sign,
                                        std::string_view key) {
  joined += "&token=";
  joined += key;
  if (ConstantTimeEqualFold(core::Md5Hex(joined, true), sign)) return {true, {}};
  return {false, kSignMismatch};
}

unsigned char FoldAscii(unsigned char c) {
  // Branch-free: adds 32 to 'A'..'Z' only.
  unsigned char upper = static_cast<unsigned char>(static_cast<unsigned>(c - 'A') < 26u);
  return static_cast<unsigned char>(c + (upper << 5));
}

}  // namespace

std::string JoinStr(const Values& values) {
  // std::map keeps its keys in ascending byte order already.
  std::string out;
  for (const auto& [k, v] : values) {
    if (k == kSignKey) continue;
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

std::string Md5(const Values& values, std::string_view key) {
  std::string text = JoinStr(values);
  text += "&token=";
  text += key;
  return core::Md5Hex(text, true);
}

std::pair<bool, std::string_view> VerifyMd5(const Values& values, std::string_view key) {
  if (key.empty()) return {false, kSignMissing};
  auto it = values.find(std::string(kSignKey));
  std::string_view sign = it == values.end() ? std::string_view() : std::string_view(it->second);
  return Check(JoinStr(values), sign, key);
}

Values SignedForm(const form::Values& body_form) {
  Values out;
  for (const auto& e : body_form.FirstValues()) {
    out.emplace(std::string(e.key), core::QueryEscape(e.value));
  }
  return out;
}

std::pair<bool, std::string_view> VerifyBodyForm(const form::Values& body_form,
                                                 std::string_view key) {
  if (key.empty()) return {false, kSignMissing};
  // The sign is read as the signed form holds it: its first value, escaped.
  std::optional<std::string_view> sign = body_form.Find(kSignKey);
  std::string escaped_sign = sign ? core::QueryEscape(*sign) : std::string();
  // A sign of another length than a digest's cannot match: refused without joining and
  // hashing the form, which is most of what a flood of unsigned requests would cost.
  if (escaped_sign.size() != kMd5HexSize) return {false, kSignMismatch};
  return Check(form::JoinEscaped(body_form, kSignKey), escaped_sign, key);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

bool ConstantTimeEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(FoldAscii(static_cast<unsigned char>(a[i])) ^
                                       FoldAscii(static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

}  // namespace tools
