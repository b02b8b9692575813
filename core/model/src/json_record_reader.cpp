#include "json_record_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/system/errc.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "orlenta/model/utf8.hpp"

namespace orlenta::model::json {
namespace {

// Equality of two short texts (keys, names), compared eight bytes at a time without calling memcmp:
// key lookup is the reader's most frequent operation (inlined: a call per key measured 3 % of an
// alert's whole path).
[[gnu::always_inline]] inline bool same_text(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  std::size_t left = a.size();
  auto load8 = [](const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  if (left >= 8) {
    while (left > 8) {
      if (load8(x) != load8(y)) return false;
      x += 8;
      y += 8;
      left -= 8;
    }
    // The last eight bytes, overlapping what was already compared.
    return load8(x + left - 8) == load8(y + left - 8);
  }
  // Shorter texts without a loop, whose exit a branch predictor misses as the sizes of the keys vary:
  // from four bytes, two four-byte words that overlap; below, the first, middle and last byte cover all.
  if (left >= 4) {
    auto load4 = [](const char* p) {
      std::uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    };
    return ((load4(x) ^ load4(y)) | (load4(x + left - 4) ^ load4(y + left - 4))) == 0;
  }
  if (left == 0) return true;
  return (x[0] == y[0]) & (x[left / 2] == y[left / 2]) & (x[left - 1] == y[left - 1]);
}

}  // namespace

// ---- specs ----

RecordSpec::RecordSpec(std::string_view type_name_, std::span<const FieldSpec> fields_)
    : type_name(type_name_), fields(fields_) {
  if (fields.size() > 64) throw std::logic_error("a record table holds at most 64 fields");
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].presence == Presence::required) required_mask |= std::uint64_t{1} << i;
    std::size_t at = hash(fields[i].name);
    while (index_[at] != 0) at = (at + 1) % index_.size();
    index_[at] = static_cast<std::uint8_t>(i + 1);
  }
}

std::size_t RecordSpec::hash(std::string_view key) noexcept {
  if (key.empty()) return 0;
  const std::size_t first = static_cast<unsigned char>(key.front());
  const std::size_t middle = static_cast<unsigned char>(key[key.size() / 2]);
  const std::size_t last = static_cast<unsigned char>(key.back());
  return (key.size() * 61 + first * 7 + middle * 131 + last * 17) % 256;
}

// Inlined into the reader (the only caller), so that the usual case, the hinted field, costs no call.
[[gnu::always_inline]] inline int RecordSpec::find(std::string_view key, int hint) const noexcept {
  if (static_cast<std::size_t>(hint) < fields.size() &&
      same_text(fields[static_cast<std::size_t>(hint)].name, key)) [[likely]] {
    return hint;
  }
  return find_by_hash(key);
}

int RecordSpec::find_by_hash(std::string_view key) const noexcept {
  for (std::size_t at = hash(key);; at = (at + 1) % index_.size()) {
    const int entry = index_[at];
    if (entry == 0) return -1;
    if (same_text(fields[static_cast<std::size_t>(entry - 1)].name, key)) return entry - 1;
  }
}

UnionSpec::UnionSpec(std::string_view type_name_, std::string_view tag_key_, std::string_view content_key_,
                     std::span<const VariantSpec> variants_)
    : type_name(type_name_),
      tag_key(tag_key_),
      content_key(content_key_),
      variants(variants_),
      tag{tag_key_, Kind::tag, Presence::required, Zone::keep, nullptr, nullptr} {}

