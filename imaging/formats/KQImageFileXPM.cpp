#include "KQImageFileXPM.h"

#include <unordered_set>
#include <vector>

#include "kqimagestrconsts.h"
#include "platform/Ascii.h"
#include "platform/Format.h"

using namespace kqimagestrconsts;

namespace {

const char* const kInvalidXPM = "Fichier au format XPM invalide";
const char* const kLoadingPalette = "Chargement de la palette";
const char* const kLoadingImage = "Chargement de l'image";
const char* const kUndefinedKey = "Clé de pixel non définie : \"%s\"";

// Keys that were never defined are named in the load errors up to this many; a file made of
// nothing but unknown keys must not grow a list as large as its picture.
constexpr int32_t kMaxUndefinedKeyErrors = 100;

constexpr bool IsBlank(uint8_t c) { return c == 8 || c == 9 || c == 10 || c == 13 || c == 32; }

inline bool NextByte(TKQCustomBufferedStream& s, uint8_t& c) {
  if (s.EndOfStream()) return false;
  c = s.ReadByte();
  return true;
}

// The words of a text, split at blanks.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsBlank(uint8_t(text[i]))) ++i;
    const size_t start = i;
    while (i < text.size() && !IsBlank(uint8_t(text[i]))) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// A word of decimal digits as a number (2147483647 at most), or -1 for any other word.
int32_t NumberOf(const std::string& word) {
  if (word.empty()) return -1;
  int64_t v = 0;
  for (const char c : word) {
    if (c < '0' || c > '9') return -1;
    v = std::min<int64_t>(v * 10 + (c - '0'), INT32_MAX);
  }
  return int32_t(v);
}

struct TNamedColor {
  const char* Name;
  TKQColor Color;
};
constexpr TKQColor Rgb(uint8_t r, uint8_t g, uint8_t b) { return TKQColor::Create(r, g, b, 255); }
const TNamedColor kNamedColors[] = {
    {"transparent", clrTransparent},   {"none", clrTransparent},        {"black", Rgb(0, 0, 0)},
    {"blue", Rgb(0, 0, 255)},          {"green", Rgb(0, 128, 0)},       {"cyan", Rgb(0, 255, 255)},
    {"red", Rgb(255, 0, 0)},           {"magenta", Rgb(255, 0, 255)},   {"yellow", Rgb(255, 255, 0)},
    {"white", Rgb(255, 255, 255)},     {"gray", Rgb(192, 192, 192)},    {"dkblue", Rgb(0, 0, 128)},
    {"dkgreen", Rgb(0, 128, 0)},       {"dkcyan", Rgb(0, 128, 128)},    {"dkred", Rgb(128, 0, 0)},
    {"dkmagenta", Rgb(128, 0, 128)},   {"dkyellow", Rgb(128, 128, 0)},  {"maroon", Rgb(128, 0, 0)},
    {"olive", Rgb(128, 128, 0)},       {"navy", Rgb(0, 0, 128)},        {"purple", Rgb(128, 0, 128)},
    {"teal", Rgb(0, 128, 128)},        {"silver", Rgb(192, 192, 192)},  {"lime", Rgb(0, 255, 0)},
    {"fuchsia", Rgb(255, 0, 255)},     {"aqua", Rgb(0, 255, 255)},
};

} // namespace

const TKQImageFileDescriptor& TKQBitmapXPMImage::Descriptor() {
  static const TKQImageFileDescriptor descriptor{
      .Name = "XPM", .Desc = "X Window Pixmap", .FileMask = "*.xpm",
      .Extensions = {{"xpm", "X Window Pixmap"}}};
  return descriptor;
}

TKQBitmapXPMImage::~TKQBitmapXPMImage() = default;

TKQColor TKQBitmapXPMImage::ColorFromName(const std::string& name) {
  const std::string lower = AsciiLower(name);
  for (const auto& n : kNamedColors)
    if (lower == n.Name) return n.Color;
  return clrTransparent;
}

void TKQBitmapXPMImage::RaiseInvalidXPM() const { RaiseInvalidImageData(kInvalidXPM); }
void TKQBitmapXPMImage::RaiseCutXPM() const { RaiseDamagedImageData(kInvalidXPM); }

// ================================================================ text

void TKQBitmapXPMImage::SkipComment() {
  TKQCustomBufferedStream& s = *DataStream();
  uint8_t c = 0;
  if (!NextByte(s, c)) return; // the "/"
  if (s.EndOfStream() || s.PeekChar() != '*') return;
  s.SkipBytes(1);
  // An unclosed comment ends with the data.
  while (NextByte(s, c)) {
    if (c == '*' && !s.EndOfStream() && s.PeekChar() == '/') {
      s.SkipBytes(1);
      return;
    }
  }
}

