// pb::User: the player record that prop server calls carry (who the player is, the application
// and channel the player came through, and the hall and session token when logged in to a hall).
//
// Declared as the Protocol Buffers message "pb.User" in user.proto; the declaration is
// registered in the process's generated descriptor pool at start. Within this service the
// record is only carried in memory and printed, never encoded on a wire, so it is a plain value
// with a field table: JSON (`core::json::Marshal`, empty members left out) and Go-style
// printing derive from it. `%v`/`%+v` print the compact text form `String()`.
//
// A value type; no shared state. Descriptor() is thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/record.h"
#include "core/text.h"

namespace google::protobuf {
class Descriptor;
}  // namespace google::protobuf

namespace pb {

struct User {
  uint32_t ID = 0;        // 1: the player's user id
  int32_t AppID = 0;      // 2: the player's application id
  std::string Region{};   // 3: the player's region
  int32_t ChannelID = 0;  // 4: the player's channel id
  int32_t HallID = 0;     // 5: the hall holding the player's session; 0 when none
  std::string Token{};    // 6: the session token, 32 hex digits
  std::string Version{};  // 7: the player's client version

  static constexpr std::string_view kTypeName = "pb.User";
  // JSON keys are the field names; empty members are left out.
  static constexpr auto fields =
      std::tuple{core::Field{"ID", &User::ID, "ID", core::kOmitEmpty},
                 core::Field{"AppID", &User::AppID, "AppID", core::kOmitEmpty},
                 core::Field{"Region", &User::Region, "Region", core::kOmitEmpty},
                 core::Field{"ChannelID", &User::ChannelID, "ChannelID", core::kOmitEmpty},
                 core::Field{"HallID", &User::HallID, "HallID", core::kOmitEmpty},
                 core::Field{"Token", &User::Token, "Token", core::kOmitEmpty},
                 core::Field{"Version", &User::Version, "Version", core::kOmitEmpty}};

  uint32_t GetID() const { return ID; }
  int32_t GetAppID() const { return AppID; }
  const std::string& GetRegion() const { return Region; }
  int32_t GetChannelID() const { return ChannelID; }
  int32_t GetHallID() const { return HallID; }
  const std::string& GetToken() const { return Token; }
  const std::string& GetVersion() const { return Version; }

  // Clears every field.
  void Reset() { *this = User{}; }

  // The compact text form: every non-empty field in field order as Name:value followed by one
  // blank, texts in double quotes with C-style escapes; "" for an empty record.
  std::string String() const;

  // The registered declaration of "pb.User" (never null).
  static const google::protobuf::Descriptor* Descriptor();

  friend bool operator==(const User&, const User&) = default;
};

// Accessors that accept an absent record (null) and then give the zero value.
inline uint32_t GetID(const User* u) { return u ? u->ID : 0; }
inline int32_t GetAppID(const User* u) { return u ? u->AppID : 0; }
inline std::string GetRegion(const User* u) { return u ? u->Region : std::string(); }
inline int32_t GetChannelID(const User* u) { return u ? u->ChannelID : 0; }
inline int32_t GetHallID(const User* u) { return u ? u->HallID : 0; }
inline std::string GetToken(const User* u) { return u ? u->Token : std::string(); }
inline std::string GetVersion(const User* u) { return u ? u->Version : std::string(); }

// Go-style printing: %v, %+v and %s give String() for the record and for a pointer to it (as a
// Go message pointer does; "<nil>" when absent); %#v gives the typed literal.
void GoPrint(std::string& out, const User& u, const text::Directive& s);

template <class P>
requires(!std::is_same_v<std::remove_cvref_t<P>, User> &&
         std::is_same_v<std::remove_cvref_t<decltype(*std::declval<const P&>())>, User> &&
         requires(const P& p) { p == nullptr; }) void GoPrint(std::string& out, const P& p,
                                                              const text::Directive& s) {
  if (p == nullptr) {
    out += s.sharp_v ? "(*pb.User)(nil)" : "<nil>";
    return;
  }
  if (s.sharp_v) out += '&';
  GoPrint(out, *p, s);
}

}  // namespace pb
