// Command-line option sets in the style of Go's flag package: options with one
// or two leading dashes, "name=value" or "name value" for value options, bare
// switches, "--" and the first operand ending the options, -h/-help asking
// for the usage listing. Every option set of vorly has an empty name.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

class FlagSet {
 public:
  // Defines a value option; *value starts empty and receives the text given.
  void defineText(const std::string& name, const std::string& usage, std::string* value);
  // Defines a switch; *value starts off.
  void defineSwitch(const std::string& name, const std::string& usage, bool* value);

  enum class Outcome { kParsed, kHelp, kError };
  struct Parsed {
    Outcome outcome = Outcome::kParsed;
    std::string message;             // for kError: the message, without its line feed
    std::vector<std::string> rest;   // for kParsed: the arguments left over
  };
  // Parses the arguments after the command word and sets the defined values.
  // Writes nothing.
  Parsed parse(const std::vector<std::string>& args);

  // Replaces the listing's first line "Usage:\n" with `head`, for commands
  // that say what they do above their options.
  void describe(std::string head) { head_ = std::move(head); }

  // "Usage:\n" (or the head given to describe) and one entry per option, in
  // byte order of the names.
  std::string usageListing() const;

 private:
  struct Option {
    std::string usage;
    std::string* text = nullptr;  // set for a value option
    bool* on = nullptr;           // set for a switch
  };
  std::map<std::string, Option> options_;  // std::map keeps byte order of names
  std::string head_ = "Usage:\n";
};

// Parses as FlagSet::parse does, and ends the process where the option set
// must: a help request writes the usage listing to standard error and exits 0;
// an error writes its message, a line feed and the usage listing to standard
// error and exits 2. Returns the left-over arguments.
std::vector<std::string> parseOrExit(FlagSet& flags, const std::vector<std::string>& args);

// Go's %q: the text in double quotes, with backslash, double quote and
// non-printable characters escaped.
std::string quoteGo(const std::string& text);
