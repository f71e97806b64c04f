#include "farm/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "farm/process.h"
#include "farm/slurm.h"
#include "frontend/host_frames.h"
#include "frontend/image_io.h"
#include "frontend/output_file.h"
#include "frontend/video.h"

namespace velko::farm {
namespace {

namespace fs = std::filesystem;

std::string Absolute(const std::string& path) { return fs::absolute(path).lexically_normal().string(); }

std::string SpanText(FrameSpan span) {
  return span.first == span.last ? std::to_string(span.first)
                                 : std::to_string(span.first) + "-" + std::to_string(span.last);
}

// The program beside this one (velko-apply is built and installed next to velko-farm), else from PATH.
std::string FindProgram(const std::string& name) {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (!error && FileComplete((self.parent_path() / name).string())) return (self.parent_path() / name).string();
  if (const char* path = std::getenv("PATH")) {
    std::stringstream folders(path);
    for (std::string folder; std::getline(folders, folder, ':');) {
      const fs::path candidate = fs::path(folder.empty() ? "." : folder) / name;
      if (access(candidate.c_str(), X_OK) == 0) return Absolute(candidate.string());
    }
  }
  throw FarmError("cannot find " + name + " beside velko-farm or on PATH");
}

std::string SelfProgram() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) throw FarmError("cannot find velko-farm's own file");
  return self.string();
}

// Comments in the scripts show names as they are, but never a line break that
// would end the comment.
std::string ForComment(std::string text) {
  for (char& character : text) {
    if (std::iscntrl(static_cast<unsigned char>(character))) character = '?';
  }
  return text;
}

std::string Quoted(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& argument : arguments) text += (text.empty() ? "" : " ") + ShellQuoted(argument);
  return text;
}

// Slurm's job name: letters, digits and a few marks from the folder's name.
std::string JobName(const Job& job) {
  std::string name = "velko-";
  for (const char character : fs::path(job.folder).stem().string()) {
    const bool plain =
        std::isalnum(static_cast<unsigned char>(character)) || character == '-' || character == '_' || character == '.';
    if (plain) name += character;
  }
  return name.substr(0, 40);
}

// velko-apply's options for a video output: those taking a value, and the flag.
const char* const videoOptionsWithValue[] = {"--codec", "--crf", "--pix-fmt"};
constexpr const char* noAudioFlag = "--no-audio";

std::vector<std::string> WithoutVideoOptions(const std::vector<std::string>& options) {
  std::vector<std::string> kept;
  for (size_t index = 0; index < options.size(); ++index) {
    const std::string& option = options[index];
    if (option == noAudioFlag) continue;
    bool video = false;
    for (const char* name : videoOptionsWithValue) {
      if (option == name) {
        video = true;
        ++index;  // and its value
      } else if (option.rfind(std::string(name) + "=", 0) == 0) {
        video = true;
      }
    }
    if (!video) kept.push_back(option);
  }
  return kept;
}

frontend::VideoSettings VideoSettingsOf(const std::vector<std::string>& options) {
  frontend::VideoSettings settings;
  settings.codec = OptionValue(options, "--codec").value_or("");
  if (const std::optional<std::string> crf = OptionValue(options, "--crf")) {
    settings.crf = static_cast<int>(frontend::ParseInteger(*crf, "--crf", 0, 63));
  }
  settings.pixelFormat = OptionValue(options, "--pix-fmt").value_or("");
  settings.keepSound = std::find(options.begin(), options.end(), noAudioFlag) == options.end();
  return settings;
}

std::vector<std::string> ApplyArguments(const Job& job, FrameSpan span) {
  std::vector<std::string> arguments = {job.applyProgram, job.input, job.framePattern(), "--frames", SpanText(span)};
  const auto given = [&job](const std::string& name) {
    return std::any_of(job.applyOptions.begin(), job.applyOptions.end(), [&name](const std::string& option) {
      return option == name || option.rfind(name + "=", 0) == 0;
    });
  };
  if (!given("--quiet") && !given("-q")) arguments.push_back("--quiet");
  // The host's threads fit the cores Slurm gave the task; the pictures are the same at any count.
  const char* cpus = std::getenv("SLURM_CPUS_PER_TASK");
  if (cpus != nullptr && *cpus != '\0' && !given("--threads")) {
    arguments.insert(arguments.end(), {"--threads", cpus});
  }
  // How the video is encoded is the encode job's business; the array writes pictures.
  const std::vector<std::string> options = job.videoOutput() ? WithoutVideoOptions(job.applyOptions) : job.applyOptions;
  arguments.insert(arguments.end(), options.begin(), options.end());
  return arguments;
}

