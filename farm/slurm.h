// The Slurm commands the farm uses: sbatch to submit, squeue for what is
// queued or running, sacct (where the cluster keeps accounting) for how tasks
// ended, scancel to stop.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace velko::farm {

// Submits script from folder (the job's working folder); extra goes before the
// script name. Returns the job id; throws FarmError with sbatch's message.
std::string SubmitScript(const std::string& folder, const std::string& script, const std::vector<std::string>& extra);

// State of each task: key "JOB_TASK" for an array task, "JOB" for a plain job.
using TaskStates = std::map<std::string, std::string>;

// Tasks of the given jobs that Slurm still holds (PENDING, RUNNING, ...).
TaskStates LiveTasks(const std::vector<std::string>& jobIds);
// How tasks ended (COMPLETED, FAILED, CANCELLED, TIMEOUT, ...), from accounting;
// empty where the cluster keeps none.
TaskStates EndedTasks(const std::vector<std::string>& jobIds);

// Asks Slurm to stop the jobs (their running tasks get SIGTERM); returns scancel's complaint, if any.
std::string CancelJobs(const std::vector<std::string>& jobIds);

std::string TaskKey(const std::string& jobId, long long task);

}  // namespace velko::farm
