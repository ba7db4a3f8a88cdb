/*
 * Implements the base layer of the imaging classes: a tagged binary format with its writer and
 * reader, persistent objects and an owning list stored through them, change notification and
 * nested progress, data files loaded and saved through a buffered window, and a name/value list
 * with a hash index. Saving an object writes its signature, then its WriteToFiler emits tagged
 * values. Loading checks the signature, then ReadFromFiler must take the same values in the same
 * order. Data files follow a separate path, in which their hooks work on a stream that exists only
 * during the call. Both paths report failures by exception.
 */
#include "KQClasses.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>

#include "platform/Ascii.h"
#include "platform/ByteOrder.h"
#include "platform/Format.h"
#include "platform/SafeFile.h"

// ================================================================ file helpers

std::string NormalizePathDelimiters(const std::string& path) { return path; }

// "a/b.png" gives "b.png", a name without "/" comes back whole, and a path ending in "/" gives an
// empty name.
std::string ExtractFileName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::unique_ptr<TFileStream> OpenFileStream(const std::string& fileName, uint16_t mode) {
  const std::string name = NormalizePathDelimiters(fileName);
  struct stat st{};
  // A high byte of 0xFF marks the create mode, where the file need not exist yet. For other modes
  // the check comes before the stream is built, so that a missing file gives this message. Any
  // failure of stat counts as missing.
  if ((mode & 0xFF00) != 0xFF00 && ::stat(name.c_str(), &st) != 0)
    throw Exception("File not found: \"" + name + "\"");
  return std::make_unique<TFileStream>(name, mode);
}

// ================================================================ extended floats

void DoubleToExtended(double value, uint8_t out[10]) {
  // The double is taken apart as 1 sign bit, 11 exponent bits and 52 fraction bits. For example
  // 1.0 has exponent 1023 and fraction 0, which become e = 16383 and m = 2^63. Zero matches none
  // of the branches below and keeps e = 0 and m = 0, with its sign.
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  const uint16_t sign = (bits >> 63) ? 0x8000 : 0;
  const int exponent = int((bits >> 52) & 0x7FF);
  const uint64_t fraction = bits & ((uint64_t(1) << 52) - 1);
  constexpr uint64_t kLeadingBit = uint64_t(1) << 63;
  uint16_t e = 0;
  uint64_t m = 0;
  if (exponent == 0x7FF) {
    // Infinity (empty fraction) or NaN, payload and quiet bit kept in place.
    e = 0x7FFF;
    // The 52 fraction bits move up by 11 to end just below bit 63. The leading bit, implied in a
    // double, has to be written out here.
    m = kLeadingBit | (fraction << 11);
  } else if (exponent != 0) {
    e = uint16_t(exponent - 1023 + 16383);
    m = kLeadingBit | (fraction << 11);
  } else if (fraction != 0) {
    // A subnormal double is a normal extended value: shift its top bit up to the leading bit.
    const int shift = std::countl_zero(fraction) - 11;
    // The smallest subnormal, 2^-1074, has fraction 1: 63 leading zeros give shift 52, so e =
    // 16383 - 1022 - 52 = 15309, which is -1074 without the bias, and m = 2^63.
    e = uint16_t(16383 - 1022 - shift);
    m = fraction << (shift + 11);
  }
  StoreLE64(out, m);
  StoreLE16(out + 8, uint16_t(sign | e));
}

double ExtendedToDouble(const uint8_t in[10]) {
  uint64_t m = LoadLE64(in);
  const uint16_t se = LoadLE16(in + 8);
  const bool negative = (se & 0x8000) != 0;
  const int e = se & 0x7FFF;
  double r = 0.0;
  if (e == 0x7FFF) {
    // Shifting left drops the written-out leading bit, so only the bits below it decide between
    // infinity and NaN.
    if ((m << 1) == 0) {
      r = std::numeric_limits<double>::infinity();
    } else {
      uint64_t fraction = (m >> 11) & ((uint64_t(1) << 52) - 1);
      // A zero fraction under the top exponent would read as infinity, so a bit is set to keep the
      // value a NaN.
      if (fraction == 0) fraction = uint64_t(1) << 51;  // payload lost below double precision
      r = std::bit_cast<double>(uint64_t(0x7FF) << 52 | fraction);
    }
  } else if (m != 0) {
    // Denormal extended values use the smallest normal exponent.
    r = std::ldexp(double(m), (e == 0 ? 1 : e) - 16383 - 63);
  }
  // Negating at the end also restores -0.0, since r is still 0.0 for a zero significand.
  return negative ? -r : r;
}

// ================================================================ binary writer

std::unique_ptr<TVirtualWriter> TBinaryWriter::Create(TStream& stream) { return std::make_unique<TBinaryWriter>(stream); }

void TBinaryWriter::WriteBytes(const void* data, int64_t count) { Stream().WriteBuffer(data, count); }

