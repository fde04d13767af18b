// Command-line option sets: options with one or two leading dashes,
// "name=value" or "name value" for value options, bare switches (or
// "name=BOOLEAN"), "--" and the first operand ending the options, -h/-help
// asking for the usage listing. Parsing writes nothing and never ends the
// run: it says what it found, and the caller shows the message that goes
// with it.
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

  // What the user is shown when a parse stops the command: for a help
  // request the usage listing; for an error its message, a line feed and the
  // usage listing; nothing for kParsed.
  std::string stopMessage(const Parsed& parsed) const;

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

// The text in double quotes, as error messages show a value: a double quote
// or backslash gets a backslash before it; a character that is not printable
// is escaped (\a \b \f \n \r \t \v, otherwise \xHH for other ASCII
// controls and \uHHHH or \UHHHHHHHH beyond ASCII, in lower-case hex); each
// byte that is not valid UTF-8 becomes \xHH. (The quoting of Go's %q.)
std::string quoteForMessage(const std::string& text);
