#pragma once
// The base classes of the imaging library: change notification with update brackets, the
// progress protocol, loadable data files with their format description and load errors, an owning
// object list, a hashed name/value list, and persistence of objects to a tagged binary stream.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "KQStreamClasses.h"
#include "platform/Exception.h"
#include "platform/Persistent.h"
#include "platform/Streams.h"
#include "platform/Types.h"

// ================================================================ exceptions

class EKQBaseException : public Exception {
public:
  using Exception::Exception;
};
class EInvalidFileSignature : public EKQBaseException {
public:
  using EKQBaseException::EKQBaseException;
};
class EFilerException : public EKQBaseException {
public:
  using EKQBaseException::EKQBaseException;
};

// ================================================================ file helpers

// The path as the file system takes it. On Linux "/" is the only delimiter and a backslash is an
// ordinary file-name character, so names pass unchanged.
std::string NormalizePathDelimiters(const std::string& path);
// The name part of a path: what follows the last "/".
std::string ExtractFileName(const std::string& path);
// Opens a file stream on the normalised name. Unless `mode` is fmCreate, a missing file raises
// Exception "File not found: " followed by the name in double quotation marks.
std::unique_ptr<TFileStream> OpenFileStream(const std::string& fileName, uint16_t mode);

// ================================================================ tagged value filers

// Tag numbers of the values in a binary object stream.
enum TValueType : uint8_t {
  vaNull = 0,  // end of a list
  vaList = 1,
  vaInt8 = 2,
  vaInt16 = 3,
  vaInt32 = 4,
  vaExtended = 5,
  vaString = 6,
  vaIdent = 7,
  vaFalse = 8,
  vaTrue = 9,
  vaBinary = 10,
  vaSet = 11,
  vaLString = 12,
  vaNil = 13,
  vaCollection = 14,
  vaSingle = 15,
  vaCurrency = 16,
  vaDate = 17,
  vaWString = 18,
  vaInt64 = 19,
  vaUTF8String = 20,
};

// The 10-byte extended float field (sign, 15-bit exponent biased by 16383, 64-bit significand
// with its leading bit written out), little-endian, built bit by bit from a double: long double
// has that format on x86 only. Every double, its infinities and NaNs convert exactly.
void DoubleToExtended(double value, uint8_t out[10]);
// Back to the nearest double; values beyond the double range become infinities or zeros.
double ExtendedToDouble(const uint8_t in[10]);

class TVirtualWriter : public TObject {
public:
  explicit TVirtualWriter(TStream& stream) : FStream(stream) {}
  TStream& Stream() const { return FStream; }

  virtual void WriteInteger(int32_t value) = 0;
  virtual void WriteBoolean(bool value) = 0;
  virtual void WriteString(std::string_view value) = 0;
  virtual void WriteWideString(std::u16string_view value) = 0;
  virtual void WriteFloat(double value) = 0;
  virtual void WriteListBegin() = 0;
  virtual void WriteListEnd() = 0;

private:
  TStream& FStream;
};

class TVirtualReader : public TObject {
public:
  explicit TVirtualReader(TStream& stream) : FStream(stream) {}
  TStream& Stream() const { return FStream; }

  virtual int32_t ReadInteger() = 0;
  virtual bool ReadBoolean() = 0;
  virtual std::string ReadString() = 0;
  virtual std::u16string ReadWideString() = 0;
  virtual double ReadFloat() = 0;
  virtual void ReadListBegin() = 0;
  virtual void ReadListEnd() = 0;
  // The tag of the next value, not consumed.
  virtual TValueType NextValue() = 0;
  bool EndOfList() { return NextValue() == vaNull; }

private:
  TStream& FStream;
};

// Each value is a one-byte tag and its data; integers take the smallest of 1, 2 or 4 bytes,
// strings below 256 bytes a length byte, longer ones a 32-bit length.
class TBinaryWriter : public TVirtualWriter {
public:
  using TVirtualWriter::TVirtualWriter;
  static std::unique_ptr<TVirtualWriter> Create(TStream& stream);

  void WriteInteger(int32_t value) override;
  void WriteBoolean(bool value) override;
  void WriteString(std::string_view value) override;
  void WriteWideString(std::u16string_view value) override;
  void WriteFloat(double value) override;
  void WriteListBegin() override;
  void WriteListEnd() override;

private:
  void WriteTag(TValueType tag);
  void WriteBytes(const void* data, int64_t count);
};

// Reads what TBinaryWriter writes (strings also as UTF-8, tag 20). An unexpected tag, a length
// beyond the data, or data that ends early raise EReadError "TBinaryReader, Erreur de lecture".
class TBinaryReader : public TVirtualReader {
public:
  using TVirtualReader::TVirtualReader;
  static std::unique_ptr<TVirtualReader> Create(TStream& stream);

