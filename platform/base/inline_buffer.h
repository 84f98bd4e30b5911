// A buffer of n elements that lives on the stack when n is at most N (left
// uninitialised, for the caller to fill) and on the heap otherwise (value-
// initialised): for the short lists of arguments a call usually has, so
// that only a long one costs an allocation. Not copyable: data() may point
// into the object itself.
#pragma once

#include <cstddef>
#include <vector>

namespace tavrik {

template <typename T, size_t N>
class InlineBuffer {
 public:
  explicit InlineBuffer(size_t n) {
    if (n > N) heap_.resize(n);
  }
  InlineBuffer(const InlineBuffer&) = delete;
  InlineBuffer& operator=(const InlineBuffer&) = delete;

  T* data() { return heap_.empty() ? inline_ : heap_.data(); }

 private:
  T inline_[N];
  std::vector<T> heap_;
};

}  // namespace tavrik
