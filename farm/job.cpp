/*
 * Keeps a render job as a folder on disk: a text record of settings and submissions, the frame
 * files, and a failure file per chunk. SaveJob and LoadJob mirror each other and must agree on
 * keys and escaping. Which frames are done is not recorded; it is read from the files present,
 * under names that all come from framePattern. A chunk's failure file is emptied by
 * ClearChunkFailures, appended to by AddChunkFailure, and deleted by RemoveEmptyChunkFailures if
 * nothing was added.
 */
#include "farm/job.h"

#include "frontend/frame_pattern.h"
#include "frontend/image_io.h"
#include "frontend/output_file.h"
#include "frontend/video.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace velko::farm {
namespace {}  // namespace

// Doubles each percent sign, so "50%" becomes "50%%" and a reader of patterns takes it as a
// literal character, not as the start of a placeholder.
std::string PercentEscaped(const std::string& text) {
  std::string escaped;
  for (const char character : text) {
    escaped += character;
    if (character == '%') escaped += '%';
  }
  return escaped;
}

namespace {

// Record values are one line each: backslash and line breaks escaped.
std::string Escaped(const std::string& value) {
  std::string escaped;
  for (const char character : value) {
    if (character == '\\') {
      escaped += "\\\\";
    } else if (character == '\n') {
      escaped += "\\n";
    } else if (character == '\r') {
      escaped += "\\r";
    } else {
      escaped += character;
    }
  }
  return escaped;
}

// Reverses Escaped in one pass from left to right, which keeps an escaped backslash followed by a
// plain "n" from turning into a line break. A backslash before any character but n or r yields
// that character, and a single one at the very end is kept.
std::string Unescaped(const std::string& value) {
  std::string plain;
  for (size_t index = 0; index < value.size(); ++index) {
    if (value[index] != '\\' || index + 1 == value.size()) {
      plain += value[index];
      continue;
    }
    const char next = value[++index];
    plain += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
  }
  return plain;
}

// A file that cannot be opened gives an empty string, not an error: LoadChunkFailures then finds
// no failures, and LoadJob reports an incomplete record.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Writes text to path through a temporary file and a rename.
void WriteWholeFile(const std::string& path, const std::string& text) {
  frontend::OutputFile file(path);
  frontend::WriteOutputAt(file, text.data(), text.size(), 0);
  frontend::CommitOutput(file);
}

std::string JoinChunks(const std::vector<int64_t>& chunks) {
  std::string text;
  for (const int64_t chunk : chunks) text += (text.empty() ? "" : ",") + std::to_string(chunk);
  return text;
}

std::vector<int64_t> SplitChunks(const std::string& text) {
  std::vector<int64_t> chunks;
  std::stringstream stream(text);
  for (std::string piece; std::getline(stream, piece, ',');) {
    if (!piece.empty()) chunks.push_back(frontend::ParseInteger(piece, "chunk", 0, INT64_MAX));
  }
  return chunks;
}

}  // namespace

bool Job::videoOutput() const { return frontend::IsVideoName(output); }
bool Job::videoInput() const { return frontend::IsVideoInputName(input); }

// A sequence output is its own pattern; for a video the tasks write numbered pictures into the job
// folder. The video's pattern is cached on first use, so folder, input, frames and applyOptions
// must be set before that, and later changes to them do not reach it.
std::string Job::framePattern() const {
  if (!videoOutput()) return output;
  // Every frame's file asks: the first picture's header is read once a run.
  if (!arrayFramePattern.empty()) return arrayFramePattern;
  // Float renders keep their values in EXR; 8 and 16 bits lose nothing in PNG.
  // The render takes the depth asked for, else the first picture's own: half
  // or float samples render in float (and PNG could not hold their half
  // samples); a video's in 8 or 16 bits.
  std::optional<sim::PixelDepth> depth;
  try {
    if (const std::optional<std::string> asked = OptionValue(applyOptions, "--depth")) {
      depth = frontend::ParseRenderDepth(*asked);
    }
    if (!depth && !videoInput()) depth = frontend::ReadFirstPicture(input, frames.first, depth).depth;
  } catch (const frontend::UsageError&) {
    // A depth velko-apply refuses, or a picture that cannot be read, fails the task that reads it.
  }
  // An unknown depth compares unequal to Float, so a video input without --depth, or a caught
  // UsageError, ends in .png.
  const bool floatRender = depth == sim::PixelDepth::Float;
  arrayFramePattern = PercentEscaped(folder) + "/frames/frame.%06d" + (floatRender ? ".exr" : ".png");
  return arrayFramePattern;
}

