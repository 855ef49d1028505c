#pragma once
// UUID texts as identifiers arrive from the browser and the relay: hyphenated (36
// characters), 32 bare hexadecimal digits, hyphenated inside braces, or hyphenated after
// "urn:uuid:". Digits may be of either case; version and variant bits are not examined.
#include <string_view>

namespace morvane {

bool parses_as_uuid(std::string_view text);

}  // namespace morvane
