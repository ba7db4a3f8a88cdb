/*
 * Maps file-name extensions to reader and writer classes and runs bitmap loads and saves through
 * the class found. The first call to GetImageFileFormats builds the registry, fills it with the
 * built-in formats and installs the two file hooks that send bitmap file calls here. A load
 * creates a reader of the class found, decodes into that reader and then moves its storage into
 * the target bitmap. A save creates a writer, checks its capabilities and options, then swaps the
 * picture's storage into it until the encoding ends. Class references are kept by pointer and
 * compared by address, so they must outlive the registry.
 */
#include "KQImageFileIO.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "KQBitmap.h"
#include "platform/Ascii.h"
#include "platform/Format.h"

namespace {

// Separates the lines of the error messages composed below, and the individual load errors joined
// by RaiseFormatRefused.
const char* const kLineBreak = "\r\n";

} // namespace

// ================================================================ reader classes

TKQImageFileIOClass::TKQImageFileIOClass(std::string className, const TKQImageFileIOClass* parent, TFactory factory,
                                         const TKQImageFileDescriptor* descriptor)
    : FClassName(std::move(className)), FParent(parent), FFactory(std::move(factory)), FDescriptor(descriptor) {}

// Copies only the descriptive fields; Capabilities and Extensions stay in the descriptor.
// TKQImageFileFormatBase calls it from its constructor, so when one format class refines another,
// the base's description is written first and then overwritten by the derived one.
void TKQImageFileDescriptor::Describe(TKQDataFileFormatDesc& desc) const {
  desc.SetName(Name);
  desc.SetDesc(Desc);
  desc.SetFileMask(FileMask);
  desc.SetVersion(Version);
  desc.SetFormatCode(FormatCode);
}

// Walks the parent chain from this class up to the root, whose parent is null. The comparison is
// by address, which works because each class has a single reference object, the static inside its
// ClassType; a copy of a reference would not match.
bool TKQImageFileIOClass::InheritsFrom(const TKQImageFileIOClass& ancestor) const {
  for (const TKQImageFileIOClass* c = this; c; c = c->FParent)
    if (c == &ancestor) return true;
  return false;
}

// ================================================================ reader base

TKQCustomImageFileIO::TKQCustomImageFileIO(TPersistent* owner, int32_t width, int32_t height)
    : TKQCustomBitmap(owner, width, height) {}

TKQCustomImageFileIO::~TKQCustomImageFileIO() = default;

const TKQImageFileIOClass& TKQCustomImageFileIO::ClassType() {
  // The root of the class chain: it has no parent and no descriptor, so RegisterFormat refuses it.
  static const TKQImageFileIOClass type(ClassNameOf(typeid(TKQCustomImageFileIO)), nullptr,
                                        [](int32_t width, int32_t height) {
                                          return std::make_unique<TKQCustomImageFileIO>(width, height);
                                        });
  return type;
}

// The qualified call skips TKQCustomBitmap::LoadFromFile. That one goes through the file hook to
// LoadBitmapFromFile, which itself calls LoadFromFile on a reader, so without this override a load
// would recurse without end.
void TKQCustomImageFileIO::LoadFromFile(const std::string& fileName) { TKQCustomDataFile::LoadFromFile(fileName); }

std::unique_ptr<TKQCustomDataFile> TKQCustomImageFileIO::CreateSibling(TPersistent* owner) const {
  // A derived class that has no CreateSibling of its own must not receive a plain base reader, so
  // anything but the exact type falls back to the data file's default.
  if (typeid(*this) != typeid(TKQCustomImageFileIO)) return TKQCustomDataFile::CreateSibling(owner);
  return std::make_unique<TKQCustomImageFileIO>(owner, 0, 0);
}

std::string TKQCustomImageFileIO::GetImageInfo() { return {}; }

bool TKQCustomImageFileIO::ReadImageProperties() { return true; }