std::string Job::frameFile(int64_t frame) const {
  const std::string pattern = framePattern();
  // The dereference requires a placeholder in the pattern: SubmitJob refuses a sequence output
  // without one, and the pattern built for a video has %06d.
  return frontend::FrameFileName(*frontend::FindFramePattern(pattern), frame);
}

// Both ends of the span count, and a partial last chunk counts as one: frames 1-25 in chunks of 10
// give 24 / 10 + 1 = 3, and frames 1-20 give 19 / 10 + 1 = 2.
int64_t Job::chunkCount() const { return (frames.last - frames.first) / chunkSize + 1; }

// Chunks are numbered from 0 and the last is cut at the job's end: with frames 1-25 and chunks of
// 10, chunk 2 starts at 21 and ends at min(25, 30) = 25.
FrameSpan Job::chunkFrames(int64_t chunk) const {
  const int64_t first = frames.first + chunk * chunkSize;
  return {first, std::min(frames.last, first + (chunkSize - 1))};
}

std::string SpanText(FrameSpan span) {
  return span.first == span.last ? std::to_string(span.first)
                                 : std::to_string(span.first) + "-" + std::to_string(span.last);
}

// Empty lines are passed over, and a file that cannot be read gives an empty string.
std::string LastLineOf(const std::string& path) {
  std::ifstream file(path);
  std::string line, last;
  while (std::getline(file, line)) {
    if (!line.empty()) last = line;
  }
  return last;
}

bool HasFramePlaceholder(const std::string& name) { return frontend::FindFramePattern(name).has_value(); }

std::string DefaultJobFolder(const std::string& output) {
  // A video's name is taken as it is, '%' and all.
  if (frontend::IsVideoName(output)) return output + ".farm";
  const std::optional<frontend::FramePattern> pattern = frontend::FindFramePattern(output);
  if (!pattern) return output + ".farm";
  // The text before the frame number, its "%%" already read as "%"; the "x"
  // keeps a name that ends in '/' a folder.
  const std::filesystem::path before(pattern->before + "x");
  // For "/r/shot_%04d.png" the name goes from "shot_x" to "shot_" to "shot", giving
  // "/r/shot.farm". For "/r/%04d.png" nothing remains, so the folder is "/r/frames.farm".
  std::string name = before.filename().string();
  name.pop_back();
  while (!name.empty() && std::strchr("._- ", name.back()) != nullptr) name.pop_back();
  return (before.parent_path() / ((name.empty() ? "frames" : name) + ".farm")).string();
}

// Rewrites the whole record each time, so it is called again after a submission is added. Options
// and submissions keep their order, because LoadJob appends them as it reads. The folder itself is
// not stored.
void SaveJob(const Job& job) {
  std::string text = "# velko-farm job record: one setting per line\n";
  // Keys are written unescaped and must hold no space, since LoadJob ends the key at the first
  // one.
  const auto add = [&text](const std::string& key, const std::string& value) {
    text += key + " " + Escaped(value) + "\n";
  };
  add("input", job.input);
  add("output", job.output);
  add("velko-apply", job.applyProgram);
  add("velko-farm", job.farmProgram);
  add("frames", std::to_string(job.frames.first) + "-" + std::to_string(job.frames.last));
  add("chunk", std::to_string(job.chunkSize));
  for (const std::string& option : job.applyOptions) add("option", option);
  for (const std::string& option : job.sbatchOptions) add("sbatch", option);
  for (const Submission& submission : job.submissions) {
    // An array line holds the job id and its chunks, as in "array-job 812 0,1,4"; an encode line
    // holds the id alone.
    add(submission.encode ? "encode-job" : "array-job",
        submission.jobId + (submission.encode ? "" : " " + JoinChunks(submission.chunks)));
  }
  WriteWholeFile(job.folder + "/" + RecordName, text);
}

