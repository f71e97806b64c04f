// Pixel buffers of the host stand-in.
//
// Pixels are four channels in the order alpha, red, green, blue. Colour is
// straight, not premultiplied: a pixel's colour is independent of its alpha,
// and a transparent pixel may carry any colour. 8-bit white is 255, 16-bit
// white is 65535, float white is 1.0; float values outside 0..1 are kept.
//
// An EffectWorld record carries its pixel storage in the host's own bytes
// (hostOwned0): data pointer, row bytes, pixel format and a tag that tells a
// world made here from bytes that merely look like one. The module never reads
// those bytes; the host operations find the pixels through them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "host/records.h"
#include "host/types.h"
#include "sim/engine/pixel_depth.h"

namespace velko::sim {

// Where a world's pixels are. Row y starts at data + y * rowBytes; byteCount is
// the size of the memory at data, so that a record whose height was changed
// after it was made cannot lead a host operation past the end.
struct WorldStorage {
  std::byte* data;
  int64_t rowBytes;
  FourCharCode pixelFormat;
  int64_t byteCount;
};

// Reads and writes the storage in the host's bytes (memcpy, so any record is
// fine to read). SetStorage also writes the tag that CheckedStorageOf looks for.
WorldStorage StorageOf(const EffectWorld& world);
void SetStorage(EffectWorld& world, const WorldStorage& storage);

// The storage of a world that the host operations may touch: tagged by
// SetStorage, a known pixel format, width and height not negative, rows at least
// width pixels long, height rows within byteCount, and data present when there
// is any pixel. Empty otherwise (a record the stand-in never made, or one that
// the module scribbled over). A smaller width or height than the memory holds is
// fine: such a record views part of the pixels.
std::optional<WorldStorage> CheckedStorageOf(const EffectWorld& world);

// Address of pixel (x, y); the caller has checked that it lies inside the world.
template <class Pixel>
Pixel* PixelAddress(const WorldStorage& storage, int32_t x, int32_t y) {
  return reinterpret_cast<Pixel*>(storage.data + static_cast<int64_t>(y) * storage.rowBytes +
                                  static_cast<int64_t>(x) * static_cast<int64_t>(sizeof(Pixel)));
}

// The host's GetPixelFormat: the world's pixel format code into *format.
// ErrBadHostCall for a null argument or a world without checked storage.
int32_t GetPixelFormat(EffectWorld* world, FourCharCode* format);

// A buffer of pixels and the EffectWorld record that describes it to the module.
// The pixel memory is one allocation of exactly height * rowBytes bytes, so a
// read or write past the last row is caught by the address sanitizer. Pixels
// start zeroed (transparent black). Movable, not copyable; moving keeps the
// pixel memory, but the record's address changes: take record() after a move.
class World {
 public:
  // Throws std::invalid_argument for a negative size or padding, std::length_error
  // for a buffer that cannot be addressed. rowPadding adds unused bytes to every row.
  World(int32_t width, int32_t height, PixelDepth depth, int32_t rowPadding = 0);

  int32_t width() const { return record_.width; }
  int32_t height() const { return record_.height; }
  PixelDepth depth() const { return depth_; }
  int64_t rowBytes() const { return rowBytes_; }
  std::byte* data() const { return pixels_.get(); }

  // The record handed to the module. Its extent starts as the whole world.
  EffectWorld* record() { return &record_; }
  const EffectWorld* record() const { return &record_; }
  void setExtent(const HostRect& extent) { record_.extent = extent; }

  // Typed access. Throws std::logic_error when Pixel is not the world's pixel
  // type and std::out_of_range for a row or pixel outside the world.
  template <class Pixel>
  Pixel* row(int32_t y) const {
    CheckAccess(PixelFormatOf<Pixel>, 0, y);
    return PixelAddress<Pixel>(storage(), 0, y);
  }
  template <class Pixel>
  Pixel& at(int32_t x, int32_t y) const {
    CheckAccess(PixelFormatOf<Pixel>, x, y);
    return *PixelAddress<Pixel>(storage(), x, y);
  }

 private:
  WorldStorage storage() const {
    return WorldStorage{pixels_.get(), rowBytes_, PixelFormatOfDepth(depth_), rowBytes_ * record_.height};
  }
  void CheckAccess(FourCharCode format, int32_t x, int32_t y) const;

  PixelDepth depth_;
  int64_t rowBytes_;
  struct FreePixels {
    void operator()(std::byte* pixels) const { std::free(pixels); }
  };
  std::unique_ptr<std::byte[], FreePixels> pixels_;
  EffectWorld record_;
};

// True when both worlds have the same size and depth and every pixel's bytes
// are equal (row padding is not compared).
bool SamePixels(const World& a, const World& b);

// The host's CopyWorld: copies every pixel of source into destination, the
// whole world, whatever the extents say. Both worlds must have the same width,
// height and pixel format; anything else (or a null or unchecked world) is
// refused with ErrBadHostCall and the destination is left alone. Copying a world
// onto itself succeeds and changes nothing.
int32_t CopyWorld(const EffectWorld* source, EffectWorld* destination);

}  // namespace velko::sim
