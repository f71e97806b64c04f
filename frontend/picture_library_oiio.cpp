// The picture library, velko-pictures.so (see picture_library.h): pictures
// of every format read and written through OpenImageIO, with the front ends'
// own types at its edges.
#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "frontend/exif.h"
#include "frontend/host_frames.h"
#include "frontend/image_io.h"
#include "frontend/output_file.h"
#include "frontend/picture_library.h"
#include "frontend/png_bands.h"
#include "frontend/png_read.h"
#include "frontend/text_parse.h"
#include "frontend/timecode.h"
#include "sim/engine/small_footprint.h"
#include "sim/engine/thread_pool.h"

OIIO_NAMESPACE_BEGIN
// The library's reading of an Exif block into attributes, as tiffutils.h
// declares it (that header needs libtiff's own, which is not needed here).
OIIO_API bool decode_exif(string_view exif, ImageSpec& spec);
OIIO_NAMESPACE_END

namespace velko::frontend {
namespace {

// Rows converted per read or write call: enough for OpenEXR to work on 16
// blocks of zip's 16 rows at once, while the scratch strip stays small next
// to the world.
constexpr int stripRows = 256;

template <class Sample>
OIIO::TypeDesc SampleTypeOf() {
  return OIIO::TypeDesc(OIIO::BaseTypeFromC<Sample>::value);
}

// The library's sample types and the front ends' own.
constexpr std::pair<OIIO::TypeDesc::BASETYPE, SampleType> sampleTypes[] = {
    {OIIO::TypeDesc::UINT8, SampleType::UInt8},   {OIIO::TypeDesc::INT8, SampleType::Int8},
    {OIIO::TypeDesc::UINT16, SampleType::UInt16}, {OIIO::TypeDesc::INT16, SampleType::Int16},
    {OIIO::TypeDesc::UINT32, SampleType::UInt32}, {OIIO::TypeDesc::INT32, SampleType::Int32},
    {OIIO::TypeDesc::UINT64, SampleType::UInt64}, {OIIO::TypeDesc::INT64, SampleType::Int64},
    {OIIO::TypeDesc::HALF, SampleType::Half},     {OIIO::TypeDesc::FLOAT, SampleType::Float},
    {OIIO::TypeDesc::DOUBLE, SampleType::Double}};

// A number type of the library as the front ends' own; nullopt for any other
// (strings, addresses).
std::optional<SampleType> OwnSampleType(OIIO::TypeDesc type) {
  for (const auto& [base, own] : sampleTypes) {
    if (type.basetype == base) return own;
  }
  return std::nullopt;
}

// A file's sample type: its readers give only number types (float stands for any other).
SampleType SampleOf(OIIO::TypeDesc type) { return OwnSampleType(type).value_or(SampleType::Float); }

OIIO::TypeDesc TypeOf(SampleType type) {
  for (const auto& [base, own] : sampleTypes) {
    if (type == own) return OIIO::TypeDesc(base);
  }
  return OIIO::TypeDesc::FLOAT;
}

// A reader's attributes as the front ends' own, and back, unchanged. Only
// numbers and strings come from files: an attribute of any other type (an
// address a reader keeps for itself) is not carried.
ImageAttributes OwnAttributes(const OIIO::ParamValueList& list) {
  ImageAttributes attributes;
  for (const OIIO::ParamValue& parameter : list) {
    const OIIO::TypeDesc type = parameter.type();
    const bool text = type.basetype == OIIO::TypeDesc::STRING;
    const std::optional<SampleType> numberType = OwnSampleType(type);
    if (!text && !numberType) continue;
    ImageAttribute attribute;
    attribute.name = parameter.name().string();
    attribute.text = text;
    attribute.numberType = numberType.value_or(SampleType::Float);
    attribute.aggregate = type.aggregate;
    attribute.semantics = type.vecsemantics;
    attribute.arrayLength = type.arraylen;
    attribute.count = parameter.nvalues();
    attribute.interpolation = static_cast<uint8_t>(parameter.interp());
    if (text) {
      const size_t values = static_cast<size_t>(std::max(parameter.nvalues(), 0)) * type.basevalues();
      const auto* strings = static_cast<const OIIO::ustring*>(parameter.data());
      for (size_t i = 0; i < values; ++i) attribute.texts.push_back(strings[i].string());
    } else {
      const auto* bytes = static_cast<const std::byte*>(parameter.data());
      attribute.numbers.assign(bytes, bytes + parameter.datasize());
    }
    attributes.push_back(std::move(attribute));
  }
  return attributes;
}

OIIO::ParamValueList LibraryAttributes(const ImageAttributes& attributes) {
  OIIO::ParamValueList list;
  for (const ImageAttribute& attribute : attributes) {
    const auto base = attribute.text ? OIIO::TypeDesc::STRING
                                     : static_cast<OIIO::TypeDesc::BASETYPE>(TypeOf(attribute.numberType).basetype);
    const OIIO::TypeDesc type(base, static_cast<OIIO::TypeDesc::AGGREGATE>(attribute.aggregate),
                              static_cast<OIIO::TypeDesc::VECSEMANTICS>(attribute.semantics), attribute.arrayLength);
    const auto interpolation = static_cast<OIIO::ParamValue::Interp>(attribute.interpolation);
    const auto count = static_cast<size_t>(std::max(attribute.count, 0));
    if (attribute.text) {
      std::vector<OIIO::ustring> strings(count * type.basevalues());
      for (size_t i = 0; i < strings.size() && i < attribute.texts.size(); ++i) {
        strings[i] = OIIO::ustring(attribute.texts[i]);
      }
      list.emplace_back(OIIO::string_view(attribute.name), type, attribute.count, interpolation, strings.data());
    } else {
      std::vector<std::byte> bytes(count * type.size());
      std::copy_n(attribute.numbers.begin(), std::min(bytes.size(), attribute.numbers.size()), bytes.begin());
      list.emplace_back(OIIO::string_view(attribute.name), type, attribute.count, interpolation, bytes.data());
    }
  }
  return list;
}

// Channels of a file's picture that feed red, green, blue and alpha (-1:
// none), and the channels beyond them with the world and slot each goes to.
struct PlacedChannel {
  int channel = 0;
  ChannelPlace place;
};
struct ChannelMap {
  int red = 0, green = 0, blue = 0, alpha = -1;
  int count = 1;  // channels read: 0 .. count-1
  std::vector<PlacedChannel> extras;
};

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Sorts a file's channels into colour (or grey), alpha and the rest, and
// says in layout how they are held. Only alpha changes how the others are
// rendered; colour decides only what the picture's own world shows.
ChannelMap MapChannels(const OIIO::ImageSpec& spec, ImageLayout& layout) {
  ChannelMap map;
  map.count = spec.nchannels;
  const auto count = static_cast<size_t>(spec.nchannels);
  std::vector<std::string> names = spec.channelnames;
  names.resize(count);
  const bool unnamed = std::all_of(names.begin(), names.end(), [](const std::string& name) { return name.empty(); });
  auto named = [&](int channel, std::initializer_list<const char*> choices) {
    const std::string name = Upper(names[static_cast<size_t>(channel)]);
    return std::any_of(choices.begin(), choices.end(), [&](const char* choice) { return name == choice; });
  };
  // Files that do not name their alpha channel: grey + alpha, or RGBA.
  int alpha = spec.alpha_channel >= 0 && spec.alpha_channel < spec.nchannels ? spec.alpha_channel : -1;
  for (const int guess : {spec.nchannels == 2 ? 1 : -1, spec.nchannels >= 4 ? 3 : -1}) {
    if (alpha < 0 && guess >= 0 && (unnamed || named(guess, {"", "A", "ALPHA"}))) alpha = guess;
  }
  std::vector<int> others;  // neither alpha nor colour yet
  for (int c = 0; c < spec.nchannels; ++c) {
    if (c != alpha) others.push_back(c);
  }
  int red = -1, green = -1, blue = -1, grey = -1;
  auto take = [&](int& slot, std::initializer_list<const char*> choices) {
    const auto found = std::find_if(others.begin(), others.end(), [&](int c) { return named(c, choices); });
    if (found == others.end()) return;
    slot = *found;
    others.erase(found);
  };
  if (unnamed && others.size() >= 3) {
    red = others[0], green = others[1], blue = others[2];
    others.erase(others.begin(), others.begin() + 3);
  } else if (unnamed && !others.empty()) {
    grey = others[0];
    others.erase(others.begin());
  } else {
    take(red, {"R", "RED"});
    take(green, {"G", "GREEN"});
    take(blue, {"B", "BLUE"});
    if (red < 0 && green < 0 && blue < 0) take(grey, {"Y", "L", "I", "GRAY", "GREY"});
  }
  layout.hasAlpha = alpha >= 0;
  layout.colourChannels = grey >= 0 ? 1 : (red >= 0 || green >= 0 || blue >= 0 ? 3 : 0);
  map.alpha = alpha;
  map.red = grey >= 0 ? grey : red;
  map.green = grey >= 0 ? grey : green;
  map.blue = grey >= 0 ? grey : blue;
  // The rest three to a world; a file of neither colour nor alpha has its
  // picture's own world free for the first three (elsewhere a NaN in one of
  // them would hide the colour beside it from the samplers).
  const bool ownWorldFree = layout.colourChannels == 0 && !layout.hasAlpha;
  const size_t firstWorld = ownWorldFree ? 0 : 1;
  for (size_t i = 0; i < others.size(); ++i) {
    const ChannelPlace place{firstWorld + i / 3, static_cast<PixelSlot>(1 + i % 3)};
    map.extras.push_back({others[i], place});
  }
  layout.extraWorlds = others.empty() ? 0 : map.extras.back().place.world;
  // The plain layout: colour (or grey) whole, then alpha, and nothing else.
  std::vector<int> plainOrder = grey >= 0 ? std::vector<int>{grey} : std::vector<int>{red, green, blue};
  if (alpha >= 0) plainOrder.push_back(alpha);
  std::vector<int> fileOrder(count);
  std::iota(fileOrder.begin(), fileOrder.end(), 0);
  layout.places.clear();
  if (plainOrder != fileOrder) {
    layout.places.resize(count);
    for (const PlacedChannel& extra : map.extras) layout.places[static_cast<size_t>(extra.channel)] = extra.place;
    const std::pair<int, PixelSlot> own[] = {{red, PixelSlot::Red},
                                             {green, PixelSlot::Green},
                                             {blue, PixelSlot::Blue},
                                             {grey, PixelSlot::Green},
                                             {alpha, PixelSlot::Alpha}};
    for (const auto& [channel, slot] : own) {
      if (channel >= 0) layout.places[static_cast<size_t>(channel)] = ChannelPlace{0, slot};
    }
  }
  return map;
}

std::string NameList(const std::vector<std::string>& names) {
  std::string list;
  for (size_t i = 0; i < names.size() && i < 8; ++i) list += (list.empty() ? "" : ",") + names[i];
  if (names.size() > 8) list += ",... (" + std::to_string(names.size()) + " in all)";
  return list;
}

PictureWindows WindowsOf(const OIIO::ImageSpec& spec) {
  PictureWindows windows{spec.x, spec.y, spec.full_x, spec.full_y, spec.full_width, spec.full_height};
  if (windows.fullWidth <= 0 || windows.fullHeight <= 0) {
    windows = PictureWindows{spec.x, spec.y, spec.x, spec.y, spec.width, spec.height};
  }
  return windows;
}

// A pixel aspect other than 1 into the picture's description. PNG, TIFF
// and JPEG hold it as their resolution, pixels per unit across and down,
// which the library makes 100 across and the hundredths down, cut short
// (0.88 for 8/9): given as the aspect's own ratio, unless the picture
// brought a resolution.
void SetPixelAspect(OIIO::ImageSpec& spec, double aspect, const std::string& format) {
  if (aspect == 1) return;
  spec.attribute("PixelAspectRatio", static_cast<float>(aspect));
  if (format != "png" && format != "tiff" && format != "jpeg") return;
  if (spec.find_attribute("XResolution") != nullptr || spec.find_attribute("YResolution") != nullptr) return;
  const HostRatio ratio = RatioNear(aspect);
  spec.attribute("XResolution", static_cast<float>(ratio.denominator));
  spec.attribute("YResolution", static_cast<float>(ratio.numerator));
  spec.attribute("ResolutionUnit", "none");
}

double PixelAspectOf(const OIIO::ImageSpec& spec) {
  const float aspect = spec.get_float_attribute("PixelAspectRatio", 1.0f);
  return std::isfinite(aspect) && aspect >= 0.01f && aspect <= 100.0f ? static_cast<double>(aspect) : 1.0;
}

// What a file says beside its pixels, to be written back: everything but
// what describes the file's own encoding of them (a part's name is kept).
ImageAttributes CarriedAttributes(const OIIO::ImageSpec& spec) {
  OIIO::ParamValueList carried;
  for (const OIIO::ParamValue& attribute : spec.extra_attribs) {
    if (!DescribesEncoding(attribute.name().string())) carried.push_back(attribute);
  }
  return OwnAttributes(carried);
}

// The sample of a pixel that a slot names.
template <class Pixel>
auto& SlotOf(Pixel& pixel, PixelSlot slot) {
  switch (slot) {
    case PixelSlot::Alpha:
      return pixel.alpha;
    case PixelSlot::Red:
      return pixel.red;
    case PixelSlot::Green:
      return pixel.green;
    case PixelSlot::Blue:
      break;
  }
  return pixel.blue;
}

// Threads a picture's codecs and conversions may use, as SetCodecThreads set them (0: not set, all cores).
std::atomic<unsigned> codecThreads = 0;

unsigned CodecThreads() { return sim::ThreadPool::ThreadCountFor(codecThreads); }

// Rows are converted on several threads once there are this many pixels:
// fewer (a sequence's frames, which are converted several at once) stay on
// the calling thread.
constexpr int64_t parallelPixels = int64_t{1} << 19;

// The threads rows are converted on: one pool for the process, served to one caller at a time.
sim::ThreadPool& ConversionPool() {
  static sim::ThreadPool pool(CodecThreads());
  return pool;
}

// Runs task(first, end) over bands of rows first .. end-1 of rowPixels
// pixels each, on the codecs' threads when there are enough of them; task
// must not throw.
template <class Task>
void ForRowBands(int first, int end, int64_t rowPixels, const Task& task) {
  if (int64_t{end - first} * rowPixels < parallelPixels) {
    task(first, end);
    return;
  }
  ConversionPool().RunBands(first, end, [&](int64_t bandFirst, int64_t bandEnd) {
    task(static_cast<int>(bandFirst), static_cast<int>(bandEnd));
  });
}

// Straight colour from premultiplied (dividing) or back (multiplying). A
// pixel of zero alpha keeps its colour either way (what it holds is light
// without coverage), and a quotient beyond the range of the depth keeps the
// stored colour, so that angle 0 writes back what was read.
template <class Pixel>
Pixel AlphaConverted(Pixel pixel, bool toStraight) {
  using Sample = decltype(Pixel::alpha);
  if (pixel.alpha == Sample{0}) return pixel;
  const double white = static_cast<double>(WhiteSample<Sample>());
  const double factor =
      toStraight ? white / static_cast<double>(pixel.alpha) : static_cast<double>(pixel.alpha) / white;
  for (Sample* channel : {&pixel.red, &pixel.green, &pixel.blue}) {
    const double value = static_cast<double>(*channel) * factor;
    if constexpr (std::is_floating_point_v<Sample>) {
      if (std::isfinite(value) && std::fabs(value) <= std::numeric_limits<Sample>::max()) {
        *channel = static_cast<Sample>(value);
      }
    } else {
      *channel = sim::ToChannel<Sample>(value, white);
    }
  }
  return pixel;
}

// The world's colour made straight, in place.
template <class Pixel>
void MakeStraight(sim::World& world) {
  ForRowBands(0, world.height(), world.width(), [&](int first, int end) {
    for (int y = first; y < end; ++y) {
      Pixel* row = world.row<Pixel>(y);
      for (int32_t x = 0; x < world.width(); ++x) row[x] = AlphaConverted(row[x], true);
    }
  });
}

template <class Pixel>
void ReadPixels(OIIO::ImageInput& input, int subimage, const OIIO::ImageSpec& spec, const ChannelMap& map,
                const std::string& path, sim::World& world, std::span<sim::World> extraWorlds) {
  using Sample = decltype(Pixel::alpha);
  const bool tiled = spec.tile_width > 0;
  const auto width = static_cast<size_t>(spec.width);
  const auto channels = static_cast<size_t>(map.count);
  // Tiles must be read in whole rows of tiles. OpenEXR decompresses the
  // blocks of one call on all its threads, so its strips are as tall as a
  // world's bytes allow, the whole picture for RGBA.
  int rowsPerRead = tiled ? std::max(spec.tile_height, 1) : stripRows;
  if (!tiled && std::string(input.format_name()) == "openexr") {
    const auto worldRows =
        static_cast<int>(sizeof(Pixel) * static_cast<size_t>(spec.height) / (channels * sizeof(Sample)));
    rowsPerRead = std::max(rowsPerRead, worldRows);
  }
  rowsPerRead = std::min(rowsPerRead, spec.height);
  // Zeroed (a damaged file's missing rows read as zeros) on all threads, so
  // that the strip's pages are not all first touched by one.
  const size_t stripRowSamples = width * channels;
  const std::unique_ptr<Sample[]> strip(new Sample[stripRowSamples * static_cast<size_t>(rowsPerRead)]);
  ForRowBands(0, rowsPerRead, spec.width, [&](int first, int end) {
    std::fill(strip.get() + static_cast<size_t>(first) * stripRowSamples,
              strip.get() + static_cast<size_t>(end) * stripRowSamples, Sample{0});
  });
  auto sampleOf = [](const Sample* samples, int channel) { return channel >= 0 ? samples[channel] : Sample{0}; };
  for (int top = 0; top < spec.height; top += rowsPerRead) {
    const int rows = std::min(rowsPerRead, spec.height - top);
    const int fileTop = spec.y + top;
    const bool read = tiled ? input.read_tiles(subimage, 0, spec.x, spec.x + spec.width, fileTop, fileTop + rows,
                                               spec.z, spec.z + 1, 0, map.count, SampleTypeOf<Sample>(), strip.get())
                            : input.read_scanlines(subimage, 0, fileTop, fileTop + rows, spec.z, 0, map.count,
                                                   SampleTypeOf<Sample>(), strip.get());
    if (!read) throw UsageError("cannot read \"" + path + "\": " + OneLine(input.geterror()));
    ForRowBands(0, rows, spec.width, [&](int first, int end) {
      for (int r = first; r < end; ++r) {
        Pixel* pixels = world.row<Pixel>(top + r);
        const Sample* rowSamples = strip.get() + static_cast<size_t>(r) * stripRowSamples;
        const Sample* samples = rowSamples;
        for (size_t x = 0; x < width; ++x, samples += channels) {
          pixels[x].red = sampleOf(samples, map.red);
          pixels[x].green = sampleOf(samples, map.green);
          pixels[x].blue = sampleOf(samples, map.blue);
          pixels[x].alpha = map.alpha >= 0 ? samples[map.alpha] : WhiteSample<Sample>();
        }
        for (sim::World& extra : extraWorlds) {
          Pixel* extraPixels = extra.row<Pixel>(top + r);
          for (size_t x = 0; x < width; ++x) extraPixels[x].alpha = pixels[x].alpha;
        }
        for (const PlacedChannel& channel : map.extras) {
          sim::World& held = channel.place.world == 0 ? world : extraWorlds[channel.place.world - 1];
          Pixel* heldPixels = held.row<Pixel>(top + r);
          samples = rowSamples + channel.channel;
          for (size_t x = 0; x < width; ++x, samples += channels) SlotOf(heldPixels[x], channel.place.slot) = *samples;
        }
      }
    });
  }
}

// Writes strips of rows through fill(row, samples), which lays out one row's
// channels; the rows of a strip are filled on all threads.
template <class Sample, class Fill>
void WriteStrips(OIIO::ImageOutput& output, int height, size_t rowSamples, const Fill& fill) {
  const int rowsPerWrite = std::min(stripRows, height);
  // Rows are numbered as in the file, from the top of its data window.
  const int fileTop = output.spec().y;
  const int fileZ = output.spec().z;
  // Every sample of a row is filled before it is written.
  const std::unique_ptr<Sample[]> strip(new Sample[rowSamples * static_cast<size_t>(rowsPerWrite)]);
  for (int top = 0; top < height; top += rowsPerWrite) {
    const int rows = std::min(rowsPerWrite, height - top);
    ForRowBands(0, rows, output.spec().width, [&](int first, int end) {
      for (int r = first; r < end; ++r) fill(top + r, strip.get() + static_cast<size_t>(r) * rowSamples);
    });
    // A failure stays in the output's error state, read once the writing is done.
    if (!output.write_scanlines(fileTop + top, fileTop + top + rows, fileZ, SampleTypeOf<Sample>(), strip.get())) {
      return;
    }
  }
}

// Each channel of the file from the world and slot its place names; with
// premultiply, the picture's own world's colour is premultiplied on the way.
template <class Pixel>
void WritePlacedPixels(OIIO::ImageOutput& output, std::span<const sim::World* const> worlds,
                       const std::vector<ChannelPlace>& places, bool premultiply) {
  using Sample = decltype(Pixel::alpha);
  const auto width = static_cast<size_t>(worlds[0]->width());
  const size_t channels = places.size();
  WriteStrips<Sample>(output, worlds[0]->height(), width * channels, [&](int y, Sample* rowSamples) {
    for (size_t c = 0; c < channels; ++c) {
      const Pixel* pixels = worlds[places[c].world]->row<Pixel>(y);
      const bool convert = premultiply && places[c].world == 0;
      Sample* samples = rowSamples + c;
      for (size_t x = 0; x < width; ++x, samples += channels) {
        const Pixel pixel = convert ? AlphaConverted(pixels[x], false) : pixels[x];
        *samples = SlotOf(pixel, places[c].slot);
      }
    }
  });
}

// Colour (or grey) and alpha; with premultiply, the colour premultiplied on the way.
template <class Pixel>
void WritePixels(OIIO::ImageOutput& output, const sim::World& world, int colourChannels, bool alpha, bool premultiply) {
  using Sample = decltype(Pixel::alpha);
  const auto width = static_cast<size_t>(world.width());
  const auto channels = static_cast<size_t>(colourChannels + (alpha ? 1 : 0));
  WriteStrips<Sample>(output, world.height(), width * channels, [&](int y, Sample* samples) {
    const Pixel* pixels = world.row<Pixel>(y);
    for (size_t x = 0; x < width; ++x) {
      const Pixel pixel = premultiply ? AlphaConverted(pixels[x], false) : pixels[x];
      if (colourChannels == 3) {
        *samples++ = pixel.red;
        *samples++ = pixel.green;
        *samples++ = pixel.blue;
      } else {
        *samples++ = pixel.green;
      }
      if (alpha) *samples++ = pixel.alpha;
    }
  });
}

// OpenEXR colour is premultiplied by alpha, unless OpenImageIO says the file's
// colour is unassociated; the host's worlds hold straight colour.
bool HoldsPremultipliedColour(const std::string& formatName, const OIIO::ImageSpec& spec) {
  return formatName == "openexr" && spec.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0;
}

// The subimage (page, part) the input is at must be rendered whole: flat, of
// a size the tool renders, without MIP levels (which would be lost), its
// worlds counted with those of the subimages before it against the limit of
// one. Leaves the input at that subimage.
void RequireRenderableSubimage(OIIO::ImageInput& input, int subimage, const std::string& path, int64_t& worldPixels) {
  const OIIO::ImageSpec& spec = input.spec();
  const std::string what = subimage == 0 ? path : path + " (subimage " + std::to_string(subimage + 1) + ")";
  RequireRenderableSize(spec.width, spec.height, what);
  if (spec.depth > 1 || spec.nchannels < 1) {
    throw UsageError("cannot read \"" + what + "\": not a flat picture with colour channels");
  }
  ImageLayout layout;
  MapChannels(spec, layout);
  worldPixels += int64_t{spec.width} * spec.height * static_cast<int64_t>(layout.extraWorlds + 1);
  if (worldPixels > MaxImagePixels) {
    throw UsageError("cannot read \"" + path + "\": its channels" + (subimage > 0 ? " and subimages" : "") +
                     " fill worlds of more than 2^28 pixels in all, beyond what velko-apply renders");
  }
  if (input.seek_subimage(subimage, 1)) {
    throw UsageError("cannot read \"" + what +
                     "\" whole: it holds MIP levels, and velko-apply would keep only the first");
  }
  input.seek_subimage(subimage, 0);
  (void)input.geterror();  // a failed seek's message is no damage
}

// Opens a file, checking its first subimage; worldPixels starts the count.
std::unique_ptr<OIIO::ImageInput> OpenImage(const std::string& path, int64_t& worldPixels) {
  RequireReadableFile(path);
  // Colour stays straight, as the host's worlds hold it: no premultiplying on read.
  OIIO::ImageSpec hints;
  hints.attribute("oiio:UnassociatedAlpha", 1);
  auto input = OIIO::ImageInput::open(path, &hints);
  if (!input) throw UsageError("cannot read \"" + path + "\": " + OneLine(OIIO::geterror()));
  worldPixels = 0;
  RequireRenderableSubimage(*input, 0, path, worldPixels);
  return input;
}

// The next subimage after subimage, checked; false when there is none.
bool NextSubimage(OIIO::ImageInput& input, int subimage, const std::string& path, int64_t& worldPixels) {
  if (!input.seek_subimage(subimage + 1, 0)) {
    (void)input.geterror();  // a failed seek's message is no damage
    return false;
  }
  RequireRenderableSubimage(input, subimage + 1, path, worldPixels);
  return true;
}

// OpenImageIO's encoders write through this into the checked output file. A
// failed write is kept there and reported when the file is committed, never
// handed to an encoder that might ignore it or end the process over it.
class CheckedOutputProxy final : public OIIO::Filesystem::IOProxy {
 public:
  explicit CheckedOutputProxy(OutputFile& file) : IOProxy(file.temporaryPath, Write), file_(file) {}
  const char* proxytype() const override { return "velko-checked-file"; }
  size_t write(const void* bytes, size_t count) override {
    pwrite(bytes, count, m_pos);
    m_pos += static_cast<int64_t>(count);
    return count;
  }
  size_t pwrite(const void* bytes, size_t count, int64_t offset) override {
    if (WriteOutputAt(file_, bytes, count, offset)) StartWriteback(offset + static_cast<int64_t>(count));
    return count;
  }
  size_t read(void* bytes, size_t count) override {
    const size_t got = pread(bytes, count, m_pos);
    m_pos += static_cast<int64_t>(got);
    return got;
  }
  size_t pread(void* bytes, size_t count, int64_t offset) override {
    const ssize_t got = ::pread(file_.descriptor, bytes, count, static_cast<off_t>(offset));
    return got > 0 ? static_cast<size_t>(got) : 0;
  }
  size_t size() const override {
    struct stat status {};
    return fstat(file_.descriptor, &status) == 0 ? static_cast<size_t>(status.st_size) : 0;
  }

