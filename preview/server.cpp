/*
 * Turns HTTP requests into calls on the frame renderer and the render job, and their results into
 * JSON, raw pixels or plain text. Every request first passes the Host and Origin check; a route
 * then parses its parameters against the input's facts, and a UsageError from that parse becomes a
 * 400 with its message. The copied command and the started render are built by the same function
 * from the same parse, so they differ at most in the output name. Routes hold references to the
 * settings, frames, renderer and job, and keep no state of their own between requests.
 */
#include "preview/server.h"

#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <string_view>

#include "frontend/host_frames.h"
#include "frontend/text_parse.h"
#include "frontend/video.h"
#include "preview/page_files.h"

namespace velko::preview {
namespace {

using frontend::UsageError;

// Returns text as a quoted JSON string, built byte by byte. Bytes from 0x80 up pass through
// unchanged, so UTF-8 input stays UTF-8.
std::string JsonString(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      default:
        // The cast matters where char is signed: a byte such as 0xC3 would be negative there,
        // compare below 0x20 and be escaped as a control character.
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          quoted += escaped;
        } else {
          quoted += c;
        }
    }
  }
  return quoted + "\"";
}

const char* KindName(InputKind kind) {
  switch (kind) {
    case InputKind::Pattern:
      return "pattern";
    case InputKind::Still:
      return "still";
    case InputKind::Sequence:
      return "sequence";
    case InputKind::Video:
      return "video";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so a compiler can
  // warn when a new kind lacks its case.
  return "still";
}

const char* StateName(RenderState state) {
  switch (state) {
    case RenderState::Idle:
      return "idle";
    case RenderState::Running:
      return "running";
    case RenderState::Done:
      return "done";
    case RenderState::Failed:
      return "failed";
  }
  return "idle";
}

// Returns void so that a handler can refuse and leave in one return statement. The body is never
// empty, which is how the error handler tells a refusal that already has its text.
void Refuse(httplib::Response& response, int status, const std::string& message) {
  response.status = status;
  response.set_content(message + "\n", "text/plain; charset=utf-8");
}

// The output as the copied command names it: the user's, or a name beside the
// input that only the text shows (the server writes nothing without --output).
std::string CommandOutput(const ServerSettings& settings, const InputSpec& input) {
  if (!settings.output.empty()) return settings.output;
  switch (input.kind) {
    case InputKind::Pattern:
      return "swirled.png";
    case InputKind::Video:
      return "swirled.mp4";
    case InputKind::Sequence:
      return "swirled.%04d.png";
    case InputKind::Still:
      break;
  }
  // A dot counts as an extension only after the last slash: "a/b.png" gives "a/b-swirled.png",
  // while "shots.v2/still" has its dot in the directory and gives "shots.v2/still-swirled.png".
  const size_t dot = input.path.find_last_of('.');
  const size_t slash = input.path.find_last_of('/');
  const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return hasExtension ? input.path.substr(0, dot) + "-swirled" + input.path.substr(dot) : input.path + "-swirled.png";
}

// Only pages of this server may drive it: a Host header naming another
// server (DNS rebinding) or a form posted from another origin is refused.
bool FromOurPage(const httplib::Request& request, int port) {
  // The comparison is exact and includes the port, so with port 8080 a Host of "localhost" alone
  // is refused.
  const std::string ours[] = {"127.0.0.1:" + std::to_string(port), "localhost:" + std::to_string(port)};
  const std::string host = request.get_header_value("Host");
  if (host != ours[0] && host != ours[1]) return false;
  // A missing Origin is accepted, because browsers leave it out of an ordinary same-origin GET;
  // one that is present must match, scheme included.
  if (request.has_header("Origin")) {
    const std::string origin = request.get_header_value("Origin");
    return origin == "http://" + ours[0] || origin == "http://" + ours[1];
  }
  return true;
}

// Only the texts that come from the user go through JsonString; the names are fixed words that
// need no escaping. The canRender flag follows the same test of the output as the refusal in POST
// /render, so the two must change together.
std::string InfoJson(const ServerSettings& settings, const FrameSource& frames, PreviewRenderer& renderer) {
  const InputFacts& facts = frames.facts();
  const InputSpec& spec = frames.spec();
  std::ostringstream json;
  json << "{\"kind\":\"" << KindName(spec.kind) << "\",\"input\":" << JsonString(spec.path)
       << ",\"width\":" << facts.width << ",\"height\":" << facts.height << ",\"firstFrame\":" << facts.firstFrame
       << ",\"lastFrame\":" << facts.lastFrame << ",\"hasAlpha\":" << (facts.hasAlpha ? "true" : "false")
       << ",\"pixelAspect\":" << HostRatioValue(frontend::RatioNear(facts.pixelAspect))
       << ",\"previewDownsample\":" << renderer.previewDownsample() << ",\"edgeModes\":true,\"defaultEdge\":\""
       << frontend::EdgeModeName(frontend::DefaultEdgeMode(facts.hasAlpha))
       << "\",\"output\":" << JsonString(settings.output)
       << ",\"canRender\":" << (settings.output.empty() ? "false" : "true") << "}";
  return json.str();
}

// The result is a link only when the job is done and its output can be served; in every other case
// it is null.
std::string StatusJson(const RenderStatus& status, bool resultServed) {
  std::ostringstream json;
  json << "{\"state\":\"" << StateName(status.state) << "\",\"framesDone\":" << status.framesDone
       << ",\"totalFrames\":" << status.totalFrames << ",\"message\":" << JsonString(status.message)
       << ",\"result\":" << (resultServed && status.state == RenderState::Done ? "\"/result\"" : "null") << "}";
  return json.str();
}

// The match is case-sensitive, so "PNG" falls to the generic type. So does a path whose last dot
// is in a directory: "out.d/file" yields "d/file", which matches nothing.
const char* ContentTypeOf(const std::string& path) {
  const size_t dot = path.find_last_of('.');
  const std::string extension = dot == std::string::npos ? std::string() : path.substr(dot + 1);
  if (extension == "png") return "image/png";
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "mp4" || extension == "m4v") return "video/mp4";
  if (extension == "webm") return "video/webm";
  return "application/octet-stream";
}

}  // namespace

