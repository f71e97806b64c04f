// What the front end's own pictures and the picture library share (see picture_library.h).
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "frontend/image_io.h"
#include "frontend/picture_library.h"
#include "frontend/text_parse.h"

namespace velko::frontend {

// The value goes into texts as a single element, and the text flag marks the attribute as holding
// text.
ImageAttribute TextAttribute(std::string name, std::string text) {
  ImageAttribute attribute;
  attribute.name = std::move(name);
  attribute.text = true;
  attribute.texts = {std::move(text)};
  return attribute;
}

ImageAttribute SrgbAttribute() { return TextAttribute("oiio:ColorSpace", "sRGB"); }

// The prefix tests match only at the start of a name. Three "oiio:" names are exempt, so
// "oiio:ColorSpace", which SrgbAttribute sets, gives false, while any other "oiio:" name and any
// "tiff:" name give true.
bool DescribesEncoding(const std::string& name) {
  const bool encoding =
      name.rfind("oiio:", 0) == 0 && name != "oiio:ColorSpace" && name != "oiio:Gamma" && name != "oiio:subimagename";
  return encoding || name == "PixelAspectRatio" || name.rfind("tiff:", 0) == 0;
}

// Covers all that DescribesEncoding does, plus "png:" names and a fixed list matched whole and
// case-sensitively: "DateTime" is taken, "datetime" is not.
bool PngWriterTakesForMoreThanText(const std::string& name) {
  static const std::vector<std::string> names = {"DateTime",       "XResolution", "YResolution",
                                                 "ResolutionUnit", "compression", "planarconfig"};
  return DescribesEncoding(name) || name.rfind("png:", 0) == 0 ||
         std::find(names.begin(), names.end(), name) != names.end();
}

// Trailing newlines go first, so they do not turn into trailing spaces: "bad\nchunk\n" becomes
// "bad chunk". Text that is empty or only newlines becomes "unknown error".
std::string OneLine(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text.empty() ? std::string("unknown error") : text;
}

void RequireReadableFile(const std::string& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status)) throw UsageError("cannot read \"" + path + "\": no such file");
  if (std::filesystem::is_directory(status)) throw UsageError("cannot read \"" + path + "\": it is a folder");
  // Only a regular file is asked for its size, so a pipe or device passes. If the size cannot be
  // read, file_size returns the largest value rather than 0, and the file passes here too.
  if (std::filesystem::is_regular_file(status) && std::filesystem::file_size(path, error) == 0) {
    throw UsageError("cannot read \"" + path + "\": the file is empty");
  }
}

[[noreturn]] void ThrowWriteFailure(const OutputFile& file, const std::string& libraryText) {
  // The errno that WriteOutputAt kept comes first, as it names the cause more exactly than the
  // library's text.
  if (file.firstError != 0) {
    throw UsageError("cannot write \"" + file.requestedPath + "\": " + std::strerror(file.firstError));
  }
  struct statvfs room {};
  // Needs the descriptor still open. With no blocks left for ordinary users, a full disk is given
  // as the reason and the library's text follows in brackets.
  if (fstatvfs(file.descriptor, &room) == 0 && room.f_bavail == 0) {
    throw UsageError("cannot write \"" + file.requestedPath + "\": " + std::strerror(ENOSPC) + " (" +
                     OneLine(libraryText) + ")");
  }
  throw UsageError("cannot write \"" + file.requestedPath + "\": " + OneLine(libraryText));
}

void RefuseOrWarnOfDamage(const std::string& path, const std::string& damage, bool allowDamaged,
                          std::vector<std::string>& warnings) {
  if (!allowDamaged) {
    throw UsageError("cannot read \"" + path + "\": the file is damaged (" + damage +
                     "); --allow-damaged renders what could be read");
  }
  // Appended to what the list already holds; the caller then carries on with the damaged picture.
  warnings.push_back("\"" + path + "\" is damaged (" + damage + "): rendering what could be read");
}

int PngLevel(const ImageLayout& layout) {
  if (layout.compression.empty()) return DefaultPngLevel;
  return static_cast<int>(ParseInteger(layout.compression, "--compression", 0, 9));
}

// A full width or height of 0 counts as not given. For a 1920 x 1080 picture at 0,0 with full
// origin 0,0, a full size of 0 x 0 or 1920 x 1080 gives false, and 2048 x 1080 gives true.
bool HasOwnWindows(const PictureWindows& windows, int32_t width, int32_t height) {
  return windows.x != 0 || windows.y != 0 || windows.fullX != windows.x || windows.fullY != windows.y ||
         (windows.fullWidth != 0 && windows.fullWidth != width) ||
         (windows.fullHeight != 0 && windows.fullHeight != height);
}

void RequireRenderableSize(int64_t width, int64_t height, const std::string& what) {
  // The sides are checked before they are multiplied, so an oversized side is refused without
  // computing the product. Two sides that each fit can still exceed the pixel limit together.
  if (width < 1 || height < 1 || width > MaxImageSide || height > MaxImageSide || width * height > MaxImagePixels) {
    throw UsageError(what + ": a picture of " + std::to_string(width) + " x " + std::to_string(height) +
                     " pixels is beyond what velko-apply renders (at most " + std::to_string(MaxImageSide) +
                     " pixels a side)");
  }
}

sim::PixelDepth DepthForSampleType(SampleType type) {
  switch (type) {
    case SampleType::UInt8:
    case SampleType::Int8:
      return sim::PixelDepth::Eight;
    case SampleType::UInt16:
    case SampleType::Int16:
      return sim::PixelDepth::Sixteen;
    // Every other sample type, wider integers included, is handled as float.
    default:
      return sim::PixelDepth::Float;
  }
}

// Not an exact inverse of DepthForSampleType: Int8 maps to Eight, which comes back as UInt8.
SampleType SampleTypeOfDepth(sim::PixelDepth depth) {
  switch (depth) {
    case sim::PixelDepth::Eight:
      return SampleType::UInt8;
    case sim::PixelDepth::Sixteen:
      return SampleType::UInt16;
    case sim::PixelDepth::Float:
      break;
  }
  return SampleType::Float;
}

// Every branch throws, so control never returns to the caller. The text is dropped for
// PictureCallNoMemory, since bad_alloc takes no message, and an unlisted code becomes a
// runtime_error.
void ThrowPictureCallError(int32_t code, const std::string& error) {
  switch (code) {
    case PictureCallUsage:
      throw UsageError(error);
    case PictureCallNoMemory:
      throw std::bad_alloc();
    case PictureCallBadArgument:
      throw std::invalid_argument(error);
    default:
      throw std::runtime_error(error.empty() ? "the picture library failed" : error);
  }
}

}  // namespace velko::frontend