void WriteScript(const std::string& path, const std::string& text) {
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file) throw FarmError("cannot write \"" + path + "\"");
  }
  chmod(path.c_str(), 0755);
}

std::string SbatchLines(const Job& job, const std::string& name) {
  std::string lines = "#SBATCH --job-name=" + name + "\n";
  for (const std::string& option : job.sbatchOptions) lines += "#SBATCH " + option + "\n";
  return lines;
}

void WriteArrayScript(const Job& job) {
  const int64_t chunks = job.chunkCount();
  std::vector<std::string> example = ApplyArguments(job, job.chunkFrames(0));
  example.front() = "velko-apply";
  std::string text = "#!/bin/sh\n";
  text += "# Written by velko-farm submit, and kept so that the job can be read and run again.\n";
  text += "# Frames " + SpanText(job.frames) + " of " + ForComment(ShellQuoted(job.input)) + "\n";
  text += "# into " + ForComment(ShellQuoted(job.output)) + ",\n";
  text += "# " + std::to_string(job.chunkSize) + " frames a task (" + std::to_string(chunks) +
          " tasks). Each task renders the frames of its chunk that are not yet complete,\n";
  text += "# as the first one would with:\n#   " + ForComment(Quoted(example)) + "\n";
  text += "# Run it again from this folder: `sbatch " + std::string(ArrayScriptName) +
          "` for every chunk, or `velko-farm resume .` for the chunks with frames left.\n";
  text += SbatchLines(job, JobName(job));
  text += "#SBATCH --array=0-" + std::to_string(chunks - 1) + "\n";
  text += "#SBATCH --output=" + std::string("logs/chunk-%a.log") + "\n";
  text += "exec " + ShellQuoted(job.farmProgram) + " task .\n";
  WriteScript(job.folder + "/" + ArrayScriptName, text);
}

void WriteEncodeScript(const Job& job) {
  std::string text = "#!/bin/sh\n";
  text += "# Written by velko-farm submit: assembles the frames in frames/ into\n";
  text += "# " + ForComment(ShellQuoted(job.output)) +
          (job.videoInput() ? ", with the sound of " + ForComment(ShellQuoted(job.input)) : std::string()) + ".\n";
  text += "# Submitted to run after the array has rendered every frame (afterok).\n";
  text += SbatchLines(job, JobName(job) + "-encode");
  text += "#SBATCH --output=logs/encode.log\n";
  // Gone from the queue when the array fails, rather than pending forever.
  text += "#SBATCH --kill-on-invalid-dep=yes\n";
  text += "exec " + ShellQuoted(job.farmProgram) + " encode .\n";
  WriteScript(job.folder + "/" + EncodeScriptName, text);
}

// The encoder's last line when it succeeded, read back by status.
constexpr const char* VideoWrittenLine = "velko-farm: video written: ";

// ---- what the job folder and Slurm say ----

enum class FrameState { Done, Queued, Running, Failed, Missing };

struct Survey {
  std::vector<FrameState> states;      // by frame - first
  std::map<int64_t, std::string> why;  // failed and missing frames: the reason or the task
  std::vector<std::string> liveArrays;
  std::string encodeJob;    // the latest, or empty
  std::string encodeState;  // live state, ended state, or empty
  bool videoWritten = false;
};

std::vector<std::string> AllJobIds(const Job& job) {
  std::vector<std::string> ids;
  for (const Submission& submission : job.submissions) ids.push_back(submission.jobId);
  return ids;
}

std::string LastLineOf(const std::string& path) {
  std::ifstream file(path);
  std::string line, last;
  while (std::getline(file, line)) {
    if (!line.empty()) last = line;
  }
  return last;
}