namespace {

namespace bj = boost::json;

const FieldSpec kSkip{"", Kind::skip, Presence::optional, Zone::keep, nullptr, nullptr};

std::string expected_text(const FieldSpec& spec) {
  switch (spec.kind) {
    case Kind::skip:
      return "any value";
    case Kind::text:
      return "a string";
    case Kind::f64:
      return "f64";
    case Kind::f32:
      return "f32";
    case Kind::i64:
      return "i64";
    case Kind::i32:
      return "i32";
    case Kind::u32:
      return "u32";
    case Kind::u64:
      return "u64";
    case Kind::boolean:
      return "a boolean";
    case Kind::date_time:
      return "an RFC 3339 date-time";
    case Kind::character:
      return "a character";
    case Kind::enumeration:
    case Kind::tag:
      return "variant identifier";
    case Kind::list:
      return "a sequence";
    case Kind::record:
      return std::string(static_cast<const RecordSpec*>(spec.nested)->type_name);
    case Kind::unit:
      return "unit variant";
    case Kind::tagged:
      return fmt::format("internally tagged enum {}", static_cast<const UnionSpec*>(spec.nested)->type_name);
    case Kind::adjacent:
      return fmt::format("adjacently tagged enum {}", static_cast<const UnionSpec*>(spec.nested)->type_name);
  }
  return "a value";
}

// The one Unicode scalar value of a text, or nothing when it holds zero or several.
std::optional<char32_t> single_scalar(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  const utf8::Char c = utf8::decode(text);
  if (c.length == 0 || c.length != text.size()) return std::nullopt;
  return c.code_point;
}

// Boost.JSON 1.81 converts decimal texts with more than 15 significant digits or with an exponent
// by a multiplication that can be one unit in the last place off; those are parsed again exactly.
std::optional<double> exact_double(double fast, std::string_view text) noexcept {
  bool needs_exact = text.size() > 16;
  for (std::size_t i = 0; i < text.size() && !needs_exact; ++i)
    needs_exact = text[i] == 'e' || text[i] == 'E';
  if (!needs_exact) return fast;
  if (std::isinf(fast)) return std::nullopt;
  double value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec == std::errc::result_out_of_range) return fast;  // underflow: the fast value is ~0
  if (result.ec != std::errc{} || std::isinf(value)) return std::nullopt;
  return value;
}

class Reader {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  void begin_document(const FieldSpec& root, void* target) {
    stack_.clear();
    stack_.push_back(Frame{FrameKind::root, &root, target, nullptr, &root});
    skip_depth_ = 0;
    recording_ = false;
    events_.clear();
    arena_.clear();
    in_string_ = false;
    in_key_ = false;
    error_.clear();
  }

