// UTF-8 and UTF-16 conversion: no OS call, the same code on every system,
// below both the platform layer and the archive layouts.
#pragma once

#include <string>
#include <string_view>

namespace text {

// UTF-8 to UTF-16; each maximal subpart of an invalid sequence becomes one
// U+FFFD, as Unicode recommends.
std::u16string utf8_to_utf16(std::string_view text);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);

}  // namespace text
