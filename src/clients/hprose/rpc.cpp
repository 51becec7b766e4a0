// Hprose RPC bodies: calls, replies, errors and the function list.
#include "clients/hprose/hprose.h"
#include "clients/hprose/utf8.h"

namespace hprose {
namespace {

// Writes and parses call and reply bodies built from one-letter tags, leaving the values inside
// them to Writer and Reader. Each body closes with `z`, and the decoders reject bytes after it.
// DecodeRequest and ReadReplies loop over items until that tag, so one body may hold several calls
// or replies. AppendCall and AppendResult extend a caller's string and cut it back to its old
// length on failure. Parse failures pass through here to gain the reader's offset.
core::Error At(const Reader& r, std::string_view what) {
  return core::Error::New("hprose: " + std::string(what) + " at offset " +
                          std::to_string(r.offset()));
}

// `text` with every malformed UTF-8 sequence replaced by U+FFFD, so it can be written.
std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = internal::SequenceLength(text, i);
    if (n == 0) {
      // One bad byte is replaced and skipped at a time, so valid text right after it survives: C3
      // 41 becomes U+FFFD and `A`, while a cut-off E2 82 becomes two U+FFFD.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

// Reads R/E items until `z`, which must end the body.
core::Result<std::vector<Reply>> ReadReplies(std::string_view body, ReaderOptions options) {
  Reader r(body, options);
  std::vector<Reply> replies;
  replies.reserve(1);
  for (;;) {
    // Testing for `z` ahead of the item tags lets DecodeReplies accept a body of just `z` as an
    // empty vector.
    if (r.Consume('z')) {
      if (!r.AtEnd()) return At(r, "data after the end tag");
      return replies;
    }
    if (r.Consume('R')) {
      Reply reply;
      auto v = r.Read();
      if (!v) return v.error();
      reply.result = std::move(*v);
      // The `A` list belongs to the result just read, so it is looked for before the reply is
      // stored and the next item tag is tried.
      if (r.Consume('A')) {
        auto args = r.ReadList();
        if (!args) return args.error();
        reply.args = std::move(*args);
      }
      replies.push_back(std::move(reply));
    } else if (r.Consume('E')) {
      auto text = r.ReadString();
      if (!text) return text.error();
      Reply reply;
      reply.is_error = true;
      reply.error = std::move(*text);
      replies.push_back(std::move(reply));
    } else if (r.AtEnd()) {
      return At(r, "unexpected end of input");
    } else {
      return At(r, "unexpected tag in a reply");
    }
  }
}

}  // namespace

core::Error AppendCall(std::string& out, std::string_view name, std::span<const Value> args,
                       bool by_ref) {
  const std::size_t start = out.size();
  out += 'C';
  Writer w(out);
  w.WriteString(name);
  // Without arguments no list is written and `by_ref` has no effect: the body is just `C`, the
  // name and `z`.
  if (!args.empty()) {
    w.Reset();
    w.BeginList(args.size());
    for (const Value& a : args) w.Write(a);
    w.End();
    if (by_ref) out += 't';
  }
  if (w.error()) {
    // Drops the partial call but keeps what the caller already had: if `out` held 10 bytes on
    // entry, it holds those 10 again.
    out.resize(start);
    return w.error();
  }
  out += 'z';
  return {};
}

core::Result<std::string> EncodeCall(std::string_view name, std::span<const Value> args,
                                     bool by_ref) {
  std::string out;
  // A starting capacity, not a limit: a 5-byte name with 2 arguments reserves 16 + 5 + 32 = 53
  // bytes, and longer values make the string grow.
  out.reserve(16 + name.size() + 16 * args.size());
  if (auto err = AppendCall(out, name, args, by_ref)) return err;
  return out;
}

core::Result<std::vector<Call>> DecodeRequest(std::string_view body, ReaderOptions options) {
  Reader r(body, options);
  std::vector<Call> calls;
  for (;;) {
    if (r.Consume('z')) {
      if (!r.AtEnd()) return At(r, "data after the end tag");
      return calls;
    }
    if (!r.Consume('C')) {
      return At(r, r.AtEnd() ? "unexpected end of input" : "unexpected tag in a request");
    }
    Call call;
    auto name = r.ReadString();
    if (!name) return name.error();
    call.name = std::move(*name);
    // Peek leaves the `a` in place for ReadList. A call without a list skips the flag check as
    // well, so a `t` there is an unexpected tag.
    if (r.Peek() == 'a') {
      auto args = r.ReadList();
      if (!args) return args.error();
      call.args = std::move(*args);
      if (r.Consume('t')) {
        call.by_ref = true;
      } else {
        r.Consume('f');  // by value, the default; tolerated though peers are told not to send it
      }
    }
    calls.push_back(std::move(call));
  }
}

core::Result<Reply> DecodeReply(std::string_view body, ReaderOptions options) {
  // The empty test must come first, because front() and back() are undefined on an empty view. A
  // body that fails here is quoted whole in the error, so a plain-text answer from the server
  // stays readable.
  if (body.empty() || (body.front() != 'R' && body.front() != 'E') || body.back() != 'z') {
    return core::Error::New("Wrong Response: \r\n" + std::string(body));
  }
  auto replies = ReadReplies(body, options);
  if (!replies) return replies.error();
  for (Reply& reply : *replies) {
    // The first error wins over any results, even earlier ones, so this loop runs before the count
    // check: R, R, E returns the error reply.
    if (reply.is_error) return std::move(reply);
  }
  // The body began with `R` and parsed, so there is at least one reply; this catches two or more
  // and makes front() below valid.
  if (replies->size() != 1) {
    return core::Error::New("hprose: " + std::to_string(replies->size()) +
                            " results in the reply to one call");
  }
  return std::move(replies->front());
}

core::Result<std::vector<Reply>> DecodeReplies(std::string_view body, ReaderOptions options) {
  return ReadReplies(body, options);
}

core::Result<std::vector<std::string>> DecodeFunctionList(std::string_view body) {
  Reader r(body);
  if (!r.Consume('F')) return At(r, "expected 'F'");
  auto list = r.ReadList();
  if (!list) return list.error();
  if (!r.Consume('z')) return At(r, "expected 'z'");
  if (!r.AtEnd()) return At(r, "data after the end tag");
  std::vector<std::string> names;
  names.reserve(list->size());
  for (const Value& v : *list) {
    // One element that is not text fails the whole list; AsString would throw on it.
    if (!v.is_text()) return core::Error::New("hprose: function name is not a string");
    names.push_back(v.AsString());
  }
  return names;
}

core::Error AppendResult(std::string& out, const Value& result, const List* args) {
  const std::size_t start = out.size();
  out += 'R';
  Writer w(out);
  w.Write(result);
  // Null and empty differ: null leaves out the `A` part, while an empty list still writes `A`
  // followed by a list of size 0.
  if (args != nullptr) {
    out += 'A';
    w.Reset();
    w.BeginList(args->size());
    for (const Value& a : *args) w.Write(a);
    w.End();
  }
  if (w.error()) {
    out.resize(start);
    return w.error();
  }
  out += 'z';
  return {};
}

void AppendError(std::string& out, std::string_view text) {
  out += 'E';
  Writer w(out);
  // This function has no way to report failure, so malformed text is repaired before it reaches
  // the writer. Well-formed text is passed on without a copy.
  if (internal::Utf16Length(text) == SIZE_MAX) {
    w.WriteString(ValidUtf8(text));
  } else {
    w.WriteString(text);
  }
  out += 'z';
}

core::Result<std::string> EncodeResult(const Value& result) {
  std::string out;
  if (auto err = AppendResult(out, result)) return err;
  return out;
}

std::string EncodeError(std::string_view text) {
  std::string out;
  AppendError(out, text);
  return out;
}

}  // namespace hprose