bool HoldsJob(const std::string& folder) { return FileComplete(folder + "/" + RecordName); }

Job LoadJob(const std::string& folder) {
  const std::string recordPath = folder + "/" + RecordName;
  if (!HoldsJob(folder)) throw FarmError("\"" + folder + "\" is not a velko-farm job folder (no " + RecordName + ")");
  Job job;
  // The folder comes from the argument, not the record. A "." as the scripts pass it normalizes to
  // a path ending in '/', which is stripped so that names can be joined to it.
  job.folder = std::filesystem::absolute(folder).lexically_normal().string();
  while (job.folder.size() > 1 && job.folder.back() == '/') job.folder.pop_back();
  std::stringstream lines(ReadWholeFile(recordPath));
  bool sawFrames = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.front() == '#') continue;
    const size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    // Only the first space separates, so paths and options keep their own spaces.
    const std::string value = space == std::string::npos ? std::string() : Unescaped(line.substr(space + 1));
    if (key == "input") {
      job.input = value;
    } else if (key == "output") {
      job.output = value;
    } else if (key == "velko-apply") {
      job.applyProgram = value;
    } else if (key == "velko-farm") {
      job.farmProgram = value;
    } else if (key == "frames") {
      job.frames = frontend::ParseFrameRange(value);
      sawFrames = true;
    } else if (key == "chunk") {
      // The lower limit of 1 keeps chunkCount from dividing by zero.
      job.chunkSize = frontend::ParseInteger(value, "chunk", 1, int64_t{1} << 30);
    } else if (key == "option") {
      job.applyOptions.push_back(value);
    } else if (key == "sbatch") {
      job.sbatchOptions.push_back(value);
    } else if (key == "array-job" || key == "encode-job") {
      const size_t split = value.find(' ');
      Submission submission{value.substr(0, split), {}, key == "encode-job"};
      if (split != std::string::npos) submission.chunks = SplitChunks(value.substr(split + 1));
      job.submissions.push_back(submission);
    }
  }
  // Only these settings are required. A record without a chunk line keeps the Job's initial
  // chunkSize, and keys not matched above are ignored.
  if (job.input.empty() || job.output.empty() || job.applyProgram.empty() || !sawFrames) {
    throw FarmError("\"" + recordPath + "\" is incomplete");
  }
  return job;
}

// Only the presence of a regular file is tested, not its content, so an empty file counts too.
// Whatever writes a frame must therefore give it its final name only once it is finished.
bool FileComplete(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool FrameComplete(const Job& job, int64_t frame) { return FileComplete(job.frameFile(frame)); }

// Returns the missing frames as inclusive spans, ascending and with at least one complete frame
// between them: if only frame 3 of 1-6 exists, the result is 1-2 and 4-6. Nothing missing gives an
// empty list.
std::vector<FrameSpan> IncompleteRuns(const Job& job, FrameSpan span) {
  std::vector<FrameSpan> runs;
  for (int64_t frame = span.first; frame <= span.last; ++frame) {
    if (FrameComplete(job, frame)) continue;
    if (!runs.empty() && runs.back().last == frame - 1) {
      runs.back().last = frame;
    } else {
      runs.push_back({frame, frame});
    }
  }
  return runs;
}

std::string ChunkLogName(int64_t chunk) { return "logs/chunk-" + std::to_string(chunk) + ".log"; }
std::string ChunkFailuresName(int64_t chunk) { return "logs/chunk-" + std::to_string(chunk) + ".failures"; }

// Each line is a frame number, a tab and the escaped reason; nothing before the tab means the
// chunk as a whole failed. Splitting at the first tab leaves later tabs in the reason, and lines
// without one are skipped.
std::vector<ChunkFailure> LoadChunkFailures(const Job& job, int64_t chunk) {
  std::vector<ChunkFailure> failures;
  std::stringstream lines(ReadWholeFile(job.folder + "/" + ChunkFailuresName(chunk)));
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    ChunkFailure failure;
    if (tab > 0) failure.frame = frontend::ParseInteger(line.substr(0, tab), "frame", 0, INT64_MAX);
    failure.reason = Unescaped(line.substr(tab + 1));
    failures.push_back(failure);
  }
  return failures;
}

