/*
 * Reads JSON by moving one position through the text. A read call peeks at the first byte of the
 * next value, which also steps over white space, and then hands over to a scanner that starts
 * right there. The Enter calls push onto a stack of open containers, and NextItem handles the
 * commas and pops at the closing byte. SkipValue keeps a stack of its own and leaves that one
 * alone. An error clears ok_, which the public methods test before they read on, so a caller can
 * check it once after a walk.
 */
#include "internal/base/json_reader.h"

#include "internal/base/utf8.h"

namespace velquist {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes a string can hold as they are: no quote, backslash, control
// character or start of a multi-byte sequence.
bool IsPlain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

}  // namespace

JSONReader::JSONReader(std::string_view text) : text_(text) {}

void JSONReader::SkipSpace() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    // JSON's white space is just these four bytes; a NUL or a no-break space ends the skip.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    pos_++;
  }
}

// Returns false so that callers can fail and return in one statement. The position stays where the
// error was found.
bool JSONReader::Fail() {
  ok_ = false;
  return false;
}

// Judges by the first byte alone: "nul" gives kNull and fails only in ScanLiteral. The scanners
// count on the white space being skipped here, as they start at the value's first byte.
JSONReader::Kind JSONReader::Peek() {
  if (!ok_) return Kind::kInvalid;
  SkipSpace();
  if (pos_ >= text_.size()) return Kind::kInvalid;
  char c = text_[pos_];
  switch (c) {
    case 'n': return Kind::kNull;
    case 't':
    case 'f': return Kind::kBool;
    case '"': return Kind::kString;
    case '[': return Kind::kArray;
    case '{': return Kind::kObject;
    default: break;
  }
  return c == '-' || IsDigit(c) ? Kind::kNumber : Kind::kInvalid;
}

bool JSONReader::ScanLiteral(std::string_view word) {
  // substr stops at the end of the text, so a cut-off word such as "nul" compares unequal instead
  // of reading past the end.
  if (text_.substr(pos_, word.size()) != word) return Fail();
  pos_ += word.size();
  return true;
}

bool JSONReader::ScanNumber(std::string_view* out) {
  size_t start = pos_;
  auto digits = [this] {
    size_t from = pos_;
    while (pos_ < text_.size() && IsDigit(text_[pos_])) pos_++;
    return pos_ > from;
  };
  if (pos_ < text_.size() && text_[pos_] == '-') pos_++;
  // A leading 0 stands alone: "01" reads as 0, and the 1 left behind is refused by the next
  // NextItem or AtEnd.
  if (pos_ < text_.size() && text_[pos_] == '0') {
    pos_++;
  } else if (!digits()) {
    return Fail();
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    pos_++;
    if (!digits()) return Fail();
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    pos_++;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) pos_++;
    if (!digits()) return Fail();
  }
  if (out) *out = text_.substr(start, pos_ - start);
  return true;
}

// The position must be on the opening quote, which is stepped over without a check. On failure
// `out` may hold the part decoded so far.
bool JSONReader::ScanString(std::string* out) {
  if (out) out->clear();
  pos_++;  // the opening quote
  auto hex4 = [this](char32_t* v) {
    if (pos_ + 4 > text_.size()) return false;
    *v = 0;
    for (size_t i = 0; i < 4; i++) {
      int h = HexValue(text_[pos_ + i]);
      if (h < 0) return false;
      *v = *v * 16 + static_cast<char32_t>(h);
    }
    pos_ += 4;
    return true;
  };
  for (;;) {
    size_t run = pos_;
    while (pos_ < text_.size() && IsPlain(static_cast<unsigned char>(text_[pos_]))) pos_++;
    if (out) out->append(text_.substr(run, pos_ - run));
    if (pos_ >= text_.size()) return Fail();
    // The run ended at a quote, a control byte, a multi-byte sequence or a backslash, and these
    // are handled in that order.
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      pos_++;
      return true;
    }
    if (c < 0x20) return Fail();
    if (c >= 0x80) {
      size_t start = pos_;
      char32_t r = DecodeRune(text_, &pos_);
      if (!out) continue;
      // A real U+FFFD takes three bytes in UTF-8, so the same value after a one-byte step means an
      // invalid byte.
      if (r == kReplacement && pos_ - start == 1) {
        AppendRune(out, kReplacement);
      } else {
        out->append(text_.substr(start, pos_ - start));
      }
      continue;
    }
    // A backslash escape.
    if (pos_ + 1 >= text_.size()) return Fail();
    char e = text_[pos_ + 1];
    pos_ += 2;
    char32_t r;
    switch (e) {
      case '"': r = '"'; break;
      case '\\': r = '\\'; break;
      case '/': r = '/'; break;
      case 'b': r = '\b'; break;
      case 'f': r = '\f'; break;
      case 'n': r = '\n'; break;
      case 'r': r = '\r'; break;
      case 't': r = '\t'; break;
      case 'u': {
        if (!hex4(&r)) return Fail();
        if (r >= 0xDC00 && r <= 0xDFFF) {
          r = kReplacement;  // a low surrogate without its high half
        } else if (r >= 0xD800 && r <= 0xDBFF) {
          // Only a directly following low surrogate completes the pair;
          // anything else leaves this half unpaired, and is read on its own.
          size_t after = pos_;
          char32_t low = 0;
          if (text_.substr(pos_, 2) == "\\u") {
            pos_ += 2;
            if (!hex4(&low)) return Fail();
          }
          if (low >= 0xDC00 && low <= 0xDFFF) {
            r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
          } else {
            pos_ = after;
            r = kReplacement;
          }
        }
        break;
      }
      default: return Fail();
    }
    if (out) AppendRune(out, r);
  }
}

