// Video files through the ffmpeg and ffprobe commands, frames piped raw.
// File names go to ffmpeg as "file:NAME" arguments: no shell, and no name is
// taken for an option or another protocol.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "frontend/child_process.h"
#include "frontend/output_file.h"
#include "frontend/yuv_planes.h"
#include "sim/engine/thread_pool.h"
#include "sim/engine/world.h"

namespace velko::frontend {

enum class Container { Mp4, Mov, Mkv, Webm, Avi, Gif };

// The container a name's extension calls for (.mp4, .m4v, .mov, .mkv, .webm,
// .avi, .gif); nullopt for any other name.
std::optional<Container> ContainerOf(const std::string& path);
// A video the tools read and write: a name ContainerOf knows.
bool IsVideoName(const std::string& path);
// A video the tools read: those they write, and the ones cameras and
// broadcasts hand over (.mts, .m2ts, .ts, .mxf, .mpg, ...), read as ffmpeg reads them.
bool IsVideoInputName(const std::string& path);
// A video of a kind read but not written, for the message that refuses it as an output.
bool IsReadOnlyVideoName(const std::string& path);

// A stream of the file beside the picture: sound, subtitles, attachments, data.
struct SideStream {
  int index = 0;
  std::string type;     // ffprobe's codec_type: audio, subtitle, attachment, data
  std::string codec;    // ffprobe's codec_name
  std::string tag;      // the container's codec tag, e.g. tmcd; empty when it has none
  std::string handler;  // the name the container gives the stream's handler, if any
};

// The colour tags of a stream as ffmpeg names them; empty when unset.
struct ColourTags {
  std::string matrix;     // color_space: bt709, smpte170m, bt2020nc, ...
  std::string primaries;  // color_primaries
  std::string transfer;   // color_transfer
  std::string range;      // color_range: tv or pc
};

// The mastering display and content light level of a clip's first frame
// (HDR10's metadata), in the units x264 and x265 take them: chromaticities in
// 0.00002, luminance in 0.0001 cd/m2, light levels in cd/m2.
struct MasteringDisplay {
  uint32_t red[2] = {}, green[2] = {}, blue[2] = {}, whitePoint[2] = {};  // x, y
  uint32_t maxLuminance = 0, minLuminance = 0;
};
struct LightLevel {
  uint32_t maxContent = 0, maxAverage = 0;  // MaxCLL, MaxFALL
};
struct HdrMetadata {
  std::optional<MasteringDisplay> masteringDisplay;
  std::optional<LightLevel> lightLevel;
  // What the frame holds that does not read as a number in range, e.g.
  // "red_x=abc": left out, and said.
  std::vector<std::string> unreadable;
};

struct VideoInfo {
  int streamIndex = 0;  // the picture stream (not cover art)
  int32_t width = 0;    // as a player shows it, rotation applied
  int32_t height = 0;
  int32_t rateNumerator = 24;  // frames per second = numerator / denominator
  int32_t rateDenominator = 1;
  // Width over height of a pixel as a player shows it (an anamorphic clip's
  // sample aspect ratio, rotation applied); 1 when the clip gives none.
  double pixelAspect = 1;
  // The frames' rate varies, averaging averageFramesPerSecond: they are read
  // at the stored rate, repeated or dropped so that each keeps its time.
  bool variableRate = false;
  double averageFramesPerSecond = 0;
  // The rate is the first frames' times', not the one the file stores for
  // them (a Matroska track's default duration that the times contradict):
  // read at it as a varying rate is, for later frames may keep to another.
  bool rateFromTimes = false;
  // When the first frame plays, from the start of the file's earliest
  // stream: a picture that starts after its sound starts so late.
  double pictureStartSeconds = 0;
  std::optional<int64_t> frameCount;  // what plays, from the duration and rate (else the stored count)
  bool deepSamples = false;           // more than 8 bits per sample
  bool hasAlpha = false;
  std::string pixelFormat;  // the stream's own, e.g. yuv420p10le
  std::string decoder;      // ffmpeg's decoder to use where its default would lose something, else empty
  ColourTags colour;
  std::vector<SideStream> sideStreams;
  int chapters = 0;
  // The first frame's timecode as the file stamps it: the picture stream's,
  // else a timecode track's, else the file's; empty when it has none.
  std::string timecode;
  // Read from the first frame where the colour tags say HDR (PQ, HLG or BT.2020).
  HdrMetadata hdr;
  // ffmpeg's complaint of a damaged packet in a transport stream's last
  // seconds, as a cut leaves it ("Packet corrupt (stream = 1, dts = 158278)");
  // empty when it finds none, or was not asked to look (ProbeVideo's checkEnd).
  std::string damagedEnd;
  // What of the turn the clip's display matrix asks ffmpeg's decoding does
  // not show as asked (a turn other than a quarter's, and a mirror beside it),
  // for the front end to say after "the display matrix of CLIP"; empty when
  // it shows it all.
  std::string displayNotShown;
};

// The depth a clip's frames render at when none is asked for: 16 bits for
// samples of more than 8 bits, else 8.
inline sim::PixelDepth DefaultVideoDepth(const VideoInfo& info) {
  return info.deepSamples ? sim::PixelDepth::Sixteen : sim::PixelDepth::Eight;
}

// The keyframe probe that tells whether a clip's picture keeps one size, run
// beside the job so that its first frame does not wait for it (a probe reads
// the whole file). Start it on the thread that ends it: its ffprobe dies with
// that thread. Await and Failed may be called from any thread.
class FrameSizeCheck {
 public:
  FrameSizeCheck() = default;
  FrameSizeCheck(const FrameSizeCheck&) = delete;
  FrameSizeCheck& operator=(const FrameSizeCheck&) = delete;
  ~FrameSizeCheck();  // stops a probe still running

