// Moved to support/http_client.h; this name stays until every suite includes that one.
#pragma once
#include "support/http_client.h"
namespace testhttp {
using testsupport::Client;
using testsupport::kReadLimit;
using testsupport::Response;
}  // namespace testhttp
