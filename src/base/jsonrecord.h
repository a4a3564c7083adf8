// Record tables: a record's JSON fields listed once, for reading and for writing.
//
// A table binds each key to a member of the record. Read follows RecordReader's rules (keys
// matched without regard to ASCII letter case, unknown keys ignored, an absent or null key leaves
// the member as it was, a value of the wrong type fails naming where it stands) and stops at the
// first failure, in table order. Write puts the keys in table order, the order the canonical
// encoder then keeps. A table used in one direction only may hold keys the other never meets.
//
//   const json::Fields<Anchor>& AnchorFields() {
//     static const json::Fields<Anchor> fields{
//         {"kind", &Anchor::kind},
//         {"value", &Anchor::value, json::Empty::kOmit},
//     };
//     return fields;
//   }
//   json::Value v = AnchorFields().Write(a);
//   Result<Anchor> back = AnchorFields().Decode(v);
//
// Tables that other tables nest are best returned by a function, as above, so that no table is
// read before it is built. A table never changes once built: use it from any thread.
//
// Heavy (it needs nlohmann's whole header): include it from .cc files only; a header that hands
// out a table includes base/jsonrecordfwd.h.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/jsonrecordfwd.h"

namespace kiv::json {

// What Write does with a field whose value is empty ("", 0, false, an empty list).
enum class Empty {
  kWrite,  // writes it as it is; an empty list as []
  kOmit,   // leaves the key out
  kNull,   // writes null (lists)
};

// What reading an array of records does with a null element.
enum class NullItem {
  kFail,         // "<where>[i]: null where an object is expected"
  kEmptyRecord,  // a record with every field at its default
};

// Each element of an array of records, read at "<where>[i]", appended to out. The caller has
// checked that items is an array.
template <class T>
Status ReadItems(const Value& items, std::string_view where, NullItem nulls, const Fields<T>& fields,
                 std::vector<T>& out);

// The records as an array; empty, as empty says ([] or null; kOmit is the caller's to decide).
template <class T>
Value WriteList(const std::vector<T>& items, const Fields<T>& fields, Empty empty = Empty::kWrite);

// One key of a record T and how it is read and written.
template <class T>
class Field {
 public:
  using ReadFunc = std::function<Status(const RecordReader& r, T& out)>;
  using WriteFunc = std::function<void(Value& object, const T& in)>;

  // Scalars and string lists.
  Field(std::string key, std::string T::*m, Empty empty = Empty::kWrite) : Field(std::move(key), m, empty, 0) {}
  Field(std::string key, int64_t T::*m, Empty empty = Empty::kWrite) : Field(std::move(key), m, empty, 0) {}
  Field(std::string key, double T::*m, Empty empty = Empty::kWrite) : Field(std::move(key), m, empty, 0) {}
  Field(std::string key, bool T::*m, Empty empty = Empty::kWrite) : Field(std::move(key), m, empty, 0) {}
  Field(std::string key, std::vector<std::string> T::*m, Empty empty = Empty::kWrite)
      : Field(std::move(key), m, empty, 0) {}

  // A nested record, always written.
  template <class U>
  Field(std::string key, U T::*m, const Fields<U>& fields) : key_(std::move(key)) {
    read_ = [k = key_, m, fields](const RecordReader& r, T& out) {
      return r.Record(k, [&](const RecordReader& inner) { return fields.Read(inner, out.*m); });
    };
    write_ = [k = key_, m, fields](Value& object, const T& in) { object[k] = fields.Write(in.*m); };
  }

  // A nested record that may be missing: read into a fresh record when the key holds one, written
  // only when there is one.
  template <class U>
  Field(std::string key, std::optional<U> T::*m, const Fields<U>& fields) : key_(std::move(key)) {
    read_ = [k = key_, m, fields](const RecordReader& r, T& out) {
      return r.Record(k, [&](const RecordReader& inner) -> Status {
        U u;
        if (auto st = fields.Read(inner, u); !st) return st;
        out.*m = std::move(u);
        return Ok();
      });
    };
    write_ = [k = key_, m, fields](Value& object, const T& in) {
      if (in.*m) object[k] = fields.Write(*(in.*m));
    };
  }

