// What a job has come to, from the files on disk and what Slurm says: each
// frame done, running, queued, failed (with the reason) or missing.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "farm/job.h"

namespace velko::farm {

enum class FrameState { Done, Queued, Running, Failed, Missing };

struct Survey {
  std::vector<FrameState> states;       // by frame - first
  std::map<int64_t, std::string> why;   // failed frames: the reason; queued and running ones: the task
  std::vector<std::string> liveArrays;  // array jobs Slurm still holds
  std::string encodeJob;                // the latest, or empty
  std::string encodeState;              // live state, ended state, or empty
  bool videoWritten = false;            // by the latest encode job
};

std::vector<std::string> AllJobIds(const Job& job);
// Throws FarmError when squeue fails.
Survey SurveyJob(const Job& job);
bool AllFramesDone(const Survey& survey);
bool JobComplete(const Job& job, const Survey& survey);
// The counts, then one line per run of frames that share a state and a reason.
void PrintSurvey(const Job& job, const Survey& survey);

}  // namespace velko::farm
