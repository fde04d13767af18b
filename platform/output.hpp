// Writes to standard output and standard error that reach the stream at once,
// in the order they are made: each call is one or more write(2) calls, with
// no buffering in between, so the two streams never reorder.
#pragma once

#include <string_view>

void writeOut(std::string_view text);
void writeErr(std::string_view text);
