#pragma once

// A streaming JSON reader that fills plain records straight from the parser's events, driven by
// field tables: one table per record type says which keys exist, what each value must be, whether
// it must be present, and where it goes. Nothing is built in between (no DOM), and texts are
// appended to their final place as the parser hands them over.
//
// Rules it enforces for every record: a key given twice is an error; an unknown key is skipped with
// its whole value; a required field that is missing is an error; null is accepted only by optional
// fields; integers must be integers within range; enumeration texts must match exactly.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "orlenta/model/date_time.hpp"
#include "orlenta/model/decode.hpp"

namespace orlenta::model::json {

enum class Kind : std::uint8_t {
  skip,  // the value of an unknown key
  text,
  f64,
  f32,
  i64,
  i32,
  u32,
  u64,
  boolean,
  date_time,
  character,    // a text of exactly one Unicode scalar value
  enumeration,  // nested: EnumSpec
  list,         // nested: FieldSpec of the elements
  record,       // nested: RecordSpec
  unit,         // nothing but null (a variant without content)
  tagged,       // nested: UnionSpec; the tag is a key of the variant's own object
  adjacent,     // nested: UnionSpec; an object of a tag key and a content key
  tag,          // the tag text that picks a union's variant
};

// How a field may be absent: required (error), optional (none; null also accepted) or defaulted
// (the record's own initial value; null is an error).
enum class Presence : std::uint8_t { required, optional, defaulted };

// What a date-time is held in once decoded.
enum class Zone : std::uint8_t { keep, local, utc };

struct FieldSpec {
  std::string_view name;
  Kind kind = Kind::skip;
  Presence presence = Presence::required;
  Zone zone = Zone::keep;
  // Where the value goes, given the object (record, list or variant) the field belongs to. For an
  // optional field this engages the optional; for a list element it appends one.
  void* (*slot)(void* owner) = nullptr;
  const void* nested = nullptr;  // EnumSpec, FieldSpec, RecordSpec or UnionSpec, per kind
};

struct EnumSpec {
  std::span<const std::string_view> names;
  void (*assign)(void* value, std::size_t index);
};

// A record's fields (at most 64) with a lookup by key.
class RecordSpec {
 public:
  RecordSpec(std::string_view type_name_, std::span<const FieldSpec> fields_);

  // Index of the field named `key`, or -1. Writers usually keep the declared order, so the field
  // after the previous one (`hint`) is tried first.
  int find(std::string_view key, int hint) const noexcept;

  std::string_view type_name;  // "struct AlertRow", for error texts
  std::span<const FieldSpec> fields;
  std::uint64_t required_mask = 0;

 private:
  int find_by_hash(std::string_view key) const noexcept;
  static std::size_t hash(std::string_view key) noexcept;
  std::array<std::uint8_t, 256> index_{};  // open addressing: field index + 1, 0 when empty
};

struct VariantSpec {
  std::string_view name;  // tag text
  FieldSpec content;      // adjacent: the content value; tagged: a record (the rest of the object)
};

struct UnionSpec {
  std::string_view type_name;    // for error texts
  std::string_view tag_key;      // "type"
  std::string_view content_key;  // adjacent only: "data"
  std::span<const VariantSpec> variants;
  FieldSpec tag;  // the tag's value

  UnionSpec(std::string_view type_name_, std::string_view tag_key_, std::string_view content_key_,
            std::span<const VariantSpec> variants_);
};

// Decodes `text` (one JSON value, then nothing but white space) as the value described by `root`
// into `target`, which must be freshly constructed. Returns the failure, if any.
std::optional<vembrolix::common::Error> read(std::string_view text, const FieldSpec& root, void* target,
                                             Utf8 utf8);

// ---- building field tables ----

// Kind and nested spec of a member type. Records, enumerations and unions of the model specialise
// this next to their tables.
template <typename T>
struct Describe;

template <Kind K>
struct DescribeScalar {
  static constexpr Kind kind = K;
  static const void* nested() noexcept { return nullptr; }
};
template <>
struct Describe<std::string> : DescribeScalar<Kind::text> {};
template <>
struct Describe<double> : DescribeScalar<Kind::f64> {};
template <>
struct Describe<float> : DescribeScalar<Kind::f32> {};
template <>
struct Describe<std::int64_t> : DescribeScalar<Kind::i64> {};
template <>
struct Describe<std::int32_t> : DescribeScalar<Kind::i32> {};
template <>
struct Describe<std::uint32_t> : DescribeScalar<Kind::u32> {};
template <>
struct Describe<std::uint64_t> : DescribeScalar<Kind::u64> {};
template <>
struct Describe<bool> : DescribeScalar<Kind::boolean> {};
template <>
struct Describe<DateTime> : DescribeScalar<Kind::date_time> {};
template <>
struct Describe<char32_t> : DescribeScalar<Kind::character> {};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Value = T;
};

