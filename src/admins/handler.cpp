// What the handlers share beyond the pattern in admins.h.
#include "admins/admins.h"

namespace admins {

std::string ContextUser(const http::Context& c) {
  // The player record (pb::User) is not part of this build yet; once it is, print the record
  // stored under "user" here (its String(), the compact text form) and keep "" for none.
  (void)c;
  return std::string();
}

}  // namespace admins
