// Hexadecimal digits, read and written: the escapes of JSON, URLs, option
// texts and log lines all spell bytes and code points with them.
#pragma once

#include <cstdint>
#include <string>

enum class HexCase { kLower, kUpper };

// The value of one hex digit of either case, or -1 for any other character.
int hexDigitValue(char c);

// Appends `value` as exactly `digits` hex digits, most significant first;
// higher digits of `value` are dropped.
void appendHex(std::string& out, std::uint32_t value, int digits, HexCase letters = HexCase::kLower);
