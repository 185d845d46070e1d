// The bytes of one fuzz input read as a stream of choices. Every read
// succeeds: once the bytes run out each read answers zero, so any input,
// however short, is a valid sequence of calls.
#ifndef KESTRUNE_TESTS_FUZZ_SEQUENCE_INPUT_H
#define KESTRUNE_TESTS_FUZZ_SEQUENCE_INPUT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrune::fuzz {

class SequenceInput {
 public:
  SequenceInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool exhausted() const { return pos_ >= size_; }

  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
    return v;
  }

  // A number in [0, n); n must not be 0.
  uint32_t below(uint32_t n) { return n <= 256 ? byte() % n : u32() % n; }

  template <typename T, size_t N>
  const T& pick(const T (&table)[N]) {
    return table[below(static_cast<uint32_t>(N))];
  }

  // Up to max bytes taken from the input, behind a length byte.
  std::string raw(size_t max) {
    size_t n = byte() % (max + 1);
    std::string out;
    for (size_t i = 0; i < n && !exhausted(); ++i) out.push_back(static_cast<char>(byte()));
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace kestrune::fuzz

#endif
