#include "farm/job.h"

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
namespace {

struct Placeholder {
  size_t start = 0;   // index of its '%'
  size_t length = 0;  // "%d" 2, "%04d" 4
  int width = 0;
};

// The one placeholder of a name, nullopt for none; throws for two or a stray '%'.
std::optional<Placeholder> FindPlaceholder(const std::string& name) {
  std::optional<Placeholder> found;
  for (size_t index = 0; index < name.size(); ++index) {
    if (name[index] != '%') continue;
    if (index + 1 < name.size() && name[index + 1] == '%') {
      ++index;
      continue;
    }
    Placeholder placeholder{index, 0, 0};
    size_t cursor = index + 1;
    if (cursor + 1 < name.size() && name[cursor] == '0' && std::isdigit(static_cast<unsigned char>(name[cursor + 1]))) {
      placeholder.width = name[cursor + 1] - '0';
      cursor += 2;
    }
    if (cursor >= name.size() || name[cursor] != 'd') {
      throw FarmError("\"" + name + "\": a '%' that is not %d, %0Nd or %%");
    }
    placeholder.length = cursor + 1 - index;
    if (found) throw FarmError("\"" + name + "\": more than one frame number placeholder");
    found = placeholder;
    index = cursor;
  }
  return found;
}

std::string WithoutPercentEscapes(const std::string& text) {
  std::string plain;
  for (size_t index = 0; index < text.size(); ++index) {
    plain += text[index];
    if (text[index] == '%' && index + 1 < text.size() && text[index + 1] == '%') ++index;
  }
  return plain;
}

std::string PercentEscaped(const std::string& text) {
  std::string escaped;
  for (const char character : text) {
    escaped += character;
    if (character == '%') escaped += '%';
  }
  return escaped;
}

std::string Lowered(std::string text) {
  for (char& character : text) character = static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
  return text;
}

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

std::string ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Writes text to path through a temporary file and a rename.
void WriteWholeFile(const std::string& path, const std::string& text) {
  const std::string temporary = TemporaryNameBeside(path);
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << text;
    file.flush();
    if (!file) {
      std::remove(temporary.c_str());
      throw FarmError("cannot write \"" + path + "\"");
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    std::remove(temporary.c_str());
    throw FarmError("cannot write \"" + path + "\": " + reason);
  }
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
    if (!piece.empty()) chunks.push_back(ParseCount(piece, "chunk", 0, INT64_MAX));
  }
  return chunks;
}

}  // namespace

bool Job::videoOutput() const { return IsVideoName(output); }
bool Job::videoInput() const { return IsVideoName(input); }

std::string Job::framePattern() const {
  if (!videoOutput()) return output;
  const std::optional<std::string> depth = OptionValue(applyOptions, "--depth");
  // Float renders keep their values in EXR; 8 and 16 bits lose nothing in PNG.
  return PercentEscaped(folder) + "/frames/frame.%06d" + (depth == "32" ? ".exr" : ".png");
}

int64_t Job::chunkCount() const { return (frames.last - frames.first) / chunkSize + 1; }

FrameSpan Job::chunkFrames(int64_t chunk) const {
  const int64_t first = frames.first + chunk * chunkSize;
  return {first, std::min(frames.last, first + (chunkSize - 1))};
}

bool HasFramePlaceholder(const std::string& name) { return FindPlaceholder(name).has_value(); }

std::string FrameFileName(const std::string& pattern, int64_t frame) {
  const std::optional<Placeholder> placeholder = FindPlaceholder(pattern);
  if (!placeholder) return WithoutPercentEscapes(pattern);
  std::string number = std::to_string(frame);
  if (number.size() < static_cast<size_t>(placeholder->width)) {
    number.insert(0, static_cast<size_t>(placeholder->width) - number.size(), '0');
  }
  return WithoutPercentEscapes(pattern.substr(0, placeholder->start)) + number +
         WithoutPercentEscapes(pattern.substr(placeholder->start + placeholder->length));
}

bool IsVideoName(const std::string& name) {
  const std::string extension = Lowered(std::filesystem::path(name).extension().string());
  for (const char* video : {".mp4", ".mov", ".m4v", ".mkv", ".avi", ".webm"}) {
    if (extension == video) return true;
  }
  return false;
}

