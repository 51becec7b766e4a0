#include "clients/pb/user.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <cstddef>
#include <cstdlib>

// The serialized FileDescriptorSet of user.proto, generated at build time.
extern const unsigned char kUserProtoDescriptor[];
extern const std::size_t kUserProtoDescriptor_size;

namespace pb {
namespace {

// Registers user.proto's file descriptor in the generated pool, once, before main runs.
const google::protobuf::Descriptor* Register() {
  static const google::protobuf::Descriptor* const descriptor = [] {
    google::protobuf::FileDescriptorSet set;
    if (!set.ParseFromArray(kUserProtoDescriptor, static_cast<int>(kUserProtoDescriptor_size)) ||
        set.file_size() != 1) {
      std::abort();  // the embedded descriptor is produced by the build; broken means a bad build
    }
    // The pool keeps a pointer to the encoded file for the life of the process.
    static const std::string file = set.file(0).SerializeAsString();
    google::protobuf::DescriptorPool::InternalAddGeneratedFile(file.data(),
                                                               static_cast<int>(file.size()));
    const auto* d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
        std::string(User::kTypeName));
    if (d == nullptr) std::abort();
    return d;
  }();
  return descriptor;
}

[[maybe_unused]] const google::protobuf::Descriptor* const kRegistered = Register();

// The text form's string escaping: printable ASCII as it stands, \n \r \t \" \\ escaped, every
// other byte as a three-digit octal escape.
void AppendTextString(std::string& out, std::string_view v) {
  out += '"';
  for (unsigned char c : v) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += static_cast<char>(c);
        } else {
          out += '\\';
          out += static_cast<char>('0' + (c >> 6));
          out += static_cast<char>('0' + ((c >> 3) & 7));
          out += static_cast<char>('0' + (c & 7));
        }
    }
  }
  out += '"';
}

template <class T>
void AppendField(std::string& out, std::string_view name, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (v.empty()) return;
    out += name;
    out += ':';
    AppendTextString(out, v);
  } else {
    if (v == 0) return;
    out += name;
    out += ':';
    out += std::to_string(v);
  }
  out += ' ';
}

}  // namespace

std::string User::String() const {
  std::string out;
  core::ForEachField<User>([&](const auto& f) { AppendField(out, f.name, f.Of(*this)); });
  return out;
}

const google::protobuf::Descriptor* User::Descriptor() { return Register(); }

void GoPrint(std::string& out, const User& u, const text::Directive& s) {
  if (s.sharp_v) {
    text::detail::PrintRecordBody(out, u, s);
  } else if (s.verb == 'q') {
    text::AppendQuoted(out, u.String());
  } else {
    out += u.String();
  }
}

}  // namespace pb
