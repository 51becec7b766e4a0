// The document's values, the template filling, and the document registry.
#include "docs/docs.h"

#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "core/json.h"
#include "core/text.h"
#include "docs/internal.h"

namespace docs {

namespace {

// The one action kind the document uses: a field of SwaggerInfo, printed as it is or through
// the template's one function, "marshal" (its JSON encoding).
struct Action {
  bool marshal = false;
  std::string field;
};

// One piece of a parsed template: literal text, or an action.
struct Piece {
  std::string text;
  std::optional<Action> action;
};

// Parses "{{ ... }}" actions; nullopt when an action is unclosed or is not ".Field" or
// "marshal .Field".
std::optional<std::vector<Piece>> Parse(const std::string& tmpl) {
  std::vector<Piece> pieces;
  std::size_t at = 0;
  while (at < tmpl.size()) {
    const std::size_t open = tmpl.find("{{", at);
    if (open == std::string::npos) {
      pieces.push_back({tmpl.substr(at), std::nullopt});
      break;
    }
    if (open > at) pieces.push_back({tmpl.substr(at, open - at), std::nullopt});
    const std::size_t close = tmpl.find("}}", open + 2);
    if (close == std::string::npos) return std::nullopt;
    std::vector<std::string> words;
    std::istringstream in(tmpl.substr(open + 2, close - open - 2));
    for (std::string w; in >> w;) words.push_back(w);
    Action a;
    if (words.size() == 2 && words[0] == "marshal") {
      a.marshal = true;
      words.erase(words.begin());
    }
    if (words.size() != 1 || words[0].size() < 2 || words[0][0] != '.') return std::nullopt;
    a.field = words[0].substr(1);
    pieces.push_back({{}, a});
    at = close + 2;
  }
  return pieces;
}

// Runs the actions on `info`; nullopt when one names no field of it.
std::optional<std::string> Execute(const std::vector<Piece>& pieces, const SwaggerInfo& info) {
  const std::map<std::string, const std::string*, std::less<>> texts = {
      {"Version", &info.Version},
      {"Host", &info.Host},
      {"BasePath", &info.BasePath},
      {"Title", &info.Title},
      {"Description", &info.Description}};
  std::string out;
  for (const Piece& p : pieces) {
    if (!p.action) {
      out += p.text;
      continue;
    }
    const Action& a = *p.action;
    if (a.field == "Schemes") {
      out += a.marshal ? core::json::Marshal(info.Schemes) : text::Sprintf("%v", info.Schemes);
      continue;
    }
    auto it = texts.find(a.field);
    if (it == texts.end()) return std::nullopt;
    if (a.marshal) {
      core::json::AppendString(out, *it->second);
    } else {
      out += *it->second;
    }
  }
  return out;
}

struct Registry {
  std::mutex mu;
  std::map<std::string, std::function<std::string()>, std::less<>> readers;
};
Registry& Documents() {
  static Registry r;
  return r;
}

// The document is registered when the process starts.
const bool kRegistered = (Register("swagger", ReadDoc), true);

}  // namespace

const SwaggerInfo& Info() {
  static const SwaggerInfo kInfo{
      "0.1", "",           "/v1",
      {},    "亲友圈 API", "亲友圈服务Api.</br> 接口规范: </br> 1.接口中金额单位为分"};
  return kInfo;
}

const std::string& Template() {
  static const std::string kTemplate = internal::DocumentTemplate();
  return kTemplate;
}

std::string Fill(const std::string& tmpl, const SwaggerInfo& info) {
  SwaggerInfo copy = info;
  std::string description;
  for (char c : copy.Description) {
    if (c == '\n') {
      description += "\\n";
    } else {
      description += c;
    }
  }
  copy.Description = std::move(description);
  const auto pieces = Parse(tmpl);
  if (!pieces) return tmpl;
  auto out = Execute(*pieces, copy);
  return out ? std::move(*out) : tmpl;
}

std::string ReadDoc() { return Fill(Template(), Info()); }

void Register(std::string name, std::function<std::string()> reader) {
  Registry& r = Documents();
  std::lock_guard lock(r.mu);
  r.readers[std::move(name)] = std::move(reader);
}

core::Result<std::string> Read(std::string_view name) {
  (void)kRegistered;
  std::function<std::string()> reader;
  {
    Registry& r = Documents();
    std::lock_guard lock(r.mu);
    auto it = r.readers.find(name);
    if (it == r.readers.end()) {
      return core::Error::New(text::Sprintf("no document registered under %q", name));
    }
    reader = it->second;
  }
  return reader();
}

}  // namespace docs
