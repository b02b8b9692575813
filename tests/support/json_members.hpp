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

}  // namespace orlenta::testing