  // An array of records; a null element fails.
  template <class U>
  Field(std::string key, std::vector<U> T::*m, const Fields<U>& fields, Empty empty = Empty::kWrite)
      : key_(std::move(key)) {
    read_ = [k = key_, m, fields](const RecordReader& r, T& out) -> Status {
      const Value* v = r.Find(k);
      if (v == nullptr || v->is_null()) return Ok();
      if (!v->is_array()) return Fail(Errorf("{}: {} where an array is expected", r.PathOf(k), TypeText(*v)));
      std::vector<U> items;
      if (auto st = ReadItems(*v, r.PathOf(k), NullItem::kFail, fields, items); !st) return st;
      out.*m = std::move(items);
      return Ok();
    };
    write_ = [k = key_, m, fields, empty](Value& object, const T& in) {
      if (empty == Empty::kOmit && (in.*m).empty()) return;
      object[k] = WriteList(in.*m, fields, empty);
    };
  }

  // A field read and written by hand (a map, a value with a grammar of its own); a table that is
  // only read may give no write.
  static Field Custom(std::string key, ReadFunc read, WriteFunc write = nullptr) {
    Field f;
    f.key_ = std::move(key);
    f.read_ = std::move(read);
    f.write_ = std::move(write);
    return f;
  }

  // Another record's fields at this record's own level (a report that is also its total).
  template <class U>
  static Field Inline(U T::*m, const Fields<U>& fields) {
    Field f;
    f.read_ = [m, fields](const RecordReader& r, T& out) { return fields.Read(r, out.*m); };
    f.write_ = [m, fields](Value& object, const T& in) { fields.WriteInto(object, in.*m); };
    return f;
  }

  const std::string& key() const { return key_; }
  Status Read(const RecordReader& r, T& out) const { return read_(r, out); }
  void Write(Value& object, const T& in) const {
    if (write_) write_(object, in);
  }

 private:
  Field() = default;

  template <class V>
  Field(std::string key, V T::*m, Empty empty, int) : key_(std::move(key)) {
    read_ = [k = key_, m](const RecordReader& r, T& out) -> Status {
      if constexpr (std::is_same_v<V, std::string>) return r.String(k, out.*m);
      if constexpr (std::is_same_v<V, int64_t>) return r.Int(k, out.*m);
      if constexpr (std::is_same_v<V, double>) return r.Double(k, out.*m);
      if constexpr (std::is_same_v<V, bool>) return r.Bool(k, out.*m);
      if constexpr (std::is_same_v<V, std::vector<std::string>>) return r.Strings(k, out.*m);
    };
    write_ = [k = key_, m, empty](Value& object, const T& in) {
      const V& v = in.*m;
      if (empty == Empty::kOmit && v == V{}) return;
      object[k] = v;
    };
  }

  std::string key_;
  ReadFunc read_;
  WriteFunc write_;
};

// A record's fields in the order it is written.
template <class T>
class Fields {
 public:
  Fields(std::initializer_list<Field<T>> fields) : fields_(fields) {}

  // Reads r's fields into out, in table order; the first failure ends the read.
  Status Read(const RecordReader& r, T& out) const {
    for (const Field<T>& f : fields_) {
      if (auto st = f.Read(r, out); !st) return st;
    }
    return Ok();
  }

  // A record from v, which must be an object; where prefixes the keys in errors ("" for none).
  Result<T> Decode(const Value& v, std::string where = "") const {
    auto r = RecordReader::Of(v, std::move(where));
    if (!r) return Fail(r.error());
    T out;
    if (auto st = Read(*r, out); !st) return Fail(st.error());
    return out;
  }

  // Adds in's fields to object, in table order.
  void WriteInto(Value& object, const T& in) const {
    for (const Field<T>& f : fields_) f.Write(object, in);
  }

  Value Write(const T& in) const {
    Value v = Value::object();
    WriteInto(v, in);
    return v;
  }

 private:
  std::vector<Field<T>> fields_;
};

template <class T>
Status ReadItems(const Value& items, std::string_view where, NullItem nulls, const Fields<T>& fields,
                 std::vector<T>& out) {
  out.reserve(out.size() + items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    T item;
    if (nulls == NullItem::kFail || !items[i].is_null()) {
      auto r = RecordReader::Of(items[i], fmt::format("{}[{}]", where, i));
      if (!r) return Fail(r.error());
      if (auto st = fields.Read(*r, item); !st) return st;
    }
    out.push_back(std::move(item));
  }
  return Ok();
}

template <class T>
Value WriteList(const std::vector<T>& items, const Fields<T>& fields, Empty empty) {
  if (items.empty() && empty == Empty::kNull) return nullptr;
  Value out = Value::array();
  for (const T& item : items) out.push_back(fields.Write(item));
  return out;
}

}  // namespace kiv::json
