// The run's stages around the render, on frames that are plain numbers: what
// the progress counts, and what a failing stage leaves counted.
#include "cli/pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velko::cli::testing {
namespace {

struct Item {
  int64_t number = 0;
};

// Frames first, first + 1, ... up to count of them, from one reader.
FrameSource<Item> Numbers(int64_t first, int64_t count) {
  auto next = std::make_shared<std::atomic<int64_t>>(first);
  return [next, first, count]() -> std::optional<Item> {
    const int64_t number = (*next)++;
    if (number >= first + count) return std::nullopt;
    return Item{number};
  };
}

// Counts the frames rendered; a writer can wait until all of them are.
struct RenderCount {
  std::mutex mutex;
  std::condition_variable changed;
  int64_t rendered = 0;

  FrameRenderer<Item, Item> Renderer() {
    return [this](Item item) {
      const std::lock_guard lock(mutex);
      ++rendered;
      changed.notify_all();
      return item;
    };
  }
  void AwaitRendered(int64_t frames) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return rendered >= frames; });
  }
};

// An encoder slow to take its first frame while the render runs ahead into the
// queue before it: the frames rendered and waiting are not done. The writer
// sees the count of the frames it took before each one.
TEST(Pipeline, CountsAFrameDoneWhenItsWriterHasTakenIt) {
  constexpr int64_t frames = 20;
  for (const bool finishing : {false, true}) {
    SCOPED_TRACE(finishing ? "with a finishing stage" : "without");
    RenderCount count;
    const std::vector<FrameRenderer<Item, Item>> renderers = {count.Renderer()};
    ProgressBar progress;
    std::vector<int64_t> doneBefore;
    const FrameSink<Item> sink = [&](Item& item) {
      if (item.number == 100) count.AwaitRendered(frames);
      doneBefore.push_back(progress.framesDone);
    };
    const FrameSink<Item> finish = finishing ? FrameSink<Item>([](Item&) {}) : FrameSink<Item>();
    RunPipeline<Item, Item>(Numbers(100, frames), renderers, finish, sink, progress,
                            StageThreads{1, 1, static_cast<unsigned>(frames)}, 100);
    ASSERT_EQ(count.rendered, frames);
    std::vector<int64_t> expected(frames);
    for (int64_t i = 0; i < frames; ++i) expected[static_cast<size_t>(i)] = i;
    EXPECT_EQ(doneBefore, expected);
    EXPECT_EQ(progress.framesDone, frames);
  }
}

// A frame that fails in any stage is not counted, nor are the frames after it,
// which are dropped; the frames before it are all written and counted.
TEST(Pipeline, CountsOnlyTheFramesWrittenBeforeAFailure) {
  enum class Stage { Read, Render, Finish, Write };
  struct Case {
    Stage stage;
    unsigned writers;
  };
  constexpr int64_t frames = 30;
  constexpr int64_t failing = 12;
  for (const Case& c : {Case{Stage::Read, 1}, Case{Stage::Render, 1}, Case{Stage::Finish, 1}, Case{Stage::Write, 1},
                        Case{Stage::Render, 4}, Case{Stage::Write, 4}}) {
    SCOPED_TRACE(::testing::Message() << "stage " << static_cast<int>(c.stage) << ", " << c.writers << " writers");
    auto fails = [&](Stage stage, int64_t number) {
      if (stage == c.stage && number == failing) throw std::runtime_error("frame " + std::to_string(number));
    };
    const FrameSource<Item> numbers = Numbers(0, frames);
    const FrameSource<Item> source = [&]() -> std::optional<Item> {
      std::optional<Item> item = numbers();
      if (item) {
        try {
          fails(Stage::Read, item->number);
        } catch (...) {
          throw FrameFailure{item->number, std::current_exception()};
        }
      }
      return item;
    };
    const std::vector<FrameRenderer<Item, Item>> renderers = {[&](Item item) {
      fails(Stage::Render, item.number);
      return item;
    }};
    std::mutex writtenMutex;
    std::vector<int64_t> written;
    const FrameSink<Item> sink = [&](Item& item) {
      fails(Stage::Write, item.number);
      const std::lock_guard lock(writtenMutex);
      written.push_back(item.number);
    };
    const FrameSink<Item> finish = [&](Item& item) { fails(Stage::Finish, item.number); };
    ProgressBar progress;
    const StageThreads threads{1, c.writers, 2};
    EXPECT_THROW((RunPipeline<Item, Item>(source, renderers, finish, sink, progress, threads, 0)), std::runtime_error);
    // Writers may have taken frames after the failing one before it failed; those count as written.
    EXPECT_EQ(progress.framesDone, static_cast<int64_t>(written.size()));
    for (int64_t number = 0; number < failing; ++number) {
      EXPECT_NE(std::find(written.begin(), written.end(), number), written.end()) << "frame " << number;
    }
    EXPECT_EQ(std::find(written.begin(), written.end(), failing), written.end());
    // One writer takes the frames in order: none after the failing one.
    if (c.writers == 1) {
      EXPECT_EQ(progress.framesDone, failing);
    }
  }
}

}  // namespace
}  // namespace velko::cli::testing
