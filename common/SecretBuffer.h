// SecretBufferT: a fixed-size, zero-filled buffer for a secret, in memory
// that is left out of core dumps and wiped when the buffer goes
// (MemAllocSecret). A copy gets a block of its own with the same bytes.
// SecretTextT<N>: the same for a text field of N bytes, seen as a char array
// (auto& text = secret.Text(); sizeof text is N).
#pragma once

#include <cstddef>
#include <cstring>

#include "common/Memory.h"

class SecretBufferT {
 public:
  explicit SecretBufferT(size_t size) : data_(static_cast<char*>(MemAllocSecret(size))), size_(size) {}
  SecretBufferT(const SecretBufferT& other) : SecretBufferT(other.size_) { memcpy(data_, other.data_, size_); }
  SecretBufferT& operator=(const SecretBufferT& other) {
    if (this != &other) {
      SecretBufferT copy(other);
      Swap(&copy);
    }
    return *this;
  }
  ~SecretBufferT() { MemFreeSecret(data_); }

  char* Get() const { return data_; }
  unsigned char* Bytes() const { return reinterpret_cast<unsigned char*>(data_); }
  size_t Size() const { return size_; }

 private:
  void Swap(SecretBufferT* other) {
    char* data = data_;
    size_t size = size_;
    data_ = other->data_;
    size_ = other->size_;
    other->data_ = data;
    other->size_ = size;
  }

  char* data_;
  size_t size_;
};

template <size_t N>
class SecretTextT : public SecretBufferT {
 public:
  SecretTextT() : SecretBufferT(N) {}
  char (&Text() const)[N] { return *reinterpret_cast<char(*)[N]>(Get()); }
};