void TKQCustomImageFileIO::RaiseInvalidImageHeader(const std::string& msg) const {
  const TKQDataFileFormatDesc& d = DataFormatDesc();
  throw EInvalidImageHeader("En-tête du fichier : " + ExtractFileName(FullFileName()) + kLineBreak + "au format : " +
                            d.Name() + " - " + d.Desc() + ". Invalide." + kLineBreak + msg);
}

// Shared by RaiseInvalidImageData and RaiseDamagedImageData, so the two differ in exception type
// only and a handler can tell them apart without reading the text.
std::string TKQCustomImageFileIO::InvalidDataText(const std::string& msg) const {
  const TKQDataFileFormatDesc& d = DataFormatDesc();
  return "Erreur lors du chargement du fichier : " + ExtractFileName(FullFileName()) + kLineBreak + "au format " +
         d.Name() + " - " + d.Desc() + kLineBreak + "Message : " + msg;
}

void TKQCustomImageFileIO::RaiseInvalidImageData(const std::string& msg) const {
  throw EInvalidImageData(InvalidDataText(msg));
}

void TKQCustomImageFileIO::RaiseDamagedImageData(const std::string& msg) const {
  throw EDamagedImageData(InvalidDataText(msg));
}

std::string LoadFailureText(const std::exception& e) {
  const std::string text = e.what();
  // The cast looks at the dynamic type, so the suffix appears even when the caller caught the
  // exception as a plain std::exception. The suffix is not part of what(); code that shows what()
  // directly will lack it.
  return dynamic_cast<const EDamagedImageData*>(&e) ? text + " (fichier tronqué ou endommagé)" : text;
}

void TKQCustomImageFileIO::RaiseFormatRefused() const {
  std::string reason;
  // Joins the recorded reasons with a line break between them and none before the first: "a" and
  // "b" give "a", CR LF, "b". With nothing recorded the string stays empty and the general text
  // below replaces it.
  for (const std::string& e : LoadErrors()) reason += (reason.empty() ? "" : kLineBreak) + e;
  if (reason.empty()) reason = "Le fichier n'est pas reconnu par le lecteur de ce format";
  const TKQDataFileFormatDesc& d = DataFormatDesc();
  throw EInvalidImageFile("Erreur lors du chargement du fichier : " + ExtractFileName(FullFileName()) + kLineBreak +
                          "au format " + d.Name() + " - " + d.Desc() + kLineBreak + "Message : " + reason);
}

void TKQCustomImageFileIO::FlipX() {
  const int32_t w = Width();
  for (int32_t y = 0; y <= MaxHeight(); ++y) {
    TKQColor* row = GetScanLine(y);
    // Stopping at w / 2 keeps pixels from being swapped back. For a width of 5, x takes 0 and 1,
    // swapping 0 with 4 and 1 with 3, and pixel 2 stays.
    for (int32_t x = 0; x < w / 2; ++x) std::swap(row[x], row[MaxWidth() - x]);
  }
}

void TKQCustomImageFileIO::FlipY() {
  const int32_t w = Width();
  // One spare row is enough for the whole flip, since rows are exchanged in pairs. With 5 rows, 0
  // trades with 4 and 1 with 3, while row 2 is untouched.
  KQBuffer<TKQColor> line = KQAllocBuffer<TKQColor>(uint64_t(w));
  const size_t bytes = size_t(w) * sizeof(TKQColor);
  for (int32_t y = 0; y < Height() / 2; ++y) {
    TKQColor* a = GetScanLine(y);
    TKQColor* b = GetScanLine(MaxHeight() - y);
    std::memcpy(line.get(), a, bytes);
    std::memcpy(a, b, bytes);
    std::memcpy(b, line.get(), bytes);
  }
}

// ================================================================ format registry

void TKQImageFileFormatsList::Add(const std::string& extension, const std::string& description, int32_t descResID,
                                  const TKQImageFileIOClass& readerClass) {
  TKQPersistentObjectList::Add(
      std::make_unique<TKQImageFileFormat>(readerClass, AsciiLower(extension), description, descResID));
}