  const std::string& error() const noexcept { return error_; }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
  // The whole text is handed over in one piece, so numbers never arrive split.
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code& ec) {
    if (skip_depth_ != 0) {
      ++skip_depth_;
      return true;
    }
    if (recording_) {
      record(Event::object_begin);
      ++rec_depth_;
      return true;
    }
    Frame& owner = top();
    const FieldSpec& spec = *owner.pending;
    switch (spec.kind) {
      case Kind::skip:
        skip_depth_ = 1;
        return true;
      case Kind::record:
        push(FrameKind::record, spec, take_slot(owner), static_cast<const RecordSpec*>(spec.nested));
        return true;
      case Kind::tagged:
        push(FrameKind::tag_pending, spec, take_slot(owner), nullptr);
        return true;
      case Kind::adjacent:
        push(FrameKind::adjacent, spec, take_slot(owner), nullptr);
        return true;
      default:
        return unexpected(ec, "map");
    }
  }

  bool on_object_end(std::size_t, bj::error_code& ec) {
    if (skip_depth_ != 0) {
      if (--skip_depth_ == 0) value_done();
      return true;
    }
    if (recording_) {
      // Only a tagged object's members are recorded at depth 0: it ends without its tag.
      if (rec_depth_ == 0) return fail(ec, missing_text(union_of(top()).tag_key));
      record(Event::object_end);
      if (--rec_depth_ == 0 && rec_value_) finish_recorded_value();
      return true;
    }
    Frame& frame = top();
    switch (frame.kind) {
      case FrameKind::record:
        if (const std::uint64_t missing = frame.record->required_mask & ~frame.seen; missing != 0) {
          return fail(
              ec,
              missing_text(frame.record->fields[static_cast<std::size_t>(std::countr_zero(missing))].name));
        }
        break;
      case FrameKind::adjacent: {
        const UnionSpec& spec = union_of(frame);
        if (frame.variant < 0) return fail(ec, missing_text(spec.tag_key));
        if ((frame.seen & kContentSeen) == 0) {
          const FieldSpec& content = spec.variants[static_cast<std::size_t>(frame.variant)].content;
          if (content.kind != Kind::unit) return fail(ec, missing_text(spec.content_key));
          content.slot(frame.target);
        }
        break;
      }
      case FrameKind::tag_pending:
        return fail(ec, missing_text(union_of(frame).tag_key));
      case FrameKind::root:
      case FrameKind::list:
        break;
    }
    stack_.pop_back();
    value_done();
    return true;
  }

  bool on_array_begin(bj::error_code& ec) {
    if (skip_depth_ != 0) {
      ++skip_depth_;
      return true;
    }
    if (recording_) {
      record(Event::array_begin);
      ++rec_depth_;
      return true;
    }
    Frame& owner = top();
    const FieldSpec& spec = *owner.pending;
    if (spec.kind == Kind::skip) {
      skip_depth_ = 1;
      return true;
    }
    if (spec.kind != Kind::list) return unexpected(ec, "sequence");
    void* list = take_slot(owner);
    push(FrameKind::list, spec, list, nullptr);
    top().pending = static_cast<const FieldSpec*>(spec.nested);
    return true;
  }

  bool on_array_end(std::size_t, bj::error_code&) {
    if (skip_depth_ != 0) {
      if (--skip_depth_ == 0) value_done();
      return true;
    }
    if (recording_) {
      record(Event::array_end);
      if (--rec_depth_ == 0 && rec_value_) finish_recorded_value();
      return true;
    }
    stack_.pop_back();
    value_done();
    return true;
  }

  bool on_key_part(bj::string_view part, std::size_t, bj::error_code&) {
    if (skip_depth_ != 0) return true;
    if (recording_) {
      if (!rec_in_text_) {
        rec_text_start_ = arena_.size();
        rec_in_text_ = true;
      }
      arena_.append(part.data(), part.size());
      return true;
    }
    if (!in_key_) {
      key_scratch_.clear();
      in_key_ = true;
    }
    key_scratch_.append(part.data(), part.size());
    return true;
  }

  bool on_key(bj::string_view last, std::size_t, bj::error_code& ec) {
    if (skip_depth_ != 0) return true;
    if (recording_) return recorded_key(last);
    std::string_view key(last.data(), last.size());
    if (in_key_) {
      key_scratch_.append(key);
      key = key_scratch_;
      in_key_ = false;
    }
    Frame& frame = top();
    if (frame.kind == FrameKind::record && frame.tag_owner == nullptr) [[likely]] {
      return take_field_key(frame, key, ec);
    }
    return take_key(key, ec);
  }

  bool on_string_part(bj::string_view part, std::size_t, bj::error_code&) {
    if (skip_depth_ != 0) return true;
    if (recording_) {
      if (!rec_in_text_) {
        rec_text_start_ = arena_.size();
        rec_in_text_ = true;
      }
      arena_.append(part.data(), part.size());
      return true;
    }
    if (!in_string_) {
      in_string_ = true;
      Frame& owner = top();
      if (owner.pending->kind == Kind::text) {
        string_target_ = static_cast<std::string*>(take_slot(owner));
        string_target_->append(part.data(), part.size());  // the field is still empty
      } else {
        // Only the whole text can be checked (date-times, enumerations ...): gather it first.
        string_target_ = nullptr;
        scratch_.assign(part.data(), part.size());
      }
      return true;
    }
    (string_target_ != nullptr ? *string_target_ : scratch_).append(part.data(), part.size());
    return true;
  }

  bool on_string(bj::string_view last, std::size_t, bj::error_code& ec) {
    if (skip_depth_ != 0) return true;
    if (recording_) {
      const std::size_t start = rec_in_text_ ? rec_text_start_ : arena_.size();
      rec_in_text_ = false;
      arena_.append(last.data(), last.size());
      record(Event::string, start);
      return true;
    }
    std::string_view text(last.data(), last.size());
    if (in_string_) {
      in_string_ = false;
      if (string_target_ != nullptr) {
        string_target_->append(text);
        value_done();
        return true;
      }
      scratch_.append(text);
      text = scratch_;
    }
    return take_string(text, ec);
  }

  bool on_int64(std::int64_t value, bj::string_view text, bj::error_code& ec) {
    if (skip_depth_ != 0) return true;
    if (recording_) return record_number(Event::int64, text, [&](Event& e) { e.i = value; });
    return store_integer(value, text, ec);
  }

  // Only values above the largest i64 come here.
  bool on_uint64(std::uint64_t value, bj::string_view text, bj::error_code& ec) {
    if (skip_depth_ != 0) return true;
    if (recording_) return record_number(Event::uint64, text, [&](Event& e) { e.u = value; });
    return store_integer(value, text, ec);
  }

  bool on_double(double fast, bj::string_view text, bj::error_code& ec) {
    if (skip_depth_ != 0) return true;
    if (recording_) return record_number(Event::float64, text, [&](Event& e) { e.d = fast; });
    Frame& owner = top();
    const std::string_view number(text.data(), text.size());
    switch (owner.pending->kind) {
      case Kind::skip:
        break;
      case Kind::f64:
      case Kind::f32: {
        const std::optional<double> value = exact_double(fast, number);
        if (!value) return fail_here(ec, fmt::format("number out of range: `{}`", number));
        if (owner.pending->kind == Kind::f64) {
          *static_cast<double*>(take_slot(owner)) = *value;
        } else {
          *static_cast<float*>(take_slot(owner)) = static_cast<float>(*value);
        }
        break;
      }
      default:
        return unexpected(ec, fmt::format("floating point `{}`", number));
    }
    value_done();
    return true;
  }

  bool on_bool(bool value, bj::error_code& ec) {
    if (skip_depth_ != 0) return true;
    if (recording_) return record_scalar(Event::boolean, [&](Event& e) { e.b = value; });
    Frame& owner = top();
    switch (owner.pending->kind) {
      case Kind::skip:
        break;
      case Kind::boolean:
        *static_cast<bool*>(take_slot(owner)) = value;
        break;
      default:
        return unexpected(ec, fmt::format("boolean `{}`", value));
    }
    value_done();
    return true;
  }

  bool on_null(bj::error_code& ec) {
    if (skip_depth_ != 0) return true;
    if (recording_) return record_scalar(Event::null, [](Event&) {});
    Frame& owner = top();
    const FieldSpec& spec = *owner.pending;
    if (spec.kind == Kind::unit) {
      take_slot(owner);
    } else if (spec.kind != Kind::skip && spec.presence != Presence::optional) {
      return unexpected(ec, "null");
    }
    value_done();
    return true;
  }

 private:
  enum class FrameKind : std::uint8_t {
    root,         // the document's value
    record,       // an object with a field table
    list,         // an array
    adjacent,     // an object of a union's tag and content
    tag_pending,  // a tagged union's object, before its tag is known
  };
  static constexpr std::uint64_t kTagSeen = 1;
  static constexpr std::uint64_t kContentSeen = 2;

  struct Frame {
    FrameKind kind;
    const FieldSpec* via;                  // the field whose value this frame is
    void* target;                          // the record, list or variant being filled
    const RecordSpec* record;              // record frames
    const FieldSpec* pending;              // the value expected next; nullptr between an object's members
    std::uint64_t seen = 0;                // fields given so far (records), kTagSeen/kContentSeen (adjacent)
    int next = 0;                          // records: the field expected next; lists: index of the element
    int variant = -1;                      // adjacent: the variant once the tag is known
    bool content_held = false;             // adjacent: the content came first and is in the recording
    const UnionSpec* tag_owner = nullptr;  // a tagged variant's record: its tag key is taken
  };

  // Events held back until a union's tag is known, to be played through the reader again.
  struct Event {
    enum Kind : std::uint8_t {
      object_begin,
      object_end,
      array_begin,
      array_end,
      key,
      string,
      int64,
      uint64,
      float64,
      boolean,
      null
    } kind;
    std::size_t text_start = 0;  // keys, strings and numbers: their text in the arena
    std::size_t text_size = 0;
    union {
      std::int64_t i;
      std::uint64_t u;
      double d;
      bool b;
    };
  };

  Frame& top() noexcept { return stack_.back(); }

  static const UnionSpec& union_of(const Frame& frame) noexcept {
    return *static_cast<const UnionSpec*>(frame.via->nested);
  }

  void push(FrameKind kind, const FieldSpec& via, void* target, const RecordSpec* record) {
    stack_.push_back(Frame{kind, &via, target, record, nullptr});
  }

  // An integer (signed or not, as the parser read it) into the pending field: a float takes any, an
  // integer field only one in the range of its type.
  template <typename Integer>
  bool store_integer(Integer value, bj::string_view text, bj::error_code& ec) {
    Frame& owner = top();
    switch (owner.pending->kind) {
      case Kind::skip:
        break;
      case Kind::f64:
        *static_cast<double*>(take_slot(owner)) = static_cast<double>(value);
        break;
      case Kind::f32:
        *static_cast<float*>(take_slot(owner)) = static_cast<float>(value);
        break;
      case Kind::i64:
        return store_in_range<std::int64_t>(owner, value, text, ec);
      case Kind::i32:
        return store_in_range<std::int32_t>(owner, value, text, ec);
      case Kind::u32:
        return store_in_range<std::uint32_t>(owner, value, text, ec);
      case Kind::u64:
        return store_in_range<std::uint64_t>(owner, value, text, ec);
      default:
        return unexpected(ec, fmt::format("integer `{}`", std::string_view(text.data(), text.size())));
    }
    value_done();
    return true;
  }

  template <typename Field, typename Integer>
  bool store_in_range(Frame& owner, Integer value, bj::string_view text, bj::error_code& ec) {
    if (!std::in_range<Field>(value)) return out_of_range(ec, text);
    *static_cast<Field*>(take_slot(owner)) = static_cast<Field>(value);
    value_done();
    return true;
  }

  static void* take_slot(Frame& owner) { return owner.pending->slot(owner.target); }

  // The value that `pending` expected is complete.
  void value_done() noexcept {
    Frame& frame = top();
    if (frame.kind == FrameKind::list) {
      ++frame.next;
    } else {
      frame.pending = nullptr;
    }
  }

  // A key of a record: the field it names is the value expected next.
  bool take_field_key(Frame& frame, std::string_view key, bj::error_code& ec) {
    const int index = frame.record->find(key, frame.next);
    if (index < 0) {
      frame.pending = &kSkip;
      return true;
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    if ((frame.seen & bit) != 0) return fail(ec, duplicate_text(key));
    frame.seen |= bit;
    frame.next = index + 1;
    frame.pending = &frame.record->fields[static_cast<std::size_t>(index)];
    return true;
  }

  // Keys of the less common objects: a tagged variant's record, a union's envelope or tag search.
  [[gnu::noinline]] bool take_key(std::string_view key, bj::error_code& ec) {
    Frame& frame = top();
    switch (frame.kind) {
      case FrameKind::record:
        if (frame.tag_owner != nullptr && same_text(key, frame.tag_owner->tag_key)) {
          return fail(ec, duplicate_text(key));
        }
        return take_field_key(frame, key, ec);
      case FrameKind::adjacent: {
        const UnionSpec& spec = union_of(frame);
        if (same_text(key, spec.tag_key)) {
          if ((frame.seen & kTagSeen) != 0) return fail(ec, duplicate_text(key));
          frame.seen |= kTagSeen;
          frame.pending = &spec.tag;
        } else if (same_text(key, spec.content_key)) {
          if ((frame.seen & kContentSeen) != 0) return fail(ec, duplicate_text(key));
          frame.seen |= kContentSeen;
          if (frame.variant >= 0) {
            frame.pending = &spec.variants[static_cast<std::size_t>(frame.variant)].content;
          } else {
            start_recording(/*one_value=*/true);
          }
        } else {
          frame.pending = &kSkip;
        }
        return true;
      }
      case FrameKind::tag_pending:
        if (same_text(key, union_of(frame).tag_key)) {
          frame.pending = &union_of(frame).tag;
          return true;
        }
        start_recording(/*one_value=*/false);
        return recorded_key(key);
      case FrameKind::root:
      case FrameKind::list:
        break;
    }
    return true;
  }

  bool take_string(std::string_view text, bj::error_code& ec) {
    Frame& owner = top();
    const FieldSpec& spec = *owner.pending;
    switch (spec.kind) {
      case Kind::skip:
        break;
      case Kind::text:
        static_cast<std::string*>(take_slot(owner))->append(text);  // the field is still empty
        break;
      case Kind::date_time: {
        std::optional<DateTime> value = parse_rfc3339(text);
        if (!value) return invalid_value(ec, text);
        if (spec.zone == Zone::local) {
          *value = to_local(*value);
        } else if (spec.zone == Zone::utc) {
          *value = to_utc(*value);
        }
        *static_cast<DateTime*>(take_slot(owner)) = *value;
        break;
      }
      case Kind::character: {
        const std::optional<char32_t> value = single_scalar(text);
        if (!value) return invalid_value(ec, text);
        *static_cast<char32_t*>(take_slot(owner)) = *value;
        break;
      }
      case Kind::enumeration: {
        const auto& names = static_cast<const EnumSpec*>(spec.nested)->names;
        std::size_t index = 0;
        while (index < names.size() && !same_text(names[index], text)) ++index;
        if (index == names.size()) return unknown_variant(ec, text, names);
        static_cast<const EnumSpec*>(spec.nested)->assign(take_slot(owner), index);
        break;
      }
      case Kind::tag:
        return take_tag(text, ec);
      default:
        return unexpected(ec, fmt::format("string \"{}\"", text));
    }
    value_done();
    return true;
  }

  // The tag of the union of the top frame: picks the variant and plays back what came before it.
  bool take_tag(std::string_view text, bj::error_code& ec) {
    Frame& frame = top();
    const UnionSpec& spec = union_of(frame);
    std::size_t index = 0;
    while (index < spec.variants.size() && !same_text(spec.variants[index].name, text)) ++index;
    if (index == spec.variants.size()) return unknown_variant(ec, text, spec.variants);
    const FieldSpec& content = spec.variants[index].content;
    frame.pending = nullptr;
    if (frame.kind == FrameKind::adjacent) {
      frame.variant = static_cast<int>(index);
      if (!frame.content_held) return true;
      frame.pending = &content;
    } else {
      // The rest of the object is the variant's record; its members seen so far are played back.
      frame.kind = FrameKind::record;
      frame.record = static_cast<const RecordSpec*>(content.nested);
      frame.target = content.slot(frame.target);
      frame.tag_owner = &spec;
      if (events_.empty()) return true;
    }
    return play_back(ec);
  }

  // ---- holding events back ----

  void start_recording(bool one_value) {
    recording_ = true;
    rec_value_ = one_value;
    rec_depth_ = 0;
    rec_in_text_ = false;
    events_.clear();
    arena_.clear();
  }

  void record(Event::Kind kind, std::size_t text_start = 0) {
    Event& event = events_.emplace_back();
    event.kind = kind;
    event.text_start = text_start;
    event.text_size = arena_.size() - text_start;
    event.u = 0;
    if (rec_value_ && rec_depth_ == 0 && kind >= Event::string) finish_recorded_value();
  }

  template <typename Fill>
  bool record_scalar(Event::Kind kind, Fill fill) {
    Event& event = events_.emplace_back();
    event.kind = kind;
    fill(event);
    if (rec_value_ && rec_depth_ == 0) finish_recorded_value();
    return true;
  }

  template <typename Fill>
  bool record_number(Event::Kind kind, bj::string_view text, Fill fill) {
    const std::size_t start = arena_.size();
    arena_.append(text.data(), text.size());
    Event& event = events_.emplace_back();
    event.kind = kind;
    event.text_start = start;
    event.text_size = text.size();
    fill(event);
    if (rec_value_ && rec_depth_ == 0) finish_recorded_value();
    return true;
  }

  // A key while recording; at a tagged object's own level its tag key ends the recording.
  [[gnu::noinline]] bool recorded_key(std::string_view last) {
    const std::size_t start = rec_in_text_ ? rec_text_start_ : arena_.size();
    rec_in_text_ = false;
    arena_.append(last);
    if (!rec_value_ && rec_depth_ == 0 &&
        same_text(std::string_view(arena_).substr(start), union_of(top()).tag_key)) {
      arena_.resize(start);
      recording_ = false;
      top().pending = &union_of(top()).tag;
      return true;
    }
    record(Event::key, start);
    return true;
  }

  void finish_recorded_value() {
    recording_ = false;
    top().content_held = true;
    top().pending = nullptr;
  }

  bool play_back(bj::error_code& ec) {
    // Taken out first: playing back may hold events back again one level down.
    std::vector<Event> events;
    std::string arena;
    events.swap(events_);
    arena.swap(arena_);
    bool ok = true;
    for (const Event& event : events) {
      const bj::string_view text(arena.data() + event.text_start, event.text_size);
      switch (event.kind) {
        case Event::object_begin:
          ok = on_object_begin(ec);
          break;
        case Event::object_end:
          ok = on_object_end(0, ec);
          break;
        case Event::array_begin:
          ok = on_array_begin(ec);
          break;
        case Event::array_end:
          ok = on_array_end(0, ec);
          break;
        case Event::key:
          ok = on_key(text, text.size(), ec);
          break;
        case Event::string:
          ok = on_string(text, text.size(), ec);
          break;
        case Event::int64:
          ok = on_int64(event.i, text, ec);
          break;
        case Event::uint64:
          ok = on_uint64(event.u, text, ec);
          break;
        case Event::float64:
          ok = on_double(event.d, text, ec);
          break;
        case Event::boolean:
          ok = on_bool(event.b, ec);
          break;
        case Event::null:
          ok = on_null(ec);
          break;
      }
      if (!ok) break;
    }
    if (events_.empty()) {  // keep the capacity for the next message
      events.clear();
      arena.clear();
      events.swap(events_);
      arena.swap(arena_);
    }
    return ok;
  }

  // ---- errors ----

  // Where the reader is: "data.articles[2].headline". With `leaf`, the value expected next.
  std::string path(bool leaf) const {
    std::string text;
    auto add_name = [&text](std::string_view name) {
      if (name.empty()) return;
      if (!text.empty()) text += '.';
      text += name;
    };
    for (std::size_t i = 1; i < stack_.size(); ++i) {
      if (stack_[i - 1].kind == FrameKind::list) {
        text += fmt::format("[{}]", stack_[i - 1].next);
      } else {
        add_name(stack_[i].via->name);
      }
    }
    if (leaf) {
      const Frame& frame = stack_.back();
      if (frame.kind == FrameKind::list) {
        text += fmt::format("[{}]", frame.next);
      } else if (frame.pending != nullptr) {
        add_name(frame.pending->name);
      }
    }
    return text;
  }

  [[gnu::cold]] bool fail_with(bj::error_code& ec, std::string where, std::string message) {
    error_ = where.empty() ? std::move(message) : std::move(where) + ": " + message;
    ec = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    return false;
  }
  // A fault of the object being read (a member missing or given twice).
  [[gnu::cold]] bool fail(bj::error_code& ec, std::string message) {
    return fail_with(ec, path(false), std::move(message));
  }
  // A fault of the value being read.
  [[gnu::cold]] bool fail_here(bj::error_code& ec, std::string message) {
    return fail_with(ec, path(true), std::move(message));
  }

  [[gnu::cold]] static std::string missing_text(std::string_view name) {
    return fmt::format("missing field `{}`", name);
  }
  [[gnu::cold]] static std::string duplicate_text(std::string_view name) {
    return fmt::format("duplicate field `{}`", name);
  }

  [[gnu::cold]] bool unexpected(bj::error_code& ec, std::string_view what) {
    return fail_here(ec, fmt::format("invalid type: {}, expected {}", what, expected_text(*top().pending)));
  }
  [[gnu::cold]] bool out_of_range(bj::error_code& ec, bj::string_view number) {
    return fail_here(
        ec, fmt::format("invalid value: integer `{}`, expected {}",
                        std::string_view(number.data(), number.size()), expected_text(*top().pending)));
  }
  [[gnu::cold]] bool invalid_value(bj::error_code& ec, std::string_view text) {
    return fail_here(
        ec, fmt::format("invalid value: string \"{}\", expected {}", text, expected_text(*top().pending)));
  }
  template <typename Names>
  [[gnu::cold]] bool unknown_variant(bj::error_code& ec, std::string_view text, const Names& names) {
    std::string expected;
    for (const auto& entry : names) {
      std::string_view name;
      if constexpr (std::is_same_v<std::decay_t<decltype(entry)>, VariantSpec>) {
        name = entry.name;
      } else {
        name = entry;
      }
      expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", name);
    }
    return fail_here(ec, fmt::format("unknown variant `{}`, expected one of {}", text, expected));
  }

  std::vector<Frame> stack_;
  std::size_t skip_depth_ = 0;  // depth inside an unknown key's object or array

  bool in_string_ = false;                // a text value arrives in parts
  std::string* string_target_ = nullptr;  // ... straight into its field
  bool in_key_ = false;                   // a key arrives in parts
  std::string scratch_;                   // a text that must be whole before it is checked
  std::string key_scratch_;

  bool recording_ = false;
  bool rec_value_ = false;  // recording one value (else a tagged object's members)
  std::size_t rec_depth_ = 0;
  bool rec_in_text_ = false;
  std::size_t rec_text_start_ = 0;
  std::vector<Event> events_;
  std::string arena_;

  std::string error_;
};

