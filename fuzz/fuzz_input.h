// Reading a fuzz input as a stream of little-endian fields, and the outcome of
// one checked run, shared by the harnesses and the regression tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzzcheck {

// What a checked run found: empty when every invariant held, else a description of the first broken one.
using Finding = std::string;

// Consumes an input front to back; reads past the end yield zeros.
class ByteReader {
 public:
  ByteReader(const uint8_t *Data, size_t Size) : Data_(Data), Size_(Size) {}

  // Returns whether every byte has been consumed.
  bool Empty() const { return Offset_ >= Size_; }
  // Returns the number of bytes not yet consumed.
  size_t Remaining() const { return Empty() ? 0 : Size_ - Offset_; }

  // Returns the next byte, or 0 past the end.
  uint8_t U8() { return Empty() ? 0 : Data_[Offset_++]; }
  // Returns the next little-endian 16-bit value.
  uint16_t U16() {
    uint16_t Low = U8();
    return static_cast<uint16_t>(Low | (U8() << 8));
  }
  // Returns the next little-endian 32-bit value.
  uint32_t U32() {
    uint32_t Low = U16();
    return Low | (static_cast<uint32_t>(U16()) << 16);
  }
  // Returns the next Count bytes, fewer at the end of the input.
  std::vector<uint8_t> Bytes(size_t Count) {
    size_t Take = Count < Remaining() ? Count : Remaining();
    std::vector<uint8_t> Out(Data_ + Offset_, Data_ + Offset_ + Take);
    Offset_ += Take;
    return Out;
  }
  // Returns every byte not yet consumed.
  std::vector<uint8_t> Rest() { return Bytes(Remaining()); }

 private:
  const uint8_t *Data_;
  size_t Size_;
  size_t Offset_ = 0;
};

// Appends Value to Out as Width little-endian bytes, for the seed builders.
inline void PutLittleEndian(std::vector<uint8_t> &Out, uint32_t Value, int Width) {
  for (int Byte = 0; Byte < Width; Byte++) {
    Out.push_back(static_cast<uint8_t>(Value >> (8 * Byte)));
  }
}

}  // namespace fuzzcheck