void TKQImageFileFormatsList::Register(const std::string& extension, const std::string& description,
                                       const TKQImageFileIOClass& readerClass) {
  // The factory given to the class registry captures this pointer, not a copy, so readerClass must
  // stay alive as long as the class can be created by name. The static references returned by
  // ClassType meet that.
  const TKQImageFileIOClass* cls = &readerClass;
  RegisterClass(readerClass.ClassName(), [cls] { return std::unique_ptr<TPersistent>(cls->Create(0, 0)); });
  Add(extension, description, 0, readerClass);
}

void TKQImageFileFormatsList::RegisterFormat(const TKQImageFileIOClass& formatClass) {
  const TKQImageFileDescriptor* d = formatClass.Descriptor();
  // Only the abstract base has none; it is no format.
  if (!d) throw Exception("Classe sans descripteur de format : " + formatClass.ClassName());
  for (const TKQImageFileExtension& e : d->Extensions) {
    // The two tests are independent: a class with both capabilities enters both tables under the
    // same extension, and one that only writes never becomes a reader entry.
    if (d->Capabilities & capRead) Register(e.Extension, e.Description, formatClass);
    if (d->Capabilities & capWrite) RegisterWriter(e.Extension, e.Description, formatClass);
  }
}

const TKQImageFileFormat& TKQImageFileFormatsList::Format(int32_t index) const {
  return *GetItemAs<TKQImageFileFormat>(index);
}

const TKQImageFileFormat* TKQImageFileFormatsList::FindFormatExt(const std::string& extension) const {
  const std::string ext = AsciiLower(extension);
  // Searches from the end so that the latest registration wins, which lets a later class override
  // a built-in one for the same extension. Stored extensions are already in lower case, so a plain
  // comparison is enough once the argument is lowered.
  for (int32_t i = Count() - 1; i >= 0; --i) {
    const TKQImageFileFormat& f = Format(i);
    if (f.Extension() == ext) return &f;
  }
  return nullptr;
}

const TKQImageFileIOClass* TKQImageFileFormatsList::FindExt(const std::string& extension) const {
  const TKQImageFileFormat* f = FindFormatExt(extension);
  return f ? &f->BaseImageClass() : nullptr;
}

const TKQImageFileFormat& TKQImageFileFormatsList::FindFormatFromFileName(const std::string& fileName) const {
  const std::string ext = ExtractImageFileExtension(fileName);
  if (const TKQImageFileFormat* f = FindFormatExt(ext)) return *f;
  // The leading :: is needed because the member Format(int32_t) hides the free formatting function
  // inside this class.
  throw EKQInvalidImageFormatException(::Format("Format de fichier %s non supporté ", AsciiUpper(ext)));
}

void TKQImageFileFormatsList::Remove(const TKQImageFileIOClass& readerClass) {
  // Goes backwards because deleting entry i shifts the ones after it; the indexes still to be
  // visited stay valid.
  for (int32_t i = Count() - 1; i >= 0; --i)
    if (Format(i).BaseImageClass().InheritsFrom(readerClass)) DeleteAndFree(i);
}

void TKQImageFileFormatsList::RegisterWriter(const std::string& extension, const std::string& description,
                                             const TKQImageFileIOClass& writerClass) {
  // Keeps only the address of writerClass, so the reference must outlive this list.
  FWriters.push_back({AsciiLower(extension), description, &writerClass});
}

const TKQImageFileIOClass* TKQImageFileFormatsList::FindWriterExt(const std::string& extension) const {
  const std::string ext = AsciiLower(extension);
  // Reverse order gives the same rule as FindFormatExt: the last writer added for an extension
  // wins.
  for (auto it = FWriters.rbegin(); it != FWriters.rend(); ++it)
    if (it->Extension == ext) return it->WriterClass;
  return nullptr;
}