Survey SurveyJob(const Job& job) {
  Survey survey;
  const std::vector<std::string> ids = AllJobIds(job);
  const TaskStates live = LiveTasks(ids);
  std::map<int64_t, std::string> latestTask;  // chunk -> its latest array job
  for (const Submission& submission : job.submissions) {
    if (submission.encode) {
      survey.encodeJob = submission.jobId;
    } else {
      for (const int64_t chunk : submission.chunks) latestTask[chunk] = submission.jobId;
    }
  }
  for (const auto& [key, state] : live) {
    const std::string jobId = key.substr(0, key.find('_'));
    if (key.find('_') != std::string::npos &&
        std::find(survey.liveArrays.begin(), survey.liveArrays.end(), jobId) == survey.liveArrays.end()) {
      survey.liveArrays.push_back(jobId);
    }
  }
  const TaskStates ended = EndedTasks(ids);

  survey.states.assign(static_cast<size_t>(job.frames.last - job.frames.first + 1), FrameState::Missing);
  for (int64_t chunk = 0; chunk < job.chunkCount(); ++chunk) {
    const FrameSpan span = job.chunkFrames(chunk);
    std::string task, liveState, endedState;
    if (const auto found = latestTask.find(chunk); found != latestTask.end()) {
      task = TaskKey(found->second, chunk);
      if (const auto state = live.find(task); state != live.end()) liveState = state->second;
      if (const auto state = ended.find(task); state != ended.end()) endedState = state->second;
    }
    std::map<int64_t, std::string> frameFailures;
    std::string chunkFailure;
    if (liveState.empty()) {
      for (const ChunkFailure& failure : LoadChunkFailures(job, chunk)) {
        if (failure.frame) {
          frameFailures[*failure.frame] = failure.reason;
        } else {
          chunkFailure = failure.reason;
        }
      }
      if (chunkFailure.empty() && !endedState.empty() && endedState != "COMPLETED") {
        chunkFailure = "task " + task + " ended " + endedState;
      }
    }
    for (int64_t frame = span.first; frame <= span.last; ++frame) {
      FrameState& state = survey.states[static_cast<size_t>(frame - job.frames.first)];
      if (FrameComplete(job, frame)) {
        state = FrameState::Done;
      } else if (liveState == "RUNNING" || liveState == "COMPLETING") {
        state = FrameState::Running;
      } else if (!liveState.empty()) {
        state = FrameState::Queued;
      } else if (const auto failure = frameFailures.find(frame); failure != frameFailures.end()) {
        state = FrameState::Failed;
        survey.why[frame] = failure->second;
      } else if (!chunkFailure.empty()) {
        state = FrameState::Failed;
        survey.why[frame] = chunkFailure;
      } else {
        state = FrameState::Missing;
      }
      if (state == FrameState::Running || state == FrameState::Queued) survey.why[frame] = task;
    }
  }
  if (!survey.encodeJob.empty()) {
    if (const auto state = live.find(survey.encodeJob); state != live.end()) {
      survey.encodeState = state->second;
    } else if (const auto ended_state = ended.find(survey.encodeJob); ended_state != ended.end()) {
      survey.encodeState = ended_state->second;
    }
  }
  // The latest encoder's log says whether the file there is its work or older.
  survey.videoWritten = job.videoOutput() && FileComplete(job.output) && !live.count(survey.encodeJob) &&
                        LastLineOf(job.folder + "/logs/encode.log").rfind(VideoWrittenLine, 0) == 0;
  return survey;
}

const char* StateName(FrameState state) {
  switch (state) {
    case FrameState::Done:
      return "done";
    case FrameState::Queued:
      return "queued";
    case FrameState::Running:
      return "running";
    case FrameState::Failed:
      return "failed";
    case FrameState::Missing:
      return "missing";
  }
  return "?";
}

bool AllFramesDone(const Survey& survey) {
  return std::all_of(survey.states.begin(), survey.states.end(), [](FrameState s) { return s == FrameState::Done; });
}

bool JobComplete(const Job& job, const Survey& survey) {
  return AllFramesDone(survey) && (!job.videoOutput() || survey.videoWritten);
}

