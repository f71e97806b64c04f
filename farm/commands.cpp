#include "farm/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "farm/process.h"
#include "farm/slurm.h"
#include "farm/survey.h"
#include "farm/task.h"
#include "frontend/video.h"

namespace velko::farm {
namespace {

namespace fs = std::filesystem;

std::string Absolute(const std::string& path) { return fs::absolute(path).lexically_normal().string(); }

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
  text += "# as the first one would with:\n#   " + ForComment(QuotedCommand(example)) + "\n";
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

// A new job counts frames already there as done, whatever rendered them:
// said, since velko-apply would render them again.
void WarnOfFramesThere(const Job& job) {
  std::string there;
  int64_t frame = job.frames.first;
  for (const FrameSpan& missing : IncompleteRuns(job, job.frames)) {
    if (missing.first > frame) there += (there.empty() ? "" : ",") + SpanText({frame, missing.first - 1});
    frame = missing.last + 1;
  }
  if (frame <= job.frames.last) there += (there.empty() ? "" : ",") + SpanText({frame, job.frames.last});
  if (there.empty()) return;
  std::fprintf(stderr,
               "velko-farm: warning: frames %s of \"%s\" are there already and are kept as they are: only the "
               "missing frames are rendered (remove the others to render them with these settings)\n",
               there.c_str(), job.framePattern().c_str());
  std::fflush(stderr);
}

// velko-apply checks the job's command line (--check) before anything is
// queued or written, as one velko-apply run writing OUTPUT would check it,
// and reads the input's first header: a mistake that would fail every frame
// is refused here, in velko-apply's own words (a command-line mistake with
// its exit code 2). For a video output that is the video's run, whose result
// the job gives: its video settings are checked, and what a video output
// refuses (--compare, --compression) is refused, though the tasks write the
// job folder's pictures and leave the video settings to the encode job.
void CheckWithApply(const Job& job) {
  std::vector<std::string> arguments = {job.applyProgram,     job.input, job.output, "--frames",
                                        SpanText(job.frames), "--check"};
  arguments.insert(arguments.end(), job.applyOptions.begin(), job.applyOptions.end());
  const RunResult checked = Run(arguments);
  if (!checked.started) throw FarmError(checked.errors);
  const std::string refusal = checked.ok() ? std::string() : checked.LastErrorLine();
  // Its warnings, as it gives them.
  std::fputs(checked.errors.substr(0, refusal.empty() ? std::string::npos : checked.errors.rfind(refusal)).c_str(),
             stderr);
  std::fflush(stderr);
  if (checked.ok()) return;
  std::string reason = refusal;
  if (reason.empty()) {
    reason = checked.signal != 0 ? std::string("velko-apply --check died of SIG") + sigabbrev_np(checked.signal)
                                 : "velko-apply --check failed with exit code " + std::to_string(checked.exitCode);
  }
  if (checked.exitCode == 2) throw CommandLineError(reason);
  throw FarmError(reason);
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
    // The stream's header alone: velko-apply --check scans the keyframes below,
    // and the HDR metadata is the encode job's to read.
    frontend::FrameSizeCheck leftToTheCheck;
    frontend::HdrProbe notWanted;
    const std::optional<int64_t> count = frontend::ProbeVideo(job.input, &leftToTheCheck, &notWanted).frameCount;
    if (!count || *count < 1)
      throw FarmError("\"" + request.input + "\" does not say how many frames it has: give --frames");
    job.frames = {0, *count - 1};
  } else {
    throw CommandLineError("--frames A-B is needed for a sequence");
  }
  job.chunkSize = request.chunkSize;
  job.applyOptions = request.applyOptions;
  job.sbatchOptions = request.sbatchOptions;
  job.applyProgram = FindProgram("velko-apply");
  // A video's encoder settings too, which the encode job takes at the end.
  CheckWithApply(job);
  job.farmProgram = SelfProgram();
  job.folder = Absolute(request.jobFolder.empty() ? DefaultJobFolder(job.output) : request.jobFolder);
  if (HoldsJob(job.folder)) {
    throw FarmError("\"" + job.folder + "\" holds a job already: see velko-farm status or resume, or remove it");
  }
  // OUTPUT's folder, which velko-apply writes in but does not make (nor its
  // check ask for): the default job folder is in it, another may be anywhere.
  std::error_code error;
  const fs::path outputFolder =
      fs::path(job.videoOutput() ? job.output : job.frameFile(job.frames.first)).parent_path();
  fs::create_directories(outputFolder, error);
  if (error) throw FarmError("cannot make the folder \"" + outputFolder.string() + "\": " + error.message());
  fs::create_directories(job.folder + "/logs", error);
  if (!error && job.videoOutput()) fs::create_directories(job.folder + "/frames", error);
  if (error) throw FarmError("cannot make the job folder \"" + job.folder + "\": " + error.message());
  WriteArrayScript(job);
  if (job.videoOutput()) WriteEncodeScript(job);
  SaveJob(job);
  std::printf("job folder: %s\n", job.folder.c_str());

  WarnOfFramesThere(job);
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

}  // namespace velko::farm