template <typename T>
struct MemberPointer;
template <typename C, typename T>
struct MemberPointer<T C::*> {
  using Class = C;
  using Type = T;
};

template <auto First, auto... Rest>
auto& reach(typename MemberPointer<decltype(First)>::Class& owner) noexcept {
  if constexpr (sizeof...(Rest) == 0) {
    return owner.*First;
  } else {
    return reach<Rest...>(owner.*First);
  }
}

// The slot of the member reached through `Path` (one member, or a member of a member).
template <auto First, auto... Rest>
void* member_slot(void* owner) {
  auto& member = reach<First, Rest...>(*static_cast<typename MemberPointer<decltype(First)>::Class*>(owner));
  if constexpr (IsOptional<std::remove_reference_t<decltype(member)>>::value) {
    return &member.emplace();
  } else {
    return &member;
  }
}

template <typename T>
void* append_slot(void* list) {
  auto& elements = *static_cast<std::vector<T>*>(list);
  // Lists here hold a few entries: one allocation instead of growing 1, 2, 4.
  if (elements.capacity() == 0) elements.reserve(4);
  return &elements.emplace_back();
}

// The element spec of std::vector<T>.
template <typename T>
const FieldSpec& list_element() {
  static const FieldSpec element{"",         Describe<T>::kind, Presence::required,
                                 Zone::keep, &append_slot<T>,   Describe<T>::nested()};
  return element;
}
template <typename T>
struct Describe<std::vector<T>> {
  static constexpr Kind kind = Kind::list;
  static const void* nested() { return &list_element<T>(); }
};

template <auto First, auto... Rest>
using MemberType = std::remove_reference_t<decltype(reach<First, Rest...>(
    std::declval<typename MemberPointer<decltype(First)>::Class&>()))>;

// A field whose member is reached through `Path`. Optional members are optional fields; the others
// are required unless `presence` says they default.
template <auto First, auto... Rest>
FieldSpec field(std::string_view name, Presence presence = Presence::required, Zone zone = Zone::keep) {
  using Member = MemberType<First, Rest...>;
  if constexpr (IsOptional<Member>::value) {
    using Value = typename IsOptional<Member>::Value;
    return FieldSpec{name, Describe<Value>::kind,        Presence::optional,
                     zone, &member_slot<First, Rest...>, Describe<Value>::nested()};
  } else {
    return FieldSpec{name, Describe<Member>::kind,       presence,
                     zone, &member_slot<First, Rest...>, Describe<Member>::nested()};
  }
}

// A date-time field held in `zone`.
template <auto First, auto... Rest>
FieldSpec time_field(std::string_view name, Zone zone) {
  return field<First, Rest...>(name, Presence::required, zone);
}

// The record itself is the value (the top-level value of a document).
inline void* self_slot(void* owner) {
  return owner;
}

template <typename T>
FieldSpec root_field() {
  return FieldSpec{"", Describe<T>::kind, Presence::required, Zone::keep, &self_slot, Describe<T>::nested()};
}

template <typename E, const auto& Names>
const EnumSpec& enum_spec() {
  static const EnumSpec spec{
      Names, [](void* value, std::size_t index) { *static_cast<E*>(value) = static_cast<E>(index); }};
  return spec;
}

// Slot of alternative `A` of a variant that is still in its initial state.
template <typename Variant, typename A>
void* alternative_slot(void* owner) {
  auto& variant = *static_cast<Variant*>(owner);
  if (auto* existing = std::get_if<A>(&variant)) return existing;
  return &variant.template emplace<A>();
}

}  // namespace orlenta::model::json
