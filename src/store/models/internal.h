// Shared by the models sources: the database the operations run on.
#pragma once

#include "store/db/db.h"
#include "store/db/dbx.h"

namespace models::internal {

// dbx::MysqlDB(), or a database without a pool (every call fails with db::ErrClosed) before it
// is opened.
inline const db::Database& DB() {
  static const db::Database kNone;
  const db::Database* d = dbx::MysqlDB();
  return d ? *d : kNone;
}

}  // namespace models::internal