void PrintSurvey(const Job& job, const Survey& survey) {
  std::map<FrameState, int64_t> counts;
  for (const FrameState state : survey.states) ++counts[state];
  std::printf("%s\n", job.folder.c_str());
  std::printf("frames %s, %" PRId64 " chunks of %" PRId64 ": %" PRId64 " done, %" PRId64 " running, %" PRId64
              " queued, %" PRId64 " failed, %" PRId64 " missing\n",
              SpanText(job.frames).c_str(), job.chunkCount(), job.chunkSize, counts[FrameState::Done],
              counts[FrameState::Running], counts[FrameState::Queued], counts[FrameState::Failed],
              counts[FrameState::Missing]);
  // One line per run of frames that share a state and a reason.
  for (size_t index = 0; index < survey.states.size();) {
    const FrameState state = survey.states[index];
    const int64_t first = job.frames.first + static_cast<int64_t>(index);
    const auto reason = survey.why.find(first);
    const std::string why = reason == survey.why.end() ? std::string() : reason->second;
    size_t end = index + 1;
    while (end < survey.states.size() && survey.states[end] == state) {
      const auto next = survey.why.find(job.frames.first + static_cast<int64_t>(end));
      if ((next == survey.why.end() ? std::string() : next->second) != why) break;
      ++end;
    }
    if (state != FrameState::Done) {
      const FrameSpan span{first, job.frames.first + static_cast<int64_t>(end) - 1};
      const bool isTask = state != FrameState::Failed;
      std::printf("%s %s%s%s\n", StateName(state), SpanText(span).c_str(),
                  why.empty() ? "" : (isTask ? " (task " : ": "),
                  why.empty() ? "" : (why + (isTask ? ")" : "")).c_str());
    }
    index = end;
  }
  if (job.videoOutput()) {
    if (survey.videoWritten) {
      std::printf("video written: %s\n", job.output.c_str());
    } else if (survey.encodeState == "PENDING" || survey.encodeState == "RUNNING") {
      std::printf("video %s (job %s): %s\n", survey.encodeState == "PENDING" ? "waiting for its frames" : "encoding",
                  survey.encodeJob.c_str(), job.output.c_str());
    } else {
      std::string reason = AllFramesDone(survey) ? LastLineOf(job.folder + "/logs/encode.log") : "";
      if (!AllFramesDone(survey)) reason = "its frames are not all done";
      std::printf("video not written%s%s\n", reason.empty() ? "" : ": ", reason.c_str());
    }
  }
}

int WaitForJobs(const Job& job) {
  std::printf("waiting for the jobs to end...\n");
  std::fflush(stdout);
  // Asked often at first, then less, to spare the controller during a long render.
  std::chrono::milliseconds pause(250);
  while (!LiveTasks(AllJobIds(job)).empty()) {
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 3 / 2, std::chrono::milliseconds(10000));
  }
  const Survey survey = SurveyJob(job);
  PrintSurvey(job, survey);
  return JobComplete(job, survey) ? 0 : 1;
}

// Submits the array for chunks and, for a video, the encode job after it.
void SubmitWork(Job& job, const std::vector<int64_t>& chunks, const std::vector<std::string>& otherLiveArrays) {
  std::string arrayJob;
  if (!chunks.empty()) {
    // "0-3,7,9-12": runs of chunks as ranges.
    std::string list;
    for (size_t index = 0; index < chunks.size();) {
      size_t end = index + 1;
      while (end < chunks.size() && chunks[end] == chunks[end - 1] + 1) ++end;
      list += (list.empty() ? "" : ",") + SpanText({chunks[index], chunks[end - 1]});
      index = end;
    }
    try {
      // Slurm reads '%' in log names, also in the folder's part of the name.
      arrayJob = SubmitScript(job.folder, ArrayScriptName,
                              {"--array=" + list, "--output=" + PercentEscaped(job.folder) + "/logs/chunk-%a.log"});
    } catch (const FarmError& error) {
      // Slurm's default MaxArraySize allows task numbers up to 1000.
      if (chunks.back() < 1000) throw;
      throw FarmError(std::string(error.what()) + " (the cluster may take fewer than " +
                      std::to_string(chunks.back() + 1) + " array tasks: a larger --chunk makes fewer)");
    }
    job.submissions.push_back({arrayJob, chunks, false});
    SaveJob(job);
    std::printf("array job %s: %zu task%s for frames %s\n", arrayJob.c_str(), chunks.size(),
                chunks.size() == 1 ? "" : "s", SpanText(job.frames).c_str());
  }
  if (job.videoOutput()) {
    // The encoder checks every frame itself, so older arrays need only have ended.
    std::string dependency;
    if (!arrayJob.empty()) dependency = "afterok:" + arrayJob;
    for (const std::string& other : otherLiveArrays) {
      dependency += (dependency.empty() ? "afterany:" : ",afterany:") + other;
    }
    std::vector<std::string> extra = {"--output=" + PercentEscaped(job.folder) + "/logs/encode.log"};
    if (!dependency.empty()) extra.push_back("--dependency=" + dependency);
    const std::string encodeJob = SubmitScript(job.folder, EncodeScriptName, extra);
    job.submissions.push_back({encodeJob, {}, true});
    SaveJob(job);
    std::printf("encode job %s: %s\n", encodeJob.c_str(), job.output.c_str());
  }
  std::printf("watch:  velko-farm status %s\n        squeue --jobs=%s\n", ShellQuoted(job.folder).c_str(),
              [&job] {
                std::string ids;
                for (const std::string& id : AllJobIds(job)) ids += (ids.empty() ? "" : ",") + id;
                return ids;
              }()
                  .c_str());
  std::fflush(stdout);
}

