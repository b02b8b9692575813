#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orlenta::testing {

// One member of a JSON object as raw text; an empty value leaves the member out.
struct Member {
  std::string_view key;
  std::string_view value;
};

// The object of `base` with `changes`: a change replaces the member with its key, or is added at
// the end; an empty value removes the member.
inline std::string json_object(const std::vector<Member>& base, const std::vector<Member>& changes) {
  std::vector<Member> members = base;
  for (const Member& change : changes) {
    bool replaced = false;
    for (Member& member : members) {
      if (member.key == change.key) {
        member.value = change.value;
        replaced = true;
      }
    }
    if (!replaced) members.push_back(change);
  }
  std::string text = "{";
  for (const Member& member : members) {
    if (member.value.empty()) continue;
    if (text.size() > 1) text += ',';
    text += '"';
    text += member.key;
    text += "\":";
    text += member.value;
  }
  return text + "}";
}

// A JSON text with one byte of one key changed, and the same text with that whole key replaced by
// one of its length that no record knows ('~' throughout): a decoder that matches keys by their
// whole text decodes the two alike.
struct OneByteKeyChange {
  std::string changed;
  std::string unknown;
};

// Every such change of every key of `text`. A key is the text between a quote and the `":` after
// it, so no string value of `text` may hold `":`.
inline std::vector<OneByteKeyChange> one_byte_key_changes(std::string_view text) {
  std::vector<OneByteKeyChange> changes;
  for (std::size_t colon = text.find("\":"); colon != std::string_view::npos;
       colon = text.find("\":", colon + 2)) {
    const std::size_t start = text.rfind('"', colon - 1) + 1;
    std::string unknown(text);
    unknown.replace(start, colon - start, colon - start, '~');
    for (std::size_t at = start; at < colon; ++at) {
      std::string changed(text);
      changed[at] = static_cast<char>(changed[at] ^ 1);
      changes.push_back({std::move(changed), unknown});
    }
  }
  return changes;
}

}  // namespace orlenta::testing