void AddRoutes(httplib::Server& server, const ServerSettings& settings, FrameSource& frames, PreviewRenderer& renderer,
               RenderJob& job) {
  // Settings are captured by reference and the port is read at each request, so it may be filled
  // in after the routes are added, but before the first request arrives.
  server.set_pre_routing_handler([&settings](const httplib::Request& request, httplib::Response& response) {
    if (FromOurPage(request, settings.port)) return httplib::Server::HandlerResponse::Unhandled;
    Refuse(response, 403, "this server answers only its own page on 127.0.0.1:" + std::to_string(settings.port));
    return httplib::Server::HandlerResponse::Handled;
  });
  // What the HTTP library refuses before any route comes without a text: a
  // page with a great many keys can pass the length of a request line.
  server.set_error_handler([](const httplib::Request&, httplib::Response& response) {
    // A route's own refusal also arrives here with its error status; its text is kept.
    if (!response.body.empty()) return;
    switch (response.status) {
      case 414:
        return Refuse(response, 414,
                      "the settings are too long for one request (at most " +
                          std::to_string(CPPHTTPLIB_REQUEST_URI_MAX_LENGTH) +
                          " bytes in its first line): give fewer keys");
      case 413:
        return Refuse(response, 413, "the request's body is too long");
      case 404:
        return Refuse(response, 404, "this server has no such page");
      default:
        return Refuse(response, response.status,
                      "the request was refused (HTTP " + std::to_string(response.status) + ")");
    }
  });
  server.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr error) {
    std::string message = "internal error";
    try {
      // Rethrowing is how the message is got out of an exception_ptr; anything not derived from
      // std::exception keeps the general text.
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& caught) {
      message = caught.what();
    } catch (...) {
    }
    Refuse(response, 500, message);
  });

  for (const PageFile& file : PageFiles()) {
    // The handler keeps a reference to the entry, so the list of page files must outlive the
    // server.
    server.Get(file.route, [&file](const httplib::Request&, httplib::Response& response) {
      response.set_header("Cache-Control", "no-store");
      response.set_content(file.content.data(), file.content.size(), file.contentType);
    });
  }
  server.Get("/info", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(InfoJson(settings, frames, renderer), "application/json");
  });
  server.Get("/frame", [&](const httplib::Request& request, httplib::Response& response) {
    FrameRequest frame;
    try {
      // Parsing has its own try so that a bad parameter gives 400, while a UsageError from
      // rendering valid settings gives 422.
      frame = ParseFrameRequest(request.params, frames.facts());
    } catch (const UsageError& error) {
      return Refuse(response, 400, error.what());
    }
    std::optional<PageImage> image;
    try {
      image = renderer.Render(frame);
    } catch (const UsageError& error) {
      // The input failed to decode: the page shows the message.
      return Refuse(response, 422, error.what());
    }
    // No image and no error means the request was superseded: an empty 204 with a header lets the
    // page tell this from a failure.
    if (!image) {
      response.status = 204;
      response.set_header("X-Velko-Superseded", "1");
      return;
    }
    response.set_header("Cache-Control", "no-store");
    // The body is bare pixel bytes, so the page needs the size from these headers to lay them out.
    response.set_header("X-Velko-Width", std::to_string(image->width));
    response.set_header("X-Velko-Height", std::to_string(image->height));
    response.set_header("X-Velko-Downsample", std::to_string(image->downsample));
    char took[32];
    std::snprintf(took, sizeof took, "%.3f", image->renderMilliseconds);
    response.set_header("X-Velko-Render-Ms", took);
    response.set_content(std::move(image->rgba), "application/octet-stream");
  });
  server.Get("/command", [&](const httplib::Request& request, httplib::Response& response) {
    try {
      const FrameRequest render = ParseRenderRequest(request.params, frames.facts());
      response.set_content(ShellCommand(ApplyArguments(settings.applyProgram, frames.spec(),
                                                       CommandOutput(settings, frames.spec()), render.settings)) +
                               "\n",
                           "text/plain; charset=utf-8");
    } catch (const UsageError& error) {
      Refuse(response, 400, error.what());
    }
  });
  server.Post("/render", [&](const httplib::Request& request, httplib::Response& response) {
    // Tested before the parameters, so without an output the answer is 409 whatever the settings
    // are.
    if (settings.output.empty()) return Refuse(response, 409, "start velko-preview with --output FILE to render");
    FrameRequest render;
    try {
      render = ParseRenderRequest(request.params, frames.facts());
    } catch (const UsageError& error) {
      return Refuse(response, 400, error.what());
    }
    // Both ends are included: frames 1 to 48 make 48.
    const int64_t totalFrames = frames.facts().lastFrame - frames.facts().firstFrame + 1;
    try {
      if (!job.Start(ApplyArguments(settings.applyProgram, frames.spec(), settings.output, render.settings),
                     totalFrames)) {
        return Refuse(response, 409, "a render is running");
      }
    } catch (const UsageError& error) {
      // The settings have already been parsed, so a UsageError here is not blamed on the request
      // and gives 500 rather than 400.
      return Refuse(response, 500, error.what());
    }
    response.status = 202;
    // Passing false keeps the result null in this reply even if the job is already done; the page
    // learns of it from GET /render.
    response.set_content(StatusJson(job.Status(), false), "application/json");
  });
  // A numbered pattern names many files, so there is no single one to send. This is worked out
  // once, here, so settings.output must be final before the routes are added.
  const bool resultServed = !settings.output.empty() && !frontend::FramePatternIfAny(settings.output);
  server.Get("/render", [&job, resultServed](const httplib::Request&, httplib::Response& response) {
    response.set_header("Cache-Control", "no-store");
    response.set_content(StatusJson(job.Status(), resultServed), "application/json");
  });
  server.Get("/result", [&settings, &job, resultServed](const httplib::Request&, httplib::Response& response) {
    // The state is asked at each request, so an output file left from before this job finished is
    // not offered.
    if (!resultServed || job.Status().state != RenderState::Done) {
      return Refuse(response, 404, "no finished render to show");
    }
    std::ifstream file(settings.output, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    if (!file) return Refuse(response, 500, "cannot read \"" + settings.output + "\"");
    response.set_header("Cache-Control", "no-store");
    response.set_content(bytes.str(), ContentTypeOf(settings.output));
  });
}

}  // namespace velko::preview
