// Fuzzes the URL-encoded and multipart parsers and binding. The first byte chooses the target;
// the rest is split at line breaks into its arguments:
//   0: URL-encoded text; every decoded value must survive QueryEscape and QueryUnescape.
//   1: boundary line, then a multipart body (Content-Type built around the boundary).
//   2: Content-Type line, then a multipart body.
//   3: Content-Type line, query line, then a body, bound into a record in both source modes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "form/form.h"

namespace {

struct Req {
  int8_t I8 = 0;
  int64_t ClubID = 0;
  uint32_t U32 = 0;
  bool Flag = false;
  double Ratio = 0;
  std::string Region;
  static constexpr auto fields =
      std::tuple{core::Field{"I8", &Req::I8, "i8"},
                 core::Field{"ClubID", &Req::ClubID, "clubid", core::kRequired},
                 core::Field{"U32", &Req::U32, "u32"},
                 core::Field{"Flag", &Req::Flag, "flag"},
                 core::Field{"Ratio", &Req::Ratio, "ratio"},
                 core::Field{"Region", &Req::Region, "region", core::kRequired}};
};

std::string_view NextLine(std::string_view& rest) {
  const auto nl = rest.find('\n');
  const auto line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  return line;
}

// Reads every text of the form, so the sanitizers see a view that outlived its storage.
std::size_t Touch(const form::Values& v) {
  std::size_t sum = 0;
  for (const auto& e : v) {
    for (char c : e.key) sum += static_cast<unsigned char>(c);
    for (char c : e.value) sum += static_cast<unsigned char>(c);
  }
  return sum;
}

volatile std::size_t sink;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int mode = data[0] % 4;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  form::Limits limits;
  limits.max_fields = 64;
  limits.max_parts = 16;
  limits.max_part_header_bytes = 256;
  switch (mode) {
    case 0: {
      form::Values v;
      (void)form::ParseQuery(rest, v, limits);
      for (const auto& e : v) {
        auto back = form::QueryUnescape(form::QueryEscape(e.value));
        if (!back.has_value() || back.value() != e.value) std::abort();
      }
      form::Values copy = v;
      sink = Touch(copy) + form::JoinEscaped(v, "sign").size() + v.FirstValues().size();
      break;
    }
    case 1:
    case 2: {
      std::string content_type;
      if (mode == 1) content_type = "multipart/form-data; boundary=";
      content_type += NextLine(rest);
      form::Values v;
      (void)form::ParseMultipart(content_type, rest, v, limits);
      sink = Touch(v);
      break;
    }
    default: {
      const std::string content_type(NextLine(rest));
      const std::string query(NextLine(rest));
      const std::string body(rest);
      for (auto sources : {form::Sources::kAll, form::Sources::kBodyForm}) {
        form::RequestForm request(content_type, body, query, limits);
        Req r;
        (void)form::Bind(request, r, sources);
        sink = Touch(request.BodyForm()) + Touch(request.QueryForm()) + r.Region.size();
      }
      break;
    }
  }
  return 0;
}