std::vector<int64_t> ChunksWithWork(const Job& job) {
  std::vector<int64_t> chunks;
  for (int64_t chunk = 0; chunk < job.chunkCount(); ++chunk) {
    if (!IncompleteRuns(job, job.chunkFrames(chunk)).empty()) chunks.push_back(chunk);
  }
  return chunks;
}

}  // namespace

int SubmitJob(const SubmitRequest& request) {
  Job job;
  job.input = Absolute(request.input);
  job.output = Absolute(request.output);
  if (!job.videoInput() && !HasFramePlaceholder(job.input)) {
    throw CommandLineError("INPUT \"" + request.input + "\" must be a sequence (a name with %04d) or a video");
  }
  if (!job.videoOutput() && !HasFramePlaceholder(job.output)) {
    throw CommandLineError("OUTPUT \"" + request.output + "\" must be a sequence (a name with %04d) or a video");
  }
  if (job.input == job.output) throw CommandLineError("OUTPUT is the INPUT: the input is never written over");
  if (request.frames) {
    job.frames = *request.frames;
  } else if (job.videoInput()) {
    const std::optional<int64_t> count = frontend::ProbeVideo(job.input).frameCount;
    if (!count || *count < 1)
      throw FarmError("\"" + request.input + "\" does not say how many frames it has: give --frames");
    job.frames = {0, *count - 1};
  } else {
    throw CommandLineError("--frames A-B is needed for a sequence");
  }
  if (job.videoOutput()) {
    // Checked here, before anything is submitted: the encode job would refuse them at the end.
    try {
      frontend::CheckVideoSettings(VideoSettingsOf(request.applyOptions), job.output);
    } catch (const FarmError& error) {
      throw CommandLineError(error.what());
    }
  }
  job.chunkSize = request.chunkSize;
  job.applyOptions = request.applyOptions;
  job.sbatchOptions = request.sbatchOptions;
  job.applyProgram = FindProgram("velko-apply");
  job.farmProgram = SelfProgram();
  job.folder = Absolute(request.jobFolder.empty() ? DefaultJobFolder(job.output) : request.jobFolder);
  if (HoldsJob(job.folder)) {
    throw FarmError("\"" + job.folder + "\" holds a job already: see velko-farm status or resume, or remove it");
  }
  std::error_code error;
  fs::create_directories(job.folder + "/logs", error);
  if (!error && job.videoOutput()) fs::create_directories(job.folder + "/frames", error);
  if (error) throw FarmError("cannot make the job folder \"" + job.folder + "\": " + error.message());
  WriteArrayScript(job);
  if (job.videoOutput()) WriteEncodeScript(job);
  SaveJob(job);
  std::printf("job folder: %s\n", job.folder.c_str());

  const std::vector<int64_t> chunks = ChunksWithWork(job);
  if (chunks.empty()) std::printf("every frame is complete already\n");
  if (!chunks.empty() || (job.videoOutput() && !FileComplete(job.output))) SubmitWork(job, chunks, {});
  return request.wait ? WaitForJobs(job) : 0;
}

int ShowStatus(const std::string& folder) {
  const Job job = LoadJob(folder);
  PrintSurvey(job, SurveyJob(job));
  return 0;
}