const TKQImageFileIOClass& TKQImageFileFormatsList::FindWriterFromFileName(const std::string& fileName) const {
  const std::string ext = ExtractImageFileExtension(fileName);
  if (const TKQImageFileIOClass* cls = FindWriterExt(ext)) return *cls;
  // A reader class that also writes serves both ways; an extension nothing knows raises the
  // unknown-format message here.
  const TKQImageFileIOClass& readerClass = FindFromFileName(fileName);
  // Capabilities is a virtual method of the object, not of the class reference, so an empty 0 × 0
  // instance is created just to ask. This path serves classes added through Register alone, since
  // RegisterFormat already puts those with capWrite in the writer table.
  if (readerClass.Create(0, 0)->Capabilities() & capWrite) return readerClass;
  throw EKQInvalidImageFormatException(::Format("Format de fichier %s non supporté en écriture", AsciiUpper(ext)));
}

std::vector<std::string> TKQImageFileFormatsList::WritableExtensions() const {
  std::vector<std::string> list;
  const auto add = [&list](const std::string& ext) {
    // Keeps the first occurrence, so the order is the writers' followed by extensions known only
    // through readers. Both tables hold lower-case text, so the comparison needs no folding.
    if (std::find(list.begin(), list.end(), ext) == list.end()) list.push_back(ext);
  };
  for (const TWriter& w : FWriters) add(w.Extension);
  for (int32_t i = 0; i < Count(); ++i)
    if (Format(i).BaseImageClass().Create(0, 0)->Capabilities() & capWrite) add(Format(i).Extension());
  return list;
}

std::string ExtractImageFileExtension(const std::string& fileName) {
  // Only '/' counts as a delimiter here, which is why the load and save functions normalize the
  // path before they ask for an extension.
  const size_t nameStart = fileName.find_last_of('/') == std::string::npos ? 0 : fileName.find_last_of('/') + 1;
  const size_t dot = fileName.find_last_of('.');
  // A dot before the name part belongs to a folder: "dir.v2/photo" has its dot at 3 and its name
  // at 7, so the result is empty. A leading dot, as in ".png", gives no extension either, while
  // "a.tar.gz" gives "gz".
  if (dot == std::string::npos || dot < nameStart || dot == nameStart) return {};
  return fileName.substr(dot + 1);
}

// The bitmap classes' file entry points, installed with the registry (defined below).
void LoadBitmapFromFile(TKQCustomBitmap& target, const std::string& fileName);
void SaveBitmapToFile(TKQBitmap& source, const std::string& fileName);

namespace {

// Lets UnregisterImageFileFormat find out whether the registry exists without creating it. It is
// atomic because that check takes no lock.
std::atomic<bool> gFormatsCreated{false};

TKQImageFileFormatsList& CreateImageFileFormats() {
  static TKQImageFileFormatsList formats;
  // Runs while the static in GetImageFileFormats is still being initialized, so the registrations
  // must use the list passed to them. Calling GetImageFileFormats or RegisterImageFileFormat from
  // here would re-enter that initialization, which is undefined behaviour.
  RegisterBuiltInImageFileFormats(formats);
  SetBitmapFileHooks({LoadBitmapFromFile, SaveBitmapToFile});
  // Set last, once the list is filled and the hooks are in place.
  gFormatsCreated = true;
  return formats;
}

} // namespace

TKQImageFileFormatsList& GetImageFileFormats() {
  // Thread-safe once-only creation; the built-in registrations happen inside it, before any
  // lookup can run.
  static TKQImageFileFormatsList& formats = CreateImageFileFormats();
  return formats;
}

void RegisterImageFileFormat(const std::string& extension, const std::string& description,
                             const TKQImageFileIOClass& readerClass) {
  GetImageFileFormats().Register(extension, description, readerClass);
}

void UnregisterImageFileFormat(const TKQImageFileIOClass& readerClass) {
  // With no registry there is nothing to remove, and building it with all the built-in formats
  // just for that would be wasted work.
  if (gFormatsCreated) GetImageFileFormats().Remove(readerClass);
}

