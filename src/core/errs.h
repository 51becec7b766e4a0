// The service's error values, their status codes, and the text shown to callers.
// Two values share the text "参数错误" and stay distinct by identity. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace errs {

inline const core::Error ErrOK = core::Error::New("ok");
inline const core::Error ErrUnauthorized = core::Error::New("unauthorized request");
inline const core::Error ErrParams = core::Error::New("参数错误");
inline const core::Error ErrParamsAlt = core::Error::New("参数错误");
inline const core::Error ErrParamsDot = core::Error::New("参数错误.");
inline const core::Error ErrRefresh = core::Error::New("刷新接口");

// 0 for no error; the table's code for one of the six values; 99 for any other error.
int32_t Code(const core::Error& err);

// "ok" for no error; otherwise the error's own text.
std::string Error(const core::Error& err);

}  // namespace errs