int ResumeJob(const std::string& folder, bool wait) {
  Job job = LoadJob(folder);
  const Survey survey = SurveyJob(job);
  std::vector<int64_t> chunks;
  for (int64_t chunk = 0; chunk < job.chunkCount(); ++chunk) {
    const FrameSpan span = job.chunkFrames(chunk);
    bool needed = false;
    for (int64_t frame = span.first; frame <= span.last; ++frame) {
      const FrameState state = survey.states[static_cast<size_t>(frame - job.frames.first)];
      needed = needed || state == FrameState::Failed || state == FrameState::Missing;
    }
    if (needed) chunks.push_back(chunk);
  }
  const bool encodeLive = survey.encodeState == "PENDING" || survey.encodeState == "RUNNING";
  const bool encodeNeeded = job.videoOutput() && (!chunks.empty() || (!survey.videoWritten && !encodeLive));
  if (chunks.empty() && !encodeNeeded) {
    std::printf("nothing to resume: every frame is done, queued or running\n");
  } else {
    // An encode job still waiting would wait for an array that can no longer succeed.
    if (job.videoOutput() && encodeLive && !chunks.empty()) CancelJobs({survey.encodeJob});
    std::vector<std::string> others;
    for (const std::string& id : survey.liveArrays) others.push_back(id);
    if (!chunks.empty()) {
      std::printf("resuming %zu chunk%s\n", chunks.size(), chunks.size() == 1 ? "" : "s");
    }
    SubmitWork(job, chunks, others);
  }
  return wait ? WaitForJobs(job) : 0;
}

int CancelJob(const std::string& folder) {
  const Job job = LoadJob(folder);
  const TaskStates live = LiveTasks(AllJobIds(job));
  std::set<std::string> jobs;
  for (const auto& [key, state] : live) jobs.insert(key.substr(0, key.find('_')));
  if (jobs.empty()) {
    std::printf("no job of this folder is queued or running\n");
    return 0;
  }
  const std::vector<std::string> ids(jobs.begin(), jobs.end());
  const std::string complaint = CancelJobs(ids);
  if (!complaint.empty()) {
    std::fprintf(stderr, "velko-farm: scancel: %s\n", complaint.c_str());
    return 1;
  }
  for (const std::string& id : ids) std::printf("cancelled job %s\n", id.c_str());
  return 0;
}

int RunChunk(const std::string& folder, std::optional<int64_t> chunk) {
  ForwardStopSignals();
  const Job job = LoadJob(folder);
  if (!chunk) {
    const char* task = std::getenv("SLURM_ARRAY_TASK_ID");
    if (task == nullptr) throw FarmError("task: no --chunk and no SLURM_ARRAY_TASK_ID");
    chunk = frontend::ParseInteger(task, "SLURM_ARRAY_TASK_ID", 0, INT64_MAX);
  }
  if (*chunk >= job.chunkCount()) throw FarmError("task: chunk " + std::to_string(*chunk) + " is past the last");
  const FrameSpan span = job.chunkFrames(*chunk);
  ClearChunkFailures(job, *chunk);
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  std::printf("velko-farm: chunk %" PRId64 ", frames %s, on %s\n", *chunk, SpanText(span).c_str(), host);
  std::fflush(stdout);

  const auto stopped = [&job, &chunk] {
    const int stop = StopSignalReceived();
    if (stop == 0) return false;
    AddChunkFailure(
        job, *chunk,
        {std::nullopt, std::string("task stopped by SIG") + sigabbrev_np(stop) + " (cancelled, or out of time)"});
    return true;
  };
  const auto render = [&job](FrameSpan run) {
    const std::vector<std::string> arguments = ApplyArguments(job, run);
    std::printf("velko-farm: rendering %s: %s\n", SpanText(run).c_str(), Quoted(arguments).c_str());
    std::fflush(stdout);
    return Run(arguments, {"", true});
  };
  bool anyFailed = false;
  // The chunk's missing frames in runs, one velko-apply each; after a failed
  // run its frames still missing are tried one at a time, so one bad frame
  // costs only itself and is named with velko-apply's message.
  for (const FrameSpan& run : IncompleteRuns(job, span)) {
    const RunResult result = render(run);
    if (stopped()) return 128 + StopSignalReceived();
    if (!result.started || result.exitCode == 2) {
      // velko-apply cannot run, or refuses the command line: every frame would fail alike.
      AddChunkFailure(job, *chunk, {std::nullopt, result.started ? result.LastErrorLine() : result.errors});
      return 1;
    }
    for (const FrameSpan& left : IncompleteRuns(job, run)) {
      for (int64_t frame = left.first; frame <= left.last; ++frame) {
        const RunResult single = run.first == run.last ? result : render({frame, frame});
        if (stopped()) return 128 + StopSignalReceived();
        if (single.ok() && FrameComplete(job, frame)) continue;
        std::string reason = single.ok() ? "velko-apply ended without writing the frame" : single.LastErrorLine();
        if (reason.empty()) {
          reason = single.signal != 0 ? std::string("velko-apply died of SIG") + sigabbrev_np(single.signal)
                                      : "velko-apply failed with exit code " + std::to_string(single.exitCode);
        }
        AddChunkFailure(job, *chunk, {frame, reason});
        std::printf("velko-farm: frame %" PRId64 " failed: %s\n", frame, reason.c_str());
        std::fflush(stdout);
        anyFailed = true;
      }
    }
  }
  return anyFailed ? 1 : 0;
}

