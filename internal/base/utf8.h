// UTF-8 decoding and the character classes that invitation and code rules use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vq::utf8 {

struct Rune {
  char32_t cp;       // U+FFFD for an invalid byte
  std::size_t size;  // bytes consumed, 1 for an invalid byte
};

// Decodes the character at text[pos]. An invalid, truncated, overlong or surrogate
// sequence consumes exactly one byte and yields U+FFFD.
Rune Decode(std::string_view text, std::size_t pos);
void Append(std::string& out, char32_t cp);

// Characters, counting each invalid byte as one.
std::size_t CountChars(std::string_view text);

// Unicode white space: TAB LF VT FF CR SP, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000. Not U+200B nor U+FEFF.
bool IsSpace(char32_t cp);
// U+0000..U+001F and U+007F..U+009F.
bool IsControl(char32_t cp);
// A-Z a-z 0-9 - _
bool IsIdentByte(char c);

// Removes leading and trailing white space (as IsSpace); invalid bytes stay.
std::string_view TrimSpace(std::string_view text);
// Removes leading and trailing ASCII white space only (space, \t, \n, \v, \f, \r),
// for names and protocol fields where no other character counts as space.
std::string_view TrimASCIISpace(std::string_view text);

}  // namespace vq::utf8