bool JSONReader::ReadNull() {
  if (Peek() != Kind::kNull) return false;
  return ScanLiteral("null");
}

bool JSONReader::ReadBool(bool* out) {
  if (Peek() != Kind::kBool) return false;
  // Peek saw only the first letter; it picks the word that must follow in full. `out` is written
  // only once that word has matched.
  bool v = text_[pos_] == 't';
  if (!ScanLiteral(v ? "true" : "false")) return false;
  *out = v;
  return true;
}

bool JSONReader::ReadNumber(std::string_view* out) {
  if (Peek() != Kind::kNumber) return false;
  return ScanNumber(out);
}

bool JSONReader::ReadString(std::string* out) {
  if (Peek() != Kind::kString) return false;
  return ScanString(out);
}

bool JSONReader::EnterObject() {
  if (Peek() != Kind::kObject) return false;
  pos_++;
  open_.push_back({'}', false});
  return true;
}

bool JSONReader::EnterArray() {
  if (Peek() != Kind::kArray) return false;
  pos_++;
  open_.push_back({']', false});
  return true;
}

bool JSONReader::NextItem() {
  // Asking for an item with no container open is an error too, and makes the reader fail.
  if (!ok_ || open_.empty()) return Fail();
  Open& o = open_.back();
  SkipSpace();
  if (pos_ >= text_.size()) return Fail();
  // The closing byte is tested before the comma, so an empty container ends here. After a comma it
  // is not tested again: in "[1,]" the caller is promised an element and then meets ']', which
  // starts no value.
  if (text_[pos_] == o.close) {
    pos_++;
    open_.pop_back();
    return false;
  }
  if (o.any) {
    if (text_[pos_] != ',') return Fail();
    pos_++;
  }
  o.any = true;
  return true;
}

bool JSONReader::NextMember(std::string* name) {
  if (!ok_ || open_.empty() || open_.back().close != '}') return Fail();
  if (!NextItem()) return false;
  SkipSpace();
  // ScanString does not check for the quote itself, so it is checked first.
  if (pos_ >= text_.size() || text_[pos_] != '"' || !ScanString(name)) return Fail();
  SkipSpace();
  if (pos_ >= text_.size() || text_[pos_] != ':') return Fail();
  pos_++;
  return true;
}

bool JSONReader::NextElement() {
  if (!ok_ || open_.empty() || open_.back().close != ']') return Fail();
  return NextItem();
}

// Goes over the text value by value. For [1,{"a":2}] the closers grow to "]}" at the inner object;
// after the 2 both are popped and the value is complete.
bool JSONReader::SkipValue() {
  if (!ok_) return false;
  // The closing bytes of the containers entered while skipping, innermost
  // last: a loop instead of recursion, so nesting depth cannot exhaust the
  // stack.
  std::string closers;
  auto member_name = [this] {
    SkipSpace();
    if (pos_ >= text_.size() || text_[pos_] != '"' || !ScanString(nullptr)) return Fail();
    SkipSpace();
    if (pos_ >= text_.size() || text_[pos_] != ':') return Fail();
    pos_++;
    return true;
  };
  for (;;) {
    switch (Peek()) {
      case Kind::kNull:
        if (!ScanLiteral("null")) return false;
        break;
      case Kind::kBool:
        if (!ScanLiteral(text_[pos_] == 't' ? "true" : "false")) return false;
        break;
      case Kind::kNumber:
        if (!ScanNumber(nullptr)) return false;
        break;
      case Kind::kString:
        if (!ScanString(nullptr)) return false;
        break;
      case Kind::kArray:
      case Kind::kObject: {
        char close = text_[pos_] == '{' ? '}' : ']';
        pos_++;
        SkipSpace();
        if (pos_ < text_.size() && text_[pos_] == close) {
          pos_++;
          // An empty container is a finished value: this leaves the switch and goes on to the
          // closing loop.
          break;
        }
        closers.push_back(close);
        if (close == '}' && !member_name()) return false;
        continue;  // the first item's value
      }
      case Kind::kInvalid:
        return Fail();
    }
    // A value ended: close the containers that end here, then go on with the
    // next item of the innermost one still open.
    for (;;) {
      if (closers.empty()) return true;
      SkipSpace();
      if (pos_ >= text_.size()) return Fail();
      if (text_[pos_] == closers.back()) {
        pos_++;
        closers.pop_back();
        continue;
      }
      if (text_[pos_] != ',') return Fail();
      pos_++;
      // In an object the name and colon come before each value, so they are read here and Peek
      // above starts at the value.
      if (closers.back() == '}' && !member_name()) return false;
      break;
    }
  }
}

bool JSONReader::AtEnd() {
  // With a container still open the document cannot be complete, whatever text remains.
  if (!ok_ || !open_.empty()) return false;
  SkipSpace();
  return pos_ == text_.size();
}

}  // namespace velquist
