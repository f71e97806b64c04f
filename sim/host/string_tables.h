// The host's string tables. RegisterStringTable reads the module's descriptor
// and entries (StringTableDescriptor and StringTableEntry of host/records.h;
// each entry's text is "key=default") and hands back a reference of its own, so a module that
// keeps using its descriptor instead is caught. GetString gives the text after
// the first "=". Tables stay allocated until the host dies, so a released
// reference is still recognised. Driver thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/types.h"
#include "sim/host/problems.h"

namespace velko::sim {

class StringTables {
 public:
  explicit StringTables(Problems& problems) : problems_(problems) {}

  // 0 and *reference replaced, or ErrBadHostCall for a null or malformed descriptor.
  int32_t Register(StringTableRef* reference, int32_t tableId);
  // The text, or null (recorded as a problem) for an unknown or released
  // reference or an index outside the table; null also for an entry without text.
  const char* Get(StringTableRef reference, int32_t index);
  int32_t Release(StringTableRef* reference);
  // A registration that failed leaves the module holding what it offered; the
  // module may hand that back to ReleaseStringTable, which then does nothing.
  void NoteRefused(StringTableRef offered);

  // Replaces a default text in the current tables and in every later one; its
  // conversions beyond those of the default text are kept as plain text.
  void SetOverride(int32_t index, std::string text);
  size_t RegisteredCount() const;

  // Entries read from a descriptor at most; a larger count is refused.
  static constexpr uint64_t MaxEntries = 4096;

 private:
  struct Table {
    std::string name;
    int32_t id = 0;
    std::vector<std::optional<std::string>> texts;
    std::vector<std::optional<std::string>> defaults;  // the module's own, before any override
    bool released = false;
  };
  Table* Find(StringTableRef reference, const char* operation);
  static void ApplyOverride(Table& table, int32_t index, const std::string& text);

  Problems& problems_;
  std::vector<std::unique_ptr<Table>> tables_;
  std::map<int32_t, std::string> overrides_;
  std::vector<StringTableRef> refused_;
};

}  // namespace velko::sim
