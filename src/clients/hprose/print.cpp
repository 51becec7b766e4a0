// Go's %v of Hprose values, for text::Sprintf and the service log.
#include <algorithm>
#include <utility>
#include <vector>

#include "clients/hprose/hprose.h"
#include "core/text.h"

namespace hprose {
namespace {

// An order on values for printing map keys: by kind, then by value.
bool KeyLess(const Value& a, const Value& b) {
  // Kinds compare by their order in the enum, so the integer key 10 comes before the string key
  // "2".
  if (a.kind() != b.kind()) return a.kind() < b.kind();
  switch (a.kind()) {
    case Kind::kBool:
      return a.AsBool() < b.AsBool();
    case Kind::kInt:
      return a.AsInt() < b.AsInt();
    case Kind::kDouble:
      return a.AsDouble() < b.AsDouble();
    case Kind::kString:
      return a.AsString() < b.AsString();
    case Kind::kBigInt:
      return a.AsBigInt().digits < b.AsBigInt().digits;
    case Kind::kBytes:
      return a.AsBytes().data < b.AsBytes().data;
    default:
      // Kinds without a comparison of their own are ordered by their diagnostic text; keys with
      // equal text keep their wire order, as the caller's sort is stable.
      return a.DebugString() < b.DebugString();
  }
}

}  // namespace

// Appends to out and recurses for containers. Only numbers are formatted with the directive; texts
// go out without quotes or escapes, even inside a list or map.
void GoPrint(std::string& out, const Value& v, const text::Directive& directive) {
  switch (v.kind()) {
    case Kind::kNull:
      out += "<nil>";
      return;
    case Kind::kEmpty:
      // Prints nothing, so an empty key with value 1 shows as "map[:1]".
      return;
    case Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Kind::kInt:
      text::AppendInt(out, v.AsInt(), directive);
      return;
    case Kind::kBigInt:
      out += v.AsBigInt().digits;
      return;
    case Kind::kDouble:
      text::AppendFloat(out, v.AsDouble(), directive);
      return;
    case Kind::kString:
      out += v.AsString();
      return;
    case Kind::kBytes: {
      out += '[';
      bool first = true;
      // Taken as unsigned char so that octet 0xFF prints as 255 and not as a negative number.
      for (unsigned char c : v.AsBytes().data) {
        if (!first) out += ' ';
        first = false;
        out += std::to_string(c);
      }
      out += ']';
      return;
    }
    case Kind::kGuid:
      out += v.AsGuid().String();
      return;
    case Kind::kDateTime: {
      // Go's time.Time: "2006-01-02 15:04:05.999999999 -0700 MST".
      const DateTime& t = v.AsDateTime();
      DateTime d = t;
      if (d.IsTimeOnly()) {
        d.year = 1970;
        d.month = 1;
        d.day = 1;
      }
      std::string s = d.String();
      s[10] = ' ';
      if (d.utc) {
        // For UTC, String() ends in 'Z', which gives way to the numeric offset and zone name.
        s.pop_back();
        s += " +0000 UTC";
      }
      out += s;
      return;
    }
    case Kind::kList: {
      // Elements get a copy one level deeper, so the caller's directive keeps its depth for the
      // values that follow.
      text::Directive inner = directive;
      inner.depth = directive.depth + 1;
      out += '[';
      bool first = true;
      for (const Value& e : v.AsList()) {
        if (!first) out += ' ';
        first = false;
        GoPrint(out, e, inner);
      }
      out += ']';
      return;
    }
    case Kind::kMap:
    case Kind::kObject: {
      text::Directive inner = directive;
      inner.depth = directive.depth + 1;
      // Keys are held as Value copies so that map keys and field names go through the same
      // KeyLess; the values are only pointed to.
      std::vector<std::pair<Value, const Value*>> entries;
      if (v.is(Kind::kMap)) {
        for (const MapEntry& e : v.AsMap()) entries.emplace_back(e.key, &e.value);
      } else {
        for (const ObjectField& f : v.AsObject().fields) entries.emplace_back(f.name, &f.value);
      }
      // Fields b:1, a:2 print as "map[a:2 b:1]". Entries with equal keys are all printed, in their
      // original order, whereas the JSON form keeps only the last.
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto& a, const auto& b) { return KeyLess(a.first, b.first); });
      out += "map[";
      bool first = true;
      for (const auto& [key, value] : entries) {
        if (!first) out += ' ';
        first = false;
        GoPrint(out, key, inner);
        out += ':';
        GoPrint(out, *value, inner);
      }
      out += ']';
      return;
    }
  }
}

}  // namespace hprose
