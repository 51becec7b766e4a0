// Feeds arbitrary bytes to the prop server frame decoder, as a hostile peer would. Every
// decoded message must survive a round trip through Encode (with its packed bit cleared) and
// its body must be readable as an answer and a heartbeat without fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "clients/prop/framing.h"
#include "clients/prop/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  prop::SpanReader in(std::span<const uint8_t>(data, size));
  prop::Decoder decoder;
  for (int n = 0; n < 64; ++n) {
    prop::Message m;
    if (decoder.Decode(in, m)) break;
    const prop::Bytes body(m.GetBody().begin(), m.GetBody().end());
    if (auto a = prop::ReadAnswer(body); a.has_value()) {
      prop::Props data_out;
      a->FillData(data_out);
    }
    (void)prop::ReadHeartbeatEcho(body);

    if (body.size() > prop::kMaxMessageSize) continue;  // beyond what a peer may send us
    m.UnFilled();
    prop::Bytes wire;
    prop::Encode(m, wire);
    prop::SpanReader again(wire);
    prop::Decoder fresh;
    prop::Message back;
    if (auto err = fresh.Decode(again, back)) std::abort();
    if (back.GetBody().size() != body.size() ||
        (!body.empty() && std::memcmp(back.GetBody().data(), body.data(), body.size()) != 0)) {
      std::abort();
    }
    if (back.GetMessageID() != m.GetMessageID()) std::abort();
  }
  return 0;
}