// The tag values are the stored format itself: changing a number in TValueType makes existing
// streams unreadable.
void TBinaryWriter::WriteTag(TValueType tag) {
  const uint8_t b = tag;
  WriteBytes(&b, 1);
}

// The narrowest form that holds the value is chosen: 100 is written as 02 64, 200 as 03 C8 00 and
// 40000 as 04 40 9C 00 00. Negative values are stored in two's complement, and ReadInteger extends
// the sign again.
void TBinaryWriter::WriteInteger(int32_t value) {
  if (value >= -128 && value <= 127) {
    const uint8_t b[2] = {vaInt8, uint8_t(value)};
    WriteBytes(b, 2);
  } else if (value >= -32768 && value <= 32767) {
    uint8_t b[3] = {vaInt16};
    StoreLE16(b + 1, uint16_t(value));
    WriteBytes(b, 3);
  } else {
    uint8_t b[5] = {vaInt32};
    StoreLE32(b + 1, uint32_t(value));
    WriteBytes(b, 5);
  }
}

void TBinaryWriter::WriteBoolean(bool value) { WriteTag(value ? vaTrue : vaFalse); }

void TBinaryWriter::WriteString(std::string_view value) {
  // A length of 255 still fits the single length byte; 256 is the first to need the 32-bit form.
  if (value.size() < 256) {
    const uint8_t b[2] = {vaString, uint8_t(value.size())};
    WriteBytes(b, 2);
  } else {
    if (value.size() > UINT32_MAX) throw EFilerError(Format("%s: string too long", ClassName()));
    uint8_t b[5] = {vaLString};
    StoreLE32(b + 1, uint32_t(value.size()));
    WriteBytes(b, 5);
  }
  WriteBytes(value.data(), int64_t(value.size()));
}

void TBinaryWriter::WriteWideString(std::u16string_view value) {
  // The stored length counts 16-bit units, not bytes. The limit keeps the byte count, twice as
  // large, within 32 bits too.
  if (value.size() > UINT32_MAX / 2) throw EFilerError(Format("%s: string too long", ClassName()));
  uint8_t b[5] = {vaWString};
  StoreLE32(b + 1, uint32_t(value.size()));
  WriteBytes(b, 5);
  std::vector<uint8_t> bytes(value.size() * 2);
  // Units are stored one by one in little-endian order, so the stream does not depend on the byte
  // order of the machine.
  for (size_t i = 0; i < value.size(); ++i) StoreLE16(bytes.data() + 2 * i, value[i]);
  WriteBytes(bytes.data(), int64_t(bytes.size()));
}

void TBinaryWriter::WriteFloat(double value) {
  uint8_t b[11];
  b[0] = vaExtended;
  DoubleToExtended(value, b + 1);
  WriteBytes(b, 11);
}

void TBinaryWriter::WriteListBegin() { WriteTag(vaList); }

void TBinaryWriter::WriteListEnd() { WriteTag(vaNull); }

// ================================================================ binary reader

std::unique_ptr<TVirtualReader> TBinaryReader::Create(TStream& stream) { return std::make_unique<TBinaryReader>(stream); }

void TBinaryReader::RaiseReadError() const { throw EReadError(Format("%s, Erreur de lecture", ClassName())); }

void TBinaryReader::ReadBytes(void* data, int64_t count) {
  // A short read is an error, never a partial result. A count of 0 does not touch the stream, so
  // the null data pointer of an empty vector does no harm.
  if (count > 0 && Stream().Read(data, count) != count) RaiseReadError();
}

// Takes the tag that NextValue has already fetched, if there is one, else the next byte of the
// stream. Every value must start here: a direct ReadBytes would skip a tag waiting in FPeeked and
// take the bytes after it.
uint8_t TBinaryReader::ReadTag() {
  if (FPeeked >= 0) {
    const uint8_t tag = uint8_t(FPeeked);
    FPeeked = -1;
    return tag;
  }
  uint8_t tag = 0;
  ReadBytes(&tag, 1);
  return tag;
}

// After a peek the stream stands one byte past the tag, which waits in FPeeked. Repeated calls
// return the same tag without reading further. FPeeked is an int with -1 for "nothing peeked",
// because 0 is a real tag (vaNull).
TValueType TBinaryReader::NextValue() {
  if (FPeeked < 0) {
    uint8_t tag = 0;
    ReadBytes(&tag, 1);
    FPeeked = tag;
  }
  return TValueType(FPeeked);
}

uint32_t TBinaryReader::ReadUInt32() {
  uint8_t b[4];
  ReadBytes(b, 4);
  return LoadLE32(b);
}

