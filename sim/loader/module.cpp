/*
 * Turns a module file into a Module holding the loaded library, its entry point and its decoded
 * properties. LoadModule opens the file and LoadOpenedModule takes it through fixed stages: header
 * check, property resource, library, entry point. The first stage to fail ends the load with a
 * text in error and no module. The properties come before the library because they name the entry
 * point to look up, and because a bad resource is then refused before any of the module's code can
 * run. The file stays open until all stages are over.
 */
#include "sim/loader/module.h"

#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <system_error>

#include "sim/loader/library.h"

namespace velko::sim {

struct ModuleAccess {
  static std::shared_ptr<Module> Make() { return std::shared_ptr<Module>(new Module()); }
  // Hands the library over to the module, whose destructor closes it; the caller must not close it
  // after this.
  static void Set(Module& module, void* library, EffectMainFn entry, std::string path, ModuleProperties properties) {
    module.library_ = library;
    module.entry_ = entry;
    module.path_ = std::move(path);
    module.properties_ = std::move(properties);
  }
};

// Unloads the code that entry_ points into, so the entry point must not be called once the last
// shared_ptr to the module is gone.
Module::~Module() { CloseLibrary(library_); }

namespace {

// The key's type, four characters and the terminator, makes a key of another length a compile
// error. A missing property and one of the wrong size both fail, each with its own message.
bool ReadU32Property(const std::vector<Property>& list, const char (&key)[5], uint32_t& value, std::string& error) {
  const Property* property = FindProperty(list, MakeFourCharCode(key));
  if (property == nullptr || property->data.size() != 4) {
    error = property == nullptr ? std::string("no \"") + key + "\" property"
                                : std::string("\"") + key + "\" is not 4 bytes long";
    return false;
  }
  value = 0;
  // The first byte is the lowest: 01 02 00 00 gives 0x201, or 513.
  for (size_t i = 0; i < 4; ++i) value |= static_cast<uint32_t>(property->data[i]) << (8 * i);
  return true;
}

bool ReadTextProperty(const std::vector<Property>& list, const char (&key)[5], std::string& text, std::string& error) {
  const Property* property = FindProperty(list, MakeFourCharCode(key));
  if (property == nullptr) {
    error = std::string("no \"") + key + "\" property";
    return false;
  }
  if (!ReadPascalText(*property, text)) {
    error = std::string("\"") + key + "\" is not a length-prefixed text";
    return false;
  }
  return true;
}

// "key=default" shows as its default text.
std::string DefaultText(const std::string& keyed) {
  // Only the first '=' separates, so "a=b=c" shows as "b=c"; a text without one is shown whole.
  const size_t equals = keyed.find('=');
  return equals == std::string::npos ? keyed : keyed.substr(equals + 1);
}

}  // namespace

// Stops at the first problem and leaves properties partly filled, so error has to be checked
// before they are used.
PropertiesResult DecodeModuleProperties(const std::vector<Property>& list) {
  PropertiesResult result;
  ModuleProperties& properties = result.properties;
  std::string& error = result.error;
  properties.all = list;

  // The whole list is checked before any lookup, because the lookups below go by key alone and
  // would not notice another vendor. An empty list passes here and fails at "kind".
  for (const Property& property : list) {
    if (property.vendor != MakeFourCharCode("ZVND")) {
      error = "property \"" + FourCharCodeText(property.key) + "\" has vendor \"" + FourCharCodeText(property.vendor) +
              "\", not \"ZVND\"";
      return result;
    }
  }
  uint32_t storedKind = 0;
  if (!ReadU32Property(list, "kind", storedKind, error)) return result;
  properties.kind = StoredFourCharCode(storedKind);  // stored like a key: byte-reversed
  if (properties.kind != MakeFourCharCode("eFKT")) {
    error = "kind is \"" + FourCharCodeText(properties.kind) + "\", not an effect (\"eFKT\")";
    return result;
  }
  // The chain stops at the first property that fails, so error keeps that one's message.
  if (!ReadTextProperty(list, "name", properties.nameKey, error) ||
      !ReadTextProperty(list, "catg", properties.categoryKey, error) ||
      !ReadTextProperty(list, "eMNA", properties.matchName, error) ||
      !ReadU32Property(list, "eVER", properties.versionWord, error) ||
      !ReadU32Property(list, "eGLO", properties.globalFlags, error) ||
      !ReadU32Property(list, "eGL2", properties.globalFlags2, error)) {
    return result;
  }
  properties.displayName = DefaultText(properties.nameKey);
  properties.category = DefaultText(properties.categoryKey);

  const Property* entry = FindProperty(list, MakeFourCharCode("8664"));
  if (entry == nullptr) {
    error = "no \"8664\" property: no entry point for x86-64 code";
    return result;
  }
  const auto* chars = reinterpret_cast<const char*>(entry->data.data());
  const size_t length = entry->data.empty() ? 0 : strnlen(chars, entry->data.size());
  // A length equal to the data's size means that no zero byte was found. Ten characters and a zero
  // give length 10 of 11 and pass; the same ten without the zero give 10 of 10 and are refused.
  // Bytes after the first zero are ignored.
  if (length == 0 || length == entry->data.size()) {
    error = "\"8664\" is not a zero-terminated name";
    return result;
  }
  properties.entryPointName.assign(chars, length);
  return result;
}

namespace {

// Closes the opened module file on every way out.
struct OpenedModuleFile {
  ModuleFile file;
  // Runs on exceptions too. After a failed open the handle is -1 and nothing is closed.
  ~OpenedModuleFile() { CloseModuleFile(file); }
};

LoadResult LoadOpenedModule(const std::string& path, const ModuleFile& file, const LoadOptions& options) {
  LoadResult result;
  // Has to precede OpenLibrary, which gives the file to the system loader and may run the module's
  // initializers.
  if (const std::string problem = CheckLoadableFile(file.bytes); !problem.empty()) {
    result.error = "not a loadable module: " + path + ": " + problem;
    return result;
  }
  ModuleProperties properties;
  // With skipResource this default name is looked up and the module's properties stay as
  // constructed.
  std::string entryName = EffectMainName;
  if (!options.skipResource) {
    ResourceResult resource = ReadPropertyResource(file.bytes);
    // Tested before found, which is also false for a file of the wrong format and would give the
    // less fitting message.
    if (!resource.loadable) {
      result.error = "not a loadable module: " + path + ": " + resource.error;
      return result;
    }
    if (!resource.found) {
      result.error = "no property resource in " + path + ": " + resource.error;
      return result;
    }
    PropertyListResult list = ParsePropertyList(resource.bytes);
    if (!list.error.empty()) {
      result.error = "property resource of " + path + ": " + list.error;
      return result;
    }
    PropertiesResult decoded = DecodeModuleProperties(list.properties);
    if (!decoded.error.empty()) {
      result.error = "property resource of " + path + ": " + decoded.error;
      return result;
    }
    properties = std::move(decoded.properties);
    entryName = properties.entryPointName;
  }

  LibraryResult library = OpenLibrary(file, path);
  if (library.library == nullptr) {
    result.error = "not a loadable module: " + library.error;
    return result;
  }
  void* symbol = FindLibrarySymbol(library.library, entryName.c_str());
  if (symbol == nullptr) {
    // No Module owns the library yet, so this return has to close it.
    CloseLibrary(library.library);
    result.error = "no entry point " + entryName + " in " + path;
    return result;
  }
  std::shared_ptr<Module> module = ModuleAccess::Make();
  // The loader hands back an object address; the entry point is a function.
  ModuleAccess::Set(*module, library.library, reinterpret_cast<EffectMainFn>(symbol), path, std::move(properties));
  result.module = std::move(module);
  return result;
}

}  // namespace

// A failure's text; when even that cannot be had, one short enough to need no
// memory of its own.
LoadResult FailedLoad(const char* why, const std::string& path, const char* detail) noexcept {
  LoadResult result;
  // This runs inside LoadModule's handlers, and both functions are noexcept: an exception from
  // building the text would end the program if it were not caught here.
  try {
    result.error = std::string(why) + path;
    if (*detail != '\0') result.error += std::string(": ") + detail;
  } catch (...) {
    result.error = "out of memory";
  }
  return result;
}

// Every exception becomes a LoadResult with an error, so callers have only that to check.
// bad_alloc is caught before std::exception, its base, which would otherwise take it.
LoadResult LoadModule(const std::string& path, const LoadOptions& options) noexcept {
  try {
    OpenedModuleFile opened{OpenModuleFile(path)};
    if (opened.file.handle < 0) return LoadResult{nullptr, std::move(opened.file.error)};
    return LoadOpenedModule(path, opened.file, options);
  } catch (const std::bad_alloc&) {
    return FailedLoad("out of memory while loading ", path, "");
  } catch (const std::exception& error) {
    return FailedLoad("cannot load ", path, error.what());
  } catch (...) {
    return FailedLoad("cannot load ", path, "");
  }
}

// Prefers the installed module, looked up from the folder above the program's own: /opt/x/bin/sim
// with "lib/m.so" gives /opt/x/lib/m.so. An unreadable link, an empty installedModule or a missing
// file leads to builtModule, which is returned without checking that it exists.
std::string DefaultModulePath(const std::string& builtModule, const std::string& installedModule) {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error && !installedModule.empty()) {
    // "/" joined with an absolute path gives that path.
    const std::filesystem::path installed = program.parent_path().parent_path() / installedModule;
    // With the error argument a failed query does not throw; it counts as no file there.
    if (std::filesystem::is_regular_file(installed, error)) return installed.string();
  }
  return builtModule;
}

}  // namespace velko::sim
