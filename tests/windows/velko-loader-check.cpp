// velko-loader-check NOT_A_MODULE NO_RESOURCE_DLL FOREIGN_LANGUAGE_DLL: the
// Windows module loader refuses each file before running any of its code, with
// an error that says why. Exit code 0 when every file was refused as expected.
#include <cstdio>
#include <string>

#include "sim/loader/module.h"

namespace {

struct Refusal {
  const char* file;
  const char* expectedError;  // part of the loader's error text
};

constexpr Refusal Refusals[] = {
    {"a file that is not a DLL", "not a loadable module"},
    {"a DLL without resource \"ZOKL\" 16000", "no property resource"},
    {"a DLL whose resource is not language neutral", "not language neutral"},
};

}  // namespace

int main(int argc, char** argv) {
  constexpr int count = static_cast<int>(sizeof Refusals / sizeof Refusals[0]);
  if (argc != count + 1) {
    std::fprintf(stderr, "usage: velko-loader-check NOT_A_MODULE NO_RESOURCE_DLL FOREIGN_LANGUAGE_DLL\n");
    return 2;
  }
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    const Refusal& refusal = Refusals[i];
    const velko::sim::LoadResult loaded = velko::sim::LoadModule(argv[i + 1]);
    if (loaded) {
      std::printf("FAIL: %s was loaded: %s\n", refusal.file, argv[i + 1]);
      ++failures;
    } else if (loaded.error.find(refusal.expectedError) == std::string::npos) {
      std::printf("FAIL: %s: expected \"%s\" in the error, got: %s\n", refusal.file, refusal.expectedError,
                  loaded.error.c_str());
      ++failures;
    } else {
      std::printf("ok: %s: %s\n", refusal.file, loaded.error.c_str());
    }
  }
  return failures == 0 ? 0 : 1;
}
