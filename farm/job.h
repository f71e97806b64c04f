// A farm job as its folder keeps it: what to render, how it was cut into
// chunks, and which Slurm jobs were submitted for it. The folder sits beside
// the output and holds the record, the sbatch scripts and the tasks' logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frontend/text_parse.h"

namespace velko::farm {

// A mistake in the command line or the job folder; the tool prints it on one line.
using FarmError = frontend::UsageError;
using FrameSpan = frontend::FrameRange;
// A command line asking for what cannot be done (exit code 2, where other failures give 1).
struct CommandLineError : FarmError {
  using FarmError::FarmError;
};

// One sbatch submission: an array of chunks, or the encode job (no chunks).
struct Submission {
  std::string jobId;
  std::vector<int64_t> chunks;
  bool encode = false;
};

struct Job {
  std::string folder;  // absolute
  std::string input;   // absolute; a sequence pattern or a video
  std::string output;  // absolute; a sequence pattern or a video
  std::string applyProgram;
  std::string farmProgram;
  std::vector<std::string> applyOptions;   // the user's, passed on verbatim
  std::vector<std::string> sbatchOptions;  // --partition=..., --time=..., --cpus-per-task=...
  FrameSpan frames;
  int64_t chunkSize = 1;
  std::vector<Submission> submissions;
  mutable std::string arrayFramePattern;  // framePattern's, once worked out

  bool videoOutput() const;
  bool videoInput() const;
  // Where the array writes its frames: the output, or a lossless sequence in the folder.
  std::string framePattern() const;
  std::string frameFile(int64_t frame) const;
  int64_t chunkCount() const;
  FrameSpan chunkFrames(int64_t chunk) const;
};

bool HasFramePlaceholder(const std::string& name);
// "7" or "1-48".
std::string SpanText(FrameSpan span);
// '%' doubled, as sequence names (and Slurm's log names) write a percent sign.
std::string PercentEscaped(const std::string& text);

// "out.%04d.png" -> "out.farm", "clip.mp4" -> "clip.mp4.farm", in the output's folder.
std::string DefaultJobFolder(const std::string& output);

constexpr const char* RecordName = "job.record";
// The encode job's last line when it succeeded, read back by status.
constexpr const char* VideoWrittenLine = "velko-farm: video written: ";
constexpr const char* ArrayScriptName = "job.sbatch";
constexpr const char* EncodeScriptName = "encode.sbatch";

void SaveJob(const Job& job);            // written whole, then renamed over the old record
Job LoadJob(const std::string& folder);  // throws FarmError when the folder holds no job
bool HoldsJob(const std::string& folder);

// True when the file exists under its final name: every writer here and in
// velko-apply writes a temporary file and renames it, so that is completeness.
bool FileComplete(const std::string& path);
bool FrameComplete(const Job& job, int64_t frame);

// Runs of consecutive frames in span that are not complete.
std::vector<FrameSpan> IncompleteRuns(const Job& job, FrameSpan span);

// Per-chunk problems written by the task and read by status: one line per
// failed frame, or one for the whole chunk (frame empty).
struct ChunkFailure {
  std::optional<int64_t> frame;
  std::string reason;
};
std::string ChunkLogName(int64_t chunk);       // Slurm's output of the task, in logs/
std::string ChunkFailuresName(int64_t chunk);  // our record of its failures, in logs/
std::vector<ChunkFailure> LoadChunkFailures(const Job& job, int64_t chunk);
// Empties the record at the start of a task, and sets room aside in it for a
// line per frame of the chunk where the file system allows: frames that fail
// because the disk is full must still find room for their reasons.
void ClearChunkFailures(const Job& job, int64_t chunk);
// A failure that cannot be recorded is said on stderr (the task's log).
void AddChunkFailure(const Job& job, int64_t chunk, const ChunkFailure& failure);
// At the end of a task without failures: the empty record goes, and with it the room set aside.
void RemoveEmptyChunkFailures(const Job& job, int64_t chunk);

// The last line of a file that is not empty; empty when there is none.
std::string LastLineOf(const std::string& path);

// The value of a velko-apply option in the user's options ("--depth 32" or
// "--depth=32"), the last one given.
std::optional<std::string> OptionValue(const std::vector<std::string>& options, const std::string& name);

}  // namespace velko::farm
