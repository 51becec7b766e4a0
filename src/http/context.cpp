/*
 * Implements the per-request state that one connection reuses: lookups over the request's headers,
 * values passed between steps, and the answer. Lookups are linear scans. The first answer sets
 * written_, which makes later Write calls no-ops until Replace or Reset clears it.
 */
#include "core/ascii.h"
#include "http/http.h"

namespace http {

using core::EqualFoldAscii;

std::string_view Context::Header(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (EqualFoldAscii(k, name)) return v;
  }
  return {};
}

std::size_t Context::HeaderCount(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [k, v] : headers_) n += EqualFoldAscii(k, name);
  return n;
}

form::RequestForm& Context::Form() {
  // Built once from the current views, then shared by later calls until Reset drops it.
  if (!form_) form_.emplace(ContentType(), body_, query_);
  return *form_;
}

void Context::Set(std::string_view key, std::any value) {
  for (auto& [k, v] : values_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  // Growing the vector can move its elements, so a pointer from an earlier Get may dangle after a
  // new key is added.
  values_.emplace_back(std::string(key), std::move(value));
}

const std::any* Context::Get(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return &v;
  }
  return nullptr;
}

void Context::SetHeader(std::string_view name, std::string_view value) {
  for (std::size_t i = 0; i < response_header_count_; ++i) {
    auto& [k, v] = response_headers_[i];
    if (EqualFoldAscii(k, name)) {
      v.assign(value);
      return;
    }
  }
  // Slots past the count are leftovers: with 5 slots and a count of 2, slot 2 is overwritten and
  // nothing grows.
  if (response_header_count_ == response_headers_.size()) response_headers_.emplace_back();
  auto& [k, v] = response_headers_[response_header_count_++];
  k.assign(name);
  v.assign(value);
}

void Context::Write(core::Answer&& answer) {
  if (written_) return;
  written_ = true;
  status_ = answer.status;
  content_type_ = std::move(answer.content_type);
  response_body_ = std::move(answer.body);
}

void Context::Write(const core::Answer& answer) {
  if (written_) return;
  written_ = true;
  status_ = answer.status;
  content_type_.assign(answer.content_type);
  response_body_.assign(answer.body);
}

void Context::Replace(core::Answer answer) {
  // Reopens the answer so Write accepts it; headers from SetHeader stay.
  written_ = false;
  Write(std::move(answer));
}

void Context::AbortWithStatus(unsigned status) {
  if (!written_) {
    written_ = true;
    status_ = status;
    content_type_.clear();
    response_body_.clear();
  }
  // Set even when an earlier answer stands, so the chain still stops.
  aborted_ = true;
}

void Context::Reset() {
  method_ = target_ = path_ = query_ = body_ = {};
  decoded_path_.clear();
  request_id_.clear();
  headers_.clear();
  values_.clear();
  form_.reset();
  bind_sources_ = form::Sources::kAll;
  aborted_ = false;
  written_ = false;
  status_ = 200;
  content_type_.clear();
  response_body_.clear();
  // Only the count drops, keeping the strings' buffers.
  response_header_count_ = 0;
}

}  // namespace http
