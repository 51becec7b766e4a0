// Moved to support/database.h; this name stays until every suite includes that one.
#pragma once
#include "support/database.h"
namespace storetest {
using testsupport::Await;
using testsupport::Env;
using testsupport::Options;
using testsupport::PrivateMariaDB;
using testsupport::SchemaStatements;
using testsupport::ScratchDatabase;
using testsupport::Shell;
}  // namespace storetest
