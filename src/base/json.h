// The one JSON reader for everything that comes from outside, and the three writers.
//
// Reader: numbers keep their literal text; strings are stored as UTF-8 with every escape resolved,
// invalid UTF-8 bytes and unpaired surrogate escapes replaced by U+FFFD; nesting is bounded; errors
// name the byte offset where reading stopped. Objects keep their members in document order,
// duplicates included, so each consumer decides which one counts (lookups: the last one wins).
//
// Writers: Compact (members in stored order), Canonical (the signed form: members sorted by the
// bytes of their names, duplicates collapsed to the last, a minimal escape set) and HtmlEscaped
// (Compact with <, > and & escaped, safe to place inside HTML).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/error.h"

namespace varnolt::json {

// Deep enough for any document this system reads; bounded so that the recursive reader and
// writers can never exhaust the stack on hostile input.
inline constexpr std::size_t kMaxDepth = 512;

enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

// "null", "boolean", "number", "string", "array", "object".
std::string_view TypeName(Type t);

struct Member;

class Value {
 public:
  Value() = default;  // null

  static Value Null();
  static Value Bool(bool b);
  // The literal is checked against the reader's number grammar: one that is not a JSON number
  // (say "1,\"admin\":true" from outside) gives null, so it can never be written into a document.
  static Value Number(std::string literal);
  // Any bytes; the writers put U+FFFD for each byte that is not part of well-formed UTF-8.
  static Value String(std::string utf8);
  // (Overloads rather than "= {}": a default argument would need Member complete here.)
  static Value Array();
  static Value Array(std::vector<Value> items);
  static Value Object();
  static Value Object(std::vector<Member> members);

  Type GetType() const { return type_; }
  bool IsNull() const { return type_ == Type::kNull; }
  bool IsBool() const { return type_ == Type::kBool; }
  bool IsNumber() const { return type_ == Type::kNumber; }
  bool IsString() const { return type_ == Type::kString; }
  bool IsArray() const { return type_ == Type::kArray; }
  bool IsObject() const { return type_ == Type::kObject; }

  bool AsBool() const { return bool_; }                  // false unless IsBool()
  const std::string& AsNumber() const { return text_; }  // the literal text; empty unless IsNumber()
  const std::string& AsString() const { return text_; }  // empty unless IsString()
  const std::vector<Value>& Items() const { return items_; }
  const std::vector<Member>& Members() const { return members_; }

  // Object lookups; the last member with the name wins. Null when absent or not an object.
  const Value* Find(std::string_view name) const;
  // The same with names compared without regard to ASCII letter case.
  const Value* FindFold(std::string_view name) const;
  // The member's text when it is a JSON string, else the empty text.
  std::string StringOr(std::string_view name, std::string fallback = {}) const;

  // Builders for objects and arrays made in code (request bodies, answers of the dev portal).
  // Both return *this for chaining. A null value first becomes an empty object (array); on any
  // other type the call changes nothing.
  Value& Add(std::string name, Value v);  // appends a member; *this must be an object
  Value& Push(Value v);                   // appends an element; *this must be an array

 private:
  Type type_ = Type::kNull;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct Member {
  std::string name;
  Value value;
};

// Defined here, where Member is complete (clang instantiates the vectors' members eagerly).
inline Value Value::Null() { return Value(); }

// Reads exactly one JSON value; white space may surround it, anything else after it is an error.
// Error texts: "json: <what> at offset <n>".
Result<Value> Parse(std::string_view text);

// Reads the first JSON value after optional white space and does not look past it.
struct Prefix {
  Value value;
  std::size_t end = 0;  // offset just after the value
};
Result<Prefix> ParsePrefix(std::string_view text);

std::string Compact(const Value& v);
std::string Canonical(const Value& v);
std::string HtmlEscaped(const Value& v);

// The canonical form of the first JSON value in text (what a portal signature covers).
Result<std::string> Canonicalize(std::string_view text);

// Binds the members of an object to fields, the way records are read from outside:
// member names match field names without regard to ASCII letter case, unknown members are
// ignored, a value of the wrong type is an error, null leaves a field as it was, and when a name
// occurs more than once the last one wins. Binding null (the whole value) binds nothing.
// Every member is checked before any field is set: on an error (a wrongly typed member counts even
// when a later one of the same name would fit) the fields are left as they were.
// Field names are kept as views: pass names that outlive the Binder (literals).
class Binder {
 public:
  Binder& Text(std::string_view name, std::string* out);
  Binder& Boolean(std::string_view name, bool* out);
  Binder& Any(std::string_view name, Value* out);  // any type; a null member is stored as null

  // Error texts: "json: cannot read <type> into field <name>", "json: cannot read <type> into a record".
  Result<void> Bind(const Value& v) const;

 private:
  enum class Kind { kText, kBoolean, kAny };
  struct Field {
    std::string_view name;
    Kind kind;
    void* out;
  };
  std::vector<Field> fields_;
};

// Shared by the reader and the writers so that both apply one set of rules; not for other callers.
namespace detail {

// Appends s as a JSON string the way Compact and Canonical write it (HtmlEscaped: html = true).
void AppendQuoted(std::string& out, std::string_view s, bool html);

// Whether literal, all of it, is one JSON number.
bool IsNumberLiteral(std::string_view literal);

}  // namespace detail

}  // namespace varnolt::json