// Called before the buffer is allocated, so a few bytes claiming a length of 4 GiB raise a read
// error instead of reserving that memory. The stream must already stand behind the length field.
void TBinaryReader::CheckLength(uint64_t bytes) const {
  const int64_t left = Stream().Size() - Stream().Position();
  if (left < 0 || bytes > uint64_t(left)) RaiseReadError();
}

int32_t TBinaryReader::ReadInteger() {
  switch (ReadTag()) {
    case vaInt8: {
      uint8_t b = 0;
      ReadBytes(&b, 1);
      // The cast to a signed type extends the sign: the byte FF comes back as -1, not 255.
      return int8_t(b);
    }
    case vaInt16: {
      uint8_t b[2];
      ReadBytes(b, 2);
      return int16_t(LoadLE16(b));
    }
    case vaInt32: return int32_t(ReadUInt32());
    default: RaiseReadError();
  }
}

bool TBinaryReader::ReadBoolean() {
  switch (ReadTag()) {
    case vaFalse: return false;
    case vaTrue: return true;
    default: RaiseReadError();
  }
}

std::string TBinaryReader::ReadString() {
  uint32_t n = 0;
  switch (ReadTag()) {
    case vaString: {
      uint8_t b = 0;
      ReadBytes(&b, 1);
      n = b;
      break;
    }
    case vaLString:
    case vaUTF8String: n = ReadUInt32(); break;
    default: RaiseReadError();
  }
  CheckLength(n);
  std::string text(n, '\0');
  ReadBytes(text.data(), int64_t(n));
  return text;
}

std::u16string TBinaryReader::ReadWideString() {
  if (ReadTag() != vaWString) RaiseReadError();
  const uint32_t n = ReadUInt32();
  // The product is formed in 64 bits; in 32 bits a count of 0x80000000 would wrap to 0 and pass
  // the check.
  CheckLength(uint64_t(n) * 2);
  std::vector<uint8_t> bytes(size_t(n) * 2);
  ReadBytes(bytes.data(), int64_t(bytes.size()));
  std::u16string text(n, u'\0');
  for (size_t i = 0; i < n; ++i) text[i] = char16_t(LoadLE16(&bytes[2 * i]));
  return text;
}

double TBinaryReader::ReadFloat() {
  if (ReadTag() != vaExtended) RaiseReadError();
  uint8_t b[10];
  ReadBytes(b, 10);
  return ExtendedToDouble(b);
}

void TBinaryReader::ReadListBegin() {
  if (ReadTag() != vaList) RaiseReadError();
}

void TBinaryReader::ReadListEnd() {
  if (ReadTag() != vaNull) RaiseReadError();
}

// ================================================================ persistent objects

void TKQPersistentObject::Assign(const TPersistent& source) {
  // Equal dynamic types make the cast below valid and mean that the source writes what this object
  // reads. Fields that WriteToFiler leaves out are not carried over by such a copy.
  if (typeid(source) == typeid(*this)) {
    if (&source == this) return;
    TMemoryStream copy;
    static_cast<const TKQPersistentObject&>(source).SaveToStream(copy);
    // Writing left the position at the end, and LoadFromStream reads from the current position.
    copy.Seek(0, soBeginning);
    LoadFromStream(copy);
    return;
  }
  TPersistent::Assign(source);
}

void TKQPersistentObject::WriteToFiler(TVirtualWriter&) const {}

void TKQPersistentObject::ReadFromFiler(TVirtualReader&) {}

void TKQPersistentObject::SaveToStream(TStream& stream, TVirtualWriterClass writerClass) const {
  const std::string signature = FileSignature();
  // The signature goes out as raw bytes without a tag or a length, so that loading can compare it
  // before a reader is created.
  stream.WriteBuffer(signature.data(), int64_t(signature.size()));
  const std::unique_ptr<TVirtualWriter> writer = (writerClass ? writerClass : DefaultWriterClass())(stream);
  WriteToFiler(*writer);
}

void TKQPersistentObject::LoadFromStream(TStream& stream, TVirtualReaderClass readerClass) {
  const std::string signature = FileSignature();
  if (!signature.empty()) {
    // Exactly as many bytes as the expected signature are read. A stream that ends sooner counts
    // as a mismatch, and ReadFromFiler is not reached in either case.
    std::string found(signature.size(), '\0');
    if (stream.Read(found.data(), int64_t(found.size())) != int64_t(found.size()) || found != signature)
      throw EInvalidFileSignature("Structure de Fichier Invalide");
  }
  const std::unique_ptr<TVirtualReader> reader = (readerClass ? readerClass : DefaultReaderClass())(stream);
  ReadFromFiler(*reader);
}

void TKQPersistentObject::SaveToFile(const std::string& fileName, TVirtualWriterClass writerClass) const {
  // Built in memory first: the filers write value by value.
  TMemoryStream data;
  // An exception while the object is being written leaves here before the target file has been
  // touched.
  SaveToStream(data, writerClass);
  SafeWriteFile(NormalizePathDelimiters(fileName),
                [&](TStream& file) { file.WriteBuffer(data.Memory(), data.Size()); });
}

