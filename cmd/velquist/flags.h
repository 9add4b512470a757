// A small command-line option parser: named option sets with typed options
// (text, whole number, boolean), defaults and usage texts.
//
// Syntax: an option is "-name" or "--name"; a value follows as the next
// argument or after "=" ("-o file", "--o=file"); a boolean option alone means
// true and also takes "=true"/"=false" (and 1, 0, t, f, T, F, TRUE, FALSE,
// True, False). Names are case-sensitive. Parsing stops at the first argument
// that is not an option (a lone "-" is not one) or after a lone "--", which is
// consumed; the rest is available from Args().
//
// Errors are returned to the caller, never fatal: the parser writes its
// message and the option list to its error output (standard error unless
// replaced) and returns an Error with the same message. "-h", "-help" and
// "--help" print the option list and return ErrHelp().
#ifndef VELQUIST_CMD_VELQUIST_FLAGS_H_
#define VELQUIST_CMD_VELQUIST_FLAGS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace velquist::cli {

// Returned by Parse when help was asked for: "flag: help requested".
const Error& ErrHelp();

class FlagSet {
 public:
  using Output = std::function<void(std::string_view)>;

  // `name` names the set in the option list heading. `err` receives the
  // parser's messages; empty means standard error.
  explicit FlagSet(std::string name, Output err = nullptr);

  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Define options. The returned pointer holds the default until Parse sets
  // it and stays valid for the set's lifetime. Defining a name twice is a
  // programming error and aborts.
  std::string* String(const std::string& name, std::string def, std::string usage);
  int* Int(const std::string& name, int def, std::string usage);
  bool* Bool(const std::string& name, bool def, std::string usage);

  // Parses `args` (without the command word). Call once.
  Error Parse(const std::vector<std::string>& args);
  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return rest_; }

  // The option list: a heading, then each option in alphabetical order with
  // a leading hyphen, its kind of value (none for booleans), its usage text
  // and its default unless that is empty, zero or false.
  std::string Usage() const;
  const std::string& name() const { return name_; }

 private:
  enum class Kind { kString, kInt, kBool };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string def_text;  // the default as shown; empty for a zero default
    std::string s;
    int i = 0;
    bool b = false;
  };

  Flag& Define(const std::string& name, Kind kind, std::string usage);
  // Writes the message and the option list, returns the message as an Error.
  Error Fail(const std::string& message);

  std::string name_;
  Output err_;
  std::map<std::string, Flag> flags_;  // nodes are stable: pointers into them stay valid
  std::vector<std::string> rest_;
};

// Boolean spellings: 1, t, T, TRUE, true, True and 0, f, F, FALSE, false,
// False. Returns false for anything else.
bool ParseBool(std::string_view s, bool* out);
// A decimal whole number with an optional sign that fits 64 bits; values
// beyond int's range are stored as INT_MIN or INT_MAX. Returns an ok Error or
// a short reason ("parse error", "value out of range").
Error ParseInt(std::string_view s, int* out);

}  // namespace velquist::cli

#endif  // VELQUIST_CMD_VELQUIST_FLAGS_H_
