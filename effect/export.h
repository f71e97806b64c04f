// Marks the module's one exported function. On Windows the .def file also
// names it; elsewhere hidden visibility is the default and the version script
// keeps every other symbol local.
#pragma once

#if defined(_WIN32)
#define VELKO_EXPORT __declspec(dllexport)
#else
#define VELKO_EXPORT __attribute__((visibility("default")))
#endif