// Starts the chunk with an empty failure file and reserves disk blocks for it, so that a disk
// filling up during the render is less likely to prevent recording why frames failed.
void ClearChunkFailures(const Job& job, int64_t chunk) {
  const int file =
      open((job.folder + "/" + ChunkFailuresName(chunk)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (file < 0) return;  // AddChunkFailure says what fails
  // Room beyond the end, the size kept 0: a line per frame and one for the
  // chunk, well above what a reason takes. File systems without it skip it.
  constexpr int64_t BytesPerLine = 512;
  // A chunk of 10 frames gives 9 + 2 = 11 lines, or 5632 bytes; the cap of 2048 lines limits the
  // reservation to 1 MiB.
  const int64_t lines = job.chunkFrames(chunk).last - job.chunkFrames(chunk).first + 2;
  // The size must stay 0, because appends start at the end of the file and
  // RemoveEmptyChunkFailures tests the size. The result is ignored, since the reservation is only
  // a help.
  fallocate(file, FALLOC_FL_KEEP_SIZE, 0, std::min(lines, int64_t{2048}) * BytesPerLine);
  close(file);
}

// Appends the failure as one line with a single write. If that fails, the failure and the cause go
// to stderr and the caller is not told.
void AddChunkFailure(const Job& job, int64_t chunk, const ChunkFailure& failure) {
  const std::string path = job.folder + "/" + ChunkFailuresName(chunk);
  const std::string line =
      (failure.frame ? std::to_string(*failure.frame) : std::string()) + '\t' + Escaped(failure.reason) + '\n';
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  bool written = false;
  int error = errno;  // open's, when it failed
  if (file >= 0) {
    errno = 0;
    written = write(file, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    error = errno != 0 ? errno : ENOSPC;  // a write cut short sets none
  }
  // Some file systems report a failed write only at close. The error is taken from close only if
  // the write seemed to succeed, so an earlier cause is not replaced.
  if (file >= 0 && close(file) != 0 && written) {
    written = false;
    error = errno;
  }
  if (written) return;
  std::fprintf(stderr, "velko-farm: cannot record in \"%s\" that %s failed (%s): %s\n", path.c_str(),
               failure.frame ? ("frame " + std::to_string(*failure.frame)).c_str() : "the chunk",
               failure.reason.c_str(), std::strerror(error));
  std::fflush(stderr);
}

// A file with recorded failures stays for LoadChunkFailures, and a missing file is no error.
void RemoveEmptyChunkFailures(const Job& job, int64_t chunk) {
  const std::string path = job.folder + "/" + ChunkFailuresName(chunk);
  struct stat status {};
  if (stat(path.c_str(), &status) == 0 && status.st_size == 0) std::remove(path.c_str());
}

// Accepts "--name value" and "--name=value", and the last one given wins: "--depth 8 --depth=16"
// yields "16". A name at the very end with no value after it is ignored.
std::optional<std::string> OptionValue(const std::vector<std::string>& options, const std::string& name) {
  std::optional<std::string> value;
  for (size_t index = 0; index < options.size(); ++index) {
    if (options[index] == name && index + 1 < options.size()) {
      value = options[++index];
    } else if (options[index].rfind(name + "=", 0) == 0) {
      value = options[index].substr(name.size() + 1);
    }
  }
  return value;
}

}  // namespace velko::farm
