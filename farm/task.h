// What runs inside the cluster: one chunk of the array, and the encode job
// that assembles a video; and the velko-apply command lines they run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "farm/job.h"
#include "frontend/video.h"

namespace velko::farm {

// velko-apply rendering the frames of span, with the user's options.
std::vector<std::string> ApplyArguments(const Job& job, FrameSpan span);
// velko-apply's --codec, --crf, --pix-fmt and --no-audio among the user's options.
frontend::VideoSettings VideoSettingsOf(const std::vector<std::string>& options);

// One chunk (from SLURM_ARRAY_TASK_ID when not given): its frames not yet
// complete, one velko-apply run per run of them.
int RunChunk(const std::string& folder, std::optional<int64_t> chunk);
// The frames of a video output assembled into the video.
int EncodeVideo(const std::string& folder);

}  // namespace velko::farm