  // Throws UsageError when ffprobe cannot be started.
  void Start(const std::string& path, int streamIndex, int64_t width, int64_t height, double framesPerSecond);
  // Waits for the verdict; throws UsageError naming the first frame of another
  // size, or ffprobe's failure. Returns at once when nothing was started.
  void Await();
  // True once the probe has found a fault, without waiting for it.
  bool Failed() const { return finished_.load(std::memory_order_acquire) && error_ != nullptr; }

 private:
  ChildProcess probe_;
  std::thread reader_;
  std::mutex reaping_;   // the probe is reaped, or killed, under it
  bool reaped_ = false;  // by reader_
  std::mutex awaiting_;
  std::exception_ptr error_;  // set by reader_ before finished_
  std::atomic<bool> finished_ = false;
};

// The probe of a clip's first frame for its HDR metadata (some 0.1 s), run
// beside what follows the stream probe: the keyframe probe, the decoder's
// start. Start and await it on one thread: its ffprobe dies with the thread
// that started it.
class HdrProbe {
 public:
  HdrProbe() = default;
  HdrProbe(const HdrProbe&) = delete;
  HdrProbe& operator=(const HdrProbe&) = delete;
  ~HdrProbe();  // stops a probe never awaited: its metadata is not wanted

  // Throws UsageError when ffprobe cannot be started.
  void Start(const std::string& path, int streamIndex);
  // The metadata; throws UsageError naming the file for ffprobe's failure.
  // Empty when nothing was started.
  HdrMetadata Await();

