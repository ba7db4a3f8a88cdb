/*
 * Keeps the lines in a vector and converts them to and from one text. Methods that take an index
 * pass it through CheckIndex before touching the vector. Line ends are not stored: SetText strips
 * them and Text adds a line feed to each line, so CR LF input comes back as LF.
 */
#include "platform/StringList.h"

#include "platform/Format.h"

// The limit is inclusive. Callers pass Count() - 1, which is -1 for an empty list and so refuses
// every index.
void TStringList::CheckIndex(int32_t index, int32_t limit) const {
  if (index < 0 || index > limit) throw EListError(Format("List index (%d) out of bounds", index));
}

const std::string& TStringList::Strings(int32_t index) const {
  CheckIndex(index, Count() - 1);
  return FLines[size_t(index)];
}

void TStringList::SetStrings(int32_t index, std::string text) {
  CheckIndex(index, Count() - 1);
  FLines[size_t(index)] = std::move(text);
}

int32_t TStringList::Add(std::string text) {
  FLines.push_back(std::move(text));
  return Count() - 1;
}

void TStringList::Insert(int32_t index, std::string text) {
  // Here the limit is Count() itself, so inserting at that index appends.
  CheckIndex(index, Count());
  FLines.insert(FLines.begin() + index, std::move(text));
}

void TStringList::Delete(int32_t index) {
  CheckIndex(index, Count() - 1);
  FLines.erase(FLines.begin() + index);
}

int32_t TStringList::IndexOf(std::string_view text) const {
  for (size_t i = 0; i < FLines.size(); ++i)
    if (FLines[i] == text) return int32_t(i);
  return -1;
}

std::string TStringList::Text() const {
  std::string out;
  for (const std::string& line : FLines) {
    out += line;
    out += '\n';
  }
  return out;
}

void TStringList::SetText(std::string_view text) {
  FLines.clear();
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    FLines.emplace_back(text.substr(start, i - start));
    // Skips the LF of a CR LF pair, which would otherwise add an empty line: "a\r\n\nb" gives "a",
    // "" and "b".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) FLines.emplace_back(text.substr(start));
}

void TStringList::Assign(const TPersistent& source) {
  if (const auto* list = dynamic_cast<const TStringList*>(&source)) {
    if (list != this) FLines = list->FLines;
    return;
  }
  TPersistent::Assign(source);
}
