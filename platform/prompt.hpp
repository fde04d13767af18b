// Questions on the terminal. Both prompts write their text to standard output
// without a line feed. Standard input is read one byte at a time, so nothing
// after an answer's line feed is consumed: answers given ahead of time, typed
// or piped, serve successive prompts in turn.
#pragma once

#include <string>
#include <string_view>

// Reads the next line of standard input, up to and including its line feed,
// or to the end of input. A read error ends the line like the end of input.
// The answer is returned as read; callers trim it.
std::string promptLine(std::string_view text);

// Reads one line from the terminal on standard input with echo off (canonical
// input, signals and CR-to-LF translation on), then restores the terminal
// settings whatever happened. Gives the empty text when standard input is not
// a terminal, or when the input ends before anything was typed. Callers trim.
std::string promptHidden(std::string_view text);
