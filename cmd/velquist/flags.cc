#include "cmd/velquist/flags.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "cmd/velquist/process_io.h"
#include "internal/base/format.h"

namespace velquist::cli {

const Error& ErrHelp() {
  static const Error err = Error::New("flag: help requested");
  return err;
}

bool ParseBool(std::string_view s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    *out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    *out = false;
    return true;
  }
  return false;
}

Error ParseInt(std::string_view s, int* out) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return Error::New("parse error");
  for (char c : digits) {
    if (c < '0' || c > '9') return Error::New("parse error");
  }
  // from_chars takes a leading '-' but not '+'.
  std::string_view text = s[0] == '+' ? s.substr(1) : s;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) return Error::New("value out of range");
  if (ec != std::errc() || end != text.data() + text.size()) return Error::New("parse error");
  // A count the user wrote is a 64-bit whole number: one past int's range is
  // still a valid number that the command then rejects with its own range
  // message (and pause), so it saturates instead of failing the parse.
  *out = static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX));
  return Error();
}

FlagSet::FlagSet(std::string name, Output err) : name_(std::move(name)), err_(std::move(err)) {
  if (!err_) err_ = WriteStderr;
}

FlagSet::Flag& FlagSet::Define(const std::string& name, Kind kind, std::string usage) {
  auto [it, inserted] = flags_.try_emplace(name);
  if (!inserted) {
    std::fprintf(stderr, "option -%s defined twice in set %s\n", name.c_str(), name_.c_str());
    std::abort();
  }
  it->second.kind = kind;
  it->second.usage = std::move(usage);
  return it->second;
}

std::string* FlagSet::String(const std::string& name, std::string def, std::string usage) {
  Flag& f = Define(name, Kind::kString, std::move(usage));
  if (!def.empty()) f.def_text = Quote(def);
  f.s = std::move(def);
  return &f.s;
}

int* FlagSet::Int(const std::string& name, int def, std::string usage) {
  Flag& f = Define(name, Kind::kInt, std::move(usage));
  if (def != 0) f.def_text = std::to_string(def);
  f.i = def;
  return &f.i;
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  Flag& f = Define(name, Kind::kBool, std::move(usage));
  if (def) f.def_text = "true";
  f.b = def;
  return &f.b;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {  // std::map: alphabetical
    out += "  -" + name;
    if (f.kind == Kind::kString) out += " string";
    if (f.kind == Kind::kInt) out += " int";
    out += "\n    \t" + f.usage;
    if (!f.def_text.empty()) out += " (default " + f.def_text + ")";
    out += "\n";
  }
  return out;
}

Error FlagSet::Fail(const std::string& message) {
  err_(message + "\n" + Usage());
  return Error::New(message);
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a value, or a lone "-"
    size_t hyphens = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the options and is dropped
        ++i;
        break;
      }
      hyphens = 2;
    }
    std::string name = arg.substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail("bad flag syntax: " + arg);
    }
    ++i;

    bool has_value = false;
    std::string value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }

    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        err_(Usage());
        return ErrHelp();
      }
      return Fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.kind == Kind::kBool) {
      // A boolean never takes the next argument: "-force file" leaves "file".
      if (!has_value) {
        f.b = true;
      } else if (!ParseBool(value, &f.b)) {
        return Fail(Sprintf("invalid boolean value %q for -%s: parse error", value, name));
      }
      continue;
    }
    if (!has_value) {
      if (i == args.size()) return Fail("flag needs an argument: -" + name);
      value = args[i++];
    }
    if (f.kind == Kind::kString) {
      f.s = value;
    } else if (Error err = ParseInt(value, &f.i); err) {
      return Fail(Sprintf("invalid value %q for flag -%s: %v", value, name, err));
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Error();
}

}  // namespace velquist::cli