bool TKQBitmapXPMImage::ReadString(std::string& text) {
  TKQCustomBufferedStream& s = *DataStream();
  text.clear();
  uint8_t c = 0;
  if (!FQuoted) {
    // One line, without its end; empty lines hold nothing.
    while (text.empty()) {
      if (s.EndOfStream()) return false;
      while (NextByte(s, c) && c != 10) text.push_back(char(c));
      if (!text.empty() && text.back() == 13) text.pop_back();
    }
    return true;
  }
  for (;;) {
    if (!NextByte(s, c)) return false;
    if (c == '"') break;
    if (c == '/') {
      s.StepBack(1);
      SkipComment();
    }
  }
  while (NextByte(s, c) && c != '"') text.push_back(char(c));
  return true;
}

// ================================================================ header

bool TKQBitmapXPMImage::ValidateFormat() {
  TKQCustomBufferedStream& s = *DataStream();
  TKQDataFileFormatDesc& d = DataFormatDesc();
  d.SetVersion("1.0");
  std::string line = s.ReadLine();
  while (!line.empty() && (line.back() == ' ' || line.back() == 9)) line.pop_back();
  if (line == "/* XPM */") {
    // The C declaration that follows holds no string: ReadString passes it.
    d.SetVersion("3.0");
    FQuoted = true;
  } else if (line == "! XPM2") {
    d.SetVersion("2.0");
    FQuoted = false;
  } else {
    return false;
  }
  return ReadImageProperties();
}

bool TKQBitmapXPMImage::ReadImageProperties() {
  std::string values;
  if (!FQuoted) {
    // Comment lines ("!") may come before the values line of the line form.
    do {
      if (!ReadString(values)) RaiseInvalidImageHeader("");
    } while (values[0] == '!');
  } else if (!ReadString(values)) {
    RaiseInvalidImageHeader("");
  }
  const std::vector<std::string> words = Words(values);
  const auto number = [&words](size_t i) { return i < words.size() ? NumberOf(words[i]) : -1; };
  FWidth = number(0);
  FHeight = number(1);
  FColorCount = number(2);
  FCharsPerPixel = number(3);
  FHotSpotX = FHotSpotY = -1;
  FExtensions = false;
  // After the four numbers: nothing, a hot spot, "XPMEXT", or a hot spot and "XPMEXT".
  size_t next = 4;
  if (words.size() >= next + 2 && number(next) >= 0 && number(next + 1) >= 0) {
    FHotSpotX = number(next);
    FHotSpotY = number(next + 1);
    next += 2;
  }
  if (words.size() == next + 1 && AsciiLower(words[next]) == "xpmext") {
    FExtensions = true;
    ++next;
  }
  if (words.size() > next) RaiseInvalidImageHeader("");

  if (FWidth < 1 || FHeight < 1) RaiseInvalidImageData(Format(rsbadimagesize(), FWidth, FHeight));
  if (FColorCount < 1 || FCharsPerPixel < 1) RaiseInvalidXPM();
  // Each definition holds at least its key and a type letter, each row its keys: a file too short
  // for them is refused before anything is allocated.
  const int64_t available = int64_t(BytesLeft());
  const int64_t rowChars = int64_t(FWidth) * FCharsPerPixel;
  if (int64_t(FColorCount) * (int64_t(FCharsPerPixel) + 1) > available || rowChars > available ||
      FHeight > available / rowChars)
    RaiseCutXPM();
  ImageDescription().Init(FWidth, FHeight, 32);
  return true;
}

// ================================================================ colours

bool TKQBitmapXPMImage::ReadColorDefinitionText(std::string& text) {
  if (!FQuoted) return ReadString(text);
  TKQCustomBufferedStream& s = *DataStream();
  text.clear();
  // Quoted pieces up to a comma make one definition; a comma before any piece (the one after the
  // values string) ends nothing.
  bool quoted = false;
  uint8_t c = 0;
  while (NextByte(s, c)) {
    if (c == '"') {
      quoted = true;
      while (NextByte(s, c) && c != '"') text.push_back(char(c));
    } else if (c == ',') {
      if (quoted) return true;
    } else if (c == '/') {
      s.StepBack(1);
      SkipComment();
    }
  }
  return false;
}

