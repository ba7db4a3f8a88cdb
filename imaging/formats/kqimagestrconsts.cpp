/*
 * Expands one macro list into ids, table rows and accessors, which meet in a single shared table
 * that the calls by index or key also read and change.
 */
#include "kqimagestrconsts.h"

#include <array>

namespace kqimagestrconsts {
namespace {

// Ids count from 0 in list order, as the table rows do, so each id is its row's index.
enum Id : size_t {
#define KQ_RESOURCE_ID(name, text) id_##name,
  KQ_IMAGE_RESOURCE_STRINGS(KQ_RESOURCE_ID)
#undef KQ_RESOURCE_ID
  idCount
};

struct TResourceString {
  std::string Key;
  std::string Default;
  std::string Current;
};

using TTable = std::array<TResourceString, idCount>;

TTable MakeTable() {
  return TTable{{
#define KQ_RESOURCE_ENTRY(name, text) {"kqimagestrconsts." #name, text, text},
      KQ_IMAGE_RESOURCE_STRINGS(KQ_RESOURCE_ENTRY)
#undef KQ_RESOURCE_ENTRY
  }};
}

// Built on first use, so readers may ask for a text at any time of the start-up.
TTable& Table() {
  static TTable table = MakeTable();
  return table;
}

} // namespace

// The reference points into the table, so a caller that keeps it sees later replacements.
#define KQ_DEFINE_RESOURCE_STRING(name, text) \
  const std::string& name() { return Table()[id_##name].Current; }
KQ_IMAGE_RESOURCE_STRINGS(KQ_DEFINE_RESOURCE_STRING)
#undef KQ_DEFINE_RESOURCE_STRING

size_t ResourceStringCount() { return idCount; }
// at() throws std::out_of_range when index is idCount or more.
const std::string& ResourceStringKey(size_t index) { return Table().at(index).Key; }
const std::string& ResourceStringValue(size_t index) { return Table().at(index).Current; }
const std::string& ResourceStringDefault(size_t index) { return Table().at(index).Default; }

// The whole key must match, prefix and case included.
bool SetResourceString(std::string_view key, std::string value) {
  for (auto& entry : Table())
    if (entry.Key == key) {
      entry.Current = std::move(value);
      return true;
    }
  return false;
}

void ResetResourceStrings() {
  for (auto& entry : Table()) entry.Current = entry.Default;
}

} // namespace kqimagestrconsts
