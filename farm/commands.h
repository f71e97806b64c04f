// The velko-farm commands. Each prints what it did and returns the exit code:
// 0 success, 1 a failure of the files, the renders or Slurm. Mistakes in
// the command line or the job folder are thrown as FarmError (exit 2 or 1).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "farm/job.h"

namespace velko::farm {

struct SubmitRequest {
  std::string input;
  std::string output;
  std::optional<FrameSpan> frames;  // for a video input, all of its frames when not given
  int64_t chunkSize = 10;
  std::vector<std::string> applyOptions;
  std::vector<std::string> sbatchOptions;
  std::string jobFolder;  // empty: beside the output
  bool wait = false;
};

int SubmitJob(const SubmitRequest& request);
int ShowStatus(const std::string& folder);
int ResumeJob(const std::string& folder, bool wait);
int CancelJob(const std::string& folder);

}  // namespace velko::farm
