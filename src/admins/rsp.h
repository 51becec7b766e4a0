// The answer records of the endpoints: "status" and "msg", and where an endpoint has them its
// "data". One template, one alias per endpoint, so each keeps its own type name for `%#v`:
//
//   using SetCateRsp = StatusRsp<"admins.SetCateRsp">;
//   using UserInfoRsp = StatusDataRsp<"admins.UserInfoRsp", UserData>;
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "core/record.h"

namespace admins {

// A type name as a template argument.
template <std::size_t N>
struct RspName {
  constexpr RspName(const char (&text)[N]) { std::copy_n(text, N, chars); }  // NOLINT: implicit
  constexpr std::string_view View() const { return {chars, N - 1}; }
  char chars[N];
};

template <RspName kName>
struct StatusRsp {
  int32_t Status = 0;
  std::string Msg;
  static constexpr std::string_view kTypeName = kName.View();
  static constexpr auto fields = std::tuple{core::Field{"Status", &StatusRsp::Status, "status"},
                                            core::Field{"Msg", &StatusRsp::Msg, "msg"}};
};

template <RspName kName, class D>
struct StatusDataRsp {
  int32_t Status = 0;
  std::string Msg;
  D Data;
  static constexpr std::string_view kTypeName = kName.View();
  static constexpr auto fields = std::tuple{core::Field{"Status", &StatusDataRsp::Status, "status"},
                                            core::Field{"Msg", &StatusDataRsp::Msg, "msg"},
                                            core::Field{"Data", &StatusDataRsp::Data, "data"}};
};

}  // namespace admins
