// Feeds arbitrary bytes to the Hprose reader and to the request and reply decoders. Besides not
// crashing, whatever is accepted must be writable, and what is written reads back to a value
// written the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "clients/hprose/hprose.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

hprose::ReaderOptions Options() {
  hprose::ReaderOptions o;
  o.max_size = 1 << 20;
  return o;
}

void RoundTrip(const hprose::Value& v) {
  auto written = hprose::Serialize(v);
  Check(written.has_value());
  auto back = hprose::Unserialize(*written, Options());
  Check(back.has_value());
  // The same value, up to `s""` and `e` (both the empty string): written the same again.
  auto again = hprose::Serialize(*back);
  Check(again.has_value() && *again == *written);
  (void)v.DebugString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto v = hprose::Unserialize(in, Options())) RoundTrip(*v);

  if (auto replies = hprose::DecodeReplies(in, Options())) {
    for (const hprose::Reply& r : *replies) {
      if (r.is_error) continue;
      RoundTrip(r.result);
      if (r.args) RoundTrip(hprose::Value(*r.args));
    }
  }
  (void)hprose::DecodeReply(in, Options());
  (void)hprose::DecodeFunctionList(in);

  if (auto calls = hprose::DecodeRequest(in, Options())) {
    for (const hprose::Call& c : *calls) {
      auto body = hprose::EncodeCall(c.name, c.args, c.by_ref && !c.args.empty());
      Check(body.has_value());
      auto again = hprose::DecodeRequest(*body, Options());
      Check(again.has_value() && again->size() == 1);
      auto body2 =
          hprose::EncodeCall(again->front().name, again->front().args, again->front().by_ref);
      Check(body2.has_value() && *body2 == *body);
    }
  }
  return 0;
}