void TKQPersistentObject::LoadFromFile(const std::string& fileName, TVirtualReaderClass readerClass) {
  TMemoryStream data;
  {
    // The file is closed at the end of this block, before the object's data is parsed from memory.
    const std::unique_ptr<TFileStream> file = OpenFileStream(fileName, fmOpenRead | fmShareDenyWrite);
    data.CopyFrom(*file, 0);
  }
  data.Seek(0, soBeginning);
  LoadFromStream(data, readerClass);
}

std::string TKQPersistentObject::SaveToString(TVirtualWriterClass writerClass) const {
  TMemoryStream data;
  SaveToStream(data, writerClass);
  return data.AsString();
}

void TKQPersistentObject::LoadFromString(const std::string& text, TVirtualReaderClass readerClass) {
  TMemoryStream data(text);
  LoadFromStream(data, readerClass);
}

void TKQPersistentObject::RaiseVersionError(int32_t version) const {
  throw EFilerException(ClassName() + "Format de fichier invalide ! Version = " + std::to_string(version));
}

// ================================================================ object list

namespace {

// The library's own item classes can always be read back.
void RegisterBuiltInClasses() {
  // List reading creates items by class name, so these classes must be registered before the first
  // item. call_once lets several threads load at the same time, and the checks leave a
  // registration made elsewhere alone.
  static std::once_flag once;
  std::call_once(once, [] {
    if (!IsClassRegistered(ClassNameOf(typeid(TKQPersistentObjectList)))) RegisterClass<TKQPersistentObjectList>();
    if (!IsClassRegistered(ClassNameOf(typeid(TKQCustomHashListItem)))) RegisterClass<TKQCustomHashListItem>();
  });
}

// Lists inside lists: a stream cannot nest them deeper than this (each level costs it 3 bytes,
// so an unchecked depth would let a small file exhaust the stack).
constexpr int kMaxListDepth = 256;
// Nested lists are read by recursion on the thread's own stack, so each thread counts its own
// depth.
thread_local int gListDepth = 0;

// Held for the whole of a ReadFromFiler call, so the count drops again on return and on exception.
// Depth 256 is accepted and 257 raises. The constructor takes its increment back before throwing,
// because the destructor does not run for an object whose constructor failed.
struct TListDepthGuard {
  TListDepthGuard() {
    if (++gListDepth > kMaxListDepth) {
      --gListDepth;
      throw Exception("Archive Corrompue");
    }
  }
  ~TListDepthGuard() { --gListDepth; }
};

} // namespace

// Clear frees from the last item to the first, an order that the vector's own destructor does not
// promise.
TKQPersistentObjectList::~TKQPersistentObjectList() { Clear(); }

void TKQPersistentObjectList::RaiseIndexError(int32_t index) {
  throw EListError(Format("Liste Erreur Index : %d", index));
}

// FCapacity is a number kept beside the vector, whose storage is not reserved here. It must not
// fall below Count, as Add relies on that when it grows.
void TKQPersistentObjectList::SetCapacity(int32_t capacity) {
  if (capacity < Count()) RaiseIndexError(capacity);
  FCapacity = capacity;
}

int32_t TKQPersistentObjectList::Add(std::unique_ptr<TObject> item) {
  const int32_t index = Count();
  if (index == std::numeric_limits<int32_t>::max()) RaiseIndexError(index);
  if (index >= FCapacity) {
    // Growth is at least 1 even when GrowBy is 0 or negative, so the capacity always covers the
    // new item. With the default of 16, the 17th item takes it from 16 to 32. The 64-bit sum
    // cannot overflow before it is capped.
    const int64_t grown = int64_t(FCapacity) + std::max(FGrowBy, 1);
    FCapacity = int32_t(std::min<int64_t>(grown, std::numeric_limits<int32_t>::max()));
  }
  FItems.push_back(std::move(item));
  return index;
}

TObject* TKQPersistentObjectList::GetItem(int32_t index) const {
  // As unsigned, a negative index becomes a huge one (-1 is 4294967295), so one comparison covers
  // both ends. The result may be null, for an empty entry.
  if (uint32_t(index) >= uint32_t(Count())) RaiseIndexError(index);
  return FItems[size_t(index)].get();
}

void TKQPersistentObjectList::SetItem(int32_t index, std::unique_ptr<TObject> item) {
  if (uint32_t(index) >= uint32_t(Count())) RaiseIndexError(index);
  FItems[size_t(index)] = std::move(item);
}

std::unique_ptr<TObject> TKQPersistentObjectList::Delete(int32_t index) {
  if (uint32_t(index) >= uint32_t(Count())) RaiseIndexError(index);
  // The item is moved out first, so erase removes an empty slot and ownership passes to the
  // caller.
  std::unique_ptr<TObject> item = std::move(FItems[size_t(index)]);
  FItems.erase(FItems.begin() + index);
  return item;
}

