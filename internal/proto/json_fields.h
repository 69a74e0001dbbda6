// Typed reading and ordered writing of the JSON records the host exchanges.
//
// nlohmann/json alone is too loose for our records: get<int64_t>() takes 1.5, 1.0
// and true as integers, and keys match only exactly. Every record is therefore read
// through this one reader, which the record describes as a list of fields:
//
//   Invitation inv;
//   VQ_TRY(json::Decode(text, json::Keys::strict, json::Rest::refuse,
//                       {{"version", &inv.Version}, {"peer_id", &inv.PeerID}}));
//
// Rules, the same for every record:
//  - the value must be a JSON object;
//  - a member is matched to a field by its exact key, failing that by the key
//    without regard to letter case (as Unicode folds it onto the ASCII keys);
//  - types are checked: an integer field takes only a JSON integer that fits in 64
//    signed bits (not 1.5, 1.0, 1e2 or true), a string field only a string, a boolean
//    field only true or false; a null leaves the field as it was;
//  - Keys::strict refuses a member that matches no field (outside input: invitation
//    files, invite-code payloads) and names its place in the text, not its key;
//    Keys::lenient ignores it (relay replies, event payloads, screenshot requests,
//    the host's own state file);
//  - absent keys leave the fields untouched, so start from a zero record;
//  - a key given twice: the later member wins (Decode visits the members in the
//    order of the text, so this holds across differently cased spellings too).
//
// Records are written with Value (keys keep their insertion order) and
// WriteCompact / WriteIndented.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "internal/base/result.h"

namespace vq::proto::json {

// A JSON value whose object keys stay in insertion (document) order.
using Value = nlohmann::ordered_json;

// What to do with an object member that matches no field.
enum class Keys { strict, lenient };

// What to do with text after the first JSON value: refuse anything but white
// space ("unexpected trailing JSON data"), or ignore it unread.
enum class Rest { refuse, ignore };

// One field of a record: its JSON key and where its value goes.
class Field {
 public:
  Field(std::string_view key, std::string* target) : key_(key), target_(target) {}
  Field(std::string_view key, std::int64_t* target) : key_(key), target_(target) {}
  Field(std::string_view key, bool* target) : key_(key), target_(target) {}
  // Set when the key is present with an integer; stays empty when absent or null.
  Field(std::string_view key, std::optional<std::int64_t>* target) : key_(key), target_(target) {}

  std::string_view key() const { return key_; }
  // Type-checks `v` and stores it; a null stores nothing.
  Status Assign(const Value& v) const;

 private:
  std::string_view key_;
  std::variant<std::string*, std::int64_t*, bool*, std::optional<std::int64_t>*> target_;
};

// Parses one JSON value from `text`. A syntax error says where and what went wrong
// ("parse error at line 1, column 286: syntax error while parsing ...") but never
// quotes the text: the records read here carry secrets.
Result<Value> Parse(std::string_view text, Rest rest);

// Stores the members of the object `v` into `fields` by the rules above.
Status ReadObject(const Value& v, Keys keys, std::initializer_list<Field> fields);

// Parse and ReadObject in one, reporting in the order a reader of outside input
// needs: a syntax error in the first value, then a bad or unknown member, and only
// then data after the value.
Status Decode(std::string_view text, Keys keys, Rest rest, std::initializer_list<Field> fields);

// True when `key` equals the ASCII `field_key` without regard to case, as Unicode
// simple case folding sees it (so "ſ" matches "s" and the Kelvin sign matches "k").
bool KeyEqualFold(std::string_view key, std::string_view field_key);

// No white space at all; non-ASCII text is written as UTF-8, invalid UTF-8 as U+FFFD.
std::string WriteCompact(const Value& v);
// One member per line, `indent` blanks per level, "key": value; no final line feed.
std::string WriteIndented(const Value& v, int indent);

}  // namespace vq::proto::json