int64_t ParseCount(const std::string& text, const std::string& what, int64_t minimum, int64_t maximum) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end || value < minimum || value > maximum) {
    throw FarmError(what + ": \"" + text + "\" is not a whole number from " + std::to_string(minimum) + " to " +
                    std::to_string(maximum));
  }
  return value;
}

FrameSpan ParseFrameSpan(const std::string& text) {
  // Frame numbers stay far from the limits so chunk arithmetic cannot overflow.
  constexpr int64_t Largest = int64_t{1} << 40;
  const size_t dash = text.find('-', 1);
  FrameSpan span;
  span.first = ParseCount(text.substr(0, dash), "--frames", 0, Largest);
  span.last = dash == std::string::npos ? span.first : ParseCount(text.substr(dash + 1), "--frames", 0, Largest);
  if (span.last < span.first) throw FarmError("--frames: \"" + text + "\" ends before it starts");
  return span;
}

std::string DefaultJobFolder(const std::string& output) {
  const std::filesystem::path path(output);
  std::string name = path.filename().string();
  if (const std::optional<Placeholder> placeholder = FindPlaceholder(name)) {
    std::string before = WithoutPercentEscapes(name.substr(0, placeholder->start));
    while (!before.empty() && std::strchr("._- ", before.back()) != nullptr) before.pop_back();
    name = before.empty() ? "frames" : before;
  } else {
    name = WithoutPercentEscapes(name);
  }
  return (path.parent_path() / (name + ".farm")).string();
}

void SaveJob(const Job& job) {
  std::string text = "# velko-farm job record: one setting per line\n";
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
  job.folder = std::filesystem::absolute(folder).lexically_normal().string();
  while (job.folder.size() > 1 && job.folder.back() == '/') job.folder.pop_back();
  std::stringstream lines(ReadWholeFile(recordPath));
  bool sawFrames = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.front() == '#') continue;
    const size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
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
      job.frames = ParseFrameSpan(value);
      sawFrames = true;
    } else if (key == "chunk") {
      job.chunkSize = ParseCount(value, "chunk", 1, INT64_MAX / 2);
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
  if (job.input.empty() || job.output.empty() || job.applyProgram.empty() || !sawFrames) {
    throw FarmError("\"" + recordPath + "\" is incomplete");
  }
  return job;
}

bool FileComplete(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool FrameComplete(const Job& job, int64_t frame) { return FileComplete(FrameFileName(job.framePattern(), frame)); }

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

std::vector<ChunkFailure> LoadChunkFailures(const Job& job, int64_t chunk) {
  std::vector<ChunkFailure> failures;
  std::stringstream lines(ReadWholeFile(job.folder + "/" + ChunkFailuresName(chunk)));
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    ChunkFailure failure;
    if (tab > 0) failure.frame = ParseCount(line.substr(0, tab), "frame", 0, INT64_MAX);
    failure.reason = Unescaped(line.substr(tab + 1));
    failures.push_back(failure);
  }
  return failures;
}

void ClearChunkFailures(const Job& job, int64_t chunk) {
  std::remove((job.folder + "/" + ChunkFailuresName(chunk)).c_str());
}

void AddChunkFailure(const Job& job, int64_t chunk, const ChunkFailure& failure) {
  std::ofstream file(job.folder + "/" + ChunkFailuresName(chunk), std::ios::app);
  file << (failure.frame ? std::to_string(*failure.frame) : std::string()) << '\t' << Escaped(failure.reason)
       << '\n';
}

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

std::string TemporaryNameBeside(const std::string& destination) {
  const std::filesystem::path path(destination);
  const std::string extension = path.extension().string();
  std::string name = (path.parent_path() / ("." + path.stem().string() + ".partial-XXXXXX" + extension)).string();
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  const int descriptor = mkstemps(buffer.data(), static_cast<int>(extension.size()));
  if (descriptor < 0) throw FarmError("cannot write in the folder of \"" + destination + "\": " + std::strerror(errno));
  // mkstemps makes files only the owner may read; the result gets the usual mode.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(descriptor, static_cast<mode_t>(0666 & ~mask));
  close(descriptor);
  return buffer.data();
}

}  // namespace velko::farm
