/*
 * Allocates pixel buffers and ties each to a record, so that operations given only the record can
 * find its pixels again. The World constructor stores the buffer's address, layout and size in the
 * record through SetStorage; GetPixelFormat and CopyWorld read them back through CheckedStorageOf
 * and give up before touching a pixel if they do not fit the record's width and height. Typed
 * access through World goes by CheckAccess instead.
 */
#include "sim/engine/world.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "host/codes.h"

namespace velko::sim {
namespace {

// Layout of the storage in EffectWorld::hostOwned0.
constexpr size_t DataOffset = 0x00;
constexpr size_t RowBytesOffset = 0x08;
constexpr size_t FormatOffset = 0x10;
constexpr size_t TagOffset = 0x14;
constexpr size_t ByteCountOffset = 0x18;
constexpr uint32_t WorldTag = MakeFourCharCode("VkWd");
// The samplers recognise a world by these bytes (sim/engine/samplers.cpp).
static_assert(ByteCountOffset + sizeof(int64_t) == 0x20);

// The type decides how many bytes are read, so each offset must be read with the type SetStorage
// wrote there.
template <class Value>
Value ReadHostBytes(const EffectWorld& world, size_t offset) {
  Value value;
  std::memcpy(&value, world.hostOwned0 + offset, sizeof value);
  return value;
}

template <class Value>
void WriteHostBytes(EffectWorld& world, size_t offset, const Value& value) {
  std::memcpy(world.hostOwned0 + offset, &value, sizeof value);
}

}  // namespace

// Checks nothing, not even the tag: on a record SetStorage never filled, the pointer and sizes are
// whatever the bytes hold.
WorldStorage StorageOf(const EffectWorld& world) {
  return WorldStorage{ReadHostBytes<std::byte*>(world, DataOffset), ReadHostBytes<int64_t>(world, RowBytesOffset),
                      ReadHostBytes<FourCharCode>(world, FormatOffset), ReadHostBytes<int64_t>(world, ByteCountOffset)};
}

void SetStorage(EffectWorld& world, const WorldStorage& storage) {
  WriteHostBytes(world, DataOffset, storage.data);
  WriteHostBytes(world, RowBytesOffset, storage.rowBytes);
  WriteHostBytes(world, FormatOffset, storage.pixelFormat);
  WriteHostBytes(world, TagOffset, WorldTag);
  WriteHostBytes(world, ByteCountOffset, storage.byteCount);
}

std::optional<WorldStorage> CheckedStorageOf(const EffectWorld& world) {
  // The tag comes first because the other fields mean nothing without it.
  if (ReadHostBytes<uint32_t>(world, TagOffset) != WorldTag) return std::nullopt;
  const WorldStorage storage = StorageOf(world);
  const std::optional<PixelDepth> depth = DepthOfPixelFormat(storage.pixelFormat);
  if (!depth || world.width < 0 || world.height < 0) return std::nullopt;
  // With width already known not to be negative, this also rules out negative row bytes, so the
  // product below cannot be negative.
  if (storage.rowBytes < world.width * BytesPerPixel(*depth) || storage.byteCount < 0) return std::nullopt;
  int64_t rowsBytes = 0;
  // Row bytes may be any 64-bit number here. With 2^62 and a height of 4, a plain product would
  // wrap to 0 and pass as fitting.
  if (__builtin_mul_overflow(storage.rowBytes, int64_t{world.height}, &rowsBytes) || rowsBytes > storage.byteCount) {
    return std::nullopt;
  }
  if (storage.data == nullptr && world.width > 0 && world.height > 0) return std::nullopt;
  return storage;
}

int32_t GetPixelFormat(EffectWorld* world, FourCharCode* format) {
  if (world == nullptr || format == nullptr) return ErrBadHostCall;
  const std::optional<WorldStorage> storage = CheckedStorageOf(*world);
  if (!storage) return ErrBadHostCall;
  *format = storage->pixelFormat;
  return ErrNone;
}

World::World(int32_t width, int32_t height, PixelDepth depth, int32_t rowPadding) : depth_(depth), record_{} {
  if (width < 0 || height < 0 || rowPadding < 0) throw std::invalid_argument("negative world size or padding");
  rowBytes_ = width * BytesPerPixel(depth) + rowPadding;
  // Dividing the limit keeps the test itself from overflowing; a height of 0 needs no test and
  // must not reach the division.
  if (height > 0 && rowBytes_ > std::numeric_limits<int64_t>::max() / height) {
    throw std::length_error("world too large");
  }
  const auto bytes = static_cast<size_t>(rowBytes_ * height);
  // Exactly the bytes the rows need, zeroed, so the address sanitizer sees any
  // overrun. calloc takes a large block zeroed from the system without writing
  // it: its pages are first touched by whoever fills the world, on all the
  // threads that do, not here on one thread (75 ms for a 4K float world).
  pixels_.reset(static_cast<std::byte*>(std::calloc(std::max<size_t>(bytes, 1), 1)));
  // An empty world still asks for one byte, since calloc may return null for a size of 0 and that
  // would be taken here for a lack of memory.
  if (!pixels_) throw std::bad_alloc();
  record_.width = width;
  record_.height = height;
  record_.extent = HostRect{0, 0, width, height};
  // Must come last: storage() reads pixels_, rowBytes_ and the record's height to work out the
  // byte count.
  SetStorage(record_, storage());
}

// row() passes x = 0, so it also throws for a world with no columns.
void World::CheckAccess(FourCharCode format, int32_t x, int32_t y) const {
  if (format != PixelFormatOfDepth(depth_)) throw std::logic_error("pixel type does not match the world's depth");
  if (x < 0 || x >= width() || y < 0 || y >= height()) throw std::out_of_range("pixel outside the world");
}

// Float pixels are compared by their bits: +0 and -0 differ, and two NaNs with the same bits are
// equal.
bool SamePixels(const World& a, const World& b) {
  if (a.width() != b.width() || a.height() != b.height() || a.depth() != b.depth()) return false;
  const auto rowLength = static_cast<size_t>(a.width() * BytesPerPixel(a.depth()));
  for (int32_t y = 0; y < a.height(); ++y) {
    if (std::memcmp(a.data() + y * a.rowBytes(), b.data() + y * b.rowBytes(), rowLength) != 0) return false;
  }
  return true;
}

int32_t CopyWorld(const EffectWorld* source, EffectWorld* destination) {
  if (source == nullptr || destination == nullptr) return ErrBadHostCall;
  const std::optional<WorldStorage> from = CheckedStorageOf(*source);
  const std::optional<WorldStorage> to = CheckedStorageOf(*destination);
  if (!from || !to || from->pixelFormat != to->pixelFormat || source->width != destination->width ||
      source->height != destination->height) {
    return ErrBadHostCall;
  }
  // The depth can be dereferenced because CheckedStorageOf has already refused unknown formats.
  // The length leaves out padding, so the destination's padding bytes keep their values.
  const int64_t rowLength = source->width * BytesPerPixel(*DepthOfPixelFormat(from->pixelFormat));
  if (from->data == to->data && from->rowBytes == to->rowBytes) return ErrNone;
  for (int32_t y = 0; y < source->height; ++y) {
    // memmove: two records may describe overlapping memory.
    std::memmove(to->data + y * to->rowBytes, from->data + y * from->rowBytes, static_cast<size_t>(rowLength));
  }
  return ErrNone;
}

}  // namespace velko::sim
