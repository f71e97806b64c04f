// The preview's HTTP server on 127.0.0.1: the page, its frames, the command
// line and the render. No request names a path: the only files touched are the
// input and the output the user named on the command line.
#pragma once

#include <httplib.h>

#include <optional>
#include <string>

#include "preview/frame_source.h"
#include "preview/preview_renderer.h"
#include "preview/render_job.h"

namespace velko::preview {

struct ServerSettings {
  std::string applyProgram;  // velko-apply, for the command line and the render
  std::string output;        // empty: the page can copy the command but not render
  int port = 0;              // once bound
};

// Adds the routes to server; everything it refers to must outlive it.
void AddRoutes(httplib::Server& server, const ServerSettings& settings, FrameSource& frames, PreviewRenderer& renderer,
               RenderJob& job);

}  // namespace velko::preview
