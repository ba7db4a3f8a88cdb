#pragma once
// The image-file framework: the base of every format reader (itself a bitmap), the exceptions of
// image loading with the exact composition of their messages, a few pixel helpers shared by the
// readers, and the registry that maps a file-name extension to its reader class.
//
// Writing a reader (the BMP reader, KQImageFileBMP, is the model): its descriptor says what it
// is, and TKQImageFileFormatBase gives it from that its constructors, class reference, sibling
// creation and capabilities:
//   class TKQBitmapXYZImage : public TKQImageFileFormatBase<TKQBitmapXYZImage> {
//   public:
//     using TKQImageFileFormatBase::TKQImageFileFormatBase;
//     static const TKQImageFileDescriptor& Descriptor(); // name, extensions, capabilities...
//     bool ValidateFormat() override;                   // signature, then ReadImageProperties
//     void ReadData() override;                         // SetSize, progress, pixels, AddLoadError
//     std::string GetImageInfo() override;
//   protected:
//     bool ReadImageProperties() override;              // header fields -> ImageDescription
//   };
// and its class in the list of RegisterBuiltInImageFileFormats (KQImageFileFormats.cpp), which
// registers each of its extensions, as a reader and (with capWrite) as a writer.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "KQClasses.h"
#include "KQGraphic.h"
#include "KQImageLimits.h"

// ================================================================ exceptions

// EKQBitmapException, the root of the bitmap errors, lives with the bitmap classes (KQGraphic.h).
// No reader for a file name's extension, or a reader that cannot write.
class EKQInvalidImageFormatException : public EKQBitmapException {
public:
  using EKQBitmapException::EKQBitmapException;
};
// A file that could not be decoded; also raised when a reader refuses a file it was given.
class EInvalidImageFile : public EKQBitmapException {
public:
  using EKQBitmapException::EKQBitmapException;
};
class EInvalidImageHeader : public EInvalidImageFile {
public:
  using EInvalidImageFile::EInvalidImageFile;
};
class EInvalidImageData : public EInvalidImageFile {
public:
  using EInvalidImageFile::EInvalidImageFile;
};
// Data refused because it ends early or is damaged where the format cannot go on (a PNG's chunk
// or deflate stream, a Netpbm raster, an XPM's definitions or rows).
class EDamagedImageData : public EInvalidImageData {
public:
  using EInvalidImageData::EInvalidImageData;
};

// Raised instead of allocating the picture by a reader told to check the header only
// (SetHeaderCheckOnly): every limit a load applies before its pixels passed, and nothing was
// allocated or decoded. Not an error: the caller catches it.
struct TKQHeaderChecked {};

// What a user reads of a failed load: the exception's message, followed for EDamagedImageData by
// what happened, " (fichier tronqué ou endommagé)".
std::string LoadFailureText(const std::exception& e);

// ================================================================ reader classes

class TKQCustomImageFileIO;

// One extension a format is registered for, and the registry's description of it.
struct TKQImageFileExtension {
  std::string Extension; // without its dot; the registry stores it in lower case
  std::string Description;
};

// What a format class is, in one place: the format description a fresh object announces
// (DataFormatDesc), what it can do, and the extensions the registry knows it by, in their order.
struct TKQImageFileDescriptor {
  std::string Name;
  std::string Desc;
  std::string FileMask;
  std::string Version = "0.0";
  int32_t FormatCode = 0;
  // capRead: its extensions are registered as readers; capWrite: as writers.
  TKQDataFileCapabilities Capabilities = capRead;
  std::vector<TKQImageFileExtension> Extensions;

  // Name, Desc, FileMask, Version and FormatCode into `desc`.
  void Describe(TKQDataFileFormatDesc& desc) const;
};

// A reference to a reader class: its name, its parent class, how to create one and its
// descriptor (none for the abstract base). Each reader class has exactly one, returned by its
// static ClassType().
class TKQImageFileIOClass {
public:
  using TFactory = std::function<std::unique_ptr<TKQCustomImageFileIO>(int32_t width, int32_t height)>;

  TKQImageFileIOClass(std::string className, const TKQImageFileIOClass* parent, TFactory factory,
                      const TKQImageFileDescriptor* descriptor = nullptr);

