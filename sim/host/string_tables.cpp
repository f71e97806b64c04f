/*
 * Copies the module's string tables into tables of the host's own and uses the address of each
 * copy as the reference handed back. Register builds a copy, Get and Release look it up through
 * Find, and misuse is recorded in the shared Problems list. Overrides are kept apart from the
 * tables, so they reach both those present and those registered later. Release just marks a table.
 */
#include "sim/host/string_tables.h"

#include <cstring>

#include "host/codes.h"
#include "host/records.h"
#include "sim/host/text.h"

namespace velko::sim {
namespace {

// Texts longer than this are cut: no entry of a real table comes close.
constexpr size_t MaxTextBytes = 64 * 1024;

// The module's records, copied out byte for byte: they may sit at any address.
template <class Record>
Record CopyOf(const void* bytes) {
  Record record;
  std::memcpy(&record, bytes, sizeof record);
  return record;
}

}  // namespace

int32_t StringTables::Register(StringTableRef* reference, int32_t tableId) {
  if (reference == nullptr || *reference == nullptr) {
    problems_.Add("RegisterStringTable without a descriptor");
    return ErrBadHostCall;
  }
  const auto descriptor = CopyOf<StringTableDescriptor>(*reference);
  const char* name = descriptor.tableName;
  const uint64_t count = descriptor.entryCount;
  const StringTableEntry* entries = descriptor.entries;
  // A count of 0 with null entries is accepted and gives an empty table. The refusals leave
  // *reference as the module passed it.
  if (count > MaxEntries || (count > 0 && entries == nullptr)) {
    problems_.Add("RegisterStringTable with a descriptor of " + std::to_string(count) + " entries at " +
                  (entries == nullptr ? "null" : "an address"));
    return ErrBadHostCall;
  }

  auto table = std::make_unique<Table>();
  table->id = tableId;
  if (name != nullptr) table->name.assign(name, strnlen(name, MaxTextBytes));
  for (uint64_t i = 0; i < count; ++i) {
    const char* text = CopyOf<StringTableEntry>(entries + i).text;
    if (text == nullptr) {
      // An entry without text still takes its place, so the indices after it stay aligned with the
      // module's.
      table->texts.emplace_back();
      continue;
    }
    std::string keyed(text, strnlen(text, MaxTextBytes));
    // Just the first "=" separates key and text: "sum=a=b" gives "a=b". An entry without "=" is
    // its own text.
    const size_t equals = keyed.find('=');
    table->texts.emplace_back(equals == std::string::npos ? keyed : keyed.substr(equals + 1));
  }
  // The defaults must be saved before the overrides run, because ApplyOverride measures each
  // override against them.
  table->defaults = table->texts;
  for (const auto& [index, text] : overrides_) ApplyOverride(*table, index, text);
  *reference = table.get();
  // Moving the unique_ptr does not move the Table, so the reference stays valid as the vector
  // grows.
  tables_.push_back(std::move(table));
  return ErrNone;
}

// Looks the reference up by address without dereferencing it, so any pointer may be passed. Since
// released tables are not freed, a new table cannot take over an old address.
StringTables::Table* StringTables::Find(StringTableRef reference, const char* operation) {
  for (auto& table : tables_) {
    if (table.get() != reference) continue;
    if (table->released) {
      problems_.Add(std::string(operation) + " on a released string table");
      return nullptr;
    }
    return table.get();
  }
  problems_.Add(std::string(operation) + " on a reference that RegisterStringTable did not give");
  return nullptr;
}

const char* StringTables::Get(StringTableRef reference, int32_t index) {
  Table* table = Find(reference, "GetString");
  if (table == nullptr) return nullptr;
  if (index < 0 || static_cast<size_t>(index) >= table->texts.size()) {
    problems_.Add("GetString of index " + std::to_string(index) + " in a table of " +
                  std::to_string(table->texts.size()));
    return nullptr;
  }
  const auto& text = table->texts[static_cast<size_t>(index)];
  // The pointer leads into the table's own string, so it outlasts Release but not a SetOverride of
  // the same index.
  return text ? text->c_str() : nullptr;
}

int32_t StringTables::Release(StringTableRef* reference) {
  if (reference == nullptr) {
    problems_.Add("ReleaseStringTable without a reference");
    return ErrBadHostCall;
  }
  // Refused references are looked up first, as Find would record them as problems. Each
  // NoteRefused excuses one release; a further one is reported.
  for (auto it = refused_.begin(); it != refused_.end(); ++it) {
    if (*it != *reference) continue;
    refused_.erase(it);
    return ErrNone;
  }
  Table* table = Find(*reference, "ReleaseStringTable");
  if (table == nullptr) return ErrBadHostCall;
  table->released = true;
  return ErrNone;
}

void StringTables::NoteRefused(StringTableRef offered) {
  if (offered != nullptr) refused_.push_back(offered);
}

void StringTables::SetOverride(int32_t index, std::string text) {
  // The tables are updated first, because the next line moves text away.
  for (auto& table : tables_) ApplyOverride(*table, index, text);
  overrides_[index] = std::move(text);
}

// GetString hands out a text fit to be a format: the module passes the
// arguments its default text reads, so the localized text may read no more.
void StringTables::ApplyOverride(Table& table, int32_t index, const std::string& text) {
  if (index < 0 || static_cast<size_t>(index) >= table.texts.size()) return;
  const auto& fallback = table.defaults[static_cast<size_t>(index)];
  // An entry without a default allows no arguments. With the default "%d of %d", the override
  // "%d/%d/%d" is stored as "%d/%d/%%d".
  table.texts[static_cast<size_t>(index)] = LimitConversions(text, fallback ? ArgumentsOf(*fallback) : 0);
}

size_t StringTables::RegisteredCount() const {
  size_t count = 0;
  for (const auto& table : tables_)
    if (!table->released) ++count;
  return count;
}

}  // namespace velko::sim
