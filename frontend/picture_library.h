// The picture library, velko-pictures.so: OpenImageIO's readers and writers
// for every file the front ends do not read or write themselves. OpenImageIO
// brings some 260 shared libraries with it (a quarter of a second to load and
// bind, and about 130 MiB before any pixel), so the tools do not link it: the
// library is opened on the first picture that needs it, from beside the
// program, from ../lib/velko/ beside an installed one, or where the build put
// it. Its calls take and give only the front ends' own types, and none of
// them throws: each returns a code and the error's text.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "frontend/image_io.h"
#include "frontend/output_file.h"
#include "frontend/png_bands.h"

namespace velko::frontend {

// What a call of the library returns: 0 for success, else what it threw.
enum PictureCallCode : int32_t {
  PictureCallDone = 0,
  PictureCallUsage = 1,        // UsageError: a file the tool cannot take, with its message
  PictureCallNoMemory = 2,     // std::bad_alloc
  PictureCallBadArgument = 3,  // std::invalid_argument: a caller's mistake, with its message
  PictureCallFailed = 4,       // any other exception, with its message where it had one
};

// The library's calls; a call's error text is set when it fails.
struct PictureCalls {
  uint32_t version = 0;  // pictureCallsVersion, as the library was built
  void (*setCodecThreads)(unsigned threads);
  // file: the file's bytes when the front end has read it whole (a PNG, see
  // ReadPng), which its pixels are then decoded from; else empty.
  int32_t (*readImage)(const std::string& path, std::span<const unsigned char> file,
                       std::optional<sim::PixelDepth> depth, bool allowDamaged, std::optional<LoadedImage>& image,
                       std::string& error);
  int32_t (*readHeader)(const std::string& path, ImageHeader& header, std::string& error);
  // The format name of the writer the path's extension chooses; with
  // checked, a writer whose bytes cannot all be checked is refused.
  int32_t (*writerFormat)(const std::string& path, bool checked, std::string& format, std::string& error);
  int32_t (*writeImages)(std::span<const PictureView> pictures, OutputFile& file, std::vector<std::string>& warnings,
                         std::string& error);
  // The chunks OpenImageIO's PNG writer puts around the pixels of a picture of
  // this layout (see png_bands.h); false when it would not write it.
  bool (*pngFrame)(const ImageLayout& layout, bool sixteen, PngFrame& frame);
};

// Changes whenever PictureCalls or a type it passes changes.
inline constexpr uint32_t pictureCallsVersion = 3;

// The entry point the library exports.
extern "C" const PictureCalls* velko_picture_calls();
inline constexpr const char* pictureCallsSymbol = "velko_picture_calls";
inline constexpr const char* pictureLibraryName = "velko-pictures.so";

// The library's calls, loading it on the first call. Throws UsageError saying
// what it was needed for (purpose: "cannot read \"photo.tif\"") and why it
// could not be loaded.
const PictureCalls& PictureLibrary(const std::string& purpose);

// Whether the library has been loaded in this process.
bool PictureLibraryLoaded();

// Throws what a call's code and error text stand for.
void ThrowPictureCallError(int32_t code, const std::string& error);

// What the front end's own PNG path and the library share.

// A sample's full value: 1 for float, the largest for integers.
template <class Sample>
constexpr Sample WhiteSample() {
  if constexpr (std::is_floating_point_v<Sample>) {
    return Sample{1};
  } else {
    return std::numeric_limits<Sample>::max();
  }
}

// One line, whatever a library says.
std::string OneLine(std::string text);
// Throws UsageError for a missing or empty file, or a folder.
void RequireReadableFile(const std::string& path);
// A writer's failure, with the system's reason when a write to the file failed
// (or, for a library that wrote by name, when its file system is full).
[[noreturn]] void ThrowWriteFailure(const OutputFile& file, const std::string& libraryText);
// A damaged file (damage says how) is refused (UsageError), or with
// allowDamaged rendered with a warning of what could be read.
void RefuseOrWarnOfDamage(const std::string& path, const std::string& damage, bool allowDamaged,
                          std::vector<std::string>& warnings);
// The zlib level of a PNG written in the layout.
int PngLevel(const ImageLayout& layout);
// Whether the windows are other than a picture of this size at 0,0.
bool HasOwnWindows(const PictureWindows& windows, int32_t width, int32_t height);

}  // namespace velko::frontend
