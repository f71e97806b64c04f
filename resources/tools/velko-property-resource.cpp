// velko-property-resource OUT_FILE: writes the module's property resource, the
// bytes that the Windows build compiles into the DLL as resource "ZOKL" 16000.
#include <cstdio>
#include <fstream>

#include "resources/property_resource.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: velko-property-resource OUT_FILE\n");
    return 2;
  }
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(velko::PropertyResource.data()),
             static_cast<std::streamsize>(velko::PropertyResource.size()));
  file.close();
  if (!file) {
    std::fprintf(stderr, "velko-property-resource: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
