#include "internal/proto/json_fields.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

#include "internal/base/utf8.h"

namespace vq::proto::json {
namespace {

// The library's messages start with an internal tag such as
// "[json.exception.parse_error.101] "; users see these texts behind a sentence of
// ours, so the tag goes.
std::string libraryMessage(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (!text.empty() && text.front() == '[') {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

void eraseOnce(std::string& text, const std::string& part) {
  if (auto at = text.find(part); at != std::string::npos) text.erase(at, part.size());
}

// The error for a text that is not JSON. The library's message quotes what it read
// last ("; last read: '...'", or the digits of a number too large), and the texts
// read here hold claim tokens, pair keys and host tokens that users pass on as
// screenshots: only the position and the kind of error are kept.
Error parseFailure(std::size_t byte, const std::string& last_read,
                   const nlohmann::json::exception& e) {
  std::string text = libraryMessage(e);
  if (!last_read.empty()) {
    eraseOnce(text, "; last read: '" + last_read + "'");
    eraseOnce(text, " '" + last_read + "'");
    // A wording the removals above do not know: only what is certainly ours.
    if (last_read.size() > 3 && text.find(last_read) != std::string::npos) text = "syntax error";
  }
  if (text.find(" at line ") == std::string::npos) text += fmt::format(" at byte {}", byte);
  return Error(std::move(text));
}

// Builds the value as the library's own reader does, notes the member names of the
// top-level object in the order of the text (repeats included), and turns a syntax
// error into parseFailure's text in place of the library's exception. The parsed
// Value keeps one member per distinct name, at the place of its first occurrence, so
// it cannot say which of two spellings of a field came last.
class Reader {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  explicit Reader(Value& out) : dom_(out, /*allow_exceptions_=*/false) {}

  std::vector<std::string> keys;
  std::optional<Error> failure;

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) {
    ++depth_;
    return dom_.start_object(n);
  }
  bool key(string_t& k) {
    if (depth_ == 1) keys.push_back(k);
    return dom_.key(k);
  }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    ++depth_;
    return dom_.start_array(n);
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t byte, const std::string& last_read, const Exception& e) {
    failure = parseFailure(byte, last_read, e);
    return false;
  }

 private:
  nlohmann::detail::json_sax_dom_parser<Value> dom_;
  int depth_ = 0;
};

// The first JSON value of the text and its top-level member names; what follows the
// value is not looked at.
struct FirstValue {
  Value value;
  std::vector<std::string> keys;
};

Result<FirstValue> parseFirst(std::string_view text) {
  FirstValue first;
  Reader reader(first.value);
  bool ok = false;
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                          /*strict=*/false);
  } catch (const nlohmann::json::exception& e) {
    // Not a syntax error (those reach Reader::parse_error); its text quotes no input.
    return Error(libraryMessage(e));
  }
  if (reader.failure) return *std::move(reader.failure);
  if (!ok) return Error("syntax error");
  first.keys = std::move(reader.keys);
  return first;
}

// Where the `index`-th member name of the top-level object starts, as "line L,
// column C" (both from 1, bytes counted). Only for text whose first value
// parseFirst read, so the walk meets nothing but valid JSON.
std::string keyPosition(std::string_view text, std::size_t index) {
  std::size_t pos = 0;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  auto skip_space = [&] {
    while (pos < text.size() && is_space(text[pos])) ++pos;
  };
  auto skip_string = [&] {  // at the opening quote
    for (++pos; pos < text.size() && text[pos] != '"'; ++pos) {
      if (text[pos] == '\\') ++pos;
    }
    ++pos;
  };
  auto skip_value = [&] {
    int depth = 0;
    while (pos < text.size()) {
      char c = text[pos];
      if (c == '"') {
        skip_string();
        if (depth == 0) return;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) return;
        if (--depth == 0) {
          ++pos;
          return;
        }
      } else if (depth == 0 && (c == ',' || is_space(c))) {
        return;
      }
      ++pos;
    }
  };
  if (text.starts_with("\xEF\xBB\xBF")) pos = 3;  // the library skips a byte-order mark
  skip_space();
  ++pos;  // "{"
  for (std::size_t i = 0;; ++i) {
    skip_space();
    if (i == index || pos >= text.size()) break;
    skip_string();
    skip_space();
    ++pos;  // ":"
    skip_space();
    skip_value();
    skip_space();
    ++pos;  // ","
  }
  pos = std::min(pos, text.size());
  const std::string_view before = text.substr(0, pos);
  const std::size_t line =
      static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  const std::size_t line_start = before.rfind('\n');
  const std::size_t column = line_start == std::string_view::npos ? pos + 1 : pos - line_start;
  return fmt::format("line {}, column {}", line, column);
}

// Whether nothing but white space follows the first value, which the caller has
// already parsed successfully: then a full, end-insisting parse succeeds too. The
// library's lexer takes a NUL byte for the end of the input, so `{}\0junk` would
// pass; no JSON text holds a raw NUL (inside a string it must be escaped), so one
// anywhere in a text whose first value parsed is data behind that value.
bool OnlyOneValue(std::string_view text) {
  return text.find('\0') == std::string_view::npos && Value::accept(text);
}

