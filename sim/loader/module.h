// Loading an effect module file the way the host does: read its property
// resource first (no module code runs), then load the library and look up the
// entry point that the resource names.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/records.h"
#include "sim/loader/property_list.h"

namespace velko::sim {

// What the property resource says, decoded.
struct ModuleProperties {
  FourCharCode kind = 0;       // "eFKT" for an effect
  std::string nameKey;         // "name": the whole "key=default" text
  std::string displayName;     // its default text after "="
  std::string categoryKey;     // "catg": the whole "key=default" text
  std::string category;        // its default text
  std::string entryPointName;  // "8664"
  std::string matchName;       // "eMNA"
  uint32_t versionWord = 0;    // "eVER"
  uint32_t globalFlags = 0;    // "eGLO"
  uint32_t globalFlags2 = 0;   // "eGL2"
  std::vector<Property> all;   // every property in resource order
};

struct LoadOptions {
  // Load a module that carries no property resource, looking up EffectMainExtra
  // by its fixed name. Only for modules built before the resource existed and
  // for test modules; a host always requires the resource.
  bool skipResource = false;
};

// A loaded module. Unloads the library when the last owner lets go, so every
// Host keeps a shared_ptr to the module it drives. Not copyable.
class Module {
 public:
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  EffectMainFn entry() const { return entry_; }
  const std::string& path() const { return path_; }
  // Empty (kind 0) when loaded with skipResource.
  const ModuleProperties& properties() const { return properties_; }

 private:
  friend struct ModuleAccess;
  Module() = default;
  void* library_ = nullptr;
  EffectMainFn entry_ = nullptr;
  std::string path_;
  ModuleProperties properties_;
};

// Exactly one of module and error is set.
struct LoadResult {
  std::shared_ptr<const Module> module;
  std::string error;  // e.g. "no such file: x.so", "not a loadable module: ...", "property resource: ..."
  explicit operator bool() const { return module != nullptr; }
};

// Opens path once (a name without a slash is the file in the current folder),
// checks the headers the system loader trusts and the property resource, then
// loads that same file. Never throws (every failure, running out of memory
// included, is an error text) and never runs module code before the checks.
LoadResult LoadModule(const std::string& path, const LoadOptions& options = {}) noexcept;

// Where a tool finds the module: where it was installed beside the program
// (PREFIX/bin/TOOL finds PREFIX/installedModule, installedModule relative to
// the prefix or absolute), else the module of the build it came from.
std::string DefaultModulePath(const std::string& builtModule, const std::string& installedModule);

// Decodes a property list already cut out of a module (see property_list.h);
// error non-empty when a required property is missing or malformed.
struct PropertiesResult {
  ModuleProperties properties;
  std::string error;
};
PropertiesResult DecodeModuleProperties(const std::vector<Property>& list);

}  // namespace velko::sim