TKQColor TKQBitmapXPMImage::AddColorDefinition(const std::string& text) {
  if (text.size() < size_t(FCharsPerPixel)) RaiseInvalidXPM();
  const std::string key = text.substr(0, size_t(FCharsPerPixel));
  const std::vector<std::string> words = Words(text.substr(size_t(FCharsPerPixel)));
  // Only the first type and value pair counts.
  const std::string type = words.empty() ? "" : AsciiLower(words[0]);
  const std::string value = words.size() < 2 ? "" : words[1];
  TKQColor color;
  if (type == "s") {
    color = ColorFromName(value);
  } else if (type == "m" || type == "g4" || type == "g" || type == "c") {
    if (!value.empty() && value[0] == '#')
      color = ParseHexColor(value.substr(1));
    else if (!value.empty() && value[0] == '%')
      RaiseInvalidXPM(); // HSV values are not read
    else
      color = ColorFromName(value);
  } else {
    RaiseInvalidXPM();
  }
  FColorTable->AddValue(key, int32_t(color.Value()));
  return color;
}

void TKQBitmapXPMImage::ReadColorDefinitions() {
  const double parts = double(FColorCount) + double(FHeight);
  OpenProgressSection(float(double(FColorCount) * 100.0 / parts), kLoadingPalette);
  const float step = float(100.0 / double(FColorCount));
  std::string text;
  bool opaque = true;
  for (int32_t defined = 0; defined < FColorCount; ++defined) {
    if (!ReadColorDefinitionText(text)) RaiseCutXPM();
    const TKQColor color = AddColorDefinition(text);
    if (color.Alpha != 255) opaque = false;
    StepProgress(step, 0, 0, false);
  }
  ImageDescription().SetHasAlpha(!opaque);
  CloseProgressSection(false);
}

// ================================================================ pixels

void TKQBitmapXPMImage::UndefinedKey(const std::string& key) {
  if (FUndefinedKeys >= kMaxUndefinedKeyErrors) return;
  ++FUndefinedKeys;
  AddLoadError(Format(kUndefinedKey, key));
}

void TKQBitmapXPMImage::ReadPixels() {
  const double parts = double(FColorCount) + double(FHeight);
  OpenProgressSection(float(double(FHeight) * 100.0 / parts), kLoadingImage);
  const float step = float(100.0 / double(FHeight));
  const size_t cpp = size_t(FCharsPerPixel);
  const size_t rowChars = size_t(FWidth) * cpp;
  FUndefinedKeys = 0;

  // The colour of every definition, by its index in the colour table.
  std::vector<TKQColor> colors(size_t(FColorTable->Count()));
  for (int32_t i = 0; i < FColorTable->Count(); ++i)
    colors[size_t(i)] = TKQColor::FromValue(uint32_t(FColorTable->GetItem(i)->Value()));
  // Keys of one or two characters are looked up in a table of every possible key, built once
  // (the later of two equal keys wins, as in the colour table); longer ones in the colour table.
  const bool direct = cpp <= 2;
  std::vector<int32_t> slot;
  if (direct) {
    slot.assign(size_t(1) << (8 * cpp), -1);
    for (int32_t i = 0; i < FColorTable->Count(); ++i) {
      const std::string& name = FColorTable->GetItem(i)->Name();
      slot[cpp == 1 ? uint8_t(name[0]) : size_t(uint8_t(name[0])) << 8 | uint8_t(name[1])] = i;
    }
  }
  std::unordered_set<std::string> reported;
  std::string row, key;
  for (int32_t y = 0; y < FHeight; ++y) {
    // A missing or short row makes the file invalid.
    if (!ReadString(row) || row.size() < rowChars) RaiseCutXPM();
    const char* p = row.data();
    TKQColor* dst = GetScanLine(y);
    for (int32_t x = 0; x < FWidth; ++x, p += cpp) {
      int32_t index;
      if (direct) {
        const size_t k = cpp == 1 ? uint8_t(p[0]) : size_t(uint8_t(p[0])) << 8 | uint8_t(p[1]);
        index = slot[k];
        if (index < 0) {
          UndefinedKey(std::string(p, cpp));
          index = slot[k] = 0; // named once; from now on it simply takes the first colour
        }
      } else {
        key.assign(p, cpp);
        index = FColorTable->IndexOfName(key);
        if (index < 0) {
          if (FUndefinedKeys < kMaxUndefinedKeyErrors && reported.insert(key).second) UndefinedKey(key);
          index = 0;
        }
      }
      dst[x] = colors[size_t(index)];
    }
    StepProgress(step, 0, 1, false);
  }
  CloseProgressSection(false);
}

void TKQBitmapXPMImage::ReadData() {
  ResetProgress(FWidth, FHeight);
  OpenProgressSection(0, "");
  // Each pixel is at least its key in the text.
  AllocatePicture(FWidth, FHeight, KQDataBound::Rows(BytesLeft(), uint64_t(FCharsPerPixel), 1));
  FColorTable->Clear();
  ReadColorDefinitions();
  ReadPixels();
  CloseProgressSection(true);
}
