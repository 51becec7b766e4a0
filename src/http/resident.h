// The resident size after start-up (internal to the http library).
//
// Start-up runs the libraries' initialisers and reads their tables once, and the kernel maps a
// library's file pages sixteen at a time around each page first touched, so code and data that
// serving never uses again stay in the resident size (about 15 MiB of the service's 17 at idle,
// nearly all of it shared with other processes). Unmapping the clean read-only file pages lets
// serving map back only what it uses. Thread-safe; the first call does the work, later ones
// nothing.
#pragma once

namespace http::internal {

void DropStartupPages();

}  // namespace http::internal
