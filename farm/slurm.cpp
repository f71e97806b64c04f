/*
 * Runs the Slurm commands through Run and turns their text into job ids and maps from task key to
 * state. The keys built from squeue's lines, those sacct prints and those of TaskKey have the same
 * form, so a caller can look up one task in both maps. A failing sbatch or squeue throws, while a
 * failing sacct gives an empty map, since a cluster may keep no accounting. Empty lists of job ids
 * return at once without starting a program.
 */
#include "farm/slurm.h"

#include <unistd.h>

#include <cctype>
#include <set>
#include <sstream>

#include "farm/job.h"
#include "farm/process.h"

namespace velko::farm {
namespace {

// Empty fields in the middle are kept, "812||RUNNING" giving three, but an empty one after the
// last separator is dropped.
std::vector<std::string> Fields(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::stringstream stream(line);
  for (std::string field; std::getline(stream, field, separator);) fields.push_back(field);
  return fields;
}

std::string Joined(const std::vector<std::string>& ids) {
  std::string text;
  for (const std::string& id : ids) text += (text.empty() ? "" : ",") + id;
  return text;
}

}  // namespace

// TaskKey("812", 3) is "812_3", the spelling LiveTasks builds and sacct prints for an array task.
std::string TaskKey(const std::string& jobId, long long task) { return jobId + "_" + std::to_string(task); }

std::string SubmitScript(const std::string& folder, const std::string& script, const std::vector<std::string>& extra) {
  std::vector<std::string> arguments = {"sbatch", "--parsable"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  arguments.push_back(script);
  const RunResult result = Run(arguments, {folder});
  // --parsable prints "ID" or "ID;CLUSTER".
  std::string id;
  // "812;alpha" gives "812": reading stops at the first character that is not a digit, which also
  // drops the newline.
  for (const char character : result.output) {
    if (!std::isdigit(static_cast<unsigned char>(character))) break;
    id += character;
  }
  // Output without a leading number counts as a failure even when sbatch returned 0, because
  // without an id the job could not be followed or cancelled.
  if (!result.ok() || id.empty()) {
    const std::string reason = result.LastErrorLine();
    throw FarmError("sbatch failed" + (reason.empty() ? std::string() : ": " + reason));
  }
  return id;
}

TaskStates LiveTasks(const std::vector<std::string>& jobIds) {
  TaskStates states;
  if (jobIds.empty()) return states;
  // All of the user's jobs, filtered here: squeue refuses a list that names a
  // job it has already forgotten.
  const RunResult result =
      Run({"squeue", "--noheader", "--array", "--user=" + std::to_string(getuid()), "--format=%F|%K|%T"});
  // An empty map would claim that nothing is queued or running, so a failed query has to stop the
  // caller.
  if (!result.ok()) {
    const std::string reason = result.LastErrorLine();
    throw FarmError("squeue failed" + (reason.empty() ? std::string() : ": " + reason));
  }
  const std::set<std::string> wanted(jobIds.begin(), jobIds.end());
  std::stringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) {
    const std::vector<std::string> fields = Fields(line, '|');
    if (fields.size() != 3 || wanted.count(fields[0]) == 0) continue;
    // "812|3|RUNNING" is stored under "812_3". A job that is no array has N/A as its index, so
    // "813|N/A|PENDING" is stored under "813".
    const bool arrayTask = !fields[1].empty() && std::isdigit(static_cast<unsigned char>(fields[1].front()));
    states[arrayTask ? fields[0] + "_" + fields[1] : fields[0]] = fields[2];
  }
  return states;
}

TaskStates EndedTasks(const std::vector<std::string>& jobIds) {
  TaskStates states;
  if (jobIds.empty()) return states;
  // --allocations leaves out the steps inside a job, so a task has one line; --parsable2 separates
  // the fields with '|' and puts none at the end.
  const RunResult result =
      Run({"sacct", "--noheader", "--parsable2", "--allocations", "--jobs=" + Joined(jobIds), "--format=JobID,State"});
  if (!result.ok()) return states;  // no accounting on this cluster
  std::stringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) {
    const std::vector<std::string> fields = Fields(line, '|');
    // An id such as "812_[4-9]" stands for array tasks not yet started, not for one task, and
    // would match no key.
    if (fields.size() < 2 || fields[0].find('[') != std::string::npos) continue;
    // "CANCELLED by 0" -> "CANCELLED"
    states[fields[0]] = fields[1].substr(0, fields[1].find(' '));
  }
  return states;
}

// The ids go as separate arguments of a single scancel. The failure is returned and not thrown, so
// the caller decides how much it matters.
std::string CancelJobs(const std::vector<std::string>& jobIds) {
  if (jobIds.empty()) return {};
  std::vector<std::string> arguments = {"scancel"};
  arguments.insert(arguments.end(), jobIds.begin(), jobIds.end());
  const RunResult result = Run(arguments);
  return result.ok() ? std::string() : result.LastErrorLine();
}

}  // namespace velko::farm