  int32_t ReadInteger() override;
  bool ReadBoolean() override;
  std::string ReadString() override;
  std::u16string ReadWideString() override;
  double ReadFloat() override;
  void ReadListBegin() override;
  void ReadListEnd() override;
  TValueType NextValue() override;

private:
  [[noreturn]] void RaiseReadError() const;
  uint8_t ReadTag();
  void ReadBytes(void* data, int64_t count);
  uint32_t ReadUInt32();
  // Checks a length read from the data against what is left of it.
  void CheckLength(uint64_t bytes) const;
  int FPeeked = -1;
};

// Factories standing for writer and reader classes; nullptr means the object's default.
using TVirtualWriterClass = std::unique_ptr<TVirtualWriter> (*)(TStream&);
using TVirtualReaderClass = std::unique_ptr<TVirtualReader> (*)(TStream&);

// ================================================================ persistent objects

class TKQPersistentObject : public TPersistent {
public:
  TKQPersistentObject() = default;

  // Between objects of exactly the same class: a copy through a memory stream (SaveToStream of
  // the source, LoadFromStream here). Otherwise the platform protocol.
  void Assign(const TPersistent& source) override;

  // Bytes written before the object's data and checked when it is read; none by default.
  virtual std::string FileSignature() const { return {}; }
  virtual TVirtualWriterClass DefaultWriterClass() const { return &TBinaryWriter::Create; }
  virtual TVirtualReaderClass DefaultReaderClass() const { return &TBinaryReader::Create; }
  virtual void WriteToFiler(TVirtualWriter& writer) const;
  virtual void ReadFromFiler(TVirtualReader& reader);

  virtual void SaveToStream(TStream& stream, TVirtualWriterClass writerClass = nullptr) const;
  // A signature that differs raises EInvalidFileSignature "Structure de Fichier Invalide".
  virtual void LoadFromStream(TStream& stream, TVirtualReaderClass readerClass = nullptr);
  // Replaces the file safely (an existing file survives a failed save).
  virtual void SaveToFile(const std::string& fileName, TVirtualWriterClass writerClass = nullptr) const;
  virtual void LoadFromFile(const std::string& fileName, TVirtualReaderClass readerClass = nullptr);
  virtual std::string SaveToString(TVirtualWriterClass writerClass = nullptr) const;
  virtual void LoadFromString(const std::string& text, TVirtualReaderClass readerClass = nullptr);

protected:
  // EFilerException: the class name followed by "Format de fichier invalide ! Version = " and
  // the version.
  [[noreturn]] void RaiseVersionError(int32_t version) const;
};

// A new T holding a copy of `source` (T's Assign).
template <typename T>
std::unique_ptr<T> CreateCloned(const TPersistent& source) {
  auto object = std::make_unique<T>();
  object->Assign(source);
  return object;
}

// An owning list of objects. Items are held by unique_ptr: the list frees what it holds.
class TKQPersistentObjectList : public TKQPersistentObject {
public:
  TKQPersistentObjectList() = default;
  ~TKQPersistentObjectList() override;

  // Appends; returns the new item's index. A full list first grows its capacity by GrowBy.
  int32_t Add(std::unique_ptr<TObject> item);
  // Index checks raise EListError "Liste Erreur Index : " followed by the index.
  TObject* GetItem(int32_t index) const;
  template <typename T>
  T* GetItemAs(int32_t index) const {
    return dynamic_cast<T*>(GetItem(index));
  }
  // Replaces (and frees) the item at `index`.
  void SetItem(int32_t index, std::unique_ptr<TObject> item);
  // Removes the entry and closes the gap; returns the item (dropping it frees it).
  std::unique_ptr<TObject> Delete(int32_t index);
  // Removes and frees the item; an index outside the list is ignored.
  void DeleteAndFree(int32_t index);
  // Grows with empty entries or shrinks (freeing the items dropped).
  void SetCount(int32_t count);
  // Frees every item, last first, and sets count and capacity to 0.
  void Clear();
  // Frees every item, last first; the entries stay, empty.
  void Clean();
  void CleanFree();
  // The index of `item`, or -1.
  int32_t IndexOf(const TObject* item) const;

  int32_t Count() const { return int32_t(FItems.size()); }
  int32_t Capacity() const { return FCapacity; }
  void SetCapacity(int32_t capacity);
  int32_t GrowBy() const { return FGrowBy; }
  void SetGrowBy(int32_t growBy) { FGrowBy = growBy; }