Error TrailingData() { return Error("unexpected trailing JSON data"); }

}  // namespace

Status Field::Assign(const Value& v) const {
  if (v.is_null()) return Ok();
  if (auto* s = std::get_if<std::string*>(&target_)) {
    if (!v.is_string()) {
      return Error(
          fmt::format("json: field \"{}\" must be a string (got {})", key_, v.type_name()));
    }
    **s = v.get_ref<const std::string&>();
    return Ok();
  }
  auto* i = std::get_if<std::int64_t*>(&target_);
  auto* oi = std::get_if<std::optional<std::int64_t>*>(&target_);
  if (i != nullptr || oi != nullptr) {
    // is_number_integer() is false for 1.5 and 1.0, which the library parses as
    // floating point, and for true.
    if (!v.is_number_integer()) {
      return Error(fmt::format("json: field \"{}\" must be an integer (got {})", key_,
                               v.is_number() ? "a non-integer number" : v.type_name()));
    }
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Error(fmt::format("json: field \"{}\" does not fit a 64-bit integer", key_));
    }
    if (i != nullptr) {
      **i = v.get<std::int64_t>();
    } else {
      **oi = v.get<std::int64_t>();
    }
    return Ok();
  }
  auto* b = std::get<bool*>(target_);
  if (!v.is_boolean()) {
    return Error(fmt::format("json: field \"{}\" must be a boolean (got {})", key_, v.type_name()));
  }
  *b = v.get<bool>();
  return Ok();
}

bool KeyEqualFold(std::string_view key, std::string_view field_key) {
  std::size_t pos = 0;
  for (char want : field_key) {
    if (pos >= key.size()) return false;
    auto r = utf8::Decode(key, pos);
    pos += r.size;
    char32_t cp = r.cp;
    if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    // The only non-ASCII characters that case folding maps onto ASCII letters.
    if (cp == U'\u017f') cp = 's';
    if (cp == U'\u212a') cp = 'k';
    char lower = (want >= 'A' && want <= 'Z') ? static_cast<char>(want + ('a' - 'A')) : want;
    if (cp != static_cast<unsigned char>(lower)) return false;
  }
  return pos == key.size();
}

Result<Value> Parse(std::string_view text, Rest rest) {
  VQ_ASSIGN_OR_RETURN(FirstValue first, parseFirst(text));
  if (rest == Rest::refuse && !OnlyOneValue(text)) return TrailingData();
  return std::move(first.value);
}

namespace {

// The field a member's key names: the exact key first, else the key without regard
// to case; null when none does.
const Field* fieldFor(const std::string& key, std::initializer_list<Field> fields) {
  const Field* match = nullptr;
  for (const Field& f : fields) {
    if (f.key() == key) {
      match = &f;
      break;
    }
  }
  if (match == nullptr) {
    for (const Field& f : fields) {
      if (KeyEqualFold(key, f.key())) {
        match = &f;
        break;
      }
    }
  }
  return match;
}

// The key itself is not quoted: what stands there may be anything, a secret that
// slipped out of its value included.
Error unknownField(std::string_view where) {
  return Error(fmt::format("json: unknown field at {}", where));
}

Status CheckObject(const Value& v) {
  if (!v.is_object()) {
    return Error(fmt::format("json: a record must be a JSON object (got {})", v.type_name()));
  }
  return Ok();
}

}  // namespace

Status ReadObject(const Value& v, Keys keys, std::initializer_list<Field> fields) {
  VQ_TRY(CheckObject(v));
  std::size_t index = 0;
  for (const auto& [key, value] : v.items()) {
    ++index;
    const Field* f = fieldFor(key, fields);
    if (f != nullptr) {
      VQ_TRY(f->Assign(value));
    } else if (keys == Keys::strict) {
      return unknownField(fmt::format("member {}", index));
    }
  }
  return Ok();
}

Status Decode(std::string_view text, Keys keys, Rest rest, std::initializer_list<Field> fields) {
  VQ_ASSIGN_OR_RETURN(FirstValue first, parseFirst(text));
  const Value& v = first.value;
  VQ_TRY(CheckObject(v));
  // The parsed object holds each name once, with the value of its last occurrence
  // but at the place of its first. Visiting the names in the order of their last
  // occurrence in the text makes the member written last win, also when two
  // spellings of one field differ in case.
  std::unordered_map<std::string_view, std::size_t> last;
  for (std::size_t i = 0; i < first.keys.size(); ++i) last[first.keys[i]] = i;
  std::vector<std::pair<std::size_t, const Value::object_t::value_type*>> members;
  members.reserve(v.size());
  for (const auto& member : v.get_ref<const Value::object_t&>()) {
    auto at = last.find(member.first);
    members.emplace_back(at == last.end() ? 0 : at->second, &member);
  }
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [index, member] : members) {
    const Field* f = fieldFor(member->first, fields);
    if (f != nullptr) {
      VQ_TRY(f->Assign(member->second));
    } else if (keys == Keys::strict) {
      return unknownField(keyPosition(text, index));
    }
  }
  if (rest == Rest::refuse && !OnlyOneValue(text)) return TrailingData();
  return Ok();
}

std::string WriteCompact(const Value& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string WriteIndented(const Value& v, int indent) {
  return v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vq::proto::json