  // The class reference of T, a descendant of the class `parent` stands for; T's own
  // Descriptor() when it has one.
  template <typename T>
  static TKQImageFileIOClass Make(const TKQImageFileIOClass& parent) {
    static_assert(std::is_base_of_v<TKQCustomImageFileIO, T>);
    const TKQImageFileDescriptor* descriptor = nullptr;
    if constexpr (requires { T::Descriptor(); }) descriptor = &T::Descriptor();
    return TKQImageFileIOClass(
        ClassNameOf(typeid(T)), &parent,
        [](int32_t width, int32_t height) {
          return std::unique_ptr<TKQCustomImageFileIO>(std::make_unique<T>(width, height));
        },
        descriptor);
  }

  const std::string& ClassName() const { return FClassName; }
  const TKQImageFileIOClass* ClassParent() const { return FParent; }
  const TKQImageFileDescriptor* Descriptor() const { return FDescriptor; }
  // True for `ancestor` itself and for every class descending from it.
  bool InheritsFrom(const TKQImageFileIOClass& ancestor) const;
  // A new reader of this class (no owner).
  std::unique_ptr<TKQCustomImageFileIO> Create(int32_t width, int32_t height) const { return FFactory(width, height); }

private:
  std::string FClassName;
  const TKQImageFileIOClass* FParent;
  TFactory FFactory;
  const TKQImageFileDescriptor* FDescriptor;
};

// ================================================================ reader base

// What a save asks of a writer beyond the picture.
struct TKQImageWriteOptions {
  // zlib level of the PNG writer, 0 (stored) to 9.
  int32_t CompressionLevel = 6;
  // 16-bit grey from the picture's 16-bit heights (Red × 257 without them); only writers whose
  // CanWriteHeights16 answers true take it.
  bool Heights16 = false;
};

class TKQCustomImageFileIO : public TKQCustomBitmap {
public:
  TKQCustomImageFileIO(TPersistent* owner, int32_t width, int32_t height);
  TKQCustomImageFileIO(int32_t width, int32_t height) : TKQCustomImageFileIO(nullptr, width, height) {}
  ~TKQCustomImageFileIO() override;

  static const TKQImageFileIOClass& ClassType();

  // The data-file load (FileName, FullFileName, open, LoadFromStream): a reader never consults
  // the format registry.
  void LoadFromFile(const std::string& fileName) override;

  std::unique_ptr<TKQCustomDataFile> CreateSibling(TPersistent* owner) const override;

  // A short French text about the loaded file (format, version, encoding); empty by default.
  virtual std::string GetImageInfo();

  // EInvalidImageHeader: "En-tête du fichier : " name CR LF "au format : " Name " - " Desc
  // ". Invalide." CR LF msg.
  [[noreturn]] void RaiseInvalidImageHeader(const std::string& msg) const;
  // EInvalidImageData: "Erreur lors du chargement du fichier : " name CR LF "au format " Name
  // " - " Desc CR LF "Message : " msg.
  [[noreturn]] void RaiseInvalidImageData(const std::string& msg) const;
  // The same text as EDamagedImageData: the data ends early or is damaged.
  [[noreturn]] void RaiseDamagedImageData(const std::string& msg) const;
  // EInvalidImageFile for a file this reader refused (ValidateFormat answered false), composed
  // like RaiseInvalidImageData; the message is the reader's load errors, or a general text when
  // it recorded none.
  [[noreturn]] void RaiseFormatRefused() const;
  // The one way a reader refuses a file it does not take (ValidateFormat, ReadImageProperties):
  // records the reason as a load error and answers false; the load dispatch then raises
  // RaiseFormatRefused with the reasons. A file the reader takes but cannot decode raises
  // RaiseInvalidImageHeader or RaiseInvalidImageData instead.
  bool RefuseFormat(const std::string& reason) {
    AddLoadError(reason);
    return false;
  }

  // The field of a packed byte holding pixel `index` of that byte, most significant field first.
  static constexpr uint8_t ExtractPixel1Bit(uint8_t value, uint32_t index) {
    const uint32_t i = index & 7;
    return uint8_t((value & (128u >> i)) >> (7 - i));
  }
  static constexpr uint8_t ExtractPixel2Bit(uint8_t value, uint32_t index) {
    const uint32_t shift = 6 - 2 * (index & 3);
    return uint8_t((value >> shift) & 3u);
  }
  static constexpr uint8_t ExtractPixel4Bit(uint8_t value, uint32_t index) {
    return (index & 1) ? uint8_t(value & 15u) : uint8_t(value >> 4);
  }