  // The items between list markers, each preceded by its class: its name the first time it
  // occurs, later its index among the classes already written; -1 for an empty entry or an object
  // that cannot be stored. Reading replaces the items; a malformed list raises Exception
  // "Archive Corrompue". Item classes must be registered (RegisterClass).
  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;

private:
  [[noreturn]] static void RaiseIndexError(int32_t index);
  std::vector<std::unique_ptr<TObject>> FItems;
  int32_t FCapacity = 0;
  int32_t FGrowBy = 16;
};

class TKQCustomHashListItem : public TKQPersistentObject {
public:
  TKQCustomHashListItem() = default;
  TKQCustomHashListItem(TKQPersistentObjectList* owner, std::string name, int32_t value)
      : FOwner(owner), FName(std::move(name)), FValue(value) {}

  TKQPersistentObjectList* Owner() const { return FOwner; }
  const std::string& Name() const { return FName; }
  int32_t Value() const { return FValue; }
  void SetValue(int32_t value) { FValue = value; }

  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;

private:
  TKQPersistentObjectList* FOwner = nullptr;
  std::string FName;
  int32_t FValue = 0;
};

// ================================================================ update and progress

// A persistent object that answers interface queries without reference counting; C++ needs no
// more than the class itself.
class TKQInterfacedPersistent : public TPersistent {};

using TKQNotifyEvent = std::function<void(TObject* sender)>;

class TKQUpdateAbleObject : public TKQInterfacedPersistent {
public:
  TKQUpdateAbleObject() = default;
  explicit TKQUpdateAbleObject(TPersistent* owner) : FOwner(owner) {}

  TPersistent* GetOwner() const override { return FOwner; }
  TPersistent* Owner() const { return FOwner; }
  int32_t UpdateCount() const { return FUpdateCount; }

  void BeginUpdate() { ++FUpdateCount; }
  // Closes a bracket; the one that closes the outermost notifies once. An EndUpdate without a
  // BeginUpdate only notifies (the count never goes below 0).
  void EndUpdate();
  // Dropped while an update bracket is open. Otherwise tells the owner (an update-able object or
  // component) with this object as sender, then calls OnNotifyChange with this object.
  virtual void NotifyChange(TObject* sender);
  // A hook for operations on related objects; nothing by default.
  virtual void Notification(TObject* sender, int32_t operation);

  const TKQNotifyEvent& OnNotifyChange() const { return FOnNotifyChange; }
  void SetOnNotifyChange(TKQNotifyEvent handler) { FOnNotifyChange = std::move(handler); }

private:
  TPersistent* FOwner = nullptr;
  int32_t FUpdateCount = 0;
  TKQNotifyEvent FOnNotifyChange;
};

enum TKQProgressStage : uint8_t { progressStart = 0, progressRun = 1, progressEnd = 2 };

struct TKQProgressSection {
  float Done;         // fraction of this section done, 0 to 1
  float ParentShare;  // fraction of the enclosing section it stands for
  float Scale;        // fraction of the whole operation it stands for
  std::string Text;
};

using TKQProgressEvent = std::function<void(TObject* sender, TKQProgressStage stage, uint8_t percentDone,
                                            bool redrawNow, const TRect& area, const std::string& text,
                                            bool& progressContinue)>;

// Long operations report in nested sections; each maps its own 0..100 % onto the whole through
// its Scale, and the event receives the whole operation's percentage, truncated to a byte.
class TKQProgressAbleObject : public TKQUpdateAbleObject {
public:
  TKQProgressAbleObject() = default;
  explicit TKQProgressAbleObject(TPersistent* owner) : TKQUpdateAbleObject(owner) {}

  virtual void DoProgress(TObject* sender, TKQProgressStage stage, uint8_t percentDone, bool redrawNow,
                          const TRect& area, const std::string& text, bool& progressContinue);

  // Starts an operation: no open section, area (0, 0, width, height), nothing completed.
  void ResetProgress(int32_t width, int32_t height);
  void DropProgressSections();
  // `size` in percent of the enclosing section (0: all that remains of it); the first section
  // stands for the whole operation whatever its size.
  void OpenProgressSection(float size, const std::string& text);
  // `amount` in percent of the current section; a section never passes 100 %. The area moves by
  // the offsets.
  void StepProgress(float amount, int32_t offsetX, int32_t offsetY, bool redrawNow);
  // A section closed before 100 % counts in full.
  void CloseProgressSection(bool redrawNow);

  // Truncated 100 × Completed, its low byte.
  uint8_t PercentDone() const;
  float Completed() const { return FCompleted; }
  const TRect& ProgressArea() const { return FProgressArea; }
  // The open sections, innermost last; empty when none is running.
  const std::vector<TKQProgressSection>& Sections() const { return FSections; }
  bool ProgressRunning() const { return FSectionsActive; }