// ================================================================ dispatch in the bitmap classes

namespace {

// Paints every pixel outside the w × h rectangle at (left, top), clipped to the bitmap.
void FillAround(TKQCustomBitmap& b, int64_t left, int64_t top, int64_t w, int64_t h, TKQColor color) {
  // The sums are done in 64 bits so that left + w cannot overflow. Using x0 and y0 as lower bounds
  // keeps the clamped rectangle from turning inside out: in a bitmap 100 wide, left -10 and w 50
  // give 0 to 40, while left 120 and w 30 give 100 to 100, an empty span.
  const int64_t x0 = std::clamp<int64_t>(left, 0, b.Width());
  const int64_t y0 = std::clamp<int64_t>(top, 0, b.Height());
  const int64_t x1 = std::clamp<int64_t>(left + w, x0, b.Width());
  const int64_t y1 = std::clamp<int64_t>(top + h, y0, b.Height());
  for (int32_t y = 0; y < b.Height(); ++y) {
    TKQColor* row = b.GetScanLine(y);
    // Rows above or below the rectangle, and all rows when its clipped width is zero, are painted
    // whole; the others only on either side of it.
    if (y < y0 || y >= y1 || x0 == x1) {
      std::fill(row, row + b.Width(), color);
      continue;
    }
    std::fill(row, row + x0, color);
    std::fill(row + x1, row + b.Width(), color);
  }
}

} // namespace

// TKQCustomBitmap::LoadFromFile, through the file hooks the registry installs.
void LoadBitmapFromFile(TKQCustomBitmap& target, const std::string& fileName) {
  // An empty name is ignored without an error, and the target keeps its picture.
  if (fileName.empty()) return;
  // The normalized name serves the extension lookup only; the reader is given the name as the
  // caller wrote it. An unknown extension raises here, before a reader exists.
  const TKQImageFileIOClass& readerClass = GetImageFileFormats().FindFromFileName(NormalizePathDelimiters(fileName));
  const std::unique_ptr<TKQCustomImageFileIO> reader = readerClass.Create(0, 0);
  reader->SetOnProgress(target.OnProgress());
  bool reported = false;
  if (const TKQLoadErrorEvent& handler = target.OnLoadError())
    reader->SetOnLoadError([&reported, handler](TObject* sender, int32_t count, const std::vector<std::string>& errors) {
      // Remembers that the reader already reported during the load, so the call at the end does
      // not give the listener the same errors twice. The handler is captured by copy and the flag
      // by reference.
      reported = true;
      handler(sender, count, errors);
    });
  // Everything happens on the reader: this bitmap changes only once the whole file has loaded.
  reader->LoadFromFile(fileName);
  if (!reader->FormatAccepted()) reader->RaiseFormatRefused();
  // The reader's storage changes hands; no pixel is copied.
  target.TakeOver(std::move(*reader));
  // A layered reader has drawn its first frame at the frame's place; around it the picture shows
  // the background colour.
  if (target.Layers().Count() > 0) {
    const TKQBitmapLayerItem& first = *target.Layers().GetItem(0);
    FillAround(target, first.Left(), first.Top(), first.Bitmap().Width(), first.Bitmap().Height(),
               target.Layers().BackgroundColor());
  }
  // Most readers only collect what spoilt part of the picture; hand it on once, after the picture
  // is in place, so that a damaged file never loads without a word to whoever listens.
  if (!reported) reader->ReportLoadErrors();
}