void TKQPersistentObjectList::DeleteAndFree(int32_t index) {
  if (index >= 0 && index < Count()) FItems.erase(FItems.begin() + index);
}

void TKQPersistentObjectList::SetCount(int32_t count) {
  if (count < 0) RaiseIndexError(count);
  if (count > FCapacity) FCapacity = count;
  while (Count() > count) FItems.pop_back();
  // Only growth is left to do here, as the loop above has already dropped surplus items from the
  // end. New entries are null.
  FItems.resize(size_t(count));
}

void TKQPersistentObjectList::Clear() {
  while (!FItems.empty()) FItems.pop_back();
  FItems.shrink_to_fit();
  FCapacity = 0;
}

void TKQPersistentObjectList::Clean() {
  // The index is tested and then lowered, so the unsigned counter passes through 0 without
  // wrapping inside the loop.
  for (size_t i = FItems.size(); i-- > 0;) FItems[i].reset();
}

void TKQPersistentObjectList::CleanFree() { Clear(); }

// Compares addresses, not contents. A null argument finds the first empty entry.
int32_t TKQPersistentObjectList::IndexOf(const TObject* item) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i].get() == item) return int32_t(i);
  return -1;
}

// Class names are numbered from 0 in the order they first appear. Items of classes A, B, A and an
// empty entry give "A" and its data, "B" and its data, 0 and its data, then -1 and the end marker.
// An object that is not persistent also becomes -1, so it keeps its place but reads back as an
// empty entry.
void TKQPersistentObjectList::WriteToFiler(TVirtualWriter& writer) const {
  writer.WriteListBegin();
  std::vector<std::string> classes;
  for (const std::unique_ptr<TObject>& item : FItems) {
    const auto* object = dynamic_cast<const TKQPersistentObject*>(item.get());
    if (!object) {
      writer.WriteInteger(-1);
      continue;
    }
    const std::string name = object->ClassName();
    const auto known = std::find(classes.begin(), classes.end(), name);
    if (known == classes.end()) {
      writer.WriteString(name);
      classes.push_back(name);
    } else {
      writer.WriteInteger(int32_t(known - classes.begin()));
    }
    object->WriteToFiler(writer);
  }
  writer.WriteListEnd();
}

// Rebuilds the class table in the order the writer used, so an index means the same class on both
// sides. A nested list comes back through this method with a table of its own. When the data is
// malformed, the previous items are already gone and those read so far stay in the list.
void TKQPersistentObjectList::ReadFromFiler(TVirtualReader& reader) {
  const TListDepthGuard depth;
  RegisterBuiltInClasses();
  Clear();
  reader.ReadListBegin();
  std::vector<std::string> classes;
  while (!reader.EndOfList()) {
    std::string name;
    // The tag is only peeked at, because ReadString and ReadInteger consume it themselves.
    switch (reader.NextValue()) {
      case vaString:
      case vaLString:
      case vaUTF8String:
        name = reader.ReadString();
        classes.push_back(name);
        break;
      case vaInt8:
      case vaInt16:
      case vaInt32: {
        const int32_t index = reader.ReadInteger();
        if (index == -1) {
          Add(nullptr);
          continue;
        }
        // An index may only point to a name seen earlier in this same list.
        if (index < 0 || size_t(index) >= classes.size()) throw Exception("Archive Corrompue");
        name = classes[size_t(index)];
        break;
      }
      default: throw Exception("Archive Corrompue");
    }
    std::unique_ptr<TPersistent> created = CreateRegisteredObject(name);
    auto* object = dynamic_cast<TKQPersistentObject*>(created.get());
    if (!object) throw Exception("Archive Corrompue");
    // The item joins the list only after its data has been read. If reading throws, `created`
    // frees it and no half-filled item remains.
    object->ReadFromFiler(reader);
    Add(std::move(created));
  }
  // The end marker has to be consumed, or an enclosing list would take it for its own end.
  reader.ReadListEnd();
}

// The owner is not stored, so an item created while a list is read has a null Owner. ReadFromFiler
// must keep this order of name, then value.
void TKQCustomHashListItem::WriteToFiler(TVirtualWriter& writer) const {
  writer.WriteString(FName);
  writer.WriteInteger(FValue);
}

void TKQCustomHashListItem::ReadFromFiler(TVirtualReader& reader) {
  FName = reader.ReadString();
  FValue = reader.ReadInteger();
}

// ================================================================ update and progress

void TKQUpdateAbleObject::EndUpdate() {
  if (FUpdateCount > 0) --FUpdateCount;
  // With two open brackets the first EndUpdate only lowers the count to 1, and the second reaches
  // 0 and notifies. NotifyChange would drop the call while the count is above 0, so the decrement
  // comes first.
  if (FUpdateCount == 0) NotifyChange(this);
}

