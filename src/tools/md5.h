// The request signature of the admin API: the sorted join of a signed form, its MD5 with the key
// shared with the back office, and the check of a request's "sign". Pure functions; thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "form/form.h"

namespace tools {

// A signed form: each key with one (already escaped) value.
using Values = std::map<std::string, std::string>;

// The keys other than "sign" in ascending byte order, each as key=value, joined with "&".
std::string JoinStr(const Values& values);

// The uppercase hexadecimal MD5 of JoinStr(values) + "&token=" + key.
std::string Md5(const Values& values, std::string_view key);

// The two refusals of the check.
inline constexpr std::string_view kSignMissing = "验证参数缺失";  // no key to check with
inline constexpr std::string_view kSignMismatch = "签名验证失败";

// {true, ""} when values["sign"] equals Md5(values, key) without regard to case; otherwise
// false with kSignMissing (empty key) or kSignMismatch. Compares in constant time.
std::pair<bool, std::string_view> VerifyMd5(const Values& values, std::string_view key);

// The signed form of a request: every key of its body form with its first value escaped as a
// URL query component.
Values SignedForm(const form::Values& body_form);

// VerifyMd5(SignedForm(body_form), key), without building the map.
std::pair<bool, std::string_view> VerifyBodyForm(const form::Values& body_form,
                                                 std::string_view key);

// Constant-time comparisons: exact, and without regard to ASCII case. Only the lengths show.
bool ConstantTimeEqual(std::string_view a, std::string_view b);
bool ConstantTimeEqualFold(std::string_view a, std::string_view b);

}  // namespace tools
