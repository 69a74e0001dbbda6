#include "internal/proto/json_fields.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "internal/base/utf8.h"

namespace vq::proto::json {
namespace {

// The library's messages start with an internal tag such as
// "[json.exception.parse_error.101] "; users see these texts behind a sentence of
// ours, so the tag goes.
std::string LibraryMessage(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (!text.empty() && text.front() == '[') {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// The first JSON value of the text; what follows it is not looked at.
Result<Value> ParseFirst(std::string_view text) {
  try {
    // operator>> stops after one value, unlike parse(), which insists on the end.
    std::istringstream in{std::string(text)};
    Value v;
    in >> v;
    return v;
  } catch (const nlohmann::json::exception& e) {
    return Error(LibraryMessage(e));
  }
}

// The member names of the top-level object in the order of the text, repeats
// included. The parsed Value keeps one member per distinct name, at the place of its
// first occurrence, so it cannot say which of two spellings of a field came last.
class TopLevelKeys final : public nlohmann::json_sax<Value> {
 public:
  std::vector<std::string> keys;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) keys.push_back(k);
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const Value::exception&) override {
    return false;
  }

 private:
  int depth_ = 0;
};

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
  VQ_ASSIGN_OR_RETURN(Value v, ParseFirst(text));
  if (rest == Rest::refuse && !OnlyOneValue(text)) return TrailingData();
  return v;
}

namespace {

// Stores one member into the field its key names: the exact key first, else the
// key without regard to case.
Status ReadMember(const std::string& key, const Value& value, Keys keys,
                  std::initializer_list<Field> fields) {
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
  if (match == nullptr) {
    if (keys == Keys::strict) return Error(fmt::format("json: unknown field \"{}\"", key));
    return Ok();
  }
  return match->Assign(value);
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
  for (const auto& [key, value] : v.items()) VQ_TRY(ReadMember(key, value, keys, fields));
  return Ok();
}

Status Decode(std::string_view text, Keys keys, Rest rest, std::initializer_list<Field> fields) {
  VQ_ASSIGN_OR_RETURN(Value v, ParseFirst(text));
  VQ_TRY(CheckObject(v));
  // The parsed object holds each name once, with the value of its last occurrence
  // but at the place of its first. Visiting the names in the order of their last
  // occurrence in the text makes the member written last win, also when two
  // spellings of one field differ in case. The first value parsed above, so this
  // pass over it succeeds too.
  TopLevelKeys order;
  (void)Value::sax_parse(text.begin(), text.end(), &order, nlohmann::json::input_format_t::json,
                         /*strict=*/false);
  std::unordered_map<std::string_view, std::size_t> last;
  for (std::size_t i = 0; i < order.keys.size(); ++i) last[order.keys[i]] = i;
  std::vector<std::pair<std::size_t, const Value::object_t::value_type*>> members;
  members.reserve(v.size());
  for (const auto& member : v.get_ref<const Value::object_t&>()) {
    auto at = last.find(member.first);
    members.emplace_back(at == last.end() ? 0 : at->second, &member);
  }
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [index, member] : members) {
    VQ_TRY(ReadMember(member->first, member->second, keys, fields));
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
