// Lookups, builders and binding of records: how the rest of the system consumes a Value.
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "src/base/json.h"

namespace varnolt::json {
namespace {

// Looks up and adds members of a Value and copies an object's members into caller-owned variables.
// Text, Boolean and Any register a name with an output pointer, and Bind later writes through
// those pointers, so the targets must still exist then. Binding matches names without regard to
// ASCII case, while Find and StringOr need the exact bytes.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    // Only ASCII letters fold: 'K' (75) becomes 75 - 65 + 97 = 107, 'k'. Bytes of non-ASCII
    // characters must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string_view TypeName(Type t) {
  switch (t) {
    case Type::kNull:
      return "null";
    case Type::kBool:
      return "boolean";
    case Type::kNumber:
      return "number";
    case Type::kString:
      return "string";
    case Type::kArray:
      return "array";
    case Type::kObject:
      return "object";
  }
  return "unknown";
}

const Value* Value::Find(std::string_view name) const {
  // Scanning from the back makes the last of repeated names win, the same result Bind gets by
  // overwriting.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->name == name) return &it->value;
  }
  return nullptr;
}

const Value* Value::FindFold(std::string_view name) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (EqualFold(it->name, name)) return &it->value;
  }
  return nullptr;
}

std::string Value::StringOr(std::string_view name, std::string fallback) const {
  const Value* v = Find(name);
  // A member of another type, null included, gives the fallback just as an absent one does.
  if (v != nullptr && v->IsString()) return v->text_;
  return fallback;
}

Value& Value::Add(std::string name, Value v) {
  // A null value turns into an object on the first Add; on any other non-object type the member is
  // silently dropped.
  if (type_ == Type::kNull) type_ = Type::kObject;
  if (type_ == Type::kObject) members_.push_back(Member{std::move(name), std::move(v)});
  return *this;
}

Value& Value::Push(Value v) {
  if (type_ == Type::kNull) type_ = Type::kArray;
  if (type_ == Type::kArray) items_.push_back(std::move(v));
  return *this;
}

Binder& Binder::Text(std::string_view name, std::string* out) {
  fields_.push_back({name, Kind::kText, out});
  return *this;
}

Binder& Binder::Boolean(std::string_view name, bool* out) {
  fields_.push_back({name, Kind::kBoolean, out});
  return *this;
}

Binder& Binder::Any(std::string_view name, Value* out) {
  fields_.push_back({name, Kind::kAny, out});
  return *this;
}

Result<void> Binder::Bind(const Value& v) const {
  // Null counts as success and leaves every field unchanged.
  if (v.IsNull()) return {};
  if (!v.IsObject()) return Fail(fmt::format("json: cannot read {} into a record", TypeName(v.GetType())));

  auto field_of = [this](const Member& m) -> const Field* {
    for (const Field& f : fields_) {
      // If several registered names match, the first registered takes the member.
      if (EqualFold(f.name, m.name)) return &f;
    }
    return nullptr;
  };

  // Every member is checked before any field changes, so a record that fails is left as it was.
  for (const Member& m : v.Members()) {
    const Field* f = field_of(m);
    if (f == nullptr || m.value.IsNull() || f->kind == Kind::kAny) continue;
    const bool fits = f->kind == Kind::kText ? m.value.IsString() : m.value.IsBool();
    if (!fits) return Fail(fmt::format("json: cannot read {} into field {}", TypeName(m.value.GetType()), f->name));
  }
  // Document order, so the last of repeated names is what stays.
  for (const Member& m : v.Members()) {
    const Field* f = field_of(m);
    if (f == nullptr) continue;
    switch (f->kind) {
      case Kind::kText:
        // Null passes the check above, so this test is what keeps the old text: {"a":"x","A":null}
        // leaves "x".
        if (m.value.IsString()) *static_cast<std::string*>(f->out) = m.value.AsString();
        break;
      case Kind::kBoolean:
        if (m.value.IsBool()) *static_cast<bool*>(f->out) = m.value.AsBool();
        break;
      // Unlike the other kinds, this one stores null too, replacing an earlier value.
      case Kind::kAny:
        *static_cast<Value*>(f->out) = m.value;
        break;
    }
  }
  return {};
}

}  // namespace varnolt::json
