// A pull reader over JSON text, for files the program reads back: the caller
// walks the values it expects and skips the rest. It reads any JSON text
// without recursion (deep nesting costs memory, not stack) in time linear in
// its length, and it is lenient in the two ways that keep one odd byte from
// making a whole document unreadable:
//   - invalid UTF-8 and unpaired surrogate escapes in strings read as U+FFFD;
//   - numbers are handed out as their text, so a value beyond the range of a
//     double is the caller's decision, not a syntax error.
// Everything else follows RFC 8259 strictly: no comments, no trailing commas,
// no control characters in strings, and nothing but white space after the
// value (a NUL byte is not white space).
//
//   JSONReader r(text);
//   if (!r.EnterObject()) ...;
//   std::string name;
//   while (r.NextMember(&name)) {
//     if (name == "size") r.ReadNumber(&num); else r.SkipValue();
//   }
//   bool whole = r.ok() && r.AtEnd();
#ifndef VELQUIST_BASE_JSON_READER_H_
#define VELQUIST_BASE_JSON_READER_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velquist {

class JSONReader {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject, kInvalid };

  // `text` must outlive the reader.
  explicit JSONReader(std::string_view text);

  // The kind of the next value, after white space; kInvalid when what follows
  // cannot start a value (also at the end of the text). Consumes nothing.
  Kind Peek();

  // Each reads one value of its kind. On any other kind they return false and
  // consume nothing; on malformed text they return false and the reader fails.
  bool ReadNull();
  bool ReadBool(bool* out);
  // The number exactly as written (it satisfies the JSON number grammar).
  bool ReadNumber(std::string_view* out);
  bool ReadString(std::string* out);

  // Consumes the '{' of an object; then NextMember until it returns false.
  bool EnterObject();
  // True with the next member's name read and its ':' consumed: the caller
  // reads or skips the value next. False at the closing '}' (consumed) or
  // when the text is malformed (ok() tells).
  bool NextMember(std::string* name);
  // Consumes the '[' of an array; then NextElement until it returns false.
  bool EnterArray();
  // True when another element follows (the caller reads or skips it). False
  // at the closing ']' (consumed) or when the text is malformed.
  bool NextElement();

  // Consumes one value of any kind, however deeply nested.
  bool SkipValue();

  // True when only white space remains.
  bool AtEnd();
  // False once malformed text was met; every later call then returns false.
  bool ok() const { return ok_; }

 private:
  // Per open object or array: its closing byte, and whether an item was read.
  struct Open {
    char close;
    bool any;
  };

  void SkipSpace();
  bool Fail();
  // Scanners: on success they consume the token; `out` may be null.
  bool ScanString(std::string* out);
  bool ScanNumber(std::string_view* out);
  bool ScanLiteral(std::string_view word);
  // Steps over the ',' or the closing byte before the next item of the
  // innermost open container; false at its end (consumed) or on an error.
  bool NextItem();

  std::string_view text_;
  size_t pos_ = 0;
  bool ok_ = true;
  std::vector<Open> open_;
};

}  // namespace velquist

#endif  // VELQUIST_BASE_JSON_READER_H_