int EncodeVideo(const std::string& folder) {
  ForwardStopSignals();
  const Job job = LoadJob(folder);
  if (!job.videoOutput()) throw FarmError("encode: the output is not a video");
  const std::vector<FrameSpan> missing = IncompleteRuns(job, job.frames);
  if (!missing.empty()) {
    std::string list;
    for (const FrameSpan& span : missing) list += (list.empty() ? "" : ",") + SpanText(span);
    std::printf("velko-farm: not encoded, frames missing: %s\n", list.c_str());
    return 1;
  }
  // As velko-apply writes a video: the source's rate, or --fps for pictures;
  // the source's sound, subtitles and chapters, of the rendered stretch.
  frontend::FrameClock clock = frontend::ClockOfPictures(
      frontend::ParseFiniteNumber(OptionValue(job.applyOptions, "--fps").value_or("24"), "--fps"));
  std::optional<frontend::VideoSource> source;
  const int64_t count = job.frames.last - job.frames.first + 1;
  if (job.videoInput()) {
    source.emplace();
    source->path = job.input;
    source->info = frontend::ProbeVideo(job.input);
    clock = {source->info.rateDenominator, source->info.rateNumerator};
    if (job.frames.first != 0 || source->info.frameCount != count) {
      const double frameSeconds = static_cast<double>(clock.step) / clock.scale;
      source->startSeconds = static_cast<double>(job.frames.first) * frameSeconds;
      source->durationSeconds = static_cast<double>(count) * frameSeconds;
    }
  }
  std::printf("velko-farm: encoding %" PRId64 " frames at %g frames per second into %s\n", count,
              clock.framesPerSecond(), job.output.c_str());
  std::fflush(stdout);
  frontend::VideoWriter writer(job.output);
  frontend::VideoFormat format;
  for (int64_t frame = job.frames.first; frame <= job.frames.last; ++frame) {
    if (const int stop = StopSignalReceived(); stop != 0) {
      std::printf("velko-farm: not encoded: stopped by SIG%s\n", sigabbrev_np(stop));
      return 128 + stop;
    }
    // The lossless frames come back at the depth they were rendered at.
    const frontend::LoadedImage image = frontend::ReadImage(job.frameFile(frame), std::nullopt);
    if (frame == job.frames.first) {
      format = {image.world.width(), image.world.height(), clock.scale, clock.step};
      std::vector<std::string> warnings;
      frontend::OpenVideoWriter(writer, format, image.world.depth(), VideoSettingsOf(job.applyOptions), source,
                                warnings);
      for (const std::string& warning : warnings) std::printf("velko-farm: %s\n", warning.c_str());
    } else if (image.world.width() != format.width || image.world.height() != format.height) {
      throw FarmError("frame " + std::to_string(frame) + " differs in size from the first frame");
    }
    frontend::WriteVideoFrame(writer, image.world);
  }
  frontend::FinishVideo(writer);
  std::printf("%s%s\n", VideoWrittenLine, job.output.c_str());
  return 0;
}

}  // namespace velko::farm