  const TKQProgressEvent& OnProgress() const { return FOnProgress; }
  void SetOnProgress(TKQProgressEvent handler) { FOnProgress = std::move(handler); }

private:
  std::vector<TKQProgressSection> FSections;
  bool FSectionsActive = false;
  TRect FProgressArea{0, 0, 0, 0};
  float FCompleted = 0.0f;
  TKQProgressEvent FOnProgress;
  bool FProgressContinue = true;
};

// ================================================================ data files

class TKQDataFileFormatDesc : public TObject {
public:
  TKQDataFileFormatDesc() = default;

  const std::string& FileMask() const { return FFileMask; }
  const std::string& Desc() const { return FDesc; }
  const std::string& Name() const { return FName; }
  const std::string& Version() const { return FVersion; }
  int32_t FormatCode() const { return FFormatCode; }
  void SetFileMask(std::string v) { FFileMask = std::move(v); }
  void SetDesc(std::string v) { FDesc = std::move(v); }
  void SetName(std::string v) { FName = std::move(v); }
  void SetVersion(std::string v) { FVersion = std::move(v); }
  void SetFormatCode(int32_t v) { FFormatCode = v; }

  void Assign(const TKQDataFileFormatDesc& source);

private:
  std::string FFileMask = "*.*";
  std::string FDesc = "Tous les fichiers";
  std::string FName = "Tous";
  std::string FVersion = "0.0";
  int32_t FFormatCode = 0;
};

using TKQDataFileCapabilities = uint32_t;
constexpr TKQDataFileCapabilities capRead = 1u << 0;
constexpr TKQDataFileCapabilities capWrite = 1u << 1;

// The window of the stream a data file is read through: a file up to this size is one read. 4 MiB:
// the readers take their data through it in pieces or rows, a larger file only takes a few more
// reads, and the window, which lives beside the whole decoded picture (and its 16-bit heights),
// stays a small part of the memory a load needs (1/16 of a byte per pixel for an 8192 x 8192
// picture).
constexpr int32_t KQDataFileBufferSize = 0x400000;
// The window a data file is written through: large enough that a save is a few big writes,
// small beside the picture it encodes.
constexpr int32_t KQDataFileWriteBufferSize = 0x100000;

using TKQLoadErrorEvent =
    std::function<void(TObject* sender, int32_t errorCount, const std::vector<std::string>& errors)>;

// An object loaded from and saved to a file or stream. The format hooks read and write through
// DataStream, which exists only while LoadFromStream or SaveToStream runs.
class TKQCustomDataFile : public TKQProgressAbleObject {
public:
  TKQCustomDataFile() = default;
  explicit TKQCustomDataFile(TPersistent* owner) : TKQProgressAbleObject(owner) {}
  ~TKQCustomDataFile() override;

  // -- format hooks
  // Checks the header before anything is read; false skips the data without an error.
  virtual bool ValidateFormat() { return true; }
  virtual void ReadData() {}
  virtual void WriteData() {}
  virtual TKQDataFileCapabilities Capabilities() const { return capRead; }
  // A new, empty object of the same class. Every concrete class overrides it; the base answers
  // for itself only and raises Exception for a class that did not.
  virtual std::unique_ptr<TKQCustomDataFile> CreateSibling(TPersistent* owner) const;

  // -- loading and saving
  // Through a TKQBufferedStream of KQDataFileBufferSize over `stream` (not owned): ValidateFormat,
  // then ReadData when it agreed. DataStream is released also when they raise.
  virtual void LoadFromStream(TStream& stream);
  // Only the header: sets the names and opens the file as LoadFromFile does, then ValidateFormat
  // through a buffered stream of `bufferSize` bytes, without ReadData. Returns whether it agreed,
  // also as FormatAccepted.
  bool ValidateFile(const std::string& fileName, int32_t bufferSize);
  // Whether ValidateFormat agreed during the last LoadFromStream (true before any load).
  bool FormatAccepted() const { return FFormatAccepted; }
  // Sets FileName and FullFileName first, then opens the file (a missing one raises "File not
  // found: ") and loads it.
  virtual void LoadFromFile(const std::string& fileName);
  // Sets FileName (not FullFileName) and writes the file safely: an existing file is replaced
  // only once WriteData has succeeded, and survives any failure.
  virtual void SaveToFile(const std::string& fileName);
  // WriteData through a buffered stream of KQDataFileWriteBufferSize over `stream`, then Flush.
  virtual void SaveToStream(TStream& stream);

