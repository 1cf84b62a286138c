#pragma once
// The two base64 forms the program speaks (RFC 4648): the standard alphabet
// with "=" padding (signatures, keys, data URLs, uploads, audio from speech
// services, proxy credentials) and the URL-safe alphabet without padding
// (OAuth states, window keys, the payload of a JSON Web Token).
//
// The decoders are strict: a character outside the form, padding anywhere
// but at the end, a length no encoder makes, or bits set beyond the data
// fail with "illegal base64 data", so every text has one decoding (a
// signature cannot be varied without breaking it).
#include <string>
#include <string_view>

#include "core/error.h"

namespace qelm {

std::string Base64Encode(std::string_view raw);
std::string Base64URLEncode(std::string_view raw);

// Padding to a multiple of four is required.
Result<std::string> Base64Decode(std::string_view text);
// Padding is optional: tokens come without it, and some senders add it.
Result<std::string> Base64URLDecode(std::string_view text);

// The payload of a compact JSON Web Token (header.payload.signature): its
// second part decoded, the JSON text of the claims. Trailing "=" of that
// part are dropped first, as some issuers pad it. Fails with "invalid JWT
// format" when the token has no second part. The signature is not checked:
// callers read their own session token's claims, they do not trust them.
Result<std::string> JWTPayload(std::string_view token);

}  // namespace qelm