  // The options WriteData follows (set by the save dispatch).
  const TKQImageWriteOptions& WriteOptions() const { return FWriteOptions; }
  void SetWriteOptions(const TKQImageWriteOptions& options) { FWriteOptions = options; }
  // Whether this writer can write 16-bit grey heights.
  virtual bool CanWriteHeights16() const { return false; }

  // Mirrors every row left to right (an odd row keeps its middle pixel).
  void FlipX();
  // Mirrors the rows top to bottom.
  void FlipY();

  // The one door to a picture's pixels: the pixel limit, the bound from the data and the memory
  // check (KQImageLimits), then target.SetSize. A refusal raises EInvalidImageData naming the
  // limit, or "Out of Memory", and leaves `target` as it was.
  void AllocatePicture(TKQCustomBitmap& target, const TKQPictureRequest& request);
  void AllocatePicture(int32_t width, int32_t height, uint64_t dataPixels, uint64_t extraBytes = 0) {
    AllocatePicture(*this, TKQPictureRequest{uint64_t(width), uint64_t(height), dataPixels, extraBytes});
  }
  // The bytes the data stream has left from its position on (0 at or past the end).
  uint64_t BytesLeft() const;
  // A load that stops where the picture would be allocated, with TKQHeaderChecked, once the
  // pixel limit, the data bound and the memory check have passed.
  void SetHeaderCheckOnly(bool on) { FHeaderCheckOnly = on; }
  // Raises TKQHeaderChecked when the load checks the header only.
  void StopIfHeaderCheckOnly() const {
    if (FHeaderCheckOnly) throw TKQHeaderChecked{};
  }
  // What loading the file whose header was just read (ValidateFile) holds at its peak, in bytes,
  // known from the header alone: the picture's 4 bytes a pixel, its 16-bit heights, every frame,
  // the decoder's own buffers and the read window. The base counts the picture and the file's
  // bytes up to the read window; a reader that holds more adds it.
  virtual uint64_t LoadMemoryNeed(const std::string& fileName, uint64_t fileSize) const;

protected:
  // Parses and checks the header into the reader's fields and ImageDescription; answers whether
  // decoding may go on. True by default.
  virtual bool ReadImageProperties();

private:
  std::string InvalidDataText(const std::string& msg) const;

  TKQImageWriteOptions FWriteOptions;
  bool FHeaderCheckOnly = false;
};

// ================================================================ format classes

// The members every format class shares, from its descriptor (TSelf::Descriptor()): the
// constructors (the descriptor's format description filled in), the class reference, sibling
// creation and the capabilities. TBase is TKQCustomImageFileIO or a format class TSelf refines.
template <typename TSelf, typename TBase = TKQCustomImageFileIO>
class TKQImageFileFormatBase : public TBase {
public:
  TKQImageFileFormatBase(TPersistent* owner, int32_t width, int32_t height) : TBase(owner, width, height) {
    TSelf::Descriptor().Describe(this->DataFormatDesc());
  }
  TKQImageFileFormatBase(int32_t width, int32_t height) : TKQImageFileFormatBase(nullptr, width, height) {}
  TKQImageFileFormatBase() : TKQImageFileFormatBase(nullptr, 0, 0) {}

  static const TKQImageFileIOClass& ClassType() {
    static const TKQImageFileIOClass type = TKQImageFileIOClass::Make<TSelf>(TBase::ClassType());
    return type;
  }
  TKQDataFileCapabilities Capabilities() const override { return TSelf::Descriptor().Capabilities; }
  // A class deriving from TSelf without a sibling of its own gets the data file's default.
  std::unique_ptr<TKQCustomDataFile> CreateSibling(TPersistent* owner) const override {
    if (typeid(*this) != typeid(TSelf)) return TKQCustomDataFile::CreateSibling(owner);
    return std::make_unique<TSelf>(owner, 0, 0);
  }
};

// ================================================================ format registry

// One registered extension.
class TKQImageFileFormat : public TObject {
public:
  TKQImageFileFormat(const TKQImageFileIOClass& baseImageClass, std::string extension, std::string description,
                     int32_t descResID)
      : FBaseImageClass(&baseImageClass), FExtension(std::move(extension)), FDescription(std::move(description)),
        FDescResID(descResID) {}

  const TKQImageFileIOClass& BaseImageClass() const { return *FBaseImageClass; }
  // Without its dot, lower case.
  const std::string& Extension() const { return FExtension; }
  const std::string& Description() const { return FDescription; }
  int32_t DescResID() const { return FDescResID; }

private:
  const TKQImageFileIOClass* FBaseImageClass;
  std::string FExtension;
  std::string FDescription;
  int32_t FDescResID;
};

