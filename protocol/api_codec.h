// Encodings and checks of the web API: URL encoding, MD5 signatures, the result-code test.
#pragma once

#include <string>
#include <string_view>

namespace ravel {

// The salt of the request signatures.
inline constexpr std::string_view kSignatureSalt = "QRSTmodulusSEALEDviaMARBLEKEY";

// The password's URL encoding: ASCII letters, digits and "-_.!~*'()" stay, a space becomes '+', every
// other byte (all bytes of 128 and above included) becomes '%' and two upper-case hex digits.
std::string UrlEncodePassword(std::string_view bytes);

// A query or form value made safe to insert into a request: bytes that would end or change the value
// (controls, space, 0x7F and above, and "%&#+=?") become '%' and two upper-case hex digits; every other
// byte stays, so the ordinary values (names, keys, addresses, the domain list) go out unchanged.
std::string EncodeParamValue(std::string_view bytes);

// MD5 (RFC 1321) of the bytes as 32 lower-case hex digits.
std::string Md5Hex(std::string_view bytes);

// True when a reply carries a result code: at least two characters, and either it contains "Result:"
// and is at least 9 characters long with digits at positions 7 and 8, or (no "Result:", or shorter than
// 9) it begins with two digits. Bounded; any input.
bool IsResultCode(std::string_view reply);

}  // namespace ravel