 private:
  ChildProcess probe_;
  std::string path_;
};

// Throws UsageError for a missing file, no video stream, an oversized picture
// or a picture whose size changes part-way (naming the frame). Given a check,
// the size is left to it, started here and awaited by the caller; given an
// HDR probe, so is the HDR metadata of a clip whose colour tags call for it
// (info.hdr is then the caller's to fill from Await, or to leave empty by
// never awaiting it). A check started here and never awaited is stopped when
// it goes: the probe of the stream alone. With checkEnd, a transport stream's
// last seconds are read beside the probe for a damaged packet (damagedEnd),
// which a caller that does not say it need not wait for.
VideoInfo ProbeVideo(const std::string& path, FrameSizeCheck* sizeCheck = nullptr, HdrProbe* hdrProbe = nullptr,
                     bool checkEnd = false);

// How frames cross a pipe: a decoded frame in the pipe's layout where it
// cannot be turned in place (float, YUV planes), and the threads that convert
// frames, started on the first frame that needs them.
struct PipeFrames {
  std::optional<YuvFormat> planarYuv;  // 8-bit frames cross as these planes
  std::vector<uint8_t> yuvPlanes;
  std::vector<float> floatSamples;
  std::unique_ptr<sim::ThreadPool> converters;
  unsigned threads = 0;  // of ffmpeg and the converters; 0: one per core
};

struct VideoReader {
  VideoInfo info;
  sim::PixelDepth depth = sim::PixelDepth::Eight;
  ChildProcess decoder;
  int64_t nextFrame = 0;
  std::string decoderWarning;  // ffmpeg's last complaint about a stream it decoded to the end
  PipeFrames pipeFrames;
  std::vector<std::string> decoderArguments;  // of the decoder started
};

// Starts the decoder most clips call for (their first stream, the picture,
// into 8-bit 4:2:0 planes) before the probe has run, so that ffmpeg starts up
// beside ffprobe; OpenVideoReader keeps it when its command is the one the
// probe calls for and stops it otherwise (StopChild(reader.decoder) stops it
// when the probe fails). Never throws: what fails here fails again there.
void StartLikelyDecoder(VideoReader& reader, const std::string& path, unsigned threads = 0);

// Frames decode in presentation order, each once: timestamps pass through
// (no frame is repeated or dropped to hold a rate) and edit lists apply. A
// clip whose rate varies is read at its stored rate instead (info.variableRate).
// threads: of the decoder and the conversions; 0: one per core.
void OpenVideoReader(VideoReader& reader, const std::string& path, const VideoInfo& info, sim::PixelDepth depth,
                     unsigned threads = 0);
// The next frame, or nullopt at the end of the stream; throws UsageError for a
// truncated frame or a failed decoder.
std::optional<sim::World> ReadVideoFrame(VideoReader& reader);

// How the result is encoded; empty fields take the container's defaults.
struct VideoSettings {
  std::string codec;        // h264, h265, prores, prores4444, ffv1, vp9, mpeg4, gif
  std::optional<int> crf;   // quality of h264, h265 and vp9: lower is better
  std::string pixelFormat;  // ffmpeg's name, e.g. yuv422p10le
  bool keepSound = true;    // sound of a video input copied into a video output
  unsigned threads = 0;     // of the encoder and the conversions; 0: one per core
};

// The codec names --codec takes, for messages and the help.
const char* CodecNames();
// Throws UsageError (a command-line mistake) for an unknown codec, a codec the
// output's container cannot hold, or a --crf the codec does not take.
void CheckVideoSettings(const VideoSettings& settings, const std::string& output);

// The video the frames come from, whose other streams are carried over.
struct VideoSource {
  std::string path;
  VideoInfo info;
  int64_t firstFrame = 0;                 // the number of the first frame rendered, counted from 0
  double startSeconds = 0;                // of that frame
  std::optional<double> durationSeconds;  // of the frames rendered, when only a part is
};

struct VideoFormat {
  int32_t width = 0;
  int32_t height = 0;
  int32_t rateNumerator = 24;
  int32_t rateDenominator = 1;
  double pixelAspect = 1;  // width over height of a pixel, stored as the stream's sample aspect ratio
  // Without a source, the first frame's timecode as its picture stamps it
  // (a source's comes from its info), and that picture, named in warnings.
  std::string timecode;
  std::string timecodeFile;
};

// A frame as the encoder's pipe takes it; which samples it holds follows from
// the writer's depth and format.
struct PackedVideoFrame {
  std::vector<uint8_t> bytes;  // 8-bit YUV planes
  std::vector<uint16_t> deepSamples;
  std::vector<float> floatSamples;
  std::optional<sim::World> world;  // 8 bits as argb: the frame itself, whose bytes the pipe takes as they are
};

struct VideoWriter {
  OutputFile output;
  ChildProcess encoder;
  sim::PixelDepth depth;
  VideoFormat format;
  int64_t framesWritten = 0;
  bool holdsAlpha = false;        // the encoder's pixel format keeps transparency
  bool transparencySaid = false;  // that a frame's transparency is lost
  PipeFrames pipeFrames;
  PackedVideoFrame packed;  // WriteVideoFrame's
  // Files the encoder attaches to the output (an MKV's cover art), never committed.
  std::vector<std::unique_ptr<OutputFile>> attachedFiles;
  explicit VideoWriter(const std::string& path) : output(path), depth(sim::PixelDepth::Eight) {}
};

// Starts the encoder. With a source, its sound, subtitles, chapters and
// timecode (moved on to the first frame rendered) go along where the container
// holds them; what is left out or re-encoded is
// added to warnings, for the user.
void OpenVideoWriter(VideoWriter& writer, const VideoFormat& format, sim::PixelDepth depth,
                     const VideoSettings& settings, const std::optional<VideoSource>& source,
                     std::vector<std::string>& warnings);
// What the writer is told of a frame beside its pixels.
struct VideoFrameInfo {
  int64_t number = 0;          // as the user counts it, for messages
  bool hasAlpha = false;       // its picture has an alpha channel, whose transparency the video may not keep
  bool otherChannels = false;  // its picture holds channels other than colour and alpha (ImageLayout::places)
  size_t pictures = 1;         // it holds several (a file's subimages), all rendered
};

// Every frame takes the size and depth of the video's first (the writer's
// format and depth), and holds one picture of colour and alpha: one that does
// not is refused with a UsageError naming it.
// The first frame with an alpha channel that is transparent in places, where
// the encoder's pixel format holds no alpha, is named in warnings, once a video.
void WriteVideoFrame(VideoWriter& writer, const sim::World& frame, const VideoFrameInfo& about,
                     std::vector<std::string>& warnings);
// WriteVideoFrame in two steps, so that a frame can wait for the encoder in
// the pipe's layout, smaller than the world (8-bit 4:2:0 takes 1.5 bytes a
// pixel instead of 4): PackVideoFrame checks the frame as WriteVideoFrame
// does (and warns as it does) and converts it on the writer's converter threads, called from one
// thread at a time, or keeps the frame itself where the pipe takes the world's
// bytes (8-bit argb); WritePackedVideoFrame hands it to the encoder and may
// run beside the packing of a later frame.
void PackVideoFrame(VideoWriter& writer, sim::World&& frame, const VideoFrameInfo& about, PackedVideoFrame& packed,
                    std::vector<std::string>& warnings);
void WritePackedVideoFrame(VideoWriter& writer, const PackedVideoFrame& packed);
// Bytes of one packed frame of the video.
size_t PackedVideoFrameBytes(const VideoWriter& writer);
// Ends the stream, waits for the encoder and renames the file into place.
void FinishVideo(VideoWriter& writer);

}  // namespace velko::frontend
