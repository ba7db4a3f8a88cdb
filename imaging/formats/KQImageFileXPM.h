#pragma once
// X Window pixmaps: the C-source form ("/* XPM */", quoted strings) and the older line form
// ("! XPM2"). A values string (width, height, colour count, characters per pixel, an optional
// hot spot and "XPMEXT"), one colour definition per colour (types s, m, g and c; hexadecimal
// values or one of the built-in colour names) and one string per pixel row. Read only.
#include <cstdint>
#include <memory>
#include <string>

#include "KQClasses.h"
#include "KQImageFileIO.h"

class TKQBitmapXPMImage : public TKQImageFileFormatBase<TKQBitmapXPMImage> {
public:
  using TKQImageFileFormatBase::TKQImageFileFormatBase;
  ~TKQBitmapXPMImage() override;

  static const TKQImageFileDescriptor& Descriptor();

  bool ValidateFormat() override;
  void ReadData() override;

  // With the cursor on a "/": passes it and, when a "*" follows, the comment up to and including
  // its "*/" (or to the end of the data).
  void SkipComment();
  // The colour of a name (ASCII case ignored): 24 names, "none" and "transparent"; any other name
  // is transparent black.
  static TKQColor ColorFromName(const std::string& name);

  // What the values string said (valid after ValidateFormat); the hot spot is -1 when absent.
  int32_t ImageWidth() const { return FWidth; }
  int32_t ImageHeight() const { return FHeight; }
  int32_t ColorCount() const { return FColorCount; }
  int32_t CharsPerPixel() const { return FCharsPerPixel; }
  int32_t HotSpotX() const { return FHotSpotX; }
  int32_t HotSpotY() const { return FHotSpotY; }
  bool HasExtensions() const { return FExtensions; }
  // Pixel key to colour (TKQColor::Value in the entry's value), filled by ReadData.
  const TKQStringList& ColorTable() const { return *FColorTable; }

protected:
  bool ReadImageProperties() override;

private:
  [[noreturn]] void RaiseInvalidXPM() const;
  // The same, for a file whose definitions or rows end early: its data is cut or damaged.
  [[noreturn]] void RaiseCutXPM() const;
  // The next string: a quoted one (comments and whatever lies between strings are passed), or in
  // the line form the next line that is not empty. False at the end of the data.
  bool ReadString(std::string& text);
  // One colour definition: the quoted text up to the comma that ends it, or one line.
  bool ReadColorDefinitionText(std::string& text);
  // Adds the key and colour of one definition to the colour table; returns the colour.
  TKQColor AddColorDefinition(const std::string& text);
  void ReadColorDefinitions();
  void ReadPixels();
  // A key that was never defined takes the first definition's colour; the first few such keys
  // are each named once in the load errors.
  void UndefinedKey(const std::string& key);

  int32_t FWidth = 0;
  int32_t FHeight = 0;
  int32_t FColorCount = 0;
  int32_t FCharsPerPixel = 0;
  int32_t FHotSpotX = -1;
  int32_t FHotSpotY = -1;
  bool FExtensions = false;
  // "/* XPM */" files quote their strings; "! XPM2" ones do not.
  bool FQuoted = true;
  int32_t FUndefinedKeys = 0;
  // Colour names are compared with their case.
  std::unique_ptr<TKQStringList> FColorTable = [] {
    auto table = std::make_unique<TKQStringList>();
    table->SetCaseSensitive(true);
    return table;
  }();
};