// The extension registry; entries keep the order they were added in, later ones win a lookup.
class TKQImageFileFormatsList : public TKQPersistentObjectList {
public:
  TKQImageFileFormatsList() = default;

  // Appends an entry; the extension is stored in lower case.
  void Add(const std::string& extension, const std::string& description, int32_t descResID,
           const TKQImageFileIOClass& readerClass);
  // Registers the class by name with the platform's class registry, then Add(ext, desc, 0, class).
  void Register(const std::string& extension, const std::string& description,
                const TKQImageFileIOClass& readerClass);
  // Every extension of the class's descriptor: Register for a class that reads, RegisterWriter
  // for one that writes, in the descriptor's order.
  void RegisterFormat(const TKQImageFileIOClass& formatClass);
  // The last added entry with that extension (compared in lower case), or null.
  const TKQImageFileFormat* FindFormatExt(const std::string& extension) const;
  // Its reader class, or null.
  const TKQImageFileIOClass* FindExt(const std::string& extension) const;
  // The entry for a file name's extension; raises EKQInvalidImageFormatException
  // "Format de fichier %s non supporté " (the extension in upper case) when there is none.
  const TKQImageFileFormat& FindFormatFromFileName(const std::string& fileName) const;
  // Its reader class.
  const TKQImageFileIOClass& FindFromFileName(const std::string& fileName) const {
    return FindFormatFromFileName(fileName).BaseImageClass();
  }
  // Removes and frees every entry whose class is readerClass or one of its descendants.
  void Remove(const TKQImageFileIOClass& readerClass);

  // Writers, in a table of their own beside the readers (a format may be read by one class and
  // written by another): extension (stored in lower case), description, class.
  struct TWriter {
    std::string Extension;
    std::string Description;
    const TKQImageFileIOClass* WriterClass;
  };
  void RegisterWriter(const std::string& extension, const std::string& description,
                      const TKQImageFileIOClass& writerClass);
  // The writer class of the last added writer with that extension (compared in lower case), or null.
  const TKQImageFileIOClass* FindWriterExt(const std::string& extension) const;
  // The writer for a file name's extension: the last writer added for it, else its reader class
  // when that one writes too; raises EKQInvalidImageFormatException "Format de fichier %s non
  // supporté en écriture" when only readers know it, the unknown-format message of
  // FindFromFileName otherwise.
  const TKQImageFileIOClass& FindWriterFromFileName(const std::string& fileName) const;
  const std::vector<TWriter>& Writers() const { return FWriters; }
  // Every extension a writer takes (the writers', then the readers' that write), once each.
  std::vector<std::string> WritableExtensions() const;

  int32_t Count() const { return TKQPersistentObjectList::Count(); }
  const TKQImageFileFormat& Format(int32_t index) const;

private:
  std::vector<TWriter> FWriters;
};

// The registry; created, with the built-in formats registered in their fixed order, on the first
// call.
TKQImageFileFormatsList& GetImageFileFormats();
void RegisterImageFileFormat(const std::string& extension, const std::string& description,
                             const TKQImageFileIOClass& readerClass);
// Removes the class (and its descendants) from the registry when the registry exists.
void UnregisterImageFileFormat(const TKQImageFileIOClass& readerClass);

// The built-in formats, in their fixed order (KQImageFileFormats.cpp). Called once, by
// GetImageFileFormats.
void RegisterBuiltInImageFileFormats(TKQImageFileFormatsList& formats);

// Writes `picture` to the file through the writer its extension names (the safe writer: an
// existing file survives any failure). Refused before the file is opened: an extension no writer
// takes, or 16-bit heights asked of a writer without them. The writer encodes the picture's own
// storage, lent to it for the save: the picture is the same afterwards, however the save ends. A
// non-empty `extension` names the writer instead of the file name's.
void SaveImageFile(TKQCustomBitmap& picture, const std::string& fileName, const TKQImageWriteOptions& options = {},
                   const std::string& extension = "");
// The same into a stream, the writer named by an extension ("png", "bmp"...).
void SaveImageToStream(TKQCustomBitmap& picture, TStream& stream, const std::string& extension,
                       const TKQImageWriteOptions& options = {});

// The extension of a file name as the registry sees it: from the last dot of the name part to the
// end, without the dot; empty when the name part has no dot or starts with its only one.
std::string ExtractImageFileExtension(const std::string& fileName);