// The incoming sender is not passed on: each level names itself. The owner is told before this
// object's handler runs, and an open bracket in the owner stops the news there without silencing
// this handler.
void TKQUpdateAbleObject::NotifyChange(TObject*) {
  if (FUpdateCount != 0) return;
  if (FOwner) {
    if (auto* object = dynamic_cast<TKQUpdateAbleObject*>(FOwner))
      object->NotifyChange(this);
    else if (auto* component = dynamic_cast<TKQUpdateAbleComponent*>(FOwner))
      component->NotifyChange(this);
  }
  if (FOnNotifyChange) FOnNotifyChange(this);
}

void TKQUpdateAbleObject::Notification(TObject*, int32_t) {}

void TKQProgressAbleObject::DoProgress(TObject* sender, TKQProgressStage stage, uint8_t percentDone, bool redrawNow,
                                       const TRect& area, const std::string& text, bool& progressContinue) {
  if (FOnProgress) FOnProgress(sender, stage, percentDone, redrawNow, area, text, progressContinue);
}

uint8_t TKQProgressAbleObject::PercentDone() const {
  const float percent = 100.0f * FCompleted;
  // Outside this range (or NaN) the conversion would be undefined; no sane progress gets there.
  if (!(percent > -2147483648.0f && percent < 2147483648.0f)) return 0;
  // The fraction is cut off, so 0.999 completed shows as 99. Going through int64_t keeps the low
  // byte defined for values beyond 255: 300 gives 44.
  return uint8_t(int64_t(percent));
}

void TKQProgressAbleObject::ResetProgress(int32_t width, int32_t height) {
  DropProgressSections();
  FSectionsActive = true;
  FProgressArea = TRect{0, 0, width, height};
  FCompleted = 0.0f;
}

void TKQProgressAbleObject::DropProgressSections() {
  FSections.clear();
  FSectionsActive = false;
}

void TKQProgressAbleObject::OpenProgressSection(float size, const std::string& text) {
  // Without ResetProgress the stack does not exist yet; it is created here rather than failing.
  FSectionsActive = true;
  // Done starts at 0, while share and scale start at 1, which is what the outermost section keeps
  // whatever size was passed.
  TKQProgressSection section{0.0f, 1.0f, 1.0f, text};
  if (!FSections.empty()) {
    const TKQProgressSection& parent = FSections.back();
    // Inside a section of scale 1, size 25 gives share and scale 0.25; size 50 opened within that
    // gives share 0.5 and scale 0.125. Size 0 in a parent that is 0.4 done takes the remaining
    // 0.6.
    section.ParentShare = size == 0.0f ? 1.0f - parent.Done : size / 100.0f;
    section.Scale = parent.Scale * section.ParentShare;
  }
  FSections.push_back(std::move(section));
  // Only the outermost section reports progressStart; nested ones report progressRun.
  DoProgress(this, FSections.size() == 1 ? progressStart : progressRun, PercentDone(), false, FProgressArea, text,
             FProgressContinue);
}

void TKQProgressAbleObject::StepProgress(float amount, int32_t offsetX, int32_t offsetY, bool redrawNow) {
  if (FSections.empty()) return;
  TKQProgressSection& top = FSections.back();
  float d = amount / 100.0f;
  // The step is cut to what is left: at 0.8 done, an amount of 50 counts as 0.2. FCompleted then
  // receives the shortened step too, so the section cannot exceed its share of the whole.
  if (top.Done + d > 1.0f) {
    d = 1.0f - top.Done;
    top.Done = 1.0f;
  } else {
    top.Done = top.Done + d;
  }
  FCompleted = FCompleted + top.Scale * d;
  // Wrapping moves: the area is only handed to the event.
  auto move = [](int32_t v, int32_t by) { return int32_t(uint32_t(v) + uint32_t(by)); };
  FProgressArea.Left = move(FProgressArea.Left, offsetX);
  FProgressArea.Right = move(FProgressArea.Right, offsetX);
  FProgressArea.Top = move(FProgressArea.Top, offsetY);
  FProgressArea.Bottom = move(FProgressArea.Bottom, offsetY);
  DoProgress(this, progressRun, PercentDone(), redrawNow, FProgressArea, top.Text, FProgressContinue);
}

