// relumina-cli convert and info: any picture the library reads, to a 32-bit BMP or to a description.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "Commands.h"
#include "KQBitmap.h"
#include "KQImageFileBMP.h"
#include "KQImageFileIO.h"
#include "LoadReport.h"
#include "Options.h"
#include "SameFile.h"
#include "TerrainOptions.h"
#include "platform/SafeFile.h"

namespace {

const char* YesNo(bool b) { return b ? "oui" : "non"; }

} // namespace

int RunConvert(const ConvertOptions& o) {
  // The writer is settled before any work.
  const TPictureOutput out = ChoosePictureOutput(o.output, o.format, o.depth, o.pngLevel);
  SetRawLayoutOptions(o.rawSize, o.rawBigEndian);
  if (!out.ToStandardOutput && !o.force && IsSameFile(o.input, o.output))
    throw UsageError("'" + o.output + "' est l'entrée elle-même : pas remplacée sans --force");
  TKQBitmap picture;
  const std::vector<std::string> problems = LoadPictureWithProblems(picture, o.input);
  std::fputs(FormatLoadWarnings(o.input, problems).c_str(), stderr);
  if (o.strict && !problems.empty()) RaiseStrictLoadFailure(problems);
  SetSaveSync(o.noSync ? TSaveSync::None : TSaveSync::Full);
  if (out.ToStandardOutput || out.Extension != "bmp") {
    WritePicture(picture, o.output, out);
    return 0;
  }
  // BMP files: always 32 bits with the four bit-field masks, so that common readers keep the alpha.
  // The writer takes the loaded picture's storage over: no copy of the pixels.
  TKQBitmapBMPImage writer(1, 1);
  writer.TakeOver(std::move(picture));
  writer.ImageDescription().Init(writer.Width(), writer.Height(), 32);
  writer.SetWriteHeader(bwhV4Masks);
  writer.SaveToFile(o.output);
  return 0;
}

int RunInfo(const std::string& input, bool decode) {
  // The registry entry that serves this file name (the last one added for its extension).
  const TKQImageFileFormat& entry = GetImageFileFormats().FindFormatFromFileName(input);
  const TKQImageFileIOClass& readerClass = entry.BaseImageClass();
  const std::unique_ptr<TKQCustomImageFileIO> reader = readerClass.Create(0, 0);
  reader->SetHeaderCheckOnly(!decode);
  try {
    reader->LoadFromFile(input);
  } catch (const TKQHeaderChecked&) {
    // The header passed every check a load makes before decoding.
  }
  if (!reader->FormatAccepted()) reader->RaiseFormatRefused();

  const TKQRawImageDescription& d = reader->ImageDescription();
  std::printf("Fichier :        %s\n", input.c_str());
  const TKQDataFileFormatDesc& format = reader->DataFormatDesc();
  std::printf("Format :         %s - %s, version %s\n", format.Name().c_str(), format.Desc().c_str(),
              format.Version().c_str());
  std::printf("Extension :      .%s (%s), lu par %s\n", entry.Extension().c_str(), entry.Description().c_str(),
              readerClass.ClassName().c_str());
  // Undecoded, the size is the header's (a bottom-up picture may store a negative height).
  std::printf("Taille :         %d x %d\n", decode ? reader->Width() : std::abs(d.Width()),
              decode ? reader->Height() : std::abs(d.Height()));
  std::printf("Bits/pixel :     %d\n", int(d.BitCount()));
  if (!decode) {
    std::fputs(TerrainInfo(*reader).c_str(), stdout);
    std::printf("Décodage :       non (--decode donne aussi les hauteurs, l'alpha, la palette, les trames, les "
                "notes du lecteur et les erreurs de chargement)\n");
    return 0;
  }
  std::printf("Hauteurs :       %s\n", reader->HasHeights16() ? "16 bits" : "8 bits");
  std::printf("Alpha :          %s\n", YesNo(d.HasAlpha()));
  if (d.HasPalette())
    std::printf("Palette :        oui, %d couleurs\n", d.PaletteCount());
  else
    std::printf("Palette :        non\n");
  std::fputs(TerrainInfo(*reader).c_str(), stdout);
  // The reader's own notes, one line each (the library separates them with CR LF).
  std::string info = reader->GetImageInfo();
  for (size_t at; (at = info.find('\r')) != std::string::npos;) info.erase(at, 1);
  while (!info.empty() && info.back() == '\n') info.pop_back();
  if (!info.empty() && info != "na") {
    for (size_t at = 0; (at = info.find('\n', at)) != std::string::npos; at += 18) info.insert(at + 1, 17, ' ');
    std::printf("Notes :          %s\n", info.c_str());
  }

  TKQBitmapLayerList& layers = reader->Layers();
  if (layers.Count() > 0) {
    std::printf("Trames :         %d\n", layers.Count());
    for (int32_t i = 0; i < layers.Count(); ++i) {
      TKQBitmapLayerItem* item = layers.GetItem(i);
      std::printf("  trame %d : en %d,%d, %d x %d, délai %d ms, disposition %d%s\n", i, item->Left(), item->Top(),
                  item->Bitmap().Width(), item->Bitmap().Height(), item->Delay(), int(item->Disposal()),
                  item->Failed() ? ", endommagée" : "");
    }
  }
  const std::vector<std::string>& errors = reader->LoadErrors();
  if (errors.empty()) {
    std::printf("Erreurs de chargement : aucune\n");
  } else {
    std::printf("Erreurs de chargement : %zu\n", errors.size());
    for (const std::string& e : errors) std::printf("  %s\n", LoadProblemLine(e).c_str());
  }
  return 0;
}
