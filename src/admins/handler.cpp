// What the handlers share beyond the pattern in admins.h.
#include "admins/admins.h"
#include "clients/pb/user.h"

namespace admins {

std::string ContextUser(const http::Context& c) {
  // The player stored under "user" by an earlier step, in its compact text form; an empty
  // record (which prints as nothing) when there is none.
  const pb::User* user = c.Value<pb::User>("user");
  return user ? user->String() : pb::User().String();
}

}  // namespace admins