void TKQProgressAbleObject::CloseProgressSection(bool redrawNow) {
  if (FSections.empty()) return;
  const TKQProgressSection s = std::move(FSections.back());
  FSections.pop_back();
  if (FSections.empty()) {
    FSectionsActive = false;
  } else {
    TKQProgressSection& top = FSections.back();
    // The parent advances by the child's whole share only now, when the child closes. FCompleted
    // is not raised for the parent, as the child's own steps have already been added to it.
    top.Done = std::min(top.Done + s.ParentShare, 1.0f);
  }
  // Adds the part that was never stepped: a section of scale 0.25 closed at 0.6 contributes
  // another 0.1.
  if (1.0f - s.Done > 0.0f) FCompleted = FCompleted + s.Scale * (1.0f - s.Done);
  DoProgress(this, FSectionsActive ? progressRun : progressEnd, PercentDone(), redrawNow, FProgressArea,
             std::string(), FProgressContinue);
}

// ================================================================ data files

void TKQDataFileFormatDesc::Assign(const TKQDataFileFormatDesc& source) {
  FFileMask = source.FFileMask;
  FDesc = source.FDesc;
  FName = source.FName;
  FVersion = source.FVersion;
  FFormatCode = source.FFormatCode;
}

TKQCustomDataFile::~TKQCustomDataFile() = default;

std::unique_ptr<TKQCustomDataFile> TKQCustomDataFile::CreateSibling(TPersistent* owner) const {
  // Without this test, a derived class lacking its own override would silently hand out a plain
  // base object.
  if (typeid(*this) != typeid(TKQCustomDataFile))
    throw Exception(Format("%s.CreateSibling: not available for this class", ClassName()));
  return std::make_unique<TKQCustomDataFile>(owner);
}

// The buffered stream refers to the caller's stream, so it is dropped on success and on exception
// alike, and DataStream never outlives the call. ReadData continues from wherever ValidateFormat
// left the position.
bool TKQCustomDataFile::ReadThrough(TStream& stream, int32_t bufferSize, bool readData) {
  FDataStream = std::make_unique<TKQBufferedStream>(stream, bufferSize);
  try {
    FFormatAccepted = ValidateFormat();
    if (readData && FFormatAccepted) ReadData();
  } catch (...) {
    FDataStream.reset();
    throw;
  }
  FDataStream.reset();
  return FFormatAccepted;
}

void TKQCustomDataFile::LoadFromStream(TStream& stream) { ReadThrough(stream, KQDataFileBufferSize, true); }

std::unique_ptr<TFileStream> TKQCustomDataFile::OpenForReading(const std::string& fileName) {
  const std::string name = NormalizePathDelimiters(fileName);
  // Both names are set before the file is opened, so they name the requested file even when
  // opening fails.
  FFileName = ExtractFileName(name);
  FFullFileName = name;
  return OpenFileStream(name, fmOpenRead | fmShareDenyNone);
}

bool TKQCustomDataFile::ValidateFile(const std::string& fileName, int32_t bufferSize) {
  const std::unique_ptr<TFileStream> file = OpenForReading(fileName);
  // Calls ReadThrough directly rather than the virtual LoadFromStream, so a subclass's own loading
  // steps do not run for a header check.
  return ReadThrough(*file, bufferSize, false);
}

void TKQCustomDataFile::LoadFromFile(const std::string& fileName) {
  const std::unique_ptr<TFileStream> file = OpenForReading(fileName);
  LoadFromStream(*file);
}

void TKQCustomDataFile::SaveToFile(const std::string& fileName) {
  const std::string name = NormalizePathDelimiters(fileName);
  FFileName = ExtractFileName(name);
  TSafeFileStream file(name);
  SaveToStream(file);
  // Reached only when everything has been written and flushed. An exception earlier skips the
  // commit and leaves the existing file in place.
  file.Commit();
}

void TKQCustomDataFile::SaveToStream(TStream& stream) {
  FDataStream = std::make_unique<TKQBufferedStream>(stream, KQDataFileWriteBufferSize);
  try {
    WriteData();
    // The last bytes may still sit in the buffer. Flushing inside the try block lets a write error
    // reach the caller as a failed save.
    FDataStream->Flush();
  } catch (...) {
    FDataStream.reset();
    throw;
  }
  FDataStream.reset();
}

void TKQCustomDataFile::AddLoadError(const std::string& text) {
  FLoadErrors.push_back(text);
  ++FLoadErrorCount;
}

void TKQCustomDataFile::ReportLoadErrors() {
  if (FLoadErrorCount > 0 && FOnLoadError) FOnLoadError(this, FLoadErrorCount, FLoadErrors);
}

// The file's contents, load errors and handlers are not copied.
void TKQCustomDataFile::Assign(const TPersistent& source) {
  const auto* file = dynamic_cast<const TKQCustomDataFile*>(&source);
  if (!file || file == this) return;
  FFullFileName = file->FFullFileName;
  FFileName = file->FFileName;
  FDataFormatDesc.Assign(file->FDataFormatDesc);
}

// ================================================================ hashed list

TKQCustomHashStringList::TKQCustomHashStringList() : TKQCustomHashStringList(nullptr) {}