// " at line 1 column 17": where a fault in the text itself is, counting from 1.
std::string at_line_and_column(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = before.rfind('\n');
  const std::size_t column = offset - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
  return fmt::format(" at line {} column {}", line, column);
}

}  // namespace

std::optional<vembrolix::common::Error> read(std::string_view text, const FieldSpec& root, void* target,
                                             Utf8 utf8) {
  using vembrolix::common::Error;
  // One parser per thread (and per kind of text): its stacks and the reader's buffers are reused
  // from message to message. Unknown values are skipped whatever they hold, so nesting is allowed
  // deeper than the default 32.
  const auto make_parser = [](bool check_utf8) {
    bj::parse_options options;
    options.max_depth = 128;
    options.allow_invalid_utf8 = !check_utf8;
    return options;
  };
  thread_local bj::basic_parser<Reader> checking_parser{make_parser(true)};
  thread_local bj::basic_parser<Reader> trusting_parser{make_parser(false)};
  // The parser's own check of UTF-8 goes through strings a byte at a time (a fifth of decoding a
  // typical alert); a valid text, nearly every one, is checked 32 bytes at a time first and parsed
  // without it. An invalid one goes through the parser's check, which says where the fault is.
  const bool check = utf8 == Utf8::check && !utf8::is_valid(text);
  bj::basic_parser<Reader>& parser = check ? checking_parser : trusting_parser;
  parser.reset();
  parser.handler().begin_document(root, target);
  bj::error_code ec;
  // On failure, `used` is where the parser stopped.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    if (!parser.handler().error().empty()) return Error{parser.handler().error()};
    return Error{ec.message() + at_line_and_column(text, used), ec};
  }
  if (used != text.size()) return Error{"trailing characters" + at_line_and_column(text, used)};
  return std::nullopt;
}

}  // namespace orlenta::model::json
