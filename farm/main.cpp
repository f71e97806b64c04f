// velko-farm: renders a long shot with velko-apply as a Slurm array job, one
// task per chunk of frames, and follows, resumes or cancels it from its job folder.
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include "farm/commands.h"
#include "farm/job.h"
#include "farm/task.h"

namespace {

using velko::farm::FarmError;

// Turns the command line into one call of a farm command, and that call's result into the exit
// code. The arguments of submit are first split by hand into the tool's own and those kept for
// velko-apply, because CLI11 would refuse options it was not told about; CLI11 parses what is
// left. Values that need checking stay text until the parse is over, then fill the SubmitRequest.
// Parsing and running have separate try blocks, so a mistake in the arguments is reported before
// any work starts.
constexpr const char* description =
    "Renders a sequence or a video with velko-apply on a Slurm cluster: one array task per\n"
    "chunk of frames, a video assembled at the end by one more job. Every other option of\n"
    "submit goes to velko-apply unchanged.\n\n"
    "Examples:\n"
    "  velko-farm submit shot.%04d.exr out/shot.%04d.exr --frames 1001-1480 --chunk 20 --angle 0@1001,720@1480\n"
    "  velko-farm status out/shot.farm\n"
    "  velko-farm resume out/shot.farm\n";

// submit's own options, each taking a value unless it is --wait; anything else is velko-apply's.
const std::set<std::string> submitOptionsWithValue = {"--frames", "--chunk",         "--partition",
                                                      "--time",   "--cpus-per-task", "--job-folder"};

// Compares the part before '=', so "--chunk" and "--chunk=20" both match. Anything not matched
// goes to velko-apply without a message, so an option added to submit must also be listed in the
// set above, or on the first line here when it takes no value.
bool IsSubmitOption(const std::string& argument) {
  if (argument == "--wait" || argument == "-h" || argument == "--help") return true;
  const std::string name = argument.substr(0, argument.find('='));
  return submitOptionsWithValue.count(name) != 0;
}

// Options for #SBATCH lines: one word, nothing the line could be broken by.
std::string SbatchValue(const std::string& value, const char* option) {
  // A newline would end the #SBATCH line and a space would split the value. The ValidationError
  // thrown here is a CLI::ParseError, so main prints it and returns 2.
  for (const char character : value) {
    if (character <= ' ' || character == 0x7f) {
      throw CLI::ValidationError(option, "\"" + value + "\" holds a blank or a control character");
    }
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, writing to a pipe whose reader has gone fails with an error instead of
  // ending this process in the middle of its work.
  std::signal(SIGPIPE, SIG_IGN);
  CLI::App app(description, "velko-farm");
  // Exactly one subcommand has to be given, which is why the subcommands below can share the
  // variable folder.
  app.require_subcommand(1);
  app.get_formatter()->column_width(32);

  velko::farm::SubmitRequest submit;
  // Bound as text so that the velko::frontend parsers do the checking later. The default chunk
  // "10" takes the same path as a value the user typed; in the others an empty string means the
  // option was not given.
  std::string frames, chunk = "10", partition, timeLimit, cpus;
  CLI::App* submitCommand = app.add_subcommand("submit", "submit INPUT to be rendered into OUTPUT");
  submitCommand->add_option("INPUT", submit.input, "a sequence (shot.%04d.exr) or a video")->required()->type_name("");
  submitCommand->add_option("OUTPUT", submit.output, "a sequence or a video; the job folder goes beside it")
      ->required()
      ->type_name("");
  submitCommand->footer(
      "Every other option after INPUT and OUTPUT goes to each velko-apply run unchanged and in order\n"
      "(see velko-apply --help); --codec, --crf, --pix-fmt and --no-audio go to the encoding of a video.");
  submitCommand->add_option("--frames", frames, "frames to render (a video: all of them by default)")->type_name("A-B");
  submitCommand->add_option("--chunk", chunk, "frames per array task (default 10)")->type_name("N");
  submitCommand->add_option("--partition", partition, "Slurm partition")->type_name("P");
  submitCommand->add_option("--time", timeLimit, "time limit of each task, as sbatch takes it")->type_name("LIMIT");
  submitCommand->add_option("--cpus-per-task", cpus, "cores of each task (velko-apply's threads follow)")
      ->type_name("C");
  submitCommand->add_option("--job-folder", submit.jobFolder, "job folder (default: beside OUTPUT)")->type_name("DIR");
  submitCommand->add_flag("--wait", submit.wait, "wait until the jobs end, then print the status");

  std::string folder;
  bool resumeWait = false;
  CLI::App* statusCommand = app.add_subcommand("status", "frames done, running, queued, failed and missing");
  statusCommand->add_option("JOBFOLDER", folder, "the job folder submit made beside the output")
      ->required()
      ->type_name("");
  CLI::App* resumeCommand = app.add_subcommand("resume", "resubmit the chunks with failed or missing frames");
  resumeCommand->add_option("JOBFOLDER", folder, "the job folder submit made beside the output")
      ->required()
      ->type_name("");
  resumeCommand->add_flag("--wait", resumeWait, "wait until the jobs end, then print the status");
  CLI::App* cancelCommand = app.add_subcommand("cancel", "cancel the job's queued and running work");
  cancelCommand->add_option("JOBFOLDER", folder, "the job folder submit made beside the output")
      ->required()
      ->type_name("");
  // Run by the sbatch scripts inside the cluster.
  std::optional<int64_t> taskChunk;
  // The empty group name keeps the subcommand out of the help while it still parses. Without
  // --chunk, taskChunk stays empty and RunChunk receives it that way.
  CLI::App* taskCommand = app.add_subcommand("task", "")->group("");
  taskCommand->add_option("JOBFOLDER", folder)->required();
  taskCommand->add_option("--chunk", taskChunk);
  CLI::App* encodeCommand = app.add_subcommand("encode", "")->group("");
  encodeCommand->add_option("JOBFOLDER", folder)->required();

  // submit's arguments after INPUT and OUTPUT are split between its own options
  // and velko-apply's, which pass on verbatim and in order.
  std::vector<std::string> arguments(argv + 1, argv + argc);
  // Example: submit a.%04d.exr b.%04d.exr --chunk 20 --depth 32 leaves submit, both names, --chunk
  // and 20 for CLI11, and puts --depth and 32 into applyOptions. The other subcommands skip this
  // block, so an unknown option there is a parse error.
  if (!arguments.empty() && arguments.front() == "submit") {
    std::vector<std::string> own = {"submit"};
    size_t positional = 0;
    for (size_t index = 1; index < arguments.size(); ++index) {
      const std::string& argument = arguments[index];
      // Tested before the positional count, so submit's own options may stand anywhere, even
      // before INPUT or among velko-apply's.
      if (IsSubmitOption(argument)) {
        own.push_back(argument);
        const bool takesValue = argument.find('=') == std::string::npos && submitOptionsWithValue.count(argument);
        // The value moves along with its option, otherwise it would be taken for INPUT, OUTPUT or
        // a velko-apply argument. When the option is the last argument there is nothing to move,
        // and CLI11 reports the missing value.
        if (takesValue && index + 1 < arguments.size()) own.push_back(arguments[++index]);
      } else if (positional < 2 && !argument.empty() && argument.front() == '-') {
        // An unknown option this early is ambiguous: whether the next word is its value or INPUT
        // cannot be told without knowing velko-apply's options.
        std::fprintf(stderr, "velko-farm: submit: INPUT and OUTPUT come before velko-apply's options (see --help)\n");
        return 2;
      } else if (positional < 2) {
        own.push_back(argument);
        ++positional;
      } else {
        // Once both names are taken, every argument that is not submit's own lands here, values
        // and stray words included; judging them is left to velko-apply.
        submit.applyOptions.push_back(argument);
      }
    }
    arguments = own;
  }
  try {
    // CLI11's parse of a vector takes the arguments from the back, so they have to be in reverse
    // order.
    std::reverse(arguments.begin(), arguments.end());
    app.parse(arguments);
    if (submitCommand->parsed()) {
      // Without --frames the request keeps its initial frames, and SubmitJob sees that no range
      // was asked for.
      if (!frames.empty()) submit.frames = velko::frontend::ParseFrameRange(frames);
      submit.chunkSize = velko::frontend::ParseInteger(chunk, "--chunk", 1, int64_t{1} << 30);
      if (!partition.empty()) submit.sbatchOptions.push_back("--partition=" + SbatchValue(partition, "--partition"));
      if (!timeLimit.empty()) submit.sbatchOptions.push_back("--time=" + SbatchValue(timeLimit, "--time"));
      if (!cpus.empty()) {
        // Called for the range check alone, 1 to 4096; the option passes on the text as typed.
        velko::frontend::ParseInteger(cpus, "--cpus-per-task", 1, 4096);
        submit.sbatchOptions.push_back("--cpus-per-task=" + cpus);
      }
    }
  } catch (const CLI::CallForHelp& help) {
    // CallForHelp is itself a ParseError, so this handler has to come first, or asking for help
    // would be printed as a mistake. exit prints the help text and returns 0.
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    std::fprintf(stderr, "velko-farm: %s (see --help)\n", error.what());
    return 2;
  } catch (const FarmError& error) {
    // Reached by the range and integer parsers above, whose errors are not CLI11's. They are still
    // mistakes in the command line, hence 2 and not 1.
    std::fprintf(stderr, "velko-farm: %s\n", error.what());
    return 2;
  }

  try {
    // The commands return the exit code themselves; the handlers below only see what they throw.
    if (submitCommand->parsed()) return velko::farm::SubmitJob(submit);
    if (statusCommand->parsed()) return velko::farm::ShowStatus(folder);
    if (resumeCommand->parsed()) return velko::farm::ResumeJob(folder, resumeWait);
    if (cancelCommand->parsed()) return velko::farm::CancelJob(folder);
    if (taskCommand->parsed()) return velko::farm::RunChunk(folder, taskChunk);
    if (encodeCommand->parsed()) return velko::farm::EncodeVideo(folder);
  } catch (const velko::farm::CommandLineError& error) {
    // Has to precede the std::exception handler, which would otherwise catch it too and turn the 2
    // into a 1.
    std::fprintf(stderr, "velko-farm: %s\n", error.what());
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "velko-farm: %s\n", error.what());
    return 1;
  }
  // Each subcommand has a branch above that returns or throws. One added without a branch would
  // end here, silently, with 2.
  return 2;
}