TKQCustomHashStringList::TKQCustomHashStringList(TPersistent* owner) : TKQCustomDataFile(owner) {
  FItems.SetGrowBy(4096);
  DataFormatDesc().SetName("Text");
  DataFormatDesc().SetDesc("Texte");
  DataFormatDesc().SetFileMask("*.*;*.txt");
}

// n counts the bytes that do not continue a UTF-8 character, but then serves as a byte position.
// For the bytes C3 A9 61 it is 2, so A9 is the seed, A9 and C3 are mixed in, and 61 takes no part.
// The seed byte is used twice: "A" gives 65 × 130469 + 65 = 8480550.
int32_t TKQCustomHashStringList::HashOf(std::string_view name, bool ignoreCase) {
  size_t n = 0;
  for (const char c : name)
    if ((uint8_t(c) & 0xC0) != 0x80) ++n;
  if (n == 0) return 0;
  // Unsigned, so that the product wraps modulo 2^32 without signed overflow; read back as signed.
  uint32_t h = uint8_t(name[n - 1]);
  for (size_t i = n; i >= 1; --i) {
    uint8_t c = uint8_t(name[i - 1]);
    if (ignoreCase) c = uint8_t(AsciiUpperChar(char(c)));
    h = h * 130469u + c;
  }
  const int32_t r = int32_t(h) % 134217727;
  // The remainder takes the sign of its dividend. Its size stays below 134217727, so the negation
  // cannot overflow.
  return r < 0 ? -r : r;
}

// Every access to FIndex must build its key here. Otherwise "abc" would not find an entry stored
// under "ABC" in a list that ignores case.
std::string TKQCustomHashStringList::KeyOf(std::string_view name) const {
  std::string key(name);
  if (!FCaseSensitive)
    key = AsciiUpper(std::move(key));
  return key;
}

int32_t TKQCustomHashStringList::AddValue(const std::string& name, int32_t value) {
  const int32_t index = FItems.Add(std::make_unique<TKQCustomHashListItem>(&FItems, name, value));
  // Overwrites the index of an earlier entry with the same key. That entry stays in the list and
  // can still be reached by its index, but no longer by name.
  FIndex[KeyOf(name)] = index;
  return index;
}

int32_t TKQCustomHashStringList::IndexOfName(const std::string& name) const {
  const auto it = FIndex.find(KeyOf(name));
  return it == FIndex.end() ? -1 : it->second;
}

TKQCustomHashListItem* TKQCustomHashStringList::GetItem(int32_t index) const {
  // The cast relies on AddValue being the only place that puts items into FItems. The index check
  // is left to the list.
  return static_cast<TKQCustomHashListItem*>(FItems.GetItem(index));
}

void TKQCustomHashStringList::Clear() {
  FItems.Clear();
  FIndex.clear();
}

void TKQCustomHashStringList::SetCaseSensitive(bool on) {
  if (on == FCaseSensitive) return;
  FCaseSensitive = on;
  FIndex.clear();
  // Entries are visited in ascending order, so among names that now share a key the last one is
  // kept. The entries and their indices do not change.
  for (int32_t i = 0; i < FItems.Count(); ++i) FIndex[KeyOf(GetItem(i)->Name())] = i;
}

// Takes everything from the current position to the end as raw bytes and cuts the text to what was
// really read. The text is not split into entries, so the items and the index stay as they were.
void TKQCustomHashStringList::ReadData() {
  TKQCustomBufferedStream& s = *DataStream();
  const int64_t left = std::max<int64_t>(s.StreamSize() - s.GetPosition(), 0);
  FText.assign(size_t(left), '\0');
  FText.resize(size_t(s.Read(FText.data(), left)));
}

std::unique_ptr<TKQCustomDataFile> TKQCustomHashStringList::CreateSibling(TPersistent* owner) const {
  // For a further derived class without an override, the call to the base ends in its exception
  // instead of returning an object of the wrong class.
  if (typeid(*this) != typeid(TKQCustomHashStringList)) return TKQCustomDataFile::CreateSibling(owner);
  return std::make_unique<TKQCustomHashStringList>(owner);
}

std::unique_ptr<TKQCustomDataFile> TKQStringList::CreateSibling(TPersistent* owner) const {
  if (typeid(*this) != typeid(TKQStringList)) return TKQCustomDataFile::CreateSibling(owner);
  return std::make_unique<TKQStringList>(owner);
}

// ================================================================ components

void TKQCadenceAbleComponent::DoProgress(TObject*, TKQProgressStage, uint8_t, bool, const TRect&,
                                         const std::string&, bool&) {}

// The news climbs from owner to owner, each passing itself as sender, and ends at the first owner
// that is missing or of another kind.
void TKQUpdateAbleComponent::NotifyChange(TObject*) {
  if (auto* owner = dynamic_cast<TKQUpdateAbleComponent*>(Owner())) owner->NotifyChange(this);
}
