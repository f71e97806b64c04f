/*
 * Works out the state of each frame and of the video, and prints it. SurveyJob combines the files
 * on disk, the tasks squeue and sacct know, and the failures the tasks recorded, into one state
 * per frame plus a text saying why. The other functions read only that Survey and the Job, except
 * that PrintSurvey may look up the encoder's last log line. Nothing is written to the job folder,
 * so a survey can be taken while tasks run.
 */
#include "farm/survey.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "farm/slurm.h"

namespace velko::farm {

// In order of submission, encode jobs included, so the queries cover everything ever submitted for
// this job.
std::vector<std::string> AllJobIds(const Job& job) {
  std::vector<std::string> ids;
  for (const Submission& submission : job.submissions) ids.push_back(submission.jobId);
  return ids;
}

Survey SurveyJob(const Job& job) {
  Survey survey;
  const std::vector<std::string> ids = AllJobIds(job);
  const TaskStates live = LiveTasks(ids);
  // Submissions are walked from oldest to newest and later ones overwrite. If chunk 3 ran in job
  // 812 and again in 820, only 820_3 counts below, and what became of 812_3 is ignored. The encode
  // job is chosen the same way.
  std::map<int64_t, std::string> latestTask;  // chunk -> its latest array job
  for (const Submission& submission : job.submissions) {
    if (submission.encode) {
      survey.encodeJob = submission.jobId;
    } else {
      for (const int64_t chunk : submission.chunks) latestTask[chunk] = submission.jobId;
    }
  }
  // Gathers each array that still has a live task once: 812_3 and 812_4 add one "812". Older
  // arrays count too, while the encode job has no '_' in its key and is left out.
  for (const auto& [key, state] : live) {
    const std::string jobId = key.substr(0, key.find('_'));
    if (key.find('_') != std::string::npos &&
        std::find(survey.liveArrays.begin(), survey.liveArrays.end(), jobId) == survey.liveArrays.end()) {
      survey.liveArrays.push_back(jobId);
    }
  }
  // Asked after squeue on purpose. A task that ends between the two queries was already seen as
  // live; in the opposite order it could be missing from both answers.
  const TaskStates ended = EndedTasks(ids);

  // One entry per frame, at index frame minus first: for 1001-1480 there are 480, and frame 1001
  // has index 0.
  survey.states.assign(static_cast<size_t>(job.frames.last - job.frames.first + 1), FrameState::Missing);
  for (int64_t chunk = 0; chunk < job.chunkCount(); ++chunk) {
    const FrameSpan span = job.chunkFrames(chunk);
    std::string task, liveState, endedState;
    // A chunk that was never submitted leaves all three strings empty, so its frames come out as
    // done or missing unless a failure was recorded.
    if (const auto found = latestTask.find(chunk); found != latestTask.end()) {
      task = TaskKey(found->second, chunk);
      if (const auto state = live.find(task); state != live.end()) liveState = state->second;
      if (const auto state = ended.find(task); state != ended.end()) endedState = state->second;
    }
    std::map<int64_t, std::string> frameFailures;
    std::string chunkFailure;
    // A record is emptied only when its task starts, so a chunk waiting to run again still has the
    // reasons of its previous run. They are not read while the task is live.
    if (liveState.empty()) {
      for (const ChunkFailure& failure : LoadChunkFailures(job, chunk)) {
        if (failure.frame) {
          frameFailures[*failure.frame] = failure.reason;
        } else {
          chunkFailure = failure.reason;
        }
      }
      // Accounting only fills in when the task left no reason for the whole chunk, as when it was
      // killed: "task 812_3 ended TIMEOUT".
      if (chunkFailure.empty() && !endedState.empty() && endedState != "COMPLETED") {
        chunkFailure = "task " + task + " ended " + endedState;
      }
    }
    for (int64_t frame = span.first; frame <= span.last; ++frame) {
      FrameState& state = survey.states[static_cast<size_t>(frame - job.frames.first)];
      // The order of these tests is the order of trust. A complete file wins over everything, so
      // frames finished before a task failed stay done; a live task wins over recorded failures,
      // and a frame's own reason over its chunk's.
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
      // For frames running or queued, why holds the task's key and not a reason; PrintSurvey words
      // the two differently.
      if (state == FrameState::Running || state == FrameState::Queued) survey.why[frame] = task;
    }
  }
  if (!survey.encodeJob.empty()) {
    // squeue's answer goes first because it is about now. If neither source knows the job,
    // encodeState stays empty.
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

namespace {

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

}  // namespace

bool AllFramesDone(const Survey& survey) {
  return std::all_of(survey.states.begin(), survey.states.end(), [](FrameState s) { return s == FrameState::Done; });
}

// For a sequence the frames are the result; for a video the frames alone are not enough, as the
// encoder must have finished as well.
bool JobComplete(const Job& job, const Survey& survey) {
  return AllFramesDone(survey) && (!job.videoOutput() || survey.videoWritten);
}

void PrintSurvey(const Job& job, const Survey& survey) {
  // Indexing the map creates missing entries as 0, so the summary can ask for states that no frame
  // has.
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
    // With first frame 1001, index 10 and end 13 give the span 1011-1013, as end is one past the
    // run.
    const FrameState state = survey.states[index];
    const int64_t first = job.frames.first + static_cast<int64_t>(index);
    const auto reason = survey.why.find(first);
    const std::string why = reason == survey.why.end() ? std::string() : reason->second;
    size_t end = index + 1;
    while (end < survey.states.size() && survey.states[end] == state) {
      const auto next = survey.why.find(job.frames.first + static_cast<int64_t>(end));
      // Neighbouring frames queued in different chunks have different task keys, so each chunk
      // gets a line of its own.
      if ((next == survey.why.end() ? std::string() : next->second) != why) break;
      ++end;
    }
    if (state != FrameState::Done) {
      const FrameSpan span{first, job.frames.first + static_cast<int64_t>(end) - 1};
      // Only failed frames carry a reason, printed after a colon; running and queued ones carry a
      // task key, printed in brackets. Missing frames have neither.
      const bool isTask = state != FrameState::Failed;
      std::printf("%s %s%s%s\n", StateName(state), SpanText(span).c_str(),
                  why.empty() ? "" : (isTask ? " (task " : ": "),
                  why.empty() ? "" : (why + (isTask ? ")" : "")).c_str());
    }
    // end is at least index + 1, so each pass moves forward.
    index = end;
  }
  if (job.videoOutput()) {
    if (survey.videoWritten) {
      std::printf("video written: %s\n", job.output.c_str());
    } else if (survey.encodeState == "PENDING" || survey.encodeState == "RUNNING") {
      std::printf("video %s (job %s): %s\n", survey.encodeState == "PENDING" ? "waiting for its frames" : "encoding",
                  survey.encodeJob.c_str(), job.output.c_str());
    } else {
      // The encoder's last line explains a missing video only once all frames are done; before
      // that, the unfinished frames are the reason given.
      std::string reason = AllFramesDone(survey) ? LastLineOf(job.folder + "/logs/encode.log") : "";
      if (!AllFramesDone(survey)) reason = "its frames are not all done";
      std::printf("video not written%s%s\n", reason.empty() ? "" : ": ", reason.c_str());
    }
  }
}

}  // namespace velko::farm
