#pragma once
// An ordered list of text lines.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Persistent.h"

class TStringList : public TPersistent {
public:
  TStringList() = default;

  int32_t Count() const { return int32_t(FLines.size()); }
  // Index checks raise EListError "List index (%d) out of bounds".
  const std::string& Strings(int32_t index) const;
  void SetStrings(int32_t index, std::string text);
  int32_t Add(std::string text);
  void Insert(int32_t index, std::string text);
  void Delete(int32_t index);
  void Clear() { FLines.clear(); }
  // The first line equal to `text`, or -1.
  int32_t IndexOf(std::string_view text) const;

  // Every line followed by a line feed.
  std::string Text() const;
  // Splits at LF, CR LF or CR; a final line end adds no empty line.
  void SetText(std::string_view text);
  const std::vector<std::string>& Lines() const { return FLines; }

  // From another TStringList; other sources as TPersistent.
  void Assign(const TPersistent& source) override;

private:
  void CheckIndex(int32_t index, int32_t limit) const;
  std::vector<std::string> FLines;
};
