/*
 * Parses port strings and assigns each port a dense integer id. ParseTagIndexName checks one
 * entry, TagMap::Create groups the entries by tag and numbers them, and TagIndexNames and
 * CanonicalEntries read the result back in id order. ParseTagIndex handles the shorter keys that
 * have no name. The parsers write their output arguments only on success.
 */
#include "deps/mediapipe/framework/collection.h"

#include <cctype>
#include <charconv>

namespace mediapipe {
namespace tool {
namespace {

bool IsTag(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A digit may not come first, which keeps a tag distinguishable from a bare index in
    // ParseTagIndex.
    bool ok = (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool IsName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool ParseIndex(std::string_view s, int* index) {
  // Nine digits reach at most 999999999, which fits a 32-bit int, so the conversion below cannot
  // overflow and its result needs no check.
  if (s.empty() || s.size() > 9) return false;
  // Rejects leading zeros so that an index has one spelling: "0" and "10" pass, "01" does not.
  if (s.size() > 1 && s[0] == '0') return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  std::from_chars(s.data(), s.data() + s.size(), *index);
  return true;
}

}  // namespace

absl::Status ParseTagIndexName(std::string_view text, std::string* tag, int* index, std::string* name) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Runs one step past the end so the last piece is flushed too. Empty text yields one empty
  // piece, which IsName rejects; "A::x" yields an empty index, which ParseIndex rejects.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ':') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  std::string_view t, n;
  int idx = -1;
  if (parts.size() == 1) {
    n = parts[0];
  } else if (parts.size() == 2) {
    t = parts[0];
    n = parts[1];
  } else if (parts.size() == 3) {
    t = parts[0];
    n = parts[2];
    if (!ParseIndex(parts[1], &idx)) {
      return absl::InvalidArgumentError("Malformed index in \"" + std::string(text) + "\"");
    }
  } else {
    return absl::InvalidArgumentError("Malformed \"TAG:index:name\" entry \"" + std::string(text) + "\"");
  }
  // A bare name has no tag to check, but once there is a colon the tag is required, so ":x" fails.
  if (parts.size() > 1 && !IsTag(t)) {
    return absl::InvalidArgumentError("Malformed tag in \"" + std::string(text) +
                                      "\": tags are upper case letters, digits and underscores");
  }
  if (!IsName(n)) {
    return absl::InvalidArgumentError("Malformed name in \"" + std::string(text) +
                                      "\": names are lower case letters, digits and underscores");
  }
  *tag = std::string(t);
  *index = idx;
  *name = std::string(n);
  return absl::OkStatus();
}

// Without a colon, a number is an untagged index and other text is a tag with index 0: "3" gives
// ("", 3), "AUDIO" gives ("AUDIO", 0), "AUDIO:2" gives ("AUDIO", 2).
absl::Status ParseTagIndex(std::string_view text, std::string* tag, int* index) {
  size_t colon = text.find(':');
  std::string_view t = text, i;
  if (colon != std::string_view::npos) {
    t = text.substr(0, colon);
    i = text.substr(colon + 1);
  }
  int idx = 0;
  if (colon == std::string_view::npos) {
    if (ParseIndex(text, &idx)) {
      *tag = "";
      *index = idx;
      return absl::OkStatus();
    }
  } else if (!ParseIndex(i, &idx)) {
    return absl::InvalidArgumentError("Malformed \"TAG:index\" \"" + std::string(text) + "\"");
  }
  if (!IsTag(t)) return absl::InvalidArgumentError("Malformed \"TAG:index\" \"" + std::string(text) + "\"");
  *tag = std::string(t);
  *index = idx;
  return absl::OkStatus();
}

// Writes the form ParseTagIndex reads, with index 0 spelled out: "AUDIO:0", or "0" without a tag.
std::string TagIndexString(const std::string& tag, int index) {
  if (tag.empty()) return std::to_string(index);
  return tag + ":" + std::to_string(index);
}

}  // namespace tool

absl::StatusOr<std::shared_ptr<TagMap>> TagMap::Create(const std::vector<std::string>& entries) {
  // The ordered maps define the id order: tags ascending, then indexes ascending, whatever the
  // order of the entries.
  std::map<std::string, std::map<int, std::string>> by_tag;
  for (const std::string& e : entries) {
    tool::TagIndexName p;
    absl::Status s = tool::ParseTagIndexName(e, &p.tag, &p.index, &p.name);
    if (!s.ok()) return s;
    auto& slots = by_tag[p.tag];
    // An entry without an index takes the number of entries its tag has so far. After "A:0:x",
    // "A:y" gets 1; after "A:1:x" it also gets 1 and is refused as a duplicate.
    if (p.index < 0) p.index = static_cast<int>(slots.size());
    if (!slots.emplace(p.index, p.name).second) {
      return absl::InvalidArgumentError("Tag \"" + p.tag + "\" index " + std::to_string(p.index) +
                                        " is given more than once");
    }
  }
  auto map = std::make_shared<TagMap>();
  int id = 0;
  for (auto& [tag, slots] : by_tag) {
    int expected = 0;
    for (auto& [index, name] : slots) {
      // Indexes must run from 0 without gaps, because GetId computes an id as first_id plus index.
      // Indexes 0 and 2 fail with 1 reported as absent.
      if (index != expected) {
        return absl::InvalidArgumentError("Tag \"" + tag + "\" has no entry with index " +
                                          std::to_string(expected));
      }
      ++expected;
      map->names_.push_back(name);
      map->id_tags_.push_back(tag);
    }
    // For "B:x", "A:1:y", "A:0:z", tag A gets first_id 0 and count 2, tag B gets first_id 2 and
    // count 1, and the names by id are z, y, x.
    map->tags_[tag] = TagData{id, static_cast<int>(slots.size())};
    id += static_cast<int>(slots.size());
  }
  return map;
}

std::pair<std::string, int> TagMap::TagAndIndexFromId(CollectionItemId id) const {
  // Index -1 marks an invalid id; the empty tag alone would not, since untagged entries have it
  // too.
  if (!id.IsValid() || id.value() >= NumEntries()) return {"", -1};
  const std::string& tag = id_tags_[id.value()];
  return {tag, id.value() - tags_.at(tag).first_id};
}

std::vector<std::string> TagMap::GetTags() const {
  std::vector<std::string> out;
  for (auto& [tag, data] : tags_) out.push_back(tag);
  return out;
}

// Passing the result back to Create gives the same ids: untagged entries lose their index but stay
// in index order.
std::vector<std::string> TagMap::CanonicalEntries() const {
  std::vector<std::string> out;
  for (int i = 0; i < NumEntries(); ++i) {
    auto [tag, index] = TagAndIndexFromId(CollectionItemId(i));
    out.push_back(tag.empty() ? names_[i] : tag + ":" + std::to_string(index) + ":" + names_[i]);
  }
  return out;
}

namespace tool {

absl::StatusOr<std::vector<TagIndexName>> TagIndexNames(const std::vector<std::string>& entries) {
  auto map = TagMap::Create(entries);
  if (!map.ok()) return map.status();
  std::vector<TagIndexName> out;
  for (int i = 0; i < (*map)->NumEntries(); ++i) {
    auto [tag, index] = (*map)->TagAndIndexFromId(CollectionItemId(i));
    out.push_back({tag, index, (*map)->Names()[i]});
  }
  return out;
}

}  // namespace tool

}  // namespace mediapipe
