// A small open-addressing map from pointers to pointers, for hot paths that
// look objects up by address (the timing wheel's handler index). Not
// thread-safe; values must not be null.
#ifndef COMMKIT_CORE_CM_POINTER_MAP_H_
#define COMMKIT_CORE_CM_POINTER_MAP_H_

#include <cstddef>
#include <cstdint>
#include <vector>

template <class K, class V>
class CmPointerMap {
 public:
  CmPointerMap() : slots_(16) {}

  V* Find(const K* key) const {
    if (!key) return nullptr;
    for (size_t i = Hash(key) & Mask();; i = (i + 1) & Mask()) {
      const Slot& s = slots_[i];
      if (s.key == key) return s.value;
      if (!s.key && !s.tomb) return nullptr;
    }
  }

  void Set(const K* key, V* value) {
    if ((used_ + 1) * 2 > slots_.size()) Grow();
    size_t tomb = SIZE_MAX;
    for (size_t i = Hash(key) & Mask();; i = (i + 1) & Mask()) {
      Slot& s = slots_[i];
      if (s.key == key) {
        s.value = value;
        return;
      }
      if (!s.key) {
        if (s.tomb) {
          if (tomb == SIZE_MAX) tomb = i;
          continue;
        }
        Slot& target = tomb != SIZE_MAX ? slots_[tomb] : s;
        if (&target == &s) ++used_;
        target.key = key;
        target.value = value;
        target.tomb = false;
        ++size_;
        return;
      }
    }
  }

  bool Erase(const K* key) {
    if (!key) return false;
    for (size_t i = Hash(key) & Mask();; i = (i + 1) & Mask()) {
      Slot& s = slots_[i];
      if (s.key == key) {
        s.key = nullptr;
        s.value = nullptr;
        s.tomb = true;
        --size_;
        return true;
      }
      if (!s.key && !s.tomb) return false;
    }
  }

  size_t Size() const { return size_; }

 private:
  struct Slot {
    const K* key = nullptr;
    V* value = nullptr;
    bool tomb = false;
  };
  static size_t Hash(const K* key) {
    uint64_t x = reinterpret_cast<uintptr_t>(key);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return static_cast<size_t>(x);
  }
  size_t Mask() const { return slots_.size() - 1; }
  void Grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    // Twice the live entries' room (tombstones are dropped).
    size_t capacity = 16;
    while (capacity < (size_ + 1) * 4) capacity *= 2;
    slots_.assign(capacity, Slot{});
    used_ = 0;
    size_ = 0;
    for (const Slot& s : old)
      if (s.key) Set(s.key, s.value);
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;  // slots ever filled since the last growth (live + tombstones)
  size_t size_ = 0;
};

#endif  // COMMKIT_CORE_CM_POINTER_MAP_H_
