// Tagged, indexed collections of ports ("TAG:index:name").
//
// A TagMap is built once from a node's list of "TAG:index:name" strings and
// gives every entry a dense id: tags in ascending order, and within a tag the
// indexes 0..n-1. Collection<T> holds one T per id.
#ifndef DEPS_MEDIAPIPE_FRAMEWORK_COLLECTION_H_
#define DEPS_MEDIAPIPE_FRAMEWORK_COLLECTION_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace mediapipe {

class CollectionItemId {
 public:
  constexpr CollectionItemId() = default;
  constexpr explicit CollectionItemId(int value) : value_(value) {}
  static constexpr CollectionItemId GetInvalid() { return CollectionItemId(); }
  constexpr bool IsValid() const { return value_ >= 0; }
  constexpr int value() const { return value_; }
  constexpr auto operator<=>(const CollectionItemId&) const = default;
  CollectionItemId& operator++() {
    ++value_;
    return *this;
  }
  CollectionItemId operator++(int) {
    CollectionItemId c = *this;
    ++value_;
    return c;
  }
  CollectionItemId operator+(int n) const { return CollectionItemId(value_ + n); }

 private:
  int value_ = -1;
};

namespace tool {

// Splits "TAG:index:name", "TAG:name" or "name". An absent index is -1
// (assigned by position when the TagMap is built). Tags are [A-Z_][A-Z0-9_]*,
// names [a-z_][a-z0-9_]*.
absl::Status ParseTagIndexName(std::string_view text, std::string* tag, int* index, std::string* name);
// Splits "TAG:index", "TAG" or "index" (the keys of input stream infos and
// sync sets).
absl::Status ParseTagIndex(std::string_view text, std::string* tag, int* index);
std::string TagIndexString(const std::string& tag, int index);

// One entry of a node's port list: its tag, its index within the tag (given
// by position where the entry names none) and its name.
struct TagIndexName {
  std::string tag;
  int index = 0;
  std::string name;
};

// The entries of a port list ("TAG:index:name" strings) in the id order of
// the TagMap built from it; fails where TagMap::Create fails.
absl::StatusOr<std::vector<TagIndexName>> TagIndexNames(const std::vector<std::string>& entries);
template <class Repeated>
absl::StatusOr<std::vector<TagIndexName>> TagIndexNames(const Repeated& entries) {
  return TagIndexNames(std::vector<std::string>(entries.begin(), entries.end()));
}

}  // namespace tool

class TagMap {
 public:
  struct TagData {
    int first_id = 0;
    int count = 0;
  };

  // From "TAG:index:name" entries. Fails on a malformed entry, a duplicate
  // tag/index or a gap in a tag's indexes.
  static absl::StatusOr<std::shared_ptr<TagMap>> Create(const std::vector<std::string>& entries);
  template <class Repeated>
  static absl::StatusOr<std::shared_ptr<TagMap>> Create(const Repeated& entries) {
    return Create(std::vector<std::string>(entries.begin(), entries.end()));
  }

  int NumEntries() const { return static_cast<int>(names_.size()); }
  int NumEntries(const std::string& tag) const {
    auto it = tags_.find(tag);
    return it == tags_.end() ? 0 : it->second.count;
  }
  bool HasTag(const std::string& tag) const { return tags_.count(tag) != 0; }
  CollectionItemId GetId(const std::string& tag, int index) const {
    auto it = tags_.find(tag);
    if (it == tags_.end() || index < 0 || index >= it->second.count) return CollectionItemId();
    return CollectionItemId(it->second.first_id + index);
  }
  CollectionItemId BeginId(const std::string& tag) const {
    auto it = tags_.find(tag);
    return CollectionItemId(it == tags_.end() ? NumEntries() : it->second.first_id);
  }
  CollectionItemId EndId(const std::string& tag) const {
    auto it = tags_.find(tag);
    return CollectionItemId(it == tags_.end() ? NumEntries() : it->second.first_id + it->second.count);
  }
  // Tag and index of an id.
  std::pair<std::string, int> TagAndIndexFromId(CollectionItemId id) const;
  const std::vector<std::string>& Names() const { return names_; }
  const std::map<std::string, TagData>& Mapping() const { return tags_; }
  std::vector<std::string> GetTags() const;
  // The entries back in "TAG:index:name" form, in id order.
  std::vector<std::string> CanonicalEntries() const;

 private:
  std::map<std::string, TagData> tags_;
  std::vector<std::string> names_;  // by id
  std::vector<std::string> id_tags_;
};

// One T per entry of a TagMap. Access by a tag that does not exist returns a
// shared placeholder entry, so contracts may probe optional tags freely.
template <class T>
class Collection {
 public:
  Collection() : tag_map_(std::make_shared<::mediapipe::TagMap>()) {}
  explicit Collection(std::shared_ptr<const ::mediapipe::TagMap> tag_map)
      : tag_map_(std::move(tag_map)), entries_(tag_map_->NumEntries()) {}

  T& Tag(const std::string& tag) { return Get(tag, 0); }
  const T& Tag(const std::string& tag) const { return Get(tag, 0); }
  T& Index(int index) { return Get("", index); }
  const T& Index(int index) const { return Get("", index); }
  T& Get(const std::string& tag, int index) { return Get(tag_map_->GetId(tag, index)); }
  const T& Get(const std::string& tag, int index) const { return Get(tag_map_->GetId(tag, index)); }
  T& Get(CollectionItemId id) {
    if (!id.IsValid() || id.value() >= static_cast<int>(entries_.size())) return missing_;
    return entries_[id.value()];
  }
  const T& Get(CollectionItemId id) const {
    if (!id.IsValid() || id.value() >= static_cast<int>(entries_.size())) return missing_;
    return entries_[id.value()];
  }

  bool HasTag(const std::string& tag) const { return tag_map_->HasTag(tag); }
  int NumEntries() const { return tag_map_->NumEntries(); }
  int NumEntries(const std::string& tag) const { return tag_map_->NumEntries(tag); }
  CollectionItemId GetId(const std::string& tag, int index) const { return tag_map_->GetId(tag, index); }
  CollectionItemId BeginId() const { return CollectionItemId(0); }
  CollectionItemId EndId() const { return CollectionItemId(NumEntries()); }
  CollectionItemId BeginId(const std::string& tag) const { return tag_map_->BeginId(tag); }
  CollectionItemId EndId(const std::string& tag) const { return tag_map_->EndId(tag); }
  const std::shared_ptr<const ::mediapipe::TagMap>& TagMap() const { return tag_map_; }
  std::vector<std::string> GetTags() const { return tag_map_->GetTags(); }

  typename std::vector<T>::iterator begin() { return entries_.begin(); }
  typename std::vector<T>::iterator end() { return entries_.end(); }
  typename std::vector<T>::const_iterator begin() const { return entries_.begin(); }
  typename std::vector<T>::const_iterator end() const { return entries_.end(); }

 private:
  std::shared_ptr<const ::mediapipe::TagMap> tag_map_;
  std::vector<T> entries_;
  mutable T missing_{};
};

}  // namespace mediapipe

#endif  // DEPS_MEDIAPIPE_FRAMEWORK_COLLECTION_H_
