#include "internal/proto/json_fields.h"

#include <fmt/format.h>

#include <limits>
#include <sstream>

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

// Whether nothing but white space follows the first value, which the caller has
// already parsed successfully: then a full, end-insisting parse succeeds too.
bool OnlyOneValue(std::string_view text) { return Value::accept(text); }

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

Status ReadObject(const Value& v, Keys keys, std::initializer_list<Field> fields) {
  if (!v.is_object()) {
    return Error(fmt::format("json: a record must be a JSON object (got {})", v.type_name()));
  }
  for (const auto& [key, value] : v.items()) {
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
      continue;
    }
    VQ_TRY(match->Assign(value));
  }
  return Ok();
}

Status Decode(std::string_view text, Keys keys, Rest rest, std::initializer_list<Field> fields) {
  VQ_ASSIGN_OR_RETURN(Value v, ParseFirst(text));
  VQ_TRY(ReadObject(v, keys, fields));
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
