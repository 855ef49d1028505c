#pragma once
// Reads a page's bridge message from the engine's value.
#include <expected>
#include <string>

#include <jsc/jsc.h>

#include "platform/core/page_call.hpp"

namespace morvane::gtk {

// The same call `commands::read_page_call` reads from the message's JSON text, with the
// string members of its arguments taken straight from the engine: a snapshot's text is
// megabytes, and escaping it into JSON text and parsing it back cost more than the rest
// of the call. A string the engine cannot give as UTF-8 (a lone surrogate) stays in the
// JSON text, where the reader refuses it as before.
std::expected<commands::PageCall, std::string> read_page_message(JSCValue* message);

}  // namespace morvane::gtk
