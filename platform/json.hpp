// JSON text as vorly writes and reads it.
//
// Writing is done by hand, because the escaping must be exact: quote and
// backslash escaped; \b \t \n \f \r; other bytes below 0x20 and < > & as
// \u00XX with lower-case hex; U+2028 and U+2029 as \u2028 and \u2029; each
// byte that is not part of valid UTF-8 as \ufffd; everything else unchanged.
//
// Reading uses nlohmann/json for the grammar, after invalid UTF-8 has been
// replaced by U+FFFD, and matches object members to fields by name: exactly
// first, otherwise without regard to letter case.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"

// The text as a JSON string literal, quotes included.
std::string jsonQuote(std::string_view text);

// A compact JSON object of string members, in ascending byte order of the
// names, e.g. {"email":"a@b","password":"x"}.
std::string jsonObjectOfStrings(const std::map<std::string, std::string>& members);

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string repairUtf8(std::string_view text);

// Parses the first JSON value of the text; whatever follows it is not read.
// Fails on a syntax error or on a text without any value.
Result<nlohmann::ordered_json> parseFirstJsonValue(std::string_view text);

// Parses the whole text as exactly one JSON value (white space around it
// allowed). Fails on a syntax error or on trailing data.
Result<nlohmann::ordered_json> parseWholeJsonValue(std::string_view text);

// Whether a JSON member name matches a field name: exactly, or without regard
// to letter case (as Go's encoding/json folds it).
bool jsonNameMatches(std::string_view member, std::string_view field);