 private:
  // The disk starts on each MiB written while the encoder works on the next,
  // so that the sync before the rename waits only for the last of them. A
  // failure here is the sync's to report.
  void StartWriteback(int64_t end) {
    constexpr int64_t step = int64_t{1} << 20;
    if (end - writebackFrom_ < step) return;
    (void)sync_file_range(file_.descriptor, writebackFrom_, end - writebackFrom_, SYNC_FILE_RANGE_WRITE);
    writebackFrom_ = end;
  }

  OutputFile& file_;
  int64_t writebackFrom_ = 0;
};

// The render depth of a file's deepest channel, so that no channel loses precision in its world.
sim::PixelDepth DeepestDepth(const OIIO::ImageSpec& spec) {
  sim::PixelDepth deepest = DepthForSampleType(SampleOf(spec.format));
  for (const OIIO::TypeDesc& type : spec.channelformats)
    deepest = std::max(deepest, DepthForSampleType(SampleOf(type)));
  return deepest;
}

ImageHeader ReadHeader(const std::string& path) {
  int64_t worldPixels = 0;
  const std::unique_ptr<OIIO::ImageInput> input = OpenImage(path, worldPixels);
  const OIIO::ImageSpec spec = input->spec();
  int subimage = 0;
  while (NextSubimage(*input, subimage, path, worldPixels)) ++subimage;
  // OpenEXR's and DPX's timecode: the time word, then the user bits.
  std::string timecode;
  if (const OIIO::ParamValue* stamp = spec.find_attribute("smpte:TimeCode", OIIO::TypeTimeCode)) {
    timecode = TimecodeOfTimeWord(*static_cast<const uint32_t*>(stamp->data()));
  }
  return {{spec.width, spec.height}, DeepestDepth(spec), WindowsOf(spec), PixelAspectOf(spec), worldPixels, timecode};
}

// Where a channel of the file is held, whatever its layout.
ChannelPlace PlaceOf(const ImageLayout& layout, const ChannelMap& map, int channel) {
  if (!layout.places.empty()) return layout.places[static_cast<size_t>(channel)];
  if (channel == map.alpha) return {0, PixelSlot::Alpha};
  if (channel == map.green) return {0, PixelSlot::Green};
  return {0, channel == map.red ? PixelSlot::Red : PixelSlot::Blue};
}

// Float keeps integers exactly only up to 2^23 once OpenImageIO has scaled
// 32-bit integer samples to 0..1: a channel beyond that is said to change by
// a little, even where the swirl does not reach.
void WarnOfInexactIntegers(const OIIO::ImageSpec& spec, const ChannelMap& map, LoadedImage& image,
                           const std::string& path) {
  for (int channel = 0; channel < spec.nchannels; ++channel) {
    const OIIO::TypeDesc type = spec.channelformat(channel);
    if (type.basetype != OIIO::TypeDesc::UINT && type.basetype != OIIO::TypeDesc::INT) continue;
    const double exact = 8388608.0 / (type.basetype == OIIO::TypeDesc::UINT ? 4294967295.0 : 2147483647.0);
    const ChannelPlace place = PlaceOf(image.layout, map, channel);
    const sim::World& held = place.world == 0 ? image.world : image.extraWorlds[place.world - 1];
    float largest = 0;
    for (int32_t y = 0; y < held.height(); ++y) {
      const PixelFloat* pixels = held.row<PixelFloat>(y);
      for (int32_t x = 0; x < held.width(); ++x) largest = std::max(largest, std::fabs(SlotOf(pixels[x], place.slot)));
    }
    if (largest > exact) {
      const std::string name = static_cast<size_t>(channel) < spec.channelnames.size()
                                   ? spec.channelnames[static_cast<size_t>(channel)]
                                   : std::to_string(channel + 1);
      image.warnings.push_back("\"" + path + "\": the " + std::string(type.c_str()) + " channel " + name +
                               " holds integers beyond 2^23, which the float render does not keep exactly, "
                               "also where the swirl does not reach");
    }
  }
}

// What the library makes of an Exif block: each attribute's name, type and
// value (a text's as the library's interned string).
std::vector<std::string> ExifAttributes(std::span<const unsigned char> block) {
  OIIO::ImageSpec spec;
  (void)OIIO::decode_exif(OIIO::string_view(reinterpret_cast<const char*>(block.data()), block.size()), spec);
  std::vector<std::string> attributes;
  for (const OIIO::ParamValue& attribute : spec.extra_attribs) {
    const auto* bytes = static_cast<const char*>(attribute.data());
    attributes.push_back(attribute.name().string() + '\0' + attribute.type().c_str() + '\0' +
                         std::string(bytes, bytes + attribute.datasize()));
  }
  return attributes;
}

// The entries of an Exif block that the library's reader makes no attribute
// of, by name (ExifEntryName): those of tags it does not know or does not
// take (a maker's notes, a user's comment that is not blank). The layout's
// entries (DescribesExifLayout), the interoperability and thumbnail
// directories among them, are not named. An entry whose tag, made one that
// no table knows, leaves the library's reading as it was is lost.
std::vector<std::string> ExifEntriesNotRead(std::span<const unsigned char> block) {
  std::vector<std::string> lost;
  const std::vector<ExifEntry> entries = ExifEntries(block);
  if (entries.empty()) return lost;
  const std::vector<std::string> whole = ExifAttributes(block);
  std::vector<unsigned char> changed(block.begin(), block.end());
  for (const ExifEntry& entry : entries) {
    if (DescribesExifLayout(entry) || ExifEntryIsBlank(block, entry)) continue;
    SetExifTag(changed, entry, 0xFFFF);
    if (ExifAttributes(changed) == whole) lost.push_back(ExifEntryName(entry));
    SetExifTag(changed, entry, entry.tag);
  }
  return lost;
}

// What ExifEntriesNotRead names, said. A sequence's frames mostly hold one
// camera's block alike: the last block's names are kept, and a frame whose
// block is the same is not decoded again, entry by entry.
void WarnOfExifNotRead(std::span<const unsigned char> block, const std::string& path,
                       std::vector<std::string>& warnings) {
  static std::mutex lastMutex;
  static std::vector<unsigned char> lastBlock;
  static std::vector<std::string> lastLost;
  std::vector<std::string> lost;
  bool known = false;
  {
    const std::lock_guard lock(lastMutex);
    known = !lastBlock.empty() && std::equal(block.begin(), block.end(), lastBlock.begin(), lastBlock.end());
    if (known) lost = lastLost;
  }
  if (!known && !block.empty()) {
    lost = ExifEntriesNotRead(block);
    const std::lock_guard lock(lastMutex);
    lastBlock.assign(block.begin(), block.end());
    lastLost = lost;
  }
  if (!lost.empty()) {
    warnings.push_back("\"" + path + "\": its Exif entr" + (lost.size() > 1 ? "ies" : "y") + " of the tag" +
                       (lost.size() > 1 ? "s " : " ") + NameList(lost) + ", which this OpenImageIO does not read, " +
                       (lost.size() > 1 ? "are" : "is") + " not carried into the output");
  }
}

// The pixels of a plain 8- or 16-bit PNG, read at their own depth, decoded
// here (see png_read.h) from file, the file's bytes, or when those are empty
// from the file at path; false when they are left to OpenImageIO. What is
// damaged goes to damage, and with allowDamaged the rows that could be read
// are in the world.
bool ReadOwnPng(OIIO::ImageInput& input, int subimage, const OIIO::ImageSpec& spec, const ImageLayout& layout,
                sim::PixelDepth renderDepth, const std::string& path, std::span<const unsigned char> file,
                bool allowDamaged, sim::World& world, std::string& damage) {
  const bool sixteen = spec.format == OIIO::TypeDesc::UINT16;
  if (std::string(input.format_name()) != "png" || subimage != 0 || !layout.places.empty() || layout.extraWorlds != 0 ||
      !spec.channelformats.empty() || (spec.format != OIIO::TypeDesc::UINT8 && !sixteen) ||
      renderDepth != DepthForSampleType(SampleOf(spec.format))) {
    return false;
  }
  const PngRows rows{spec.width, spec.height, spec.nchannels, sixteen};
  PngDecoded decoded =
      file.empty() ? ReadPngPixels(path, rows, world, allowDamaged) : DecodePngPixels(file, rows, world, allowDamaged);
  damage = std::move(decoded.damage);
  return decoded.outcome != PngOutcome::NotTaken;
}

LoadedImage ReadSubimage(OIIO::ImageInput& input, int subimage, const std::string& path,
                         std::span<const unsigned char> file, std::optional<sim::PixelDepth> depth, bool allowDamaged) {
  if (!input.seek_subimage(subimage, 0)) throw UsageError("cannot read \"" + path + "\": " + OneLine(input.geterror()));
  const OIIO::ImageSpec spec = input.spec();
  ImageLayout layout;
  layout.fileType = SampleOf(spec.format);
  const ChannelMap map = MapChannels(spec, layout);
  std::vector<int> written(static_cast<size_t>(spec.nchannels));
  std::iota(written.begin(), written.end(), 0);
  if (layout.places.empty()) {
    written = layout.colourChannels == 1 ? std::vector<int>{map.green} : std::vector<int>{map.red, map.green, map.blue};
    if (map.alpha >= 0) written.push_back(map.alpha);
  }
  for (const int channel : written) {
    const auto index = static_cast<size_t>(channel);
    std::string channelName = index < spec.channelnames.size() ? spec.channelnames[index] : std::string();
    // A placed channel keeps a name of its own even where the file gave none.
    if (channelName.empty() && !layout.places.empty()) channelName = "channel" + std::to_string(channel);
    layout.channelNames.push_back(channelName);
    if (!spec.channelformats.empty()) layout.channelTypes.push_back(SampleOf(spec.channelformats[index]));
  }
  if (std::any_of(layout.channelNames.begin(), layout.channelNames.end(), [](auto& name) { return name.empty(); })) {
    layout.channelNames.clear();
  }
  layout.namedChannels = std::string(input.format_name()) == "openexr";
  layout.windows = WindowsOf(spec);
  layout.pixelAspect = PixelAspectOf(spec);
  layout.attributes = CarriedAttributes(spec);
  // A PNG's sRGB intent and Exif block, read in one walk of its chunks.
  std::vector<unsigned char> pngExif;
  if (std::string(input.format_name()) == "png" && subimage == 0) {
    static constexpr std::string_view types[] = {"sRGB", "eXIf"};
    std::vector<std::vector<unsigned char>> chunks = PngChunksBeforePixels(path, file, types);
    if (chunks[0].size() == 1 && chunks[0][0] <= 3) layout.srgbIntent = chunks[0][0];
    pngExif = std::move(chunks[1]);
  }
  const sim::PixelDepth renderDepth = depth.value_or(DeepestDepth(spec));
  LoadedImage image{sim::World(spec.width, spec.height, renderDepth), {}, layout, {}, {}};
  for (size_t i = 0; i < layout.extraWorlds; ++i) image.extraWorlds.emplace_back(spec.width, spec.height, renderDepth);
  std::string damage;
  if (!ReadOwnPng(input, subimage, spec, layout, renderDepth, path, file, allowDamaged, image.world, damage)) {
    sim::WithPixelType(renderDepth, [&](auto pixel) {
      ReadPixels<decltype(pixel)>(input, subimage, spec, map, path, image.world, image.extraWorlds);
    });
    // Decoders report a cut or corrupt file as a warning and fill in the rest.
    if (input.has_error()) damage = OneLine(input.geterror());
  }
  if (!damage.empty()) RefuseOrWarnOfDamage(path, damage, allowDamaged, image.warnings);
  if (subimage == 0 && std::string(input.format_name()) == "png") {
    WarnOfExifNotRead(pngExif, path, image.warnings);
  } else if (subimage == 0 && std::string(input.format_name()) == "jpeg") {
    WarnOfExifNotRead(JpegExifBlock(path), path, image.warnings);
  }
  if (renderDepth == sim::PixelDepth::Float) WarnOfInexactIntegers(spec, map, image, path);
  if (layout.hasAlpha && HoldsPremultipliedColour(input.format_name(), spec)) {
    sim::WithPixelType(renderDepth, [&](auto pixel) { MakeStraight<decltype(pixel)>(image.world); });
  }
  return image;
}

LoadedImage ReadPicture(const std::string& path, std::span<const unsigned char> file,
                        std::optional<sim::PixelDepth> depth, bool allowDamaged) {
  int64_t worldPixels = 0;
  const std::unique_ptr<OIIO::ImageInput> input = OpenImage(path, worldPixels);
  LoadedImage image = ReadSubimage(*input, 0, path, file, depth, allowDamaged);
  for (int subimage = 1; NextSubimage(*input, subimage - 1, path, worldPixels); ++subimage) {
    image.subimages.push_back(ReadSubimage(*input, subimage, path, file, depth, allowDamaged));
    std::vector<std::string>& warnings = image.subimages.back().warnings;
    image.warnings.insert(image.warnings.end(), warnings.begin(), warnings.end());
    warnings.clear();
  }
  return image;
}

std::string WriterFormat(const std::string& path, bool checked) {
  const auto output = OIIO::ImageOutput::create(path);
  if (!output) throw UsageError("cannot write \"" + path + "\": " + OneLine(OIIO::geterror()));
  if (checked && !output->supports("ioproxy")) {
    throw UsageError("cannot write \"" + path + "\": the " + output->format_name() +
                     " writer cannot be checked byte by byte; choose PNG, TIFF, OpenEXR, JPEG or another format");
  }
  return output->format_name();
}

// One picture's header as the output holds it, and how its pixels are laid out.
struct PreparedPicture {
  OIIO::ImageSpec spec;
  bool placed = false;
  bool alpha = false;
  bool premultiply = false;
  std::vector<const sim::World*> worlds;  // the picture's own, then its extra worlds
  // A PNG output's one-pixel picture so described, as OpenImageIO's writer
  // writes it (OnePixelPng): what it leaves out is read from it, and the
  // frame the band writer puts around the pixels. Empty when it refuses it.
  std::vector<unsigned char> onePixelPng;
};

// OpenImageIO's PNG writer's file of a one-pixel picture described as an
// ImageSpec describes one; false when it refuses the picture (left to it, to
// say why in its own words when the picture is written).
bool OnePixelPng(const OIIO::ImageSpec& spec, std::vector<unsigned char>& encoded) {
  OIIO::ImageSpec tiny = spec;
  tiny.width = 1;
  tiny.height = 1;
  OIIO::Filesystem::IOVecOutput memory(encoded);
  auto output = OIIO::ImageOutput::create("png");
  if (!output || !output->set_ioproxy(&memory) || !output->open("velko-bands.png", tiny)) {
    (void)OIIO::geterror();
    return false;
  }
  const std::vector<unsigned char> pixel(tiny.pixel_bytes(true), 0);
  const bool written = output->write_image(tiny.format, pixel.data());
  if (!output->close() || !written) {
    (void)output->geterror();
    return false;
  }
  return true;
}

// Whether an attribute says nothing that a PNG output loses: one at its
// default (OpenEXR's screen window centred at 0,0, of width 1; an orientation
// of 1, upright), or one of how the input file held the picture
// (NamesExifLayout), which the PNG writer says anew or has no need of.
bool SaysNothingLost(const OIIO::ParamValue& attribute) {
  const std::string name = attribute.name().string();
  // A colour space other than sRGB (65535, uncalibrated: Adobe RGB and the
  // like) is often the only sign of the picture's colours.
  if (name == "Exif:ColorSpace") return attribute.type().basetype != OIIO::TypeDesc::STRING && attribute.get_int() == 1;
  if (NamesExifLayout(name)) return true;
  if (name == "Orientation") return attribute.type().basetype != OIIO::TypeDesc::STRING && attribute.get_int() == 1;
  if (name == "screenWindowWidth") return attribute.get_float() == 1.0f;
  return name == "screenWindowCenter" && attribute.nvalues() == 1 && attribute.type().basevalues() == 2 &&
         attribute.get_float_indexed(0) == 0.0f && attribute.get_float_indexed(1) == 0.0f;
}

// How a warning says that a text did not come back from the PNG writer as it
// was given (back is what did): a time not in the one form the writer's time
// chunk takes is lost; a name that is no PNG keyword (spaces at its ends or
// side by side, more than 79 characters) is written as the keyword libpng
// makes of it.
std::string PngTextLeftOut(const std::string& name, const std::string& text, const OIIO::ImageSpec& given,
                           const OIIO::ImageSpec& back) {
  if (name == "DateTime") {
    return "the text \"DateTime\" (\"" + text +
           "\") is left out: the PNG writer keeps a time only as YYYY:MM:DD HH:MM:SS, in its time chunk";
  }
  for (const OIIO::ParamValue& other : back.extra_attribs) {
    const std::string otherName = other.name().string();
    if (other.type() == OIIO::TypeString && other.get_string() == text && given.find_attribute(otherName) == nullptr) {
      return "the text named \"" + name + "\" is written as \"" + otherName +
             "\": a PNG keyword is 1 to 79 characters, without spaces at its ends or side by side";
    }
  }
  return "the text named \"" + name + "\" is left out: the PNG writer does not keep it";
}

// What of an ImageSpec's attributes a PNG of OpenImageIO's writer leaves
// out, found by reading back encoded, the writer's one-pixel picture so
// described (OnePixelPng; nothing is said when it is empty), and said: the
// writer keeps texts alone, so that numbers (Exif's among them) are lost, and
// changes or loses some texts (PngTextLeftOut).
void WarnOfWhatPngLeavesOut(const OIIO::ImageSpec& spec, std::span<const unsigned char> encoded,
                            const std::string& name, std::vector<std::string>& warnings) {
  if (encoded.empty()) return;
  OIIO::Filesystem::IOMemReader memory(encoded.data(), encoded.size());
  const std::unique_ptr<OIIO::ImageInput> input = OIIO::ImageInput::open("velko-read-back.png", nullptr, &memory);
  if (!input) {
    (void)OIIO::geterror();
    return;
  }
  const OIIO::ImageSpec& back = input->spec();
  std::vector<std::string> notTexts;
  for (const OIIO::ParamValue& attribute : spec.extra_attribs) {
    const std::string attributeName = attribute.name().string();
    // What the writer takes for its chunks or settings; the colour space (and
    // a gamma beside it) and profile, whose loss is the colour's.
    const bool colour =
        attributeName == "oiio:ColorSpace" || attributeName == "oiio:Gamma" || attributeName == "ICCProfile";
    if (colour || (attributeName != "DateTime" && PngWriterTakesForMoreThanText(attributeName))) continue;
    if (SaysNothingLost(attribute)) continue;
    const OIIO::ParamValue* kept = back.find_attribute(attributeName);
    if (attribute.type() != OIIO::TypeString) {
      if (kept == nullptr) notTexts.push_back(attributeName);
    } else if (kept == nullptr || kept->type() != OIIO::TypeString || kept->get_string() != attribute.get_string()) {
      warnings.push_back(name + ": " + PngTextLeftOut(attributeName, attribute.get_string(), spec, back));
    }
  }
  if (!notTexts.empty()) {
    warnings.push_back(name + ": the attribute" + (notTexts.size() > 1 ? "s " : " ") + NameList(notTexts) +
                       (notTexts.size() > 1 ? " are" : " is") + " left out: the PNG writer keeps only texts");
  }
}

PreparedPicture PreparePicture(const PictureView& picture, OIIO::ImageOutput& output, const std::string& name,
                               std::vector<std::string>& warnings) {
  const sim::World& world = *picture.world;
  const ImageLayout& layout = *picture.layout;
  PreparedPicture prepared;
  const bool placed = prepared.placed = !layout.places.empty();
  if (picture.extraWorlds.size() != layout.extraWorlds ||
      (placed && layout.channelNames.size() != layout.places.size())) {
    throw std::invalid_argument("WriteImage: the extra worlds or channel names do not match the layout");
  }
  prepared.worlds = {&world};
  for (const sim::World& extra : picture.extraWorlds) {
    if (extra.width() != world.width() || extra.height() != world.height() || extra.depth() != world.depth()) {
      throw std::invalid_argument("WriteImage: an extra world differs from the picture's own");
    }
    prepared.worlds.push_back(&extra);
  }
  const std::string format = output.format_name();
  if (placed && (!output.supports("nchannels") || (layout.hasAlpha && !output.supports("alpha")))) {
    throw UsageError("cannot write " + name + " whole: " + format +
                     " holds only red, green, blue (or grey) and alpha, not the channels " +
                     NameList(layout.channelNames) + "; choose a format that holds any channels, such as OpenEXR");
  }
  if (placed && layout.namedChannels && format != "openexr") {
    warnings.push_back(name + ": " + format + " holds no channel names; the channels " + NameList(layout.channelNames) +
                       " are written in this order without them");
  }
  const bool alpha = prepared.alpha = layout.hasAlpha && output.supports("alpha");
  if (layout.hasAlpha && !alpha)
    warnings.push_back(name + ": " + format + " holds no alpha; the picture is written opaque");
  const int channels = placed ? static_cast<int>(layout.places.size()) : layout.colourChannels + (alpha ? 1 : 0);
  OIIO::ImageSpec& spec = prepared.spec;
  spec = OIIO::ImageSpec(world.width(), world.height(), channels, TypeOf(layout.fileType));
  spec.extra_attribs = LibraryAttributes(layout.attributes);
  // A text under a colour profile's name (a PNG's tEXt "ICCProfile") is no
  // profile: writers other than OpenEXR's would embed its bytes as one, and
  // PNG's then fails the whole file.
  if (const OIIO::ParamValue* profile = spec.find_attribute("ICCProfile");
      format != "openexr" && profile != nullptr && profile->type() == OIIO::TypeDesc::STRING) {
    spec.erase_attribute("ICCProfile");
    warnings.push_back(name + ": the text named \"ICCProfile\" is left out: " + format +
                       " takes that name for a colour profile, which the text is not");
  }
  SetPixelAspect(spec, layout.pixelAspect, format);
  if (placed) {
    spec.channelnames = layout.channelNames;
  } else if (layout.channelNames.size() == static_cast<size_t>(layout.colourChannels + (layout.hasAlpha ? 1 : 0))) {
    spec.channelnames.assign(layout.channelNames.begin(), layout.channelNames.begin() + channels);
  } else {
    spec.channelnames =
        layout.colourChannels == 3 ? std::vector<std::string>{"R", "G", "B"} : std::vector<std::string>{"Y"};
    if (alpha) spec.channelnames.push_back("A");
  }
  spec.alpha_channel = alpha ? channels - 1 : -1;
  if (placed) {
    const auto own = std::find_if(layout.places.begin(), layout.places.end(), [](const ChannelPlace& place) {
      return place.world == 0 && place.slot == PixelSlot::Alpha;
    });
    spec.alpha_channel = own == layout.places.end() ? -1 : static_cast<int>(own - layout.places.begin());
  }
  if (layout.channelTypes.size() >= static_cast<size_t>(channels)) {
    std::vector<OIIO::TypeDesc> types;
    for (size_t c = 0; c < static_cast<size_t>(channels); ++c) types.push_back(TypeOf(layout.channelTypes[c]));
    const bool mixed = std::any_of(types.begin(), types.end(), [&](OIIO::TypeDesc type) { return type != types[0]; });
    if (mixed && output.supports("channelformats")) {
      spec.channelformats = types;
    } else if (mixed) {
      warnings.push_back(name + ": " + format + " holds one sample type for all channels; all are written as " +
                         std::string(spec.format.c_str()));
    }
  }
  const PictureWindows& windows = layout.windows;
  if (HasOwnWindows(windows, world.width(), world.height())) {
    const bool negative = std::min({windows.x, windows.y, windows.fullX, windows.fullY}) < 0;
    if (output.supports("displaywindow") && output.supports("origin") &&
        (!negative || output.supports("negativeorigin"))) {
      spec.x = windows.x;
      spec.y = windows.y;
      spec.full_x = windows.fullX;
      spec.full_y = windows.fullY;
      spec.full_width = windows.fullWidth;
      spec.full_height = windows.fullHeight;
    } else {
      warnings.push_back(name + ": " + format +
                         " holds no display window; only the data window's pixels are written, at 0,0");
    }
  }
  if (format == "tiff" &&
      std::any_of(spec.extra_attribs.begin(), spec.extra_attribs.end(),
                  [](const OIIO::ParamValue& p) { return p.name().string().rfind("Exif:", 0) == 0; })) {
    warnings.push_back(name + ": the Exif data is left out: this OpenImageIO cannot write it into TIFF");
  }
  // A format whose colour is premultiplied gets it so; any other gets the
  // straight colour, which the writer must not divide by alpha again.
  prepared.premultiply = alpha && HoldsPremultipliedColour(output.format_name(), OIIO::ImageSpec());
  if (!prepared.premultiply) spec.attribute("oiio:UnassociatedAlpha", 1);
  // This OpenImageIO's TIFF writer fails on every Exif block it writes (and
  // says so only in its error text): no Exif block is written.
  spec.attribute("tiff:write_exif", 0);
  if (format == "png") {
    spec.attribute("png:compressionLevel", PngLevel(layout));
    if (!OnePixelPng(spec, prepared.onePixelPng)) prepared.onePixelPng.clear();
    WarnOfWhatPngLeavesOut(spec, prepared.onePixelPng, name, warnings);
  } else if (!layout.compression.empty()) {
    spec.attribute("compression", layout.compression);
  }
  return prepared;
}

// Writers that cannot hold the sample type pick one of their own: a deeper one
// is said, a shallower one refused.
void CheckChosenType(OIIO::ImageOutput& output, const OIIO::ImageSpec& spec, const std::string& name,
                     std::vector<std::string>& warnings) {
  const std::string format = output.format_name();
  const OIIO::TypeDesc chosen = output.spec().format;
  if (chosen != spec.format) {
    const bool deeper = chosen.is_floating_point()
                            ? chosen.size() > spec.format.size() ||
                                  (spec.format.is_floating_point() && chosen.size() == spec.format.size())
                            : !spec.format.is_floating_point() && chosen.size() > spec.format.size();
    if (!deeper) {
      output.close();
      throw UsageError("cannot write " + name + ": " + format + " cannot hold " + std::string(spec.format.c_str()) +
                       " samples (it would write " + std::string(chosen.c_str()) +
                       "); choose a format that can, or another --depth");
    }
    warnings.push_back(name + ": " + format + " cannot hold " + std::string(spec.format.c_str()) +
                       " samples; written as " + std::string(chosen.c_str()));
  }
}

void WritePrepared(OIIO::ImageOutput& output, const PictureView& picture, const PreparedPicture& prepared) {
  const sim::World& world = *picture.world;
  sim::WithPixelType(world.depth(), [&](auto pixel) {
    if (prepared.placed) {
      WritePlacedPixels<decltype(pixel)>(output, prepared.worlds, picture.layout->places, prepared.premultiply);
    } else {
      WritePixels<decltype(pixel)>(output, world, picture.layout->colourChannels, prepared.alpha, prepared.premultiply);
    }
  });
}

// Pages written by a library whose writes the tool could not check: each must
// read back whole, of its size and channels, and no more pages than written.
void RequirePagesReadBack(const OutputFile& file, std::span<const PictureView> pictures) {
  auto input = OIIO::ImageInput::open(file.temporaryPath);
  if (!input) ThrowWriteFailure(file, "the pages written do not read back: " + OIIO::geterror());
  std::vector<std::byte> samples;
  for (size_t page = 0; page < pictures.size(); ++page) {
    const int subimage = static_cast<int>(page);
    const bool found = input->seek_subimage(subimage, 0);
    const OIIO::ImageSpec& spec = input->spec();
    if (!found || spec.width != pictures[page].world->width() || spec.height != pictures[page].world->height()) {
      ThrowWriteFailure(file, "page " + std::to_string(page + 1) + " written does not read back");
    }
    samples.resize(spec.image_bytes());
    if (!input->read_image(subimage, 0, 0, spec.nchannels, spec.format, samples.data()) || input->has_error()) {
      ThrowWriteFailure(file, "page " + std::to_string(page + 1) + " written does not read back: " + input->geterror());
    }
  }
  if (input->seek_subimage(static_cast<int>(pictures.size()), 0)) {
    ThrowWriteFailure(file, "more pages read back than were written");
  }
}

// The frame OpenImageIO's PNG writer gives a picture, from encoded, its
// one-pixel picture described alike (OnePixelPng; false when it is empty),
// its sRGB chunk giving the layout's intent.
bool LibraryFrame(std::span<const unsigned char> encoded, const ImageLayout& layout, PngFrame& frame) {
  if (encoded.empty() || !PngFrameOf(encoded, frame)) return false;
  SetSrgbIntent(frame, layout.srgbIntent);
  return true;
}

// Whether the band writer takes the picture its ImageSpec describes: 8- or 16-bit
// samples of one type, colour (or grey) and maybe alpha, of the world's size.
bool BandsTake(const sim::World& world, const OIIO::ImageSpec& spec, int colourChannels, bool alpha) {
  const bool sixteen = spec.format == OIIO::TypeDesc::UINT16;
  return (spec.format == OIIO::TypeDesc::UINT8 || sixteen) && spec.channelformats.empty() &&
         spec.nchannels == colourChannels + (alpha ? 1 : 0) && spec.width == world.width() &&
         spec.height == world.height() &&
         world.depth() == (sixteen ? sim::PixelDepth::Sixteen : sim::PixelDepth::Eight);
}

std::vector<std::string> WritePictures(std::span<const PictureView> pictures, OutputFile& file) {
  if (pictures.empty()) throw std::invalid_argument("WriteImages: no picture");
  std::vector<std::string> warnings;
  const std::string name = "\"" + file.requestedPath + "\"";
  CheckedOutputProxy proxy(file);
  auto output = OIIO::ImageOutput::create(file.requestedPath);
  // This OpenImageIO's TIFF writer keeps only the last of several pages it
  // writes through an I/O proxy: those are written by name and read back whole.
  const bool pagesByName = output && pictures.size() > 1 && std::string(output->format_name()) == "tiff";
  if (!output || (!pagesByName && !output->set_ioproxy(&proxy))) ThrowWriteFailure(file, OIIO::geterror());
  if (pictures.size() > 1 && !output->supports("multiimage")) {
    throw UsageError("cannot write " + name + " whole: " + output->format_name() + " holds one picture, not the " +
                     std::to_string(pictures.size()) +
                     " subimages (pages, parts) of the input; choose a format that holds several, such as OpenEXR "
                     "or TIFF");
  }
  std::vector<PreparedPicture> prepared;
  std::vector<OIIO::ImageSpec> specs;
  for (const PictureView& picture : pictures) {
    prepared.push_back(PreparePicture(picture, *output, name, warnings));
    specs.push_back(prepared.back().spec);
  }
  // A PNG's rows deflate on all cores, unless the picture is one the band writer does not take.
  PngFrame frame;
  if (pictures.size() == 1 && std::string(output->format_name()) == "png" && !prepared[0].placed &&
      BandsTake(*pictures[0].world, specs[0], pictures[0].layout->colourChannels, prepared[0].alpha) &&
      LibraryFrame(prepared[0].onePixelPng, *pictures[0].layout, frame) &&
      WritePngInBands(*pictures[0].world, frame, pictures[0].layout->colourChannels, prepared[0].alpha,
                      PngLevel(*pictures[0].layout), CodecThreads(), file)) {
    if (file.firstError != 0) ThrowWriteFailure(file, {});
    return warnings;
  }
  for (size_t i = 0; i < pictures.size(); ++i) {
    const bool opened =
        i == 0 ? (pictures.size() == 1 ? output->open(file.temporaryPath, specs[0])
                                       : output->open(file.temporaryPath, static_cast<int>(specs.size()), specs.data()))
               : output->open(file.temporaryPath, specs[i], OIIO::ImageOutput::AppendSubimage);
    if (!opened) ThrowWriteFailure(file, output->geterror());
    CheckChosenType(*output, specs[i], name, warnings);
    WritePrepared(*output, pictures[i], prepared[i]);
  }
  const bool closed = output->close();
  if (!closed || output->has_error()) ThrowWriteFailure(file, output->geterror());
  output.reset();
  if (file.firstError != 0) ThrowWriteFailure(file, {});
  if (pagesByName) RequirePagesReadBack(file, pictures);
  // Subimages alike are warned of once.
  std::vector<std::string> distinct;
  for (std::string& warning : warnings) {
    if (std::find(distinct.begin(), distinct.end(), warning) == distinct.end()) distinct.push_back(std::move(warning));
  }
  return distinct;
}

void SetThreads(unsigned threads) {
  const unsigned count = sim::ThreadPool::ThreadCountFor(threads);
  codecThreads = count;
  OIIO::attribute("threads", static_cast<int>(count));
  OIIO::attribute("exr_threads", static_cast<int>(count));
}

// A call's exceptions as its code and text: none leaves the library.
template <class Call>
int32_t Guarded(std::string& error, const Call& call) noexcept {
  try {
    call();
    return PictureCallDone;
  } catch (const UsageError& failure) {
    error = failure.what();
    return PictureCallUsage;
  } catch (const std::bad_alloc&) {
    return PictureCallNoMemory;
  } catch (const std::invalid_argument& failure) {
    error = failure.what();
    return PictureCallBadArgument;
  } catch (const std::exception& failure) {
    error = failure.what();
    return PictureCallFailed;
  } catch (...) {
    return PictureCallFailed;
  }
}

PictureCalls MakeCalls() {
  PictureCalls calls;
  calls.version = pictureCallsVersion;
  calls.setCodecThreads = [](unsigned threads) {
    std::string ignored;
    (void)Guarded(ignored, [&] { SetThreads(threads); });
  };
  calls.readImage = [](const std::string& path, std::span<const unsigned char> file,
                       std::optional<sim::PixelDepth> depth, bool allowDamaged, std::optional<LoadedImage>& image,
                       std::string& error) {
    return Guarded(error, [&] { image = ReadPicture(path, file, depth, allowDamaged); });
  };
  calls.readHeader = [](const std::string& path, ImageHeader& header, std::string& error) {
    return Guarded(error, [&] { header = ReadHeader(path); });
  };
  calls.writerFormat = [](const std::string& path, bool checked, std::string& format, std::string& error) {
    return Guarded(error, [&] { format = WriterFormat(path, checked); });
  };
  calls.writeImages = [](std::span<const PictureView> pictures, OutputFile& file, std::vector<std::string>& warnings,
                         std::string& error) {
    return Guarded(error, [&] { warnings = WritePictures(pictures, file); });
  };
  calls.pngFrame = [](const ImageLayout& layout, bool sixteen, PngFrame& frame) {
    bool made = false;
    std::string ignored;
    (void)Guarded(ignored, [&] {
      // The picture as WriteImages describes it to the PNG writer.
      OIIO::ImageSpec spec(1, 1, layout.colourChannels + (layout.hasAlpha ? 1 : 0),
                           sixteen ? OIIO::TypeDesc::UINT16 : OIIO::TypeDesc::UINT8);
      spec.extra_attribs = LibraryAttributes(layout.attributes);
      SetPixelAspect(spec, layout.pixelAspect, "png");
      spec.attribute("oiio:UnassociatedAlpha", 1);
      spec.attribute("tiff:write_exif", 0);
      spec.attribute("png:compressionLevel", PngLevel(layout));
      std::vector<unsigned char> encoded;
      made = OnePixelPng(spec, encoded) && LibraryFrame(encoded, layout, frame);
    });
    return made;
  };
  return calls;
}

}  // namespace
}  // namespace velko::frontend

extern "C" __attribute__((visibility("default"))) const velko::frontend::PictureCalls* velko_picture_calls() {
  static const velko::frontend::PictureCalls calls = velko::frontend::MakeCalls();
  return &calls;
}