namespace {

// A writer of that class, every refusal made before any byte is written.
std::unique_ptr<TKQCustomImageFileIO> PrepareWriter(const TKQImageFileIOClass& writerClass,
                                                    const TKQCustomBitmap& picture, const std::string& extension,
                                                    const TKQImageWriteOptions& options) {
  // Capabilities are checked again here because FindWriterExt returns whatever class was
  // registered as a writer without asking what it can do.
  std::unique_ptr<TKQCustomImageFileIO> writer = writerClass.Create(0, 0);
  if (!(writer->Capabilities() & capWrite))
    throw EKQInvalidImageFormatException(::Format("Format de fichier %s non supporté en écriture", AsciiUpper(extension)));
  if (options.Heights16 && !writer->CanWriteHeights16())
    throw EKQInvalidImageFormatException(
        ::Format("Format de fichier %s : les hauteurs sur 16 bits ne peuvent pas y être enregistrées", AsciiUpper(extension)));
  if (options.CompressionLevel < 0 || options.CompressionLevel > 9)
    throw EKQInvalidImageFormatException(::Format("Niveau de compression invalide : %d (0 à 9)", options.CompressionLevel));
  writer->SetOnProgress(picture.OnProgress());
  writer->SetWriteOptions(options);
  // The qualified call runs the data file's Assign and no override further down. The pixels are
  // not needed at this point, as TStorageLoan swaps them in afterwards.
  writer->TKQCustomDataFile::Assign(picture);
  return writer;
}

// The writer encodes the picture's own storage, lent for the save and given back however it ends:
// no copy of the picture.
class TStorageLoan {
public:
  // Swaps on construction and again on destruction, so an exception during encoding also restores
  // the picture. In between, the owner holds the writer's storage and must not be read as the
  // picture. Copying is deleted because a copy's destructor would swap once more and leave the
  // storages crossed.
  TStorageLoan(TKQCustomBitmap& owner, TKQCustomBitmap& writer) : FOwner(owner), FWriter(writer) {
    FOwner.SwapStorage(FWriter);
  }
  ~TStorageLoan() { FOwner.SwapStorage(FWriter); }
  TStorageLoan(const TStorageLoan&) = delete;
  TStorageLoan& operator=(const TStorageLoan&) = delete;

private:
  TKQCustomBitmap& FOwner;
  TKQCustomBitmap& FWriter;
};

} // namespace

void SaveImageFile(TKQCustomBitmap& picture, const std::string& fileName, const TKQImageWriteOptions& options,
                   const std::string& extension) {
  if (fileName.empty()) return;
  const std::string name = NormalizePathDelimiters(fileName);
  const std::string ext = extension.empty() ? ExtractImageFileExtension(name) : extension;
  // The lookup takes a file name, so one is made up around the extension: "png" becomes
  // "picture.png". This lets an explicit extension override the one in fileName.
  const TKQImageFileIOClass& writerClass = GetImageFileFormats().FindWriterFromFileName("picture." + ext);
  // Refused before the file is even opened, so an existing file stays as it is.
  const std::unique_ptr<TKQCustomImageFileIO> writer = PrepareWriter(writerClass, picture, ext, options);
  // Must be declared after the writer: locals are destroyed in reverse order, so the storage
  // returns to the picture before the writer is freed.
  const TStorageLoan loan(picture, *writer);
  writer->SaveToFile(fileName);
}

void SaveImageToStream(TKQCustomBitmap& picture, TStream& stream, const std::string& extension,
                       const TKQImageWriteOptions& options) {
  // Here the extension argument is the sole source of the format, since a stream has no name; an
  // empty one is looked up as such and not replaced by a default.
  const TKQImageFileIOClass& writerClass = GetImageFileFormats().FindWriterFromFileName("picture." + extension);
  const std::unique_ptr<TKQCustomImageFileIO> writer = PrepareWriter(writerClass, picture, extension, options);
  // Same order as in SaveImageFile: the checks come first, then the loan, which ends before the
  // writer does.
  const TStorageLoan loan(picture, *writer);
  writer->SaveToStream(stream);
}

// TKQBitmap::SaveToFile, through the file hooks the registry installs.
void SaveBitmapToFile(TKQBitmap& source, const std::string& fileName) { SaveImageFile(source, fileName); }