  // -- load errors
  void AddLoadError(const std::string& text);
  // Calls OnLoadError when errors were recorded and a handler is set.
  void ReportLoadErrors();

  // From another data file: FullFileName, FileName and the format description. Any other source
  // is ignored.
  void Assign(const TPersistent& source) override;

  const std::string& FileName() const { return FFileName; }
  const std::string& FullFileName() const { return FFullFileName; }
  TKQDataFileFormatDesc& DataFormatDesc() { return FDataFormatDesc; }
  const TKQDataFileFormatDesc& DataFormatDesc() const { return FDataFormatDesc; }
  TKQCustomBufferedStream* DataStream() const { return FDataStream.get(); }
  const std::vector<std::string>& LoadErrors() const { return FLoadErrors; }
  int32_t LoadErrorCount() const { return FLoadErrorCount; }
  const TKQLoadErrorEvent& OnLoadError() const { return FOnLoadError; }
  void SetOnLoadError(TKQLoadErrorEvent handler) { FOnLoadError = std::move(handler); }

private:
  // Sets FileName and FullFileName, then opens the file for reading.
  std::unique_ptr<TFileStream> OpenForReading(const std::string& fileName);
  // ValidateFormat, then ReadData when asked and it agreed, through a buffered stream of
  // `bufferSize` bytes over `stream`; DataStream is released also when they raise.
  bool ReadThrough(TStream& stream, int32_t bufferSize, bool readData);

  std::string FFileName;
  std::string FFullFileName;
  TKQDataFileFormatDesc FDataFormatDesc;
  std::unique_ptr<TKQCustomBufferedStream> FDataStream;
  std::vector<std::string> FLoadErrors;
  int32_t FLoadErrorCount = 0;
  TKQLoadErrorEvent FOnLoadError;
  bool FFormatAccepted = true;
};

// ================================================================ hashed name/value list

// Names map to their entries through a hash map keyed by the name (folded to ASCII upper case
// unless CaseSensitive): a lookup is one hash, and two names never share an entry. Read as a
// data file, the list keeps the file's bytes as Text.
class TKQCustomHashStringList : public TKQCustomDataFile {
public:
  TKQCustomHashStringList();
  explicit TKQCustomHashStringList(TPersistent* owner);

  // Appends an entry; a name added again now finds the new entry. Returns its index.
  int32_t AddValue(const std::string& name, int32_t value);
  // The index of the entry of that name, or -1 when there is none.
  int32_t IndexOfName(const std::string& name) const;
  // EListError "Liste Erreur Index : " for an index outside the list.
  TKQCustomHashListItem* GetItem(int32_t index) const;
  int32_t Count() const { return FItems.Count(); }
  void Clear();

  bool CaseSensitive() const { return FCaseSensitive; }
  // Re-keys the entries already added (the later of two names that now match wins).
  void SetCaseSensitive(bool on);

  const TKQPersistentObjectList& Items() const { return FItems; }
  const std::string& Text() const { return FText; }

  // The hash of a name: the byte at the name's character count seeds it, then the
  // bytes from that position down to the first are mixed in (h × 130469 + c, wrapping, upper-cased
  // when ignoreCase), and |h mod 134217727| is the result. An empty name gives 0.
  static int32_t HashOf(std::string_view name, bool ignoreCase);

  void ReadData() override;
  std::unique_ptr<TKQCustomDataFile> CreateSibling(TPersistent* owner) const override;

private:
  std::string KeyOf(std::string_view name) const;

  TKQPersistentObjectList FItems;
  bool FCaseSensitive = false;
  std::unordered_map<std::string, int32_t> FIndex;
  std::string FText;
};

// The concrete hashed list, described as a text data file.
class TKQStringList : public TKQCustomHashStringList {
public:
  TKQStringList() = default;
  explicit TKQStringList(TPersistent* owner) : TKQCustomHashStringList(owner) {}
  std::unique_ptr<TKQCustomDataFile> CreateSibling(TPersistent* owner) const override;
};

// ================================================================ components

class TKQCadenceAbleComponent : public TComponent {
public:
  using TComponent::TComponent;
  // A progress hook; nothing by default.
  virtual void DoProgress(TObject* sender, TKQProgressStage stage, uint8_t percentDone, bool redrawNow,
                          const TRect& area, const std::string& text, bool& progressContinue);
};

class TKQUpdateAbleComponent : public TKQCadenceAbleComponent {
public:
  using TKQCadenceAbleComponent::TKQCadenceAbleComponent;
  // Passes the notification to an owner that is itself an update-able component.
  virtual void NotifyChange(TObject* sender);
};
